#include "common/files.hpp"

#include "common/response.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn {
namespace {

struct Utf8Category : std::error_category {
    const char* name() const noexcept override { return "utf8"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

}  // namespace

std::error_code not_utf8_error() {
    static const Utf8Category category;
    return {1, category};
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& error) {
    // O_NONBLOCK keeps open() from waiting on a FIFO; it is refused below.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        error.assign(errno, std::system_category());
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        error.assign(errno, std::system_category());
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // One byte more than the size fstat gave lets a single read both fill
    // the file and see its end; a file that grew since is read on.
    std::string content;
    content.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        const ssize_t got = ::read(file.fd, content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            error.assign(errno, std::system_category());
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        // A regular file reads short only at its end.
        if (filled < content.size()) break;
        content.resize(content.size() + 4096);
    }
    content.resize(filled);
    error.clear();
    return content;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::error_code& error) {
    auto content = read_file(path, error);
    if (content && !is_valid_utf8(*content)) {
        error = not_utf8_error();
        return std::nullopt;
    }
    return content;
}

}  // namespace quarn
