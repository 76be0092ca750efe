#include "feed/feed_internal.hpp"

#include "common/decimal.hpp"
#include "common/log_text.hpp"
#include "common/output.hpp"
#include "common/page_address.hpp"
#include "common/paths.hpp"
#include "common/request_failure.hpp"
#include "html/html.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace quarn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view midnight_utc = "T00:00:00+00:00";

// On false the text is left as it was; on true the view has moved past the hyphen.
bool take_hyphen(std::string_view& text) {
    if (text.empty() || text.front() != '-') return false;
    text.remove_prefix(1);
    return true;
}

// The width is a minimum for the digits alone, with the sign in front of the zeros: 5 at width 2
// gives "05", -5 at width 4 gives "-0005", and 12345 at width 4 stays whole.
void append_padded(std::string& out, long long value, std::size_t width) {
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    const std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out.append(digits);
}

// "[year]-[month]-[day]": the year with at least four digits.
std::string format_date(const std::chrono::year_month_day& date) {
    std::string text;
    append_padded(text, static_cast<int>(date.year()), 4);
    text.push_back('-');
    append_padded(text, static_cast<unsigned>(date.month()), 2);
    text.push_back('-');
    append_padded(text, static_cast<unsigned>(date.day()), 2);
    return text;
}

std::string modification_date(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw RequestFailure{"could not get metadata", std::strerror(errno)};
    }
    using namespace std::chrono;
    const sys_seconds modified{seconds{status.st_mtim.tv_sec}};
    const year_month_day date{floor<days>(modified)};
    if (!date.ok()) throw RequestFailure{"could not parse modify time", std::to_string(status.st_mtim.tv_sec)};
    return format_date(date);
}

// The path below the start directory. The walk forms every path as
// server_root / relative path, so the relative part is what follows that
// prefix, byte for byte; a record that the walk did not form falls back to
// the lexical relation.
std::string relative_path(const fs::path& path, const fs::path& server_root) {
    const std::string& native = path.native();
    std::string prefix = (server_root / "x").native();
    prefix.pop_back();
    if (native.starts_with(prefix)) return native.substr(prefix.size());
    std::string relative = path.lexically_relative(server_root).native();
    return relative.empty() ? native : relative;
}

// The directory part of a relative path: empty for a file in the start
// directory.
std::string_view directory_of(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

// The failure of one entry, with the file it failed on named after what
// it says (relative to server_root, escaped as the log escapes names).
void name_file_in(RequestFailure& failure, std::string_view relative) {
    if (failure.detail.empty()) {
        failure.detail = escape_log_text(relative);
        return;
    }
    failure.detail += " (";
    append_log_text(failure.detail, relative);
    failure.detail += ')';
}

}  // namespace

std::optional<std::string> entry_updated_time(std::string_view date) {
    std::string_view rest = date;
    const auto year = take_decimal_digits(rest, 4);
    if (!year || !take_hyphen(rest)) return std::nullopt;
    const auto month = take_decimal_digits(rest, 2);
    if (!month || !take_hyphen(rest)) return std::nullopt;
    const auto day = take_decimal_digits(rest, 2);
    // Trailing text is refused too, so a date followed by a time does not pass.
    if (!day || !rest.empty()) return std::nullopt;

    using namespace std::chrono;
    const year_month_day parsed{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                std::chrono::day{*day}};
    // Digits alone are not enough: "2024-02-30" gets this far and is refused here.
    if (!parsed.ok()) return std::nullopt;
    return format_date(parsed) + std::string(midnight_utc);
}

// Front matter dates are returned as written, unchecked; make_feed_entry does the parsing.
std::string entry_date(const PageRecord& record) {
    const FrontMatter& front = record.front_matter;
    if (front.date_updated) return *front.date_updated;
    if (front.date_created) return *front.date_created;
    return modification_date(record.path);
}

namespace {

// The date line goes into `log`, after a line feed when it holds lines
// already, so that a feed's dates can go out in one write.
FeedEntry entry_of(const PageRecord& record, const ServerConfig& config, std::string_view relative,
                   std::string& log) {
    FeedEntry entry;
    entry.content = markdown_to_html(record.markdown).value_or(std::string());

    const std::string date = entry_date(record);
    if (!log.empty()) log.push_back('\n');
    append_log_text(log, date);
    auto updated = entry_updated_time(date);
    if (!updated) throw RequestFailure{"could not parse entry date", escape_log_text(date)};
    entry.updated = std::move(*updated);

    entry.title = record.front_matter.title;
    // Names that are not UTF-8 are percent-encoded byte by byte, so that
    // every section keeps an address of its own.
    const std::string_view dir = directory_of(relative);
    const std::string_view stem = file_stem_of(record.path.native()).value_or(std::string_view());
    entry.base = page_address(config.server_domain, dir);
    entry.address = section_address(config.server_domain, dir, stem);
    return entry;
}

}  // namespace

FeedEntry make_feed_entry(const PageRecord& record, const ServerConfig& config, std::string& log) {
    const std::string relative = relative_path(record.path, config.server_root);
    try {
        return entry_of(record, config, relative, log);
    } catch (RequestFailure& failure) {
        name_file_in(failure, relative);
        throw;
    }
}

FeedEntry feed_entry(const PageRecord& record, const ServerConfig& config) {
    std::string log;
    try {
        FeedEntry entry = make_feed_entry(record, config, log);
        write_stdout_line(log);
        return entry;
    } catch (const RequestFailure&) {
        // The log is still empty when the failure came before a date was found.
        if (!log.empty()) write_stdout_line(log);
        throw;
    }
}

}  // namespace quarn
