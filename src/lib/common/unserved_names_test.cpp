#include "common/unserved_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(unserved_names, as_the_file_system_may_see_them) {
    struct Case {
        std::string name;
        bool directory;
        bool bookkeeping;
    };
    const Case cases[] = {
        {".git", true, false},
        {".hg", true, false},
        {".svn", true, false},
        {".noserve", true, false},
        {".visits", false, true},
        {".visitors.json", false, true},
        {".llm_log", false, true},
        // Letter case, Unicode folding (U+017F LONG S is "s"), ignorable
        // characters, trailing dots and spaces.
        {".GIT", true, false},
        {".Git", true, false},
        {".\xC5\xBFvn", true, false},
        {".noser\xE2\x80\x8Bve", true, false},        // U+200B ZERO WIDTH SPACE
        {"\xEF\xBB\xBF.git", true, false},             // U+FEFF
        {".git.", true, false},
        {".git . .", true, false},
        {".VISITORS.JSON", false, true},
        // Other names, hidden ones among them, are no such name.
        {"", false, false},
        {".", false, false},
        {"git", false, false},
        {".github", false, false},
        {".gitignore", false, false},
        {".git-old", false, false},
        {"x.git", false, false},
        {".well-known", false, false},
        {".visits.bak", false, false},
        {".visitors.json.tmp-42", false, false},
        {"caf\xC3\xA9", false, false},
        {".g\xC3\xAFt", false, false},                 // an accent stays a different letter
        {".git\xFF", false, false},                    // not UTF-8: bytes as they are
        {std::string(100, '.') + "git", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_unserved_directory_name(c.name), c.directory) << c.name;
        EXPECT_EQ(is_bookkeeping_file_name(c.name), c.bookkeeping) << c.name;
    }
}

}  // namespace
}  // namespace quarn
