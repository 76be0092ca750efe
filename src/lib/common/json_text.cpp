#include "common/json_text.hpp"

#include "common/utf8.hpp"

namespace quarn {
namespace {

// How many bytes at `at` make one well-formed UTF-8 character, or 0 when the
// byte there begins none (it is then written as U+FFFD on its own).
std::size_t character_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return 1;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::string_view sequence = text.substr(at, length);
    return length > 1 && sequence.size() == length && is_valid_utf8(sequence) ? length : 0;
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
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xF]);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++at;
            continue;
        }
        const std::size_t length = character_at(text, at);
        if (length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            out += replacement;
            ++at;
        }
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
            size += byte < 0x20 && short_escape(byte).empty() ? 6 : 2;
            ++at;
        } else if (const std::size_t length = character_at(text, at); length > 0) {
            size += length;
            at += length;
        } else {
            size += replacement.size();
            ++at;
        }
    }
    return size;
}

std::string as_stored_in_json(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string stored;
    stored.reserve(text.size() + 8);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = character_at(text, at);
        if (length > 0) {
            stored.append(text.substr(at, length));
            at += length;
        } else {
            stored += replacement;
            ++at;
        }
    }
    return stored;
}

}  // namespace quarn
