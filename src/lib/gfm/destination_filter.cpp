#include "gfm/destination_filter.hpp"

#include <string>

namespace quarn {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme in lower case, or nothing for a relative reference. Browsers
// drop leading control characters and spaces and ignore tabs and line
// breaks anywhere, so "java\tscript:" has to count as "javascript:" here too.
std::string scheme_of(std::string_view url) {
    std::size_t i = 0;
    while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') break;
        const bool scheme_char = scheme.empty()
                                     ? is_ascii_alpha(c)
                                     : is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
        // Anything else before a colon makes the URL relative.
        if (!scheme_char) return {};
        scheme.push_back(ascii_lower(c));
    }
    if (i == url.size()) return {};
    return scheme;
}

}  // namespace

bool names_scheme(std::string_view url) { return !scheme_of(url).empty(); }

bool names_other_scheme(std::string_view url, std::span<const std::string_view> allowed) {
    const std::string scheme = scheme_of(url);
    if (scheme.empty()) return false;
    for (const auto name : allowed) {
        if (scheme == name) return false;
    }
    return true;
}

}  // namespace quarn
