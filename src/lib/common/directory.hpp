// Listing a directory with opendir/readdir. std::filesystem's iterator builds
// a parsed path object for every entry, which made listings the costliest
// part of drawing the sitemap; the site only needs each name and the type
// the listing already carries.
#pragma once

#include <cerrno>
#include <string_view>
#include <system_error>

#include <dirent.h>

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

// Calls visit(name, type) for each entry but "." and "..", in listing order,
// until visit returns false. The type is the listing's own (symbolic links
// are not followed; some file systems say `unknown`).
template <typename Visit>
ListingOutcome for_each_entry(const char* directory, Visit&& visit) {
    ListingOutcome outcome;
    DIR* const dir = ::opendir(directory);
    if (!dir) {
        outcome.error.assign(errno, std::system_category());
        return outcome;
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
