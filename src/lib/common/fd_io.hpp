// Reads and writes on a file descriptor that a signal does not cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include <sys/types.h>
#include <sys/uio.h>

namespace quarn {

// Writes all of `bytes`, going on after short writes and EINTR. Returns no
// error, or the error of the write that failed.
std::error_code write_all_to_fd(int fd, std::string_view bytes);

// The same for `pieces` written one after the other, as many at once as one
// writev takes.
std::error_code write_all_to_fd(int fd, std::span<const std::string_view> pieces);

// One read(2) or pread(2), repeated while it fails with EINTR; otherwise its
// result as it is: the bytes read, 0 at the end, -1 with errno set.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);
ssize_t pread_retrying(int fd, void* buffer, std::size_t size, std::uint64_t offset);
ssize_t preadv_retrying(int fd, const iovec* pieces, int count, std::uint64_t offset);

}  // namespace quarn
