/*
 * Builds the web addresses of pages and their sections by percent-encoding site paths and section
 * stems. Both public append functions go through one encoding loop, which differs between them
 * only in whether `?` is escaped. The loop copies or escapes ASCII byte by byte and takes
 * everything else a UTF-8 sequence at a time. A section's address is its page's address with a raw
 * `#` and the encoded stem added, so the path has to be encoded before that `#` goes in.
 */
#include "common/page_address.hpp"

#include "common/utf8.hpp"

namespace quarn {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the text goes: a path ends at `#` and `?`, a fragment only at `#`.
enum class AddressPart { path, fragment };

// Expects an ASCII character. `%` is not decided here, because whether it needs escaping depends
// on the two characters after it.
bool needs_escape_ascii(char c, AddressPart part) {
    switch (c) {
        case ' ': case '"': case '<': case '>': case '\\': case '^': case '`':
        case '{': case '|': case '}': case '#':
        case '[': case ']':  // only a host may hold them
            return true;
        case '?':
            return part == AddressPart::path;
        default:
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }
}

// The high half of the byte comes first: `[` is 0x5B, so it becomes `%5B`.
void append_escaped(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

void append_encoded(std::string& out, std::string_view dir, AddressPart part) {
    std::size_t at = 0;
    while (at < dir.size()) {
        const char c = dir[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            // A `%` followed by two hex digits is copied, so text that is already escaped is not
            // escaped twice. The bound keeps both lookups inside `dir`: in "50%2" the `%` is at 2
            // and 2 + 2 is not below 4, so it becomes "50%252".
            const bool begins_escape = c == '%' && at + 2 < dir.size() && is_hex_digit(dir[at + 1]) &&
                                       is_hex_digit(dir[at + 2]);
            if (needs_escape_ascii(c, part) || (c == '%' && !begins_escape)) {
                append_escaped(out, byte);
            } else {
                out.push_back(c);
            }
            ++at;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(dir, at, Utf8Replacement::each_byte);
        // U+0080 to U+009F are C2 80 to C2 9F: controls, as unwelcome in an
        // address as those below the space.
        const bool c1_control = sequence.valid && byte == 0xC2 && static_cast<unsigned char>(dir[at + 1]) < 0xA0;
        if (!sequence.valid || c1_control) {
            for (std::size_t i = 0; i < sequence.length; ++i) append_escaped(out, static_cast<unsigned char>(dir[at + i]));
        } else {
            out.append(dir.substr(at, sequence.length));
        }
        at += sequence.length;
    }
}

}  // namespace

void append_address_path(std::string& out, std::string_view dir) { append_encoded(out, dir, AddressPart::path); }

void append_address_fragment(std::string& out, std::string_view fragment) {
    append_encoded(out, fragment, AddressPart::fragment);
}

std::string page_address(std::string_view server_domain, std::string_view dir) {
    if (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    std::string address;
    address.reserve(8 + server_domain.size() + dir.size());
    address.append("http://").append(server_domain).push_back('/');
    append_address_path(address, dir);
    return address;
}

std::string section_address(std::string_view server_domain, std::string_view dir, std::string_view stem) {
    std::string address = page_address(server_domain, dir);
    // Added raw, since the encoder would turn it into `%23`. Any `#` in the path or the stem is
    // escaped, so neither can be mistaken for this separator.
    address.push_back('#');
    append_address_fragment(address, stem);
    return address;
}

}  // namespace quarn
