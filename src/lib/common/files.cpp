/*
 * Reads whole files into strings through read_file_snapshot, turning its missing-file result into
 * an ENOENT error; the text variant runs the same read, then checks the bytes as UTF-8.
 */
#include "common/files.hpp"

#include "common/file_snapshot.hpp"
#include "common/utf8.hpp"

#include <cerrno>

namespace quarn {
namespace {

struct Utf8Category : std::error_category {
    const char* name() const noexcept override { return "utf8"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

}  // namespace

std::error_code not_utf8_error() {
    // Static because an error_code keeps only a pointer to its category, which must outlive it.
    static const Utf8Category category;
    // The value must not be 0, which would test as no error.
    return {1, category};
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& error,
                                     std::size_t max_size) {
    std::string content;
    const std::optional<FileSnapshot> snapshot = read_file_snapshot(path, content, 0, error, max_size);
    if (!snapshot) return std::nullopt;
    if (!snapshot->file) {  // a snapshot of a missing file is no error; a read of one is
        error.assign(ENOENT, std::system_category());
        return std::nullopt;
    }
    // The snapshot read sizes the buffer at least one byte past the text: a 10-byte file leaves 11
    // bytes here, cut back to 10.
    content.resize(snapshot->text.size());
    return content;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::error_code& error,
                                          std::size_t max_size) {
    auto content = read_file(path, error, max_size);
    if (content && !is_valid_utf8(*content)) {
        error = not_utf8_error();
        return std::nullopt;
    }
    return content;
}

}  // namespace quarn
