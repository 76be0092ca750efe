#include "feed/feed_walk.hpp"

#include "common/log_text.hpp"
#include "common/paths.hpp"
#include "common/request_failure.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quarn {
namespace {

[[noreturn]] void walk_failure(const std::string& path, int error) {
    throw RequestFailure{"could not walk the site", path + ": " + std::strerror(error)};
}

// Hidden names and the asset tree (and anything named like it: assets-old,
// assets.md) are never part of the feed. A name that is not UTF-8 is never
// taken for either, whatever its first bytes.
bool is_excluded_name(std::string_view name) {
    if (name.empty() || !is_valid_utf8(name)) return false;
    return name.front() == '.' || name.starts_with("assets");
}

bool has_markdown_name(std::string_view name) {
    return name.size() >= 2 && name.ends_with("md") && is_valid_utf8(name);
}

// The text after the name's last dot; none for a name without a dot or
// whose only dot starts it.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Whether the directory `name` of `dir_fd` holds the marker that keeps it
// private. What cannot be asked (the directory went, or may not be
// searched) holds none: nothing in it could be listed either. Any other
// failure fails the walk rather than risk showing what is private.
bool holds_secret_marker(const std::string& path, int dir_fd, std::string_view name) {
    constexpr std::string_view marker = "/.secret";
    char relative[NAME_MAX + marker.size() + 1];
    if (name.size() > NAME_MAX) return false;
    name.copy(relative, name.size());
    marker.copy(relative + name.size(), marker.size());
    relative[name.size() + marker.size()] = '\0';
    struct stat status {};
    if (::fstatat(dir_fd, relative, &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (!walk_passes_over(errno)) walk_failure(path, errno);
    return false;
}

// The filter for one entry of `dir_fd` whose listing said `type`, at
// `path`, and the visit when it passes. Returns whether the entry is a
// directory to enter (not a symbolic link).
bool consider(const FeedWalkVisit& visit, const std::string& path, std::string_view relative, int dir_fd,
              const char* name, unsigned char type, int level) {
    const std::string_view name_view(name);
    if (is_excluded_name(name_view)) return false;
    struct stat status {};
    bool candidate = false;
    bool directory = type == DT_DIR;
    if (type == DT_DIR) {
        // A directory that is not a link needs no status to pass.
    } else if (type == DT_REG && !has_markdown_name(name_view)) {
        return false;
    } else if (::fstatat(dir_fd, name, &status, 0) == 0) {
        candidate = S_ISREG(status.st_mode);
        if (candidate && !has_markdown_name(name_view)) return false;
        if (type == DT_UNKNOWN && S_ISDIR(status.st_mode)) {
            // The listing does not say whether this is a link: ask
            // without following it.
            struct stat own {};
            directory = ::fstatat(dir_fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
        }
    } else if (!walk_passes_over(errno)) {
        walk_failure(path, errno);
    }
    // A status that cannot be read (a broken link, an entry gone since
    // the listing) passes as something that is not a regular file.
    if (!candidate) status = {};
    // Only a directory the walk enters can show what it holds.
    if (directory && level < feed_deepest_level && holds_secret_marker(path, dir_fd, name_view)) return false;
    visit(FeedWalkEntry{name_view, path, relative, level, candidate, status});
    return directory;
}

// Starts listing the directory at `walk.path`, opened as `dir_fd` (taken
// over), whose entries are at `level`.
void open_listing(FeedWalk& walk, int dir_fd, int level) {
    std::unique_ptr<DIR, FeedWalkDirCloser> dir(::fdopendir(dir_fd));
    if (!dir) {
        const int error = errno;
        ::close(dir_fd);
        walk_failure(walk.path, error);
    }
    walk.open.push_back(FeedWalkFrame{std::move(dir), walk.path.size(), level});
}

// The start directory goes through the same filter as everything below
// it: a hidden or asset-named start yields nothing at all. Its name is its
// last component, or the whole path when it has none ("/", ".").
void visit_start(FeedWalk& walk, const FeedWalkVisit& visit) {
    const std::string_view root_name = file_name_of(walk.path).value_or(std::string_view(walk.path));
    if (is_excluded_name(root_name)) return;

    struct stat status {};
    bool candidate = false;
    if (::stat(walk.path.c_str(), &status) == 0) {
        candidate = S_ISREG(status.st_mode);
        if (candidate && !has_markdown_name(root_name)) return;
    } else if (!walk_passes_over(errno)) {
        walk_failure(walk.path, errno);
    }
    if (!candidate) status = {};
    visit(FeedWalkEntry{root_name, walk.path, {}, 0, candidate, status});

    // The start itself is followed when it is a link.
    const int root = ::open(walk.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        if (walk_passes_over(errno)) return;
        walk_failure(walk.path, errno);
    }
    open_listing(walk, root, 1);
}

// Meets the next entry of the innermost directory being listed, or ends
// that listing.
void next_entry(FeedWalk& walk, const FeedWalkVisit& visit) {
    FeedWalkFrame& frame = walk.open.back();
    walk.path.resize(frame.path_length);
    errno = 0;
    const dirent* const entry = ::readdir(frame.dir.get());
    if (!entry) {
        if (errno != 0 && !walk_passes_over(errno)) walk_failure(walk.path, errno);
        walk.open.pop_back();
        return;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") return;

    if (!walk.path.empty() && walk.path.back() != '/') walk.path.push_back('/');
    walk.path.append(name);
    const int dir_fd = ::dirfd(frame.dir.get());
    const std::string_view relative = std::string_view(walk.path).substr(walk.relative_from);
    if (consider(visit, walk.path, relative, dir_fd, entry->d_name, entry->d_type, frame.level) &&
        frame.level < feed_deepest_level) {
        // Not following a link that took the directory's place since it was
        // listed: links are never entered.
        const int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            open_listing(walk, child, frame.level + 1);
        } else if (!walk_passes_over(errno)) {
            walk_failure(walk.path, errno);
        }
    }
}

}  // namespace

// Gone, not a directory any more, not ours to read, or a link that leads
// round in a circle: the tree changed or hides this part, and the rest of it
// is still the site.
bool walk_passes_over(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP;
}

FeedWalk start_feed_walk(const std::filesystem::path& server_root) {
    FeedWalk walk;
    walk.path = server_root.native();
    // Entries are joined to the start with a "/" unless it ends in one.
    walk.relative_from = walk.path.size() + (walk.path.empty() || walk.path.back() == '/' ? 0 : 1);
    return walk;
}

bool continue_feed_walk(FeedWalk& walk, const FeedWalkVisit& visit, std::size_t budget) {
    budget = std::max<std::size_t>(budget, 1);
    if (!walk.started) {
        walk.started = true;
        visit_start(walk, visit);
        if (budget > 0) --budget;
    }
    // The path is left at the last entry met; the next step cuts it back to
    // its directory.
    for (; budget > 0 && !walk.open.empty(); --budget) next_entry(walk, visit);
    return !walk.open.empty();
}

void walk_feed_tree(const std::filesystem::path& server_root, const FeedWalkVisit& visit) {
    FeedWalk walk = start_feed_walk(server_root);
    while (continue_feed_walk(walk, visit, std::numeric_limits<std::size_t>::max())) {
    }
}

bool is_feed_section(const FeedWalkEntry& entry) {
    const auto extension = extension_of(entry.name);
    if (extension && !is_valid_utf8(*extension)) {
        // Only what is not a regular file gets here with such a name (the
        // filter wants UTF-8 names of files), and only what is still there
        // counts.
        struct stat status {};
        if (::lstat(entry.path.c_str(), &status) != 0) return false;
        throw RequestFailure{"could not read file extension",
                             entry.relative.empty() ? "." : escape_log_text(entry.relative)};
    }
    if (!entry.candidate || extension != "md") return false;
    return !is_page_header(entry.path);
}


}  // namespace quarn
