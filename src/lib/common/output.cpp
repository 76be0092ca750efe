#include "common/output.hpp"

#include "common/request_failure.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace quarn {
namespace {

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::string_view rest = buffer;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

void write_stdout_line(std::string_view line) {
    if (const int error = write_all(STDOUT_FILENO, line)) {
        throw RequestFailure{"could not write to standard output", std::strerror(error)};
    }
}

void write_stderr_line(std::string_view line) { (void)write_all(STDERR_FILENO, line); }

void report_failure(std::string_view message, std::string_view detail) {
    std::string line(message);
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    write_stderr_line(line);
}

}  // namespace quarn
