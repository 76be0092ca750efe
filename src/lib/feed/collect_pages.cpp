#include "feed/feed.hpp"

#include "feed/feed_walk.hpp"

namespace quarn {

std::vector<PageRecord> read_feed_sections(const std::vector<std::string>& paths) {
    std::vector<PageRecord> records;
    records.reserve(paths.size());
    for (const std::string& path : paths) {
        // Unreadable or not UTF-8: not a section.
        if (auto record = read_page_record(path)) records.push_back(std::move(*record));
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
