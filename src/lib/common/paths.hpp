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

// Whether a path relative to the site root ends with the component "feed":
// feed, blog/feed and blog/feed/ do; feeds, feedback and feed/x do not.
// Empty and "." components name nothing.
bool is_feed_path(std::string_view relative_path);

// The text when it is valid UTF-8, otherwise the empty text; absent counts
// as empty too.
std::string utf8_or_empty(std::optional<std::string_view> text);

}  // namespace quarn
