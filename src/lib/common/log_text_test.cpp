#include "common/log_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quarn {
namespace {

TEST(log_text, escapes_controls_and_what_is_not_utf8) {
    struct Case {
        std::string text;
        std::string bare;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "", R"("")"},
        {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101",
         R"("Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101")"},
        {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x90\x80 \xC2\xA0", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x90\x80 \xC2\xA0",
         "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x90\x80 \xC2\xA0\""},
        {"tab\there", R"(tab\x09here)", R"("tab\x09here")"},
        {"\x1B[2J\x1B]0;title\x07", R"(\x1B[2J\x1B]0;title\x07)", R"("\x1B[2J\x1B]0;title\x07")"},
        {"line\r\nforged", R"(line\x0D\x0Aforged)", R"("line\x0D\x0Aforged")"},
        {std::string("nul\0x", 5), R"(nul\x00x)", R"("nul\x00x")"},
        {"del\x7F", R"(del\x7F)", R"("del\x7F")"},
        // C1: U+0080, U+009B (CSI), U+009F; U+00A0 is the first after them.
        {"\xC2\x80 \xC2\x9B" "2J \xC2\x9F \xC2\xA0", "\\xC2\\x80 \\xC2\\x9B2J \\xC2\\x9F \xC2\xA0",
         "\"\\xC2\\x80 \\xC2\\x9B2J \\xC2\\x9F \xC2\xA0\""},
        // A bare CSI byte, a character cut short, an overlong "/", a
        // surrogate, a byte that never begins one.
        {"/\x9B" "31m", R"(/\x9B31m)", R"("/\x9B31m")"},
        {"cut \xE4\xB8", R"(cut \xE4\xB8)", R"("cut \xE4\xB8")"},
        {"\xC0\xAF\xED\xA0\x80\xFF", R"(\xC0\xAF\xED\xA0\x80\xFF)", R"("\xC0\xAF\xED\xA0\x80\xFF")"},
        // Quotes and backslashes: bare, every `\` starts an escape.
        {R"(say "hi" \x1B \)", R"(say "hi" \x5Cx1B \x5C)", R"("say \"hi\" \\x1B \\")"},
        // Past the eight-byte fast path, and in its last chunk.
        {"0123456789abcdef\x01", R"(0123456789abcdef\x01)", R"("0123456789abcdef\x01")"},
        {"01234567\x7F" "89abcdef", R"(01234567\x7F89abcdef)", R"("01234567\x7F89abcdef")"},
        {"01234567\"89abcdef", "01234567\"89abcdef", R"("01234567\"89abcdef")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_log_text(c.text), c.bare) << c.text;
        std::string quoted;
        append_quoted_log_text(quoted, c.text);
        EXPECT_EQ(quoted, c.quoted) << c.text;
    }
}

TEST(log_text, appends_to_what_is_there) {
    std::string line = "\u2514serving path: ";
    append_log_text(line, "/blog\x1B");
    line += " to ";
    append_log_text(line, "curl/8.0");
    EXPECT_EQ(line, "\u2514serving path: /blog\\x1B to curl/8.0");
}

// Every byte value, alone and after a long plain run, is either kept or
// escaped as its own two hex digits: nothing is lost or merged.
TEST(log_text, every_single_byte) {
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<char>(value);
        const bool kept = value >= 0x20 && value < 0x7F && value != '\\';
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", value);
        const std::string expected = kept ? std::string(1, byte) : std::string(hex);
        EXPECT_EQ(escape_log_text(std::string(1, byte)), expected) << value;
        EXPECT_EQ(escape_log_text("abcdefghijk" + std::string(1, byte)), "abcdefghijk" + expected) << value;
    }
}

}  // namespace
}  // namespace quarn
