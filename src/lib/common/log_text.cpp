#include "common/log_text.hpp"

#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn {
namespace {

enum class Quoting { bare, quoted };

// Whether one of the eight bytes of `chunk` is `byte`.
constexpr bool has_byte8(std::uint64_t chunk, unsigned char byte) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const std::uint64_t matches = chunk ^ (ones * byte);
    return ((matches - ones) & ~matches & high) != 0;
}

// How many bytes at the start of `text` are written as they are: printable
// ASCII other than the escaped ones, and well-formed UTF-8 outside C1.
std::size_t plain_prefix(std::string_view text, Quoting quoting) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const auto* p = begin;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if (printable_ascii8(chunk) && !has_byte8(chunk, '\\') &&
                (quoting == Quoting::bare || !has_byte8(chunk, '"'))) {
                p += 8;
                continue;
            }
        }
        const unsigned char byte = *p;
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F || byte == '\\' || (byte == '"' && quoting == Quoting::quoted)) break;
            ++p;
            continue;
        }
        const int length = utf8_detail::sequence_length(p, end);
        // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
        if (length < 0 || (byte == 0xC2 && p[1] < 0xA0)) break;
        p += length;
    }
    return static_cast<std::size_t>(p - begin);
}

void append_hex_escape(std::string& out, unsigned char byte) {
    constexpr char digits[] = "0123456789ABCDEF";
    const char escape[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
    out.append(escape, sizeof escape);
}

void append_escaped(std::string& out, std::string_view text, Quoting quoting) {
    while (!text.empty()) {
        const std::size_t plain = plain_prefix(text, quoting);
        out.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty()) break;
        // The character at the front is to be escaped: a control, `\` or
        // `"`, a C1 control (two bytes) or an ill-formed part.
        const auto byte = static_cast<unsigned char>(text.front());
        if (quoting == Quoting::quoted && (byte == '"' || byte == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            text.remove_prefix(1);
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(text, 0);
        for (std::size_t i = 0; i < sequence.length; ++i) {
            append_hex_escape(out, static_cast<unsigned char>(text[i]));
        }
        text.remove_prefix(sequence.length);
    }
}

}  // namespace

void append_log_text(std::string& out, std::string_view text) { append_escaped(out, text, Quoting::bare); }

void append_quoted_log_text(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, Quoting::quoted);
    out.push_back('"');
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_log_text(out, text);
    return out;
}

}  // namespace quarn
