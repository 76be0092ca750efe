/*
 * Repeats system calls that a signal interrupted, and for writes also goes on after a short one
 * until the bytes are all out or a call fails. The writing loop keeps its place as a piece index
 * and an offset into that piece, rebuilds the iovecs from there each round and advances by what
 * writev reported.
 */
#include "common/fd_io.hpp"

#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

namespace quarn {

std::error_code write_all_to_fd(int fd, std::string_view bytes) {
    return write_all_to_fd(fd, std::span(&bytes, 1));
}

std::error_code write_all_to_fd(int fd, std::span<const std::string_view> pieces) {
    // The most iovecs handed to one writev: a few pieces are the rule, and
    // the rest go in the next call.
    constexpr std::size_t most_at_once = 16;
    std::size_t next = 0;        // the first piece not wholly written
    std::size_t written_of = 0;  // how much of it was
    while (next < pieces.size()) {
        iovec vectors[most_at_once];
        std::size_t count = 0;
        for (std::size_t i = next; i < pieces.size() && count < most_at_once; ++i) {
            const std::string_view piece = i == next ? pieces[i].substr(written_of) : pieces[i];
            if (piece.empty()) continue;
            vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
        }
        // Only empty pieces were left, so there is nothing to write and no call is made, even on a
        // bad descriptor.
        if (count == 0) break;
        const ssize_t written = ::writev(fd, vectors, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        auto left = static_cast<std::size_t>(written);
        // For "abc", "" and "defg" with 5 bytes written, left falls to 2 after the first piece,
        // the empty one is passed at no cost, and written_of becomes 2, so the next round starts
        // at "fg".
        while (next < pieces.size() && left >= pieces[next].size() - written_of) {
            left -= pieces[next].size() - written_of;
            written_of = 0;
            ++next;
        }
        written_of += left;
    }
    return {};
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t pread_retrying(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    ssize_t got;
    do {
        got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t preadv_retrying(int fd, const iovec* pieces, int count, std::uint64_t offset) {
    ssize_t got;
    do {
        got = ::preadv(fd, pieces, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace quarn
