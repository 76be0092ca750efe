// Listing a directory with opendir/readdir. std::filesystem's iterator builds
// a parsed path object for every entry, which made listings the costliest
// part of drawing the sitemap; the site only needs each name and the type
// the listing already carries.
#pragma once

#include <cerrno>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace quarn {

enum class EntryType { directory, regular, symlink, other, unknown };

inline EntryType entry_type_of(unsigned char d_type) {
    switch (d_type) {
    case DT_DIR: return EntryType::directory;
    case DT_REG: return EntryType::regular;
    case DT_LNK: return EntryType::symlink;
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
    }
}

// How a listing ended: `error` is empty when it ran to its end or the visitor
// stopped it; `opened` tells a directory that could not be opened at all
// from one whose listing broke off.
struct ListingOutcome {
    std::error_code error;
    bool opened = false;
};

// Which directory a listing read, however the path to it was spelled or
// linked.
struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// Calls visit(name, type) for each entry but "." and "..", in listing order,
// until visit returns false. The type is the listing's own (symbolic links
// are not followed; some file systems say `unknown`). With `identity`, the
// open directory's device and inode go there first (a directory that cannot
// tell them counts as one that could not be opened).
template <typename Visit>
ListingOutcome for_each_entry(const char* directory, Visit&& visit, DirectoryIdentity* identity = nullptr) {
    ListingOutcome outcome;
    DIR* const dir = ::opendir(directory);
    if (!dir) {
        outcome.error.assign(errno, std::system_category());
        return outcome;
    }
    if (identity) {
        struct stat status {};
        if (::fstat(::dirfd(dir), &status) != 0) {
            outcome.error.assign(errno, std::system_category());
            ::closedir(dir);
            return outcome;
        }
        *identity = {status.st_dev, status.st_ino};
    }
    outcome.opened = true;
    for (;;) {
        errno = 0;
        const dirent* const entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) outcome.error.assign(errno, std::system_category());
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!visit(name, entry_type_of(entry->d_type))) break;
    }
    ::closedir(dir);
    return outcome;
}

}  // namespace quarn
