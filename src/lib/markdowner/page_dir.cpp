#include "markdowner/markdowner.hpp"

#include "common/directory.hpp"
#include "common/files.hpp"
#include "common/log_text.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/request_failure.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quarn {
namespace {

constexpr std::uint64_t default_index = 999;

// Hidden names keep the server's own bookkeeping files (.visits,
// .visitors.json) and directories such as .git out of the page. A name that
// is not UTF-8 is never taken for hidden, whatever its first byte.
bool is_hidden_name(std::string_view name) {
    return !name.empty() && name.front() == '.' && is_valid_utf8(name);
}

std::string heading_and_body(std::string_view title, std::string_view body) {
    constexpr std::string_view heading = "# ";
    constexpr std::string_view gap = "\n\n";
    std::string markdown;
    markdown.reserve(heading.size() + title.size() + gap.size() + body.size());
    markdown.append(heading).append(title).append(gap).append(body);
    return markdown;
}

// Orders two optional dates: present before absent, then the greater text
// first. Returns 0 when the rule does not separate them.
int compare_dates(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a && b) {
        // std::string compares as unsigned bytes, so "later" wins for
        // year-month-day dates and any other text still orders consistently.
        const int order = a->compare(*b);
        return order > 0 ? -1 : order < 0 ? 1 : 0;
    }
    if (a) return -1;
    if (b) return 1;
    return 0;
}

}  // namespace

std::optional<PageRecord> read_page_record(const std::filesystem::path& path) {
    std::error_code error;
    return read_page_record(path, error);
}

std::optional<PageRecord> read_page_record(const std::filesystem::path& path, std::error_code& error) {
    std::optional<std::string> text = read_text_file(path, error, max_section_bytes);
    if (!text) {
        if (error == std::errc::file_too_large) {
            report_failure("section left out, larger than 2 MiB", escape_log_text(path.native()));
        }
        return std::nullopt;
    }

    PageRecord record;
    record.path = path;
    if (auto parsed = parse_front_matter(*text)) {
        // The body still points into `text`, so the markdown is built before
        // `text` goes away.
        record.markdown = heading_and_body(parsed->front_matter.title, parsed->body);
        record.front_matter = std::move(parsed->front_matter);
    } else {
        record.front_matter.title = utf8_or_empty(file_stem_of(path.native()));
        record.markdown = std::move(*text);
    }
    return record;
}

std::vector<PageRecord> read_page_dir(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    const ListingOutcome listed = for_each_entry(directory.c_str(), [&](std::string_view name, EntryType type) {
        // Subdirectories are other pages; anything else that is not a
        // regular file is refused when read.
        if (type != EntryType::directory && !is_hidden_name(name)) names.emplace_back(name);
        return true;
    });
    if (!listed.opened) throw RequestFailure{"could not read target directory", listed.error.message()};

    // A failing step ends the listing: the entries it did not reach are
    // left out, the rest is served.
    std::vector<PageRecord> records;
    records.reserve(names.size());
    for (const std::string& name : names) {
        if (auto record = read_page_record(directory / name)) records.push_back(std::move(*record));
    }

    std::stable_sort(records.begin(), records.end(), section_before);
    return records;
}

bool section_before(const PageRecord& a, const PageRecord& b) {
    const FrontMatter& left = a.front_matter;
    const FrontMatter& right = b.front_matter;
    const std::uint64_t left_index = left.index.value_or(default_index);
    const std::uint64_t right_index = right.index.value_or(default_index);
    if (left_index != right_index) return left_index < right_index;

    // The creation date decides only between sections that were never
    // updated: once either has an update date, that rule alone decides.
    if (left.date_updated || right.date_updated) return compare_dates(left.date_updated, right.date_updated) < 0;
    return compare_dates(left.date_created, right.date_created) < 0;
}

}  // namespace quarn
