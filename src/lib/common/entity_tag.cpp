#include "common/entity_tag.hpp"

namespace quarn {
namespace {

bool is_weak(std::string_view tag) { return tag.starts_with("W/"); }

// Walks a list of entity tags (or "*") and asks `same` of each one.
template <typename Same>
bool list_matches(std::string_view field_value, Same same) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!field_value.empty()) {
        while (!field_value.empty() && (is_space(field_value.front()) || field_value.front() == ',')) {
            field_value.remove_prefix(1);
        }
        if (field_value.empty()) break;
        if (field_value.front() == '*') return true;
        // One entity tag: an optional W/, then a quoted opaque tag, which
        // holds no double quote and so may hold commas.
        const std::size_t start = is_weak(field_value) ? 2 : 0;
        if (field_value.size() <= start || field_value[start] != '"') return false;
        const auto close = field_value.find('"', start + 1);
        if (close == std::string_view::npos) return false;
        if (same(field_value.substr(0, close + 1), start)) return true;
        field_value.remove_prefix(close + 1);
    }
    return false;
}

}  // namespace

bool if_none_match_matches(std::string_view field_value, std::string_view etag) {
    if (is_weak(etag)) etag.remove_prefix(2);
    return list_matches(field_value,
                        [&](std::string_view tag, std::size_t opaque_start) { return tag.substr(opaque_start) == etag; });
}

bool if_match_matches(std::string_view field_value, std::string_view etag) {
    if (is_weak(etag)) return list_matches(field_value, [](std::string_view, std::size_t) { return false; });
    return list_matches(field_value,
                        [&](std::string_view tag, std::size_t opaque_start) { return opaque_start == 0 && tag == etag; });
}

}  // namespace quarn
