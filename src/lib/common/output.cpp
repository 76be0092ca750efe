/*
 * Writes whole lines to standard output and standard error. Text and newline are joined in one
 * buffer first, so both go out in the same call. A failed write to standard output is thrown as an
 * exception, while one to standard error is dropped.
 */
#include "common/output.hpp"

#include "common/fd_io.hpp"
#include "common/request_failure.hpp"

#include <cstring>
#include <string>
#include <unistd.h>

namespace quarn {
namespace {

std::error_code write_line(int fd, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    return write_all_to_fd(fd, buffer);
}

// Errors are ignored: there is nowhere left to report them.
void write_stderr_line(std::string_view line) { (void)write_line(STDERR_FILENO, line); }

}  // namespace

void write_stdout_line(std::string_view line) {
    if (const std::error_code error = write_line(STDOUT_FILENO, line)) {
        throw RequestFailure{"could not write to standard output", std::strerror(error.value())};
    }
}

void report_failure(std::string_view message, std::string_view detail) {
    std::string line(message);
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    write_stderr_line(line);
}

}  // namespace quarn
