// Listing a directory with getdents64. std::filesystem's iterator builds
// a parsed path object for every entry, which made listings the costliest
// part of drawing the sitemap; the site only needs each name and the type
// the listing already carries.
#pragma once

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

// for_each_entry, and the listed directory's device and inode in `identity`
// (a directory that cannot tell them counts as one that could not be
// opened). The directory is read with getdents64 rather than readdir:
// opendir looks at the open directory with fstat already but keeps what it
// learns, so this costs no system call more than a plain listing.
template <typename Visit>
ListingOutcome for_each_entry(const char* directory, DirectoryIdentity& identity, Visit&& visit) {
    ListingOutcome outcome;
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        outcome.error.assign(errno, std::system_category());
        return outcome;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        outcome.error.assign(errno, std::system_category());
        ::close(fd);
        return outcome;
    }
    identity = {status.st_dev, status.st_ino};
    outcome.opened = true;
    // As large as readdir's own buffer: most directories come in one call.
    alignas(dirent64) char buffer[32768];
    for (bool more = true; more;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) {
            // A directory removed while it is read ends with ENOENT on some
            // file systems: its end, as readdir takes it too.
            if (got < 0 && errno != ENOENT) outcome.error.assign(errno, std::system_category());
            break;
        }
        for (ssize_t offset = 0; offset < got && more;) {
            const auto* const entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            more = visit(name, entry_type_of(entry->d_type));
        }
    }
    ::close(fd);
    return outcome;
}

// Calls visit(name, type) for each entry but "." and "..", in listing order,
// until visit returns false. The type is the listing's own (symbolic links
// are not followed; some file systems say `unknown`).
template <typename Visit>
ListingOutcome for_each_entry(const char* directory, Visit&& visit) {
    DirectoryIdentity identity;
    return for_each_entry(directory, identity, std::forward<Visit>(visit));
}

}  // namespace quarn
