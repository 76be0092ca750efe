#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed part replaced by U+FFFD, one for each
// maximal part that could have begun a character (so a character cut short
// becomes a single U+FFFD).
std::string to_valid_utf8(std::string_view bytes);

}  // namespace quarn
