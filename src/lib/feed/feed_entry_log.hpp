// An entry made with its date line handed back rather than written, for
// builds that write the dates of many entries at once. Internal to the feed
// library.
#pragma once

#include "common/server_config.hpp"
#include "feed/feed.hpp"

#include <string>

namespace quarn {

// feed_entry, with the date line appended to `log` (after a line feed when
// `log` is not empty) instead of written. The date is appended before a
// date that is not a calendar date throws.
FeedEntry make_feed_entry(const PageRecord& record, const ServerConfig& config, std::string& log);

}  // namespace quarn
