// Serialisation of the feed with libxml2's text writer. Internal to the feed
// library; the header is shared with its tests.
#pragma once

#include "common/server_config.hpp"
#include "feed/feed.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The text with everything XML 1.0 cannot carry taken out: C0 controls other
// than tab, line feed and carriage return, U+FFFE and U+FFFF are removed, and
// each byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::string xml_safe_text(std::string_view text);

// The whole document: declaration, line feed, then the feed element.
// Throws RequestFailure when libxml2 cannot write (out of memory).
std::string write_atom_feed(const AtomConfig& atom, const std::string& server_domain,
                            const std::vector<FeedEntry>& entries);

}  // namespace quarn
