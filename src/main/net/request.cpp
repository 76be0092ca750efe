/*
 * Finds headers by exact comparison with a lower-case name and trims blanks, returning views that
 * last only while the request, `joined` or the given text stays unchanged.
 */
#include "main/net/request.hpp"

namespace quarn {

std::optional<std::string_view> find_header(const HttpRequest& request, std::string_view lower_name) {
    for (const auto& header : request.headers) {
        if (header.name == lower_name) return std::string_view(header.value);
    }
    return std::nullopt;
}

std::optional<std::string_view> find_list_header(const HttpRequest& request, std::string_view lower_name,
                                                 std::string& joined) {
    std::optional<std::string_view> first;
    bool several = false;
    for (const auto& header : request.headers) {
        if (header.name != lower_name) continue;
        if (!first) {
            first = header.value;
            continue;
        }
        // Copied only when a second line turns up, replacing old content: "a", "b", "c" become "a,
        // b, c", while a single line leaves `joined` untouched.
        if (!several) joined.assign(*first);
        several = true;
        joined.append(", ").append(header.value);
    }
    if (several) return std::string_view(joined);
    return first;
}

// The empty test comes first because front() and back() are undefined on an empty view, which
// all-blank text becomes.
std::string_view trim_whitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace quarn
