/*
 * Cuts paths into names by looking at their bytes alone, without asking the file system. The
 * results are views into the caller's path, except for the copy that utf8_or_empty makes.
 */
#include "common/paths.hpp"

#include "common/utf8.hpp"

namespace quarn {

FirstSegment split_first_segment(std::string_view path) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return {path, {}};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string_view last_written_segment(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> file_name_of(std::string_view path) {
    for (;;) {
        const std::string_view last = last_written_segment(path);
        if (last.empty() || last == "..") return std::nullopt;
        if (last != ".") return last;
        // "a/." names "a"; a lone "." names nothing.
        const auto before = static_cast<std::size_t>(last.data() - path.data());
        // Besides ending the search at a lone ".", this keeps the subtraction below from wrapping
        // around.
        if (before == 0) return std::nullopt;
        // Drops the "." and the slash before it: for "a/." before is 2, which leaves "a" for the
        // next round.
        path = path.substr(0, before - 1);
    }
}

std::optional<std::string_view> file_stem_of(std::string_view path) {
    const auto name = file_name_of(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name->substr(0, dot);
}

std::optional<LastComponent> split_last_component(std::string_view path) {
    std::optional<LastComponent> last;
    for_each_component(path, [&](std::string_view component) {
        const auto offset = static_cast<std::size_t>(component.data() - path.data());
        // Each component overwrites the one before, so the last one stays. For "blog/feed/." that
        // is "feed" at offset 5, with "blog/" as parent.
        last = LastComponent{path.substr(0, offset), component};
    });
    return last;
}

bool is_feed_path(std::string_view relative_path) {
    const auto last = split_last_component(relative_path);
    return last && last->name == "feed";
}

std::string utf8_or_empty(std::optional<std::string_view> text) {
    if (!text || !is_valid_utf8(*text)) return {};
    return std::string(*text);
}

}  // namespace quarn
