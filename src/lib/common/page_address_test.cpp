/*
 * Checks the page and section addresses against tables of inputs and the exact text expected. The
 * rows cover plain paths, escaped ASCII, `%` with and without two hex digits after it, UTF-8 that
 * is kept and bytes that are not UTF-8. Each table runs through one loop that prints the failing
 * input.
 */
#include "common/page_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(page_address, encodes_what_an_iri_may_not_hold_and_keeps_the_rest) {
    struct Case {
        std::string dir;
        std::string address;
    };
    // In these literals a `\x` escape takes in every hex digit that follows it, so a byte before a
    // letter from a to f would need the literal split. Here `t`, `/`, another escape or the end of
    // the literal stops it.
    const Case cases[] = {
        {"", "http://example.org/"},
        {"/", "http://example.org/"},
        {"blog/2024", "http://example.org/blog/2024"},
        {"/blog", "http://example.org/blog"},
        {"my notes", "http://example.org/my%20notes"},
        {"a\"<>\\^`{|}b", "http://example.org/a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
        {"notes[1]", "http://example.org/notes%5B1%5D"},
        {"what?#now", "http://example.org/what%3F%23now"},
        {"100%", "http://example.org/100%25"},
        {"50%2", "http://example.org/50%252"},
        {"50%zz", "http://example.org/50%25zz"},
        {"already%20escaped", "http://example.org/already%20escaped"},
        {"tab\there\x7f", "http://example.org/tab%09here%7F"},
        {"caf\xc3\xa9/\xe6\x97\xa5\xe8\xa8\x98", "http://example.org/caf\xc3\xa9/\xe6\x97\xa5\xe8\xa8\x98"},
        {"c1\xc2\x9b", "http://example.org/c1%C2%9B"},
        {"latin1\xe9t\xe9", "http://example.org/latin1%E9t%E9"},
        {"cut\xe6\x97", "http://example.org/cut%E6%97"},
        {"it's;$(x)&", "http://example.org/it's;$(x)&"},
    };
    // EXPECT_EQ does not stop the test, so one run reports each row that fails.
    for (const Case& c : cases) {
        EXPECT_EQ(page_address("example.org", c.dir), c.address) << c.dir;
    }
}

// The path and the stem go through different rules in one address: in the row with "what?" the
// path's `?` becomes `%3F`, while the stem's stays. The last row fixes that an empty stem still
// leaves the `#` at the end.
TEST(section_address, encodes_the_stem_as_a_fragment) {
    struct Case {
        std::string dir;
        std::string stem;
        std::string address;
    };
    const Case cases[] = {
        {"", "about", "http://example.org/#about"},
        {"blog/2024", "post", "http://example.org/blog/2024#post"},
        {"my notes", "first try", "http://example.org/my%20notes#first%20try"},
        // A fragment may hold "?" and "/"; a second "#" would not be one.
        {"what?", "why?#not", "http://example.org/what%3F#why?%23not"},
        {"", "a\"<>\\^`{|}b", "http://example.org/#a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
        {"", "100%", "http://example.org/#100%25"},
        {"", "50%20off", "http://example.org/#50%20off"},
        {"", "caf\xc3\xa9", "http://example.org/#caf\xc3\xa9"},
        {"", "latin1\xe9", "http://example.org/#latin1%E9"},
        {"", "", "http://example.org/#"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(section_address("example.org", c.dir, c.stem), c.address) << c.dir << " " << c.stem;
    }
}

}  // namespace
}  // namespace quarn
