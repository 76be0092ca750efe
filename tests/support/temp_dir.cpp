/*
 * Makes uniquely named scratch directories that vanish with their guard, and moves file content to
 * and from disk unaltered.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarn::testing {

TempDir::TempDir() {
    char pattern[] = "/tmp/quarn-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern must be a writable array, and path is
    // copied only afterwards.
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor, which would
    // terminate the test run.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An unopenable file and an empty one look alike here; read_if_present tells them apart.
std::string read_whole(const std::filesystem::path& path) { return read_if_present(path).value_or(""); }

}  // namespace quarn::testing
