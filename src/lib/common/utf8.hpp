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

// Repairs `text` in place as to_valid_utf8 does; text that is already
// well-formed is left as it is, without a copy. Every renderer of Markdown
// passes its output through here: cmark-gfm can cut a character in two.
void repair_utf8(std::string& text);

// One character read from UTF-8: its code point and how many bytes it took.
// An ill-formed part reads as U+FFFD, as long as the part to_valid_utf8
// replaces, with `valid` false.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// The character that starts at bytes[at]; `at` must be inside `bytes`.
DecodedChar decode_utf8(std::string_view bytes, std::size_t at);

}  // namespace quarn
