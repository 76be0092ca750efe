#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

// How much of what is not UTF-8 one U+FFFD replaces: each maximal part that
// could have begun a character (so a character cut short becomes a single
// U+FFFD), as Unicode recommends and the renderers do; or each byte on its
// own, as the stored JSON files and the feed have always done.
enum class Utf8Replacement { maximal_part, each_byte };

namespace utf8_detail {

// How many bytes at p (p < end) belong to one character: its length when
// they make a well-formed one, else the negated length of the maximal
// ill-formed part (at least one byte).
inline int sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    if (lead < 0x80) return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }
    int valid = 1;
    while (valid < length && p + valid < end) {
        const unsigned char next = p[valid];
        if (valid == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
        ++valid;
    }
    return valid == length ? length : -valid;
}

}  // namespace utf8_detail

// The bytes at the start of a text: one well-formed character, or the part
// that one U+FFFD replaces.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};

// The sequence that starts at bytes[at]; `at` must be inside `bytes`.
inline Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at,
                                     Utf8Replacement replacement = Utf8Replacement::maximal_part) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const int length = utf8_detail::sequence_length(p, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
    if (length > 0) return {static_cast<std::size_t>(length), true};
    return {replacement == Utf8Replacement::each_byte ? 1 : static_cast<std::size_t>(-length), false};
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed part replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes, Utf8Replacement replacement = Utf8Replacement::maximal_part);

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
// An ill-formed part reads as U+FFFD, as long as the part that the
// replacement policy replaces, with `valid` false.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// The character that starts at bytes[at]; `at` must be inside `bytes`.
DecodedChar decode_utf8(std::string_view bytes, std::size_t at,
                        Utf8Replacement replacement = Utf8Replacement::maximal_part);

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
