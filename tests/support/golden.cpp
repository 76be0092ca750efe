/*
 * Compares rendered output with stored files byte by byte, or overwrites those files when the
 * environment asks for it. expect_golden decides between the two before it reads anything, so an
 * update can also create a file that does not exist yet. Only when the texts differ are they
 * searched for the first differing line. Failures are recorded without ending the test.
 */
#include "support/golden.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quarn::testing {
namespace {

// Only the exact value "1" turns updating on; "0", "true" and an empty value leave it off.
bool updating() {
    const char* const value = std::getenv("QUARN_UPDATE_GOLDEN");
    return value && std::string_view(value) == "1";
}

// The line (from 1) where two texts first differ, with that line of each.
struct FirstDifference {
    std::size_t line = 1;
    // Both views point into the compared texts and must not outlive them.
    std::string_view expected;
    std::string_view actual;
};

std::string_view line_at(std::string_view text, std::size_t start) {
    // Reached when one text ends where the differing line begins in the other.
    if (start >= text.size()) return {};
    const auto end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

FirstDifference first_difference(std::string_view expected, std::string_view actual) {
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    const auto at = static_cast<std::size_t>(mismatch.first - expected.begin());
    const auto line_start = expected.substr(0, at).rfind('\n');
    const std::size_t start = line_start == std::string_view::npos ? 0 : line_start + 1;
    return {static_cast<std::size_t>(std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1,
            line_at(expected, start), line_at(actual, start)};
}

}  // namespace

std::vector<std::filesystem::path> golden_cases(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> cases;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".md") cases.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps runs comparable.
    std::sort(cases.begin(), cases.end());
    return cases;
}

std::string read_golden(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << " (QUARN_UPDATE_GOLDEN=1 writes it)";
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void expect_golden(const std::filesystem::path& expected_file, std::string_view actual) {
    if (updating()) {
        std::ofstream out(expected_file, std::ios::binary | std::ios::trunc);
        out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
        // Closing flushes, so a late write error still shows in good().
        out.close();
        EXPECT_TRUE(out.good()) << "cannot write " << expected_file;
        return;
    }
    const std::string expected = read_golden(expected_file);
    if (expected == actual) return;
    const FirstDifference difference = first_difference(expected, actual);
    ADD_FAILURE() << expected_file.filename().string() << " differs from line " << difference.line
                  << " on (" << expected.size() << " bytes expected, " << actual.size() << " given)\n"
                  << "  expected: " << ::testing::PrintToString(std::string(difference.expected)) << "\n"
                  << "  given:    " << ::testing::PrintToString(std::string(difference.actual));
}

}  // namespace quarn::testing
