// Path pieces computed on the bytes of a path, the way the site's names are
// meant: trailing slashes and "." components do not count as names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The last component of a path: "notes.md" for "a/notes.md", "blog" for
// "root/blog/". Absent for "/", "", and a path that ends in "..".
std::optional<std::string_view> file_name_of(std::string_view path);

// The file name without its last extension: "archive.tar" for
// "archive.tar.gz"; a name whose only dot is its first character (".hidden")
// is its own stem.
std::optional<std::string_view> file_stem_of(std::string_view path);

// A path cut at its first "/", as written: "assets/img/a.png" is "assets"
// and "img/a.png", "assets" is "assets" and "", "/a" is "" and "a".
struct FirstSegment {
    std::string_view first;
    std::string_view rest;
};
FirstSegment split_first_segment(std::string_view path);

// The last component as written, trailing slashes aside: "blog" for
// "root/blog/", "." for "a/.", empty for "/" and "".
std::string_view last_written_segment(std::string_view path);

// Calls `visit` with every component of `path` in order, the way the file
// system reads them: empty components and "." name nothing and are passed
// over. Each component is a view into `path`.
template <typename Visit>
void for_each_component(std::string_view path, Visit visit) {
    while (!path.empty()) {
        const auto [component, rest] = split_first_segment(path);
        path = rest;
        if (!component.empty() && component != ".") visit(component);
    }
}

// A path's last component and what comes before it, by the components of
// for_each_component: "blog/feed/." is "blog/" and "feed".
struct LastComponent {
    std::string_view parent;  // the path up to the last component
    std::string_view name;
};

// Absent for a path without components ("", "/", "./.").
std::optional<LastComponent> split_last_component(std::string_view path);

// Whether a path relative to the site root ends with the component "feed":
// feed, blog/feed, blog/feed/ and feed/. do; feeds, feedback and feed/x do
// not.
bool is_feed_path(std::string_view relative_path);

// The text when it is valid UTF-8, otherwise the empty text; absent counts
// as empty too.
std::string utf8_or_empty(std::optional<std::string_view> text);

}  // namespace quarn
