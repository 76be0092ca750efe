#include "common/atomic_file.hpp"

#include "common/fd_io.hpp"
#include "common/output.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quarn {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// A new file's data and what it takes to read it back (its size), without
// the times that fsync would flush as well: the rename and the directory's
// flush make it the file.
std::error_code sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// This thread's ending for temporary names. Thread ids are unique among the
// live threads of the system and writers of one file are serialised within
// the process, so no two writers ever share a temporary file; one left behind
// by a crash is simply written over by the next thread of that id.
const std::string& temporary_suffix() {
    thread_local const std::string suffix = ".tmp-" + std::to_string(::gettid());
    return suffix;
}

// Flushes a directory, which makes the renames done in it durable.
std::error_code sync_directory(const std::filesystem::path& directory) {
    const UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle) return last_error();
    return sync(handle.fd);
}

}  // namespace

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
    return replace_file_atomically(target, std::span<const std::string_view>(&content, 1));
}

std::error_code replace_file_atomically(const std::filesystem::path& target, std::span<const std::string_view> pieces) {
    std::string temporary = target.native();
    temporary += temporary_suffix();

    // O_NOFOLLOW: a symbolic link planted at the temporary name cannot send
    // the write out of the site. 0666 less the umask, as for any file the
    // site's owner makes: the umask, not the server, decides who may read.
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return last_error();
    std::error_code error = write_all_to_fd(file.fd, pieces);
    if (!error) error = sync_data(file.fd);
    // After fsync a failing close has nothing left to lose, and on Linux the
    // descriptor is gone whatever close returns.
    file.reset();
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = last_error();
    if (error) ::unlink(temporary.c_str());
    return error;
}

void flush_directory_or_report(const std::filesystem::path& directory) {
    if (const std::error_code error = sync_directory(directory)) {
        report_failure("could not flush directory to disk", directory.native() + ": " + error.message());
    }
}

}  // namespace quarn
