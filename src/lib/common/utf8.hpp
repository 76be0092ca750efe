#pragma once

#include <cstddef>
#include <cstdint>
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

// Whether eight bytes (read as one word) are all printable ASCII, 0x20 to
// 0x7E: text is mostly that, and is skipped eight bytes at a time.
inline bool printable_ascii8(std::uint64_t chunk) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const std::uint64_t below_space = (chunk - ones * 0x20) & ~chunk & high;
    const std::uint64_t not_del = chunk ^ (ones * 0x7F);
    const std::uint64_t del = (not_del - ones) & ~not_del & high;
    return ((chunk & high) | below_space | del) == 0;
}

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

// The same, with the common well-formed cases decoded in line: terminal
// pages decode every box border and every character outside ASCII.
inline DecodedChar decode_utf8_fast(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const std::size_t left = bytes.size() - at;
    const auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
    if (p[0] < 0x80) return {p[0], 1, true};
    if (p[0] >= 0xC2 && p[0] <= 0xDF && left >= 2 && continuation(p[1])) {
        return {static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
    }
    // E0 and ED limit their second byte (overlong forms, surrogates).
    if (p[0] >= 0xE1 && p[0] <= 0xEF && p[0] != 0xED && left >= 3 && continuation(p[1]) && continuation(p[2])) {
        return {static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
    }
    return decode_utf8(bytes, at);
}

}  // namespace quarn
