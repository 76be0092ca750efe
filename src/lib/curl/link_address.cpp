#include "curl/link_address.hpp"

#include "common/page_address.hpp"
#include "gfm/destination_filter.hpp"

#include <algorithm>
#include <vector>

namespace quarn {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
    return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
           equals_ignoring_case(segment, "%2e%2e");
}

// An absolute path with its "." and ".." segments taken away; a path that
// ended in one of them ends in "/".
void append_without_dot_segments(std::string& out, std::string_view path) {
    // Most paths have no dot segment and go out as they are.
    if (path.find("/.") == std::string_view::npos && path.find("/%2") == std::string_view::npos) {
        out.append(path);
        return;
    }
    std::vector<std::string_view> segments;
    path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    for (const std::string_view segment : segments) out.append("/").append(segment);
}

// Where the first character of `text` from `from` on that is one of
// `characters` stands, or the end of the text. (A loop: find_first_of
// searches the set once per character, which shows on pages of many links.)
std::size_t first_of(std::string_view text, std::string_view characters, std::size_t from = 0) {
    for (std::size_t at = from; at < text.size(); ++at) {
        for (const char c : characters) {
            if (text[at] == c) return at;
        }
    }
    return text.size();
}

// What a browser takes of an href: no control or space at either end, no
// tab or line break anywhere. `scratch` holds it when it is not a piece of
// the reference as written, which it nearly always is.
std::string_view href_text(std::string_view reference, std::string& scratch) {
    const auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!reference.empty() && is_edge(reference.front())) reference.remove_prefix(1);
    while (!reference.empty() && is_edge(reference.back())) reference.remove_suffix(1);
    if (first_of(reference, "\t\n\r") == reference.size()) return reference;
    scratch.reserve(reference.size());
    for (const char c : reference) {
        if (c != '\t' && c != '\n' && c != '\r') scratch.push_back(c);
    }
    return scratch;
}

}  // namespace

void append_absolute_address(std::string& out, std::string_view page_url, std::string_view reference) {
    if (names_scheme(reference)) {
        out.append(reference);
        return;
    }
    std::string text;
    std::string encoded;
    append_address_reference(encoded, href_text(reference, text));
    const std::string_view ref = encoded;

    // The page's address is "scheme://authority/path", without query or
    // fragment.
    const std::size_t scheme_end = page_url.find("://");
    const std::string_view scheme = page_url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end);
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t path_start = std::min(page_url.find('/', authority_start), page_url.size());
    const std::string_view origin = page_url.substr(0, path_start);
    const std::string_view base_path = path_start < page_url.size() ? page_url.substr(path_start) : "/";

    if (ref.starts_with("//")) {
        // Another host, over the page's own scheme.
        const std::size_t authority_end = first_of(ref, "/?#", 2);
        const std::size_t path_end = first_of(ref, "?#", authority_end);
        out.append(scheme).append(":").append(ref.substr(0, authority_end));
        const std::string_view path = ref.substr(authority_end, path_end - authority_end);
        if (path.empty()) {
            out.push_back('/');
        } else {
            append_without_dot_segments(out, path);
        }
        out.append(ref.substr(path_end));
        return;
    }
    const std::size_t path_end = first_of(ref, "?#");
    const std::string_view path = ref.substr(0, path_end);
    out.append(origin);
    if (path.empty()) {
        out.append(base_path);
    } else if (path.front() == '/') {
        append_without_dot_segments(out, path);
    } else {
        // `text` is free again: the reference is in `encoded` now.
        text.assign(base_path.substr(0, base_path.rfind('/') + 1)).append(path);
        append_without_dot_segments(out, text);
    }
    out.append(ref.substr(path_end));
}

}  // namespace quarn
