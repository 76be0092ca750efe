#include "feed/feed.hpp"

#include "feed/feed_walk.hpp"

#include "common/files.hpp"
#include "common/request_failure.hpp"

#include <cerrno>

namespace quarn {
namespace {

// What the walk itself passes over, met a moment later when the file is
// read (it went, or became something else), and text that is not UTF-8.
bool is_passed_over_read_failure(const std::error_code& error) {
    if (error == not_utf8_error()) return true;
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
    const int code = error.value();
    // EISDIR and EINVAL: read_file's answers for what is no regular file now;
    // EFBIG: a section too large to show, which read_page_record reported.
    return walk_passes_over(code) || code == EISDIR || code == EINVAL || code == EFBIG;
}

}  // namespace

std::optional<PageRecord> read_feed_section(const std::string& path) {
    std::error_code error;
    auto record = read_page_record(path, error);
    if (!record && !is_passed_over_read_failure(error)) {
        throw RequestFailure{"could not read a section of the feed", path + ": " + error.message()};
    }
    return record;
}

std::vector<PageRecord> read_feed_sections(const std::vector<std::string>& paths) {
    std::vector<PageRecord> records;
    records.reserve(paths.size());
    for (const std::string& path : paths) {
        if (auto record = read_feed_section(path)) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<PageRecord> collect_feed_pages(const std::filesystem::path& server_root) {
    std::vector<std::string> paths;
    walk_feed_tree(server_root, [&](const FeedWalkEntry& entry) {
        if (is_feed_section(entry)) paths.push_back(entry.path);
    });
    return read_feed_sections(paths);
}

}  // namespace quarn
