/*
 * Writes text as a JSON string, counts the bytes that string will take, and gives the text it
 * reads back as. The writer and the counter walk the input with the same branches, so a change to
 * an escape or to the replacement in one must be matched in the other.
 */
#include "common/json_text.hpp"

#include "common/utf8.hpp"

namespace quarn {
namespace {

// Each byte that begins no well-formed character is written as one U+FFFD.
Utf8Sequence character_at(std::string_view text, std::size_t at) {
    return utf8_sequence_at(text, at, Utf8Replacement::each_byte);
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The escape of an ASCII byte, or empty when it stands for itself.
std::string_view short_escape(unsigned char byte) {
    switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (const std::string_view escape = short_escape(byte); !escape.empty()) {
                out += escape;
            } else if (byte < 0x20) {
                // Control bytes without a short escape take the six-byte form: 0x1F gives the
                // digits 1 and f after the two zeros. 0x7F is not below 0x20 and goes out as it
                // is.
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xF]);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++at;
            continue;
        }
        const Utf8Sequence character = character_at(text, at);
        if (character.valid) {
            out.append(text.substr(at, character.length));
        } else {
            out += replacement;
        }
        // An ill-formed byte moves on by one, so the cut-off pair E2 94 becomes two replacements.
        at += character.length;
    }
    out.push_back('"');
}

std::size_t json_string_size(std::string_view text) {
    std::size_t size = 2;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            ++size;
            ++at;
        } else if (byte < 0x80) {
            // 0x01 counts 6 and a newline 2. The quote and the backslash also come here; they are
            // not below 0x20 and count 2.
            size += byte < 0x20 && short_escape(byte).empty() ? 6 : 2;
            ++at;
        } else {
            const Utf8Sequence character = character_at(text, at);
            size += character.valid ? character.length : replacement.size();
            at += character.length;
        }
    }
    return size;
}

std::string as_stored_in_json(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    return to_valid_utf8(text, Utf8Replacement::each_byte);
}

}  // namespace quarn
