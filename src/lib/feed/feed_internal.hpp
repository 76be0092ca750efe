// The feed's building blocks: the whole build at once, the sections it is
// made of and its entries. Internal to the feed library; shared with its
// tests and the benchmarks.
#pragma once

#include "common/response.hpp"
#include "common/server_config.hpp"
#include "feed/feed.hpp"
#include "markdowner/markdowner.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The feed in one go: start_feed, then continue_feed until it answers.
Response build_feed(const ServerConfig& config, std::optional<std::string_view> if_none_match = std::nullopt,
                    FeedMediaType media_type = FeedMediaType::text);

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
    // "http://{domain}/{dir}#{stem}", percent-encoded where an IRI needs it
    // (page_address): the entry's id and the href of both its links.
    std::string address;
    std::string updated;  // "2024-03-05T00:00:00+00:00"
    std::string base;     // "http://{domain}/{dir}": the content's xml:base
    std::string content;  // the section's HTML, empty when conversion failed
};

// Builds one entry and writes its date to standard output. Throws
// RequestFailure when the entry date is not a calendar date.
FeedEntry feed_entry(const PageRecord& record, const ServerConfig& config);

// feed_entry, with the date line appended to `log` (after a line feed when
// `log` is not empty) instead of written, for builds that write the dates
// of many entries at once. The date is appended before a date that is not a
// calendar date throws.
FeedEntry make_feed_entry(const PageRecord& record, const ServerConfig& config, std::string& log);

// "2024-9-1" -> "2024-09-01T00:00:00+00:00". Accepts only year (1-4 digits),
// month and day (1-2 digits each) joined by "-" and naming a real date.
std::optional<std::string> entry_updated_time(std::string_view date);

}  // namespace quarn
