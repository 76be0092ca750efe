#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn {
namespace {

// How many bytes at p (p < end) belong to one character: its length when
// they make a well-formed one, else the negated length of the ill-formed
// part that a decoder would replace (at least one byte).
int sequence_length(const unsigned char* p, const unsigned char* end) {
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

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Skip ASCII eight bytes at a time: most of what we check is ASCII.
        if (end - p >= 8) {
            std::uint64_t chunk;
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
        if (end - p >= 3 && *p >= 0xE1 && *p <= 0xEF && *p != 0xED && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            p += 3;
            continue;
        }
        const int length = sequence_length(p, end);
        if (length < 0) return false;
        p += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const int length = sequence_length(p, end);
        if (length > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
            p += length;
        } else {
            out.append("\xEF\xBF\xBD");
            p += -length;
        }
    }
    return out;
}

void repair_utf8(std::string& text) {
    if (!is_valid_utf8(text)) text = to_valid_utf8(text);
}

DecodedChar decode_utf8(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    const int length = sequence_length(p, end);
    if (length < 0) return {U'\uFFFD', static_cast<std::size_t>(-length), false};
    char32_t value;
    switch (length) {
    case 1:
        value = p[0];
        break;
    case 2:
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
