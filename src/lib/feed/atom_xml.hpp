// Serialisation of the feed with libxml2's text writer. Internal to the feed
// library; the header is shared with its tests.
#pragma once

#include "common/server_config.hpp"
#include "feed/feed_internal.hpp"

#include <cstddef>
#include <memory>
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

// The same document written an entry at a time: write_atom_feed is
// start_atom_feed, add_atom_entry for each entry, then finish_atom_feed.
// Each throws RequestFailure when libxml2 cannot write (out of memory).
struct AtomFeedWriter;
struct AtomFeedWriterDeleter {
    void operator()(AtomFeedWriter* writer) const;
};
using AtomFeedWriterHandle = std::unique_ptr<AtomFeedWriter, AtomFeedWriterDeleter>;

// The declaration and everything of the feed element before its entries,
// with room reserved for a document of `expected_size` bytes (it grows
// beyond that as it must). The feed's updated is that of the newest entry
// added, the epoch when there is none.
AtomFeedWriterHandle start_atom_feed(const AtomConfig& atom, const std::string& server_domain,
                                     std::size_t expected_size = 0);
void add_atom_entry(AtomFeedWriter& writer, const FeedEntry& entry);
// The whole document; the writer has nothing left to give afterwards.
std::string finish_atom_feed(AtomFeedWriter& writer);

}  // namespace quarn
