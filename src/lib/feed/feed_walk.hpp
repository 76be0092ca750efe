// The walk over the site tree that both the feed and its validator make:
// which names it meets, which files may become entries, and which failures
// it passes over. Internal to the feed library; shared with its tests.
#pragma once

#include "markdowner/markdowner.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace quarn {

// Entries of the start directory are level 1; entries at this level are
// listed but not entered, so root/a/b/c/d/page.md is the deepest section.
inline constexpr int feed_deepest_level = 5;

// One entry that passed the walk's filter, in walk order (a directory before
// its contents, the start directory first).
struct FeedWalkEntry {
    std::string_view name;    // the name as listed; the whole path for the start
    const std::string& path;  // server_root joined with the relative path
    std::string_view relative;  // the path below the start; empty for the start
    int level;                // 0 for the start directory
    // A regular file (symbolic links followed) whose name is UTF-8 and ends
    // in "md": the files that may become entries. Everything else that
    // passes is not a regular file (directories, devices, broken links).
    bool candidate;
    struct stat status;  // the followed status of a candidate; zero otherwise
};

using FeedWalkVisit = std::function<void(const FeedWalkEntry&)>;

// Walks `server_root` depth first, entries of a directory in the order the
// system lists them, without entering symbolic links or names that begin
// with "." or "assets". A directory below the start that holds an entry
// named ".secret" (of any kind) is left out with everything below it, as
// the site map leaves it out. Calls `visit` for every entry that passes the
// filter, before the walk enters it; the visit may change the tree.
//
// What has vanished or cannot be read (ENOENT, ENOTDIR, EACCES, a symbolic
// link loop) is passed over and the walk goes on. Any other failure (too
// many open files, an I/O error, no memory) throws RequestFailure "could not
// walk the site": a walk cut short must never pass for the whole site.
void walk_feed_tree(const std::filesystem::path& server_root, const FeedWalkVisit& visit);

struct FeedWalkDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A directory being listed: its handle and the length of its path.
struct FeedWalkFrame {
    std::unique_ptr<DIR, FeedWalkDirCloser> dir;
    std::size_t path_length;
    int level;  // of its entries
};

// The same walk taken a few entries at a time, so that a large tree need
// not be walked in one go. Holds the directories it is in the middle of
// listing open (at most one per level) until it ends or is destroyed.
struct FeedWalk {
    std::string path;  // the start, then the entry last met
    std::size_t relative_from = 0;  // where the part of `path` below the start begins
    std::vector<FeedWalkFrame> open;  // innermost last
    bool started = false;
};

// A walk of `server_root` that has met nothing yet.
FeedWalk start_feed_walk(const std::filesystem::path& server_root);

// Goes on with the walk for at most `budget` listed entries (at least one),
// visiting and failing as walk_feed_tree does. Returns whether more remains.
bool continue_feed_walk(FeedWalk& walk, const FeedWalkVisit& visit, std::size_t budget);

// Whether the walk passes over a failure with this errno value.
bool walk_passes_over(int error);

// Whether a walked entry is a section of the feed, before its file is read:
// a candidate named "*.md" other than a page header. Throws RequestFailure
// "could not read file extension", naming the entry below the start, for an
// entry still there whose extension is not UTF-8.
bool is_feed_section(const FeedWalkEntry& entry);

// The sections at `paths`, in that order, leaving out those that are not
// UTF-8 text or that the walk would pass over (gone, no longer a regular
// file, not readable). Any other failure to read one (no descriptor left, an
// I/O error) throws RequestFailure "could not read a section of the feed":
// a feed without it would be served, and validated, as if it were whole.
std::vector<PageRecord> read_feed_sections(const std::vector<std::string>& paths);

// One section of read_feed_sections: none when it is passed over.
std::optional<PageRecord> read_feed_section(const std::string& path);

}  // namespace quarn
