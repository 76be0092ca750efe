// Temporary directories and files for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path / relative; }
};

// Writes a file, creating the directories it needs.
void write_file(const std::filesystem::path& path, std::string_view content);

// A file's bytes as they are; nothing when it cannot be opened.
std::optional<std::string> read_if_present(const std::filesystem::path& path);

// A file's bytes as they are; empty when it cannot be opened.
std::string read_whole(const std::filesystem::path& path);

}  // namespace quarn::testing
