#include "feed/feed.hpp"

#include "common/paths.hpp"
#include "common/response.hpp"
#include "common/utf8.hpp"

#include <optional>
#include <string_view>
#include <system_error>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Level of the start directory's own entries; entries at the deepest level
// are still listed, but not entered.
constexpr int deepest_level = 5;

// The name the filter looks at: the last component, or the whole path when
// there is none ("/", "."), so that a start directory of "." counts as
// hidden.
std::string_view entry_name(const fs::path& path) {
    return file_name_of(path.native()).value_or(std::string_view(path.native()));
}

// Hidden names and the asset tree (and anything named like it: assets-old,
// assets.md) are never part of the feed. A name that is not UTF-8 is never
// taken for either, whatever its first bytes.
bool is_excluded_name(std::string_view name) {
    if (name.empty() || !is_valid_utf8(name)) return false;
    return name.front() == '.' || name.starts_with("assets");
}

// Rules 2 to 4 of the filter, for an entry whose name is not excluded.
// Anything that is not a regular file passes so that directories are
// entered; a regular file passes only with a UTF-8 name ending in "md".
bool passes_filter(const fs::path& path, std::string_view name) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);  // follows links
    if (error || !fs::is_regular_file(status)) return true;
    return name.size() >= 2 && is_valid_utf8(name) && name.ends_with("md");
}

// The text after the name's last dot; none for a name without a dot or
// whose only dot starts it.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The checks on an entry that passed the filter; absent when it is no
// section.
std::optional<PageRecord> read_candidate(const fs::path& path, std::string_view name) {
    std::error_code error;
    (void)fs::symlink_status(path, error);
    if (error) return std::nullopt;  // vanished since it was listed

    const auto extension = extension_of(name);
    if (extension && !is_valid_utf8(*extension)) {
        throw RequestFailure{"could not read file extension", path.string()};
    }
    if (extension != "md") return std::nullopt;
    if (utf8_or_empty(file_stem_of(path.native())) == "header") return std::nullopt;
    return read_page_record(path);
}

}  // namespace

std::vector<PageRecord> collect_feed_pages(const fs::path& server_root) {
    std::vector<PageRecord> records;
    const auto consider = [&](const fs::path& path, std::string_view name) {
        if (!passes_filter(path, name)) return;
        if (auto record = read_candidate(path, name)) records.push_back(std::move(*record));
    };

    // The start directory goes through the same filter as everything below
    // it: a hidden or asset-named start yields nothing at all.
    const std::string_view root_name = entry_name(server_root);
    if (is_excluded_name(root_name)) return records;
    consider(server_root, root_name);

    std::error_code error;
    // Symbolic links to directories are listed but not entered: without
    // follow_directory_symlink the iterator does not recurse into them.
    fs::recursive_directory_iterator walk(server_root, fs::directory_options::skip_permission_denied, error);
    // A failing step (a directory that vanished before it could be opened)
    // turns the iterator into the end iterator: what was collected so far is
    // served, without a message.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path& path = walk->path();
        const std::string_view name = entry_name(path);
        // depth() is 0 for the start directory's own entries, which are
        // level 1.
        if (walk.depth() + 1 >= deepest_level) walk.disable_recursion_pending();
        if (is_excluded_name(name)) {
            walk.disable_recursion_pending();
            continue;
        }
        consider(path, name);
    }
    return records;
}

}  // namespace quarn
