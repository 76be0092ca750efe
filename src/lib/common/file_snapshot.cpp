#include "common/file_snapshot.hpp"

#include "common/fd_io.hpp"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarn {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Buffers are not grown with room to spare past this size: the readers give
// back larger ones after each request anyway.
constexpr std::size_t most_spare_growth = 16u << 20;

// Makes `buffer` at least `size` bytes long, keeping its first `filled`.
// A file that grows a little at every request (a page's visitors) would
// otherwise cost a larger allocation, a copy of the old bytes and the
// zeroing of the new ones at each of them: the buffer grows by a quarter
// more than it needs, and bytes past `filled` are not worth copying.
void make_room(std::string& buffer, std::size_t size, std::size_t filled) {
    if (buffer.size() >= size) return;
    if (buffer.capacity() < size) {
        std::string larger;
        larger.reserve(std::max(size, std::min(size + size / 4, most_spare_growth)));
        larger.append(buffer.data(), filled);
        buffer.swap(larger);
    }
    buffer.resize(size);
}

}  // namespace

std::optional<FileSnapshot> read_file_snapshot(const std::filesystem::path& path, std::string& buffer,
                                               std::size_t padding, std::error_code& error, std::size_t max_size) {
    error.clear();
    FileSnapshot snapshot;
    snapshot.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!snapshot.file) {
        if (errno == ENOENT) return snapshot;
        error.assign(errno, std::system_category());
        return std::nullopt;
    }
    if (::fstat(snapshot.file.fd, &snapshot.status) != 0) {
        error.assign(errno, std::system_category());
        return std::nullopt;
    }
    if (S_ISDIR(snapshot.status.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    if (!S_ISREG(snapshot.status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const auto too_large = [&] {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    };
    if (static_cast<std::uint64_t>(snapshot.status.st_size) > max_size) return too_large();
    // One byte more than the size fstat gave lets a single read both fill
    // the file and see its end; a file that grew since is read on.
    std::size_t room = static_cast<std::size_t>(snapshot.status.st_size) + 1;
    std::size_t filled = 0;
    for (;;) {
        make_room(buffer, room + padding, filled);
        const ssize_t got = read_retrying(snapshot.file.fd, buffer.data() + filled, room - filled);
        if (got < 0) {
            error.assign(errno, std::system_category());
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        if (filled > max_size) return too_large();  // it grew past the limit since fstat
        if (filled < room) break;
        room += 4096;
    }
    snapshot.text = std::string_view(buffer.data(), filled);
    return snapshot;
}

bool is_unchanged(const std::filesystem::path& path, const FileSnapshot& snapshot) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return errno == ENOENT && !snapshot.file;
    const struct stat& then = snapshot.status;
    return snapshot.file && now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
           same_time(now.st_mtim, then.st_mtim) && same_time(now.st_ctim, then.st_ctim);
}

}  // namespace quarn
