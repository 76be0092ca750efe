// The Atom 1.0 feed of every Markdown section of the whole site.
#pragma once

#include "common/response.hpp"
#include "common/server_config.hpp"
#include "markdowner/markdowner.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The feed document: status 200, "text/plain; charset=utf-8", with an ETag
// when every file it is made of has settled. When `if_none_match` matches
// that tag the answer is 304 with the tag and no body, and no file is read.
// Writes the author's name, and for a whole feed every entry's date, to
// standard output while it builds. Throws RequestFailure when an entry
// cannot be dated or the walk fails.
Response build_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match = std::nullopt);

// The sections that become entries, in walk order. Throws RequestFailure
// "could not read file extension" for a walked entry whose extension is not
// UTF-8.
std::vector<PageRecord> collect_feed_pages(const std::filesystem::path& server_root);

// The date an entry is filed under: date_updated, else date_created, else the
// UTC calendar date of the file's modification time ("2024-03-05").
std::string entry_date(const PageRecord& record);

// One entry's values, as they go into the document (not yet made XML-safe).
struct FeedEntry {
    std::string title;
    std::string id;       // the path, or empty when it is not UTF-8
    std::string updated;  // "2024-03-05T00:00:00+00:00"
    std::string link;     // "http://{domain}/{dir}#{stem}"
    std::string content;  // the section's HTML, empty when conversion failed
};

// "2024-9-1" -> "2024-09-01T00:00:00+00:00". Accepts only year (1-4 digits),
// month and day (1-2 digits each) joined by "-" and naming a real date.
std::optional<std::string> entry_updated_time(std::string_view date);

}  // namespace quarn
