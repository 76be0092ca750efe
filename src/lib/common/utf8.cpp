/*
 * Checks, repairs and decodes UTF-8. The check has short cuts for common characters and leaves the
 * rest to sequence_length, whose negative result marks an ill-formed part.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Skip ASCII eight bytes at a time: most of what we check is ASCII.
        if (end - p >= 8) {
            std::uint64_t chunk;
            // Copying the bytes avoids an unaligned read. The mask tests the top bit of each byte,
            // so one non-ASCII byte sends the loop to the single steps below.
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // Two- and three-byte characters without special ranges, in line.
        if (end - p >= 2 && *p >= 0xC2 && *p <= 0xDF && (p[1] & 0xC0) == 0x80) {
            p += 2;
            continue;
        }
        // E0 and ED are left to the full check because their second byte has a narrower range: E0
        // 80 would be overlong, and ED A0 begins a surrogate.
        if (end - p >= 3 && *p >= 0xE1 && *p <= 0xEF && *p != 0xED && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            p += 3;
            continue;
        }
        const int length = utf8_detail::sequence_length(p, end);
        if (length < 0) return false;
        p += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes, Utf8Replacement replacement) {
    std::string out;
    // Only a first guess: a replaced byte grows to three.
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Sequence sequence = utf8_sequence_at(bytes, at, replacement);
        if (sequence.valid) {
            out.append(bytes.substr(at, sequence.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += sequence.length;
    }
    return out;
}

void repair_utf8(std::string& text) {
    // The new text is complete before it is assigned, so the view of the old one holds while it is
    // read.
    if (!is_valid_utf8(text)) text = to_valid_utf8(text);
}

DecodedChar decode_utf8(std::string_view bytes, std::size_t at, Utf8Replacement replacement) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    const int length = utf8_detail::sequence_length(p, end);
    if (length < 0) {
        // The negated length is how many bytes one replacement stands for, unless each byte is
        // replaced on its own.
        return {U'\uFFFD', replacement == Utf8Replacement::each_byte ? 1 : static_cast<std::size_t>(-length), false};
    }
    char32_t value;
    switch (length) {
    case 1:
        value = p[0];
        break;
    case 2:
        // C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
        value = (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
        break;
    case 3:
        value = (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
        break;
    default:
        value = (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 | (char32_t{p[2]} & 0x3F) << 6 |
                (p[3] & 0x3F);
        break;
    }
    return {value, static_cast<std::size_t>(length), true};
}

}  // namespace quarn
