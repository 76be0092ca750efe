// Reading a bookkeeping file so that a later look can tell whether it is
// still the file that was read.
#pragma once

#include "common/unique_fd.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace quarn {

// A file as one read found it, kept open: while it is, its inode cannot be
// reused, so a later look at the path tells whether the file was replaced
// or changed since.
struct FileSnapshot {
    UniqueFd file;  // closed when the path named nothing
    struct stat status {};
    std::string_view text;  // the bytes read, in the caller's buffer
};

// Reads a whole regular file into `buffer` (a directory is refused with
// EISDIR, any other file that is not regular with EINVAL, and a FIFO never
// blocks the open). `buffer` is used as storage: it only grows, and at least
// `padding` bytes of it follow the text (what they hold is left as it was).
// A missing file gives a snapshot without a file and without an error. A
// file of more than `max_size` bytes is refused with EFBIG, before more than
// that much is read.
std::optional<FileSnapshot> read_file_snapshot(const std::filesystem::path& path, std::string& buffer,
                                               std::size_t padding, std::error_code& error,
                                               std::size_t max_size = std::numeric_limits<std::size_t>::max());

// Whether `path` still names the very file of `snapshot`, unchanged, or
// still names nothing when the snapshot found nothing.
bool is_unchanged(const std::filesystem::path& path, const FileSnapshot& snapshot);

}  // namespace quarn
