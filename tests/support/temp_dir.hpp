// Temporary directories and files for tests.
#pragma once

#include <filesystem>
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

}  // namespace quarn::testing
