// The feed's entity tag: a digest of what the feed is made of, taken during
// the walk without reading or converting any file, so that a reader that
// already holds the feed costs a walk rather than a build.
#pragma once

#include "common/entity_tag.hpp"
#include "common/file_time.hpp"
#include "common/server_config.hpp"
#include "feed/feed.hpp"
#include "feed/feed_walk.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace quarn {

// A file that has not settled (common/file_time.hpp) leaves the feed
// without a validator.
inline constexpr std::time_t feed_validator_settle_seconds = file_time_settle_seconds;

struct FeedValidator {
    XXH3_state_t digest;
    timespec now;  // when the walk started, on the clock file times come from
    bool settled = true;
};

// Starts the digest with what the feed depends on besides the tree: the
// versions of quarn, cmark-gfm and libxml2, the representation, and every
// value of the configuration.
void start_feed_validator(FeedValidator& validator, const ServerConfig& config, FeedMediaType media_type,
                          timespec now);

// Adds one walked entry: its place and name, and for a candidate file its
// identity, size and modification and change times. Directories enter only
// through their names: their own times move with every bookkeeping write.
void add_to_feed_validator(FeedValidator& validator, const FeedWalkEntry& entry);

// The strong entity tag ("\"<32 hex digits>\""), or none while a candidate
// file has not settled.
std::optional<std::string> finish_feed_validator(const FeedValidator& validator);

// A walk of its own, for callers that want only the validator.
std::optional<std::string> feed_validator(const ServerConfig& config, timespec now,
                                          FeedMediaType media_type = FeedMediaType::text);

}  // namespace quarn
