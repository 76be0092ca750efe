// The address a link or picture of a page sends its reader to, written out
// in full, since a terminal has no page to resolve a reference against.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// `reference` as the browser showing the HTML page of `page_url` (an
// address page_address made) resolves it: one with a scheme as written, any
// other encoded as page_address encodes, resolved against the page's address
// (RFC 3986, section 5.2, with dot segments removed, "%2e" counting as a
// dot as browsers count it) and appended to `out`.
void append_absolute_address(std::string& out, std::string_view page_url, std::string_view reference);

}  // namespace quarn
