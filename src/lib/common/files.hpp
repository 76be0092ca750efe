#pragma once

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace quarn {

// Reads a whole regular file (symbolic links followed). Anything else, a
// directory, a FIFO or a device, is refused with an error rather than read,
// so that a stray special file in the site can never block a request. A
// file of more than `max_size` bytes is refused with EFBIG, unread.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& error,
                                     std::size_t max_size = std::numeric_limits<std::size_t>::max());

// The error used when a file's bytes are not UTF-8 text.
std::error_code not_utf8_error();

// Reads a whole regular file that must be UTF-8 text.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::error_code& error,
                                          std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace quarn
