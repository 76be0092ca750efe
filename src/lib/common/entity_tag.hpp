// Entity tags as conditional requests compare them (If-None-Match, If-Match,
// If-Range).
#pragma once

#include <string_view>

namespace quarn {

// Whether an If-None-Match field value matches `etag`, compared weakly (a
// W/ prefix on either side does not matter): "*", or a list of entity tags
// separated by commas, one of which has the same opaque tag.
bool if_none_match_matches(std::string_view field_value, std::string_view etag);

// Whether an If-Match field value lets a request for `etag` go on, compared
// strongly: "*", or a listed tag that is the same strong tag (a weak tag on
// either side never matches).
bool if_match_matches(std::string_view field_value, std::string_view etag);

}  // namespace quarn
