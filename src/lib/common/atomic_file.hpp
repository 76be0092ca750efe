// Replacing the server's bookkeeping files in the site so that neither a
// concurrent reader nor a crash ever sees half a file.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace quarn {

// Replaces `target` with `content`: the text goes to a hidden temporary file
// beside it ("<name>.tmp-<thread id>"), is flushed to disk and renamed over
// the old file. On failure the old file is as it was and the temporary file
// is gone. Callers serialise writers of one file; the temporary name is
// unique per thread.
std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view content);

// The same for content given in pieces, written one after the other with
// one system call where the system takes them all at once.
std::error_code replace_file_atomically(const std::filesystem::path& target, std::span<const std::string_view> pieces);

// Flushes a directory after files were renamed into it. The files are in
// place whatever happens here, so a failure is no failed write: it is
// reported as what it is, "could not flush directory to disk: <directory>:
// <reason>" on standard error (a directory that can be written but not read,
// say, cannot be opened to be flushed).
void flush_directory_or_report(const std::filesystem::path& directory);

}  // namespace quarn
