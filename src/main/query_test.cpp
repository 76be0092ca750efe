#include "main/query.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(page_query, width_cases) {
    struct Case {
        const char* query;
        bool accepted;
        std::optional<std::int32_t> width;
    };
    const Case cases[] = {
        {"", true, std::nullopt},
        {"width=120", true, 120},
        {"width=-3", true, -3},
        {"width=%2B80", true, 80},
        {"width=0080", true, 80},
        {"width=1000", true, 1000},
        {"width=1001", true, 1000},  // wider pages are laid out at 1000
        {"width=2147483647", true, 1000},
        {"width=-2147483648", true, -2147483647 - 1},
        {"a=1&b=2", true, std::nullopt},
        {"a=|^%C3%A9&width=7", true, 7},  // raw bytes in other pairs are fine
        {"&&width=5&", true, 5},
        {"wid%74h=9", true, 9},           // the key is decoded too
        {"width=+80", false, std::nullopt},  // "+" is a space
        {"width=abc", false, std::nullopt},
        {"width=1.5", false, std::nullopt},
        {"width=99999999999", false, std::nullopt},
        {"width=2147483648", false, std::nullopt},
        {"width=", false, std::nullopt},
        {"width", false, std::nullopt},
        {"width=-", false, std::nullopt},
        {"width=1&width=1", false, std::nullopt},
        {"width=%zz", false, std::nullopt},
        {"a=%4", false, std::nullopt},   // a broken escape anywhere fails the query
    };
    for (const auto& c : cases) {
        const auto parsed = parse_page_query(c.query);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.query;
        if (parsed) {
            EXPECT_EQ(parsed->width, c.width) << c.query;
        }
    }
}

TEST(page_query, form_decoding) {
    // "%2B" must stay a plus: turning pluses into spaces after decoding the escapes would lose it.
    EXPECT_EQ(form_decode("a+b%20c%2Bd"), "a b c+d");
    EXPECT_EQ(form_decode("%E4%B8%AD"), "\xE4\xB8\xAD");
    EXPECT_EQ(form_decode("%"), std::nullopt);
}

}  // namespace
}  // namespace quarn
