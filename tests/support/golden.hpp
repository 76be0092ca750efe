// Golden files: Markdown cases under tests/golden/ and the output each
// renderer is expected to give for them, compared byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

// The "<name>.md" files of a folder, sorted by name.
std::vector<std::filesystem::path> golden_cases(const std::filesystem::path& folder);

// The whole file as it is stored; a test failure and "" when it cannot be read.
std::string read_golden(const std::filesystem::path& path);

// Fails the test unless `actual` equals the file byte for byte, naming the
// first line that differs. With QUARN_UPDATE_GOLDEN=1 in the environment it
// writes `actual` to the file instead: the way to take a deliberate change
// of a renderer's output (tests/golden/README.md).
void expect_golden(const std::filesystem::path& expected_file, std::string_view actual);

}  // namespace quarn::testing
