#include "curl/display_width.hpp"
#include "curl/link_address.hpp"
#include "curl/terminal.hpp"

#include "common/page_address.hpp"
#include "common/request_failure.hpp"
#include "common/utf8.hpp"
#include "support/golden.hpp"
#include "support/expect_failure.hpp"
#include "support/wcwidth_columns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::EndsWith;
using quarn::testing::expect_golden;
using quarn::testing::golden_cases;
using quarn::testing::read_golden;
using quarn::testing::wcwidth_columns;

// The page every text of these tests is rendered for, unless a test says
// otherwise; wide enough that no table of the tests below needs narrowing.
constexpr std::string_view test_page = "http://example.org/blog/";
constexpr TextPlace wide_place{200, test_page};

// The file name decides the part a record plays: "header.md" among the sections becomes the header
// box, while other names become ordinary boxes. The directory is the same for each record.
PageRecord record(std::string name, std::string markdown) {
    PageRecord page;
    page.path = std::filesystem::path("/site/page") / name;
    page.markdown = std::move(markdown);
    return page;
}

// Splits at each line feed and drops it. Text that ends in a line feed yields a last empty entry,
// and empty text yields one empty entry: "a\n" gives "a" and "". The row counts and the size() - 2
// indexes below depend on this.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// std::get throws std::bad_variant_access when the body holds something other than a string, so
// the test that asked fails there.
std::string body_of(const Response& response) { return std::get<std::string>(response.body); }

// Removes CSI sequences and OSC sequences ended by ST or BEL.
std::string strip_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape as the last byte has nothing after it to tell its kind, so it is copied like
        // an ordinary character.
        if (text[i] != '\x1b' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        if (text[i + 1] == '[') {
            // The scan stops on the final byte, 0x40 to 0x7E, and the loop's own ++i then steps
            // past it.
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
        } else if (text[i + 1] == ']') {
            i += 2;
            while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && text[i + 1] == '\\')) ++i;
            // ST is two bytes, ESC and a backslash: this moves onto the backslash and the loop
            // steps past it. BEL is one byte and needs no extra step.
            if (i < text.size() && text[i] == '\x1b') ++i;
        } else {
            // Other escapes are taken as two bytes: ESC and the one after it.
            ++i;
        }
    }
    return out;
}

// Takes a string rather than a character because the box-drawing pieces are three bytes each in
// UTF-8.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

// The size of the code point picks the number of bytes, and each byte after the first carries six
// bits. U+4E2D takes the three-byte branch and gives E4 B8 AD. Surrogates are not rejected here,
// so the caller has to skip them.
std::string to_utf8(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code_point >> 6));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code_point >> 12));
        out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        // U+1F600, for example, becomes F0 9F 98 80: its top three bits are zero, then come 0x1F,
        // 0x18 and 0x00.
        out.push_back(static_cast<char>(0xF0 | code_point >> 18));
        out.push_back(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    return out;
}

// ---- page layout ----

TEST(terminal_page, without_width_has_hint_header_and_tip) {
    const auto page = render_terminal_page({record("header.md", "# Home"), record("a.md", "alpha")},
                                           {record("nav.md", "nav")}, std::nullopt, "example.org", "/");
    EXPECT_EQ(page.status, 200u);
    ASSERT_EQ(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].value, "text/plain; charset=utf-8");
    const std::string body = body_of(page);
    const auto lines = lines_of(body);
    EXPECT_EQ(lines[0], "curl -s 'example.org/?width='\"$(tput cols)\";exit 0");
    EXPECT_EQ(lines[1], "╭" + repeat("─", 96) + "╮");  // header box at 100 - 4
    EXPECT_THAT(lines[2], HasSubstr("Home"));
    EXPECT_THAT(body, HasSubstr("│  Did you know‽"));
    EXPECT_THAT(body, HasSubstr("ex: `curl -s 'example.org/' | bash`"));
    // Tip box 96 wide, then the final line feed.
    EXPECT_THAT(body, EndsWith("╰" + repeat("─", 96) + "╯\n"));
    EXPECT_EQ(lines[lines.size() - 2], "╰" + repeat("─", 96) + "╯");
    // 100 stacks: sidebar box first, then the section box, both 46 wide.
    EXPECT_LT(body.find("nav"), body.find("alpha"));
    for (const auto& line : lines) {
        if (line.find("alpha") != std::string::npos) {
            EXPECT_EQ(visible_width(line), 48u);
        }
    }
}

// One requested page width and the layout expected from it. The column counts include both
// borders, so they are the box width plus 2. They fit a section box of width / 2 - 4 and a header
// box of width - 4: 111 gives 51 + 2 = 53 and 107 + 2 = 109.
struct WidthCase {
    std::int32_t width;
    std::size_t section_columns;  // on screen
    std::size_t header_columns;
    bool side_by_side;
};

TEST(terminal_page, box_widths_and_columns_follow_the_width) {
    // 110 and 111 pin the two sides of the switch from stacked boxes to two columns. A width of 3
    // would make both boxes negative, so they are clamped to 0 and only their borders remain, 2
    // columns.
    for (const WidthCase c : {WidthCase{20, 8, 18, false}, WidthCase{100, 48, 98, false},
                              WidthCase{110, 53, 108, false}, WidthCase{111, 53, 109, true},
                              WidthCase{200, 98, 198, true},
                              // The extremes of `width`: boxes without room, and the widest box.
                              WidthCase{std::numeric_limits<std::int32_t>::min(), 2, 2, false},
                              WidthCase{3, 2, 2, false},
                              WidthCase{std::numeric_limits<std::int32_t>::max(), 10002, 10002, true}}) {
        SCOPED_TRACE(c.width);
        const std::string body = body_of(render_terminal_page(
            {record("header.md", "head"), record("s.md", "content")}, {record("m.md", "module")}, c.width,
            "example.org", "/x"));
        // A client that sent its width needs neither the hint nor the tip.
        EXPECT_THAT(body, Not(HasSubstr("curl -s")));
        EXPECT_THAT(body, Not(HasSubstr("Did you know")));
        const auto lines = lines_of(body);
        // The first line is the top edge of the header box, which is as wide as the whole box.
        EXPECT_EQ(visible_width(lines[0]), c.header_columns);
        // The header box (3 lines), then the body.
        if (c.side_by_side) {
            // Two boxes and the gap of two columns between them: 2 * 53 + 2 = 108 at width 111.
            EXPECT_EQ(visible_width(lines[4]), 2 * c.section_columns + 2);
            EXPECT_THAT(body, EndsWith("╯\n\n"));
            EXPECT_THAT(body, Not(EndsWith("\n\n\n")));
        } else {
            EXPECT_EQ(visible_width(lines[4]), c.section_columns);
            // The stacked layout ends with one line feed more than the two-column one.
            EXPECT_THAT(body, EndsWith("╯\n\n\n"));
        }
    }
}

TEST(terminal_page, without_header_starts_with_empty_line_and_ignores_sidebar_header) {
    const std::string with_width = body_of(render_terminal_page(
        {record("s.md", "content")}, {record("header.md", "SIDEHEADER"), record("m.md", "module")}, 100,
        "example.org", "/"));
    EXPECT_THAT(with_width, StartsWith("\n╭"));
    EXPECT_THAT(with_width, Not(HasSubstr("SIDEHEADER")));
    const std::string without_width = body_of(render_terminal_page(
        {record("s.md", "content")}, {record("m.md", "module")}, std::nullopt, "example.org", "/blog"));
    EXPECT_THAT(without_width, StartsWith("curl -s 'example.org/blog?width='\"$(tput cols)\";exit 0\n\n╭"));
}

TEST(terminal_page, empty_sidebar_gives_rows_of_two_spaces_and_the_right_line) {
    const std::string body = body_of(render_terminal_page({record("s.md", "one\n\ntwo")}, {}, 120, "d", "/"));
    const auto lines = lines_of(body);
    // lines[0] is the empty header; the body runs until the two final "\n".
    std::size_t rows = 0;
    // The last two entries are the empty ones that come from the two final line feeds, hence i +
    // 2.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i, ++rows) {
        // Fatal, so that the substr(2) below cuts off exactly the gap.
        ASSERT_THAT(lines[i], StartsWith("  "));
        // The left column has shrunk to nothing: only the gap of 2 remains before the right box of
        // 56 + 2 columns.
        EXPECT_EQ(visible_width(lines[i]), 2u + 58u);
        const std::string right = lines[i].substr(2);
        EXPECT_TRUE(right.starts_with("╭") || right.starts_with("│") || right.starts_with("╰")) << right;
    }
    // Three lines of text, the blank one included, and the two edges.
    EXPECT_EQ(rows, 5u);
}

TEST(terminal_page, taller_sidebar_lengthens_the_content_with_empty_lines) {
    const std::string body = body_of(render_terminal_page({record("s.md", "short")},
                                                          {record("m.md", "a\n\nb\n\nc"), record("n.md", "d")},
                                                          120, "d", "/"));
    const auto lines = lines_of(body);
    ASSERT_EQ(lines.size(), 1u + 10u + 2u);  // empty header, 7 + 3 box lines, 2 final
    // The top edges of both boxes share one row, two columns apart.
    EXPECT_THAT(lines[1], HasSubstr("╮  ╭"));
    for (std::size_t i = 4; i <= 10; ++i) {
        EXPECT_THAT(lines[i], EndsWith("  ")) << i;
        EXPECT_EQ(visible_width(lines[i]), 60u);
    }
}

TEST(terminal_page, wide_characters_in_the_sidebar_keep_the_right_column_aligned) {
    const std::string body = body_of(render_terminal_page(
        {record("s.md", repeat("content words ", 30))},
        {record("m.md", "中文的侧边栏 😀 emoji e\xCC\x81 " + repeat("宽字符", 20)), record("n.md", "ascii")}, 130,
        "d", "/"));
    const auto lines = lines_of(body);
    // The right box sets the height. Its 57 text columns hold four pairs of "content words" (55
    // columns), so 30 pairs take 8 lines, and the edges make 10.
    ASSERT_EQ(lines.size(), 1u + 10u + 2u);
    // Boxes of 61 + 2 columns on both sides and the gap: every row is as
    // wide on screen, so the right box starts at the same column everywhere.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_EQ(visible_width(lines[i]), 63u + 2u + 63u) << i << ": " << lines[i];
    }
    // The sidebar boxes take 6 + 3 rows, one fewer than the right box, so its bottom edge follows
    // a blank left column of 63 and the gap of 2.
    EXPECT_THAT(lines[10], StartsWith(repeat(" ", 65) + "╰"));
}

// ---- frame_in_box and visible_width ----

TEST(frame_in_box, wraps_pads_and_frames) {
    // Width 9 leaves 9 - 4 = 5 columns for text. The space at the break is dropped rather than
    // carried to the next line.
    EXPECT_EQ(frame_in_box("hello world", 9), "╭─────────╮\n"
                                              "│  hello  │\n"
                                              "│  world  │\n"
                                              "╰─────────╯");
    // A word of ten columns is wider than the whole line of four, so it is cut wherever a line is
    // full: 4, 4 and 2.
    EXPECT_EQ(frame_in_box("abcdefghij", 8), "╭────────╮\n"
                                             "│  abcd  │\n"
                                             "│  efgh  │\n"
                                             "│  ij    │\n"
                                             "╰────────╯");
    // Tab stops stand every four columns, counted from the start of the text and not from the
    // border: after "a" the tab adds three spaces, at the start of a line four.
    EXPECT_EQ(frame_in_box("a\tb\n\tc", 12), "╭────────────╮\n"
                                            "│  a   b     │\n"
                                            "│      c     │\n"
                                            "╰────────────╯");
    // A word that fits only without the space before it goes to the next line.
    EXPECT_EQ(frame_in_box("aaaa bbb", 11), "╭───────────╮\n"
                                            "│  aaaa     │\n"
                                            "│  bbb      │\n"
                                            "╰───────────╯");
    // Empty text still ends one line, so the box has a blank row between its edges.
    EXPECT_EQ(frame_in_box("", 6), "╭──────╮\n│      │\n╰──────╯");
    // Spaces around an escape before a word that does not fit are dropped at
    // the break; the escape stays where it was written.
    EXPECT_EQ(frame_in_box("x \x1b[1m  abcd\x1b[0m", 7), "╭───────╮\n"
                                                       "│  x\x1b[1m\x1b[0m    │\n"
                                                       "│  \x1b[1mabc\x1b[0m  │\n"
                                                       "│  \x1b[1md\x1b[0m    │\n"
                                                       "╰───────╯");
    // An SGR style open at a wrap is closed before the border, reopened after.
    EXPECT_EQ(frame_in_box("\x1b[1mhello world\x1b[0m", 9), "╭─────────╮\n"
                                                            "│  \x1b[1mhello\x1b[0m  │\n"
                                                            "│  \x1b[1mworld\x1b[0m  │\n"
                                                            "╰─────────╯");
}

TEST(frame_in_box, narrow_and_clamped_widths_keep_the_box_aligned) {
    // At width 4 the padding takes all the room. The text is not written, but each of its lines
    // keeps a blank row.
    EXPECT_EQ(frame_in_box("text\nmore", 4), "╭────╮\n│    │\n│    │\n╰────╯");
    EXPECT_EQ(frame_in_box("text", 0), "╭╮\n││\n╰╯");
    // A negative width is clamped to 0 and draws the same box as 0.
    EXPECT_EQ(frame_in_box("text", -7), "╭╮\n││\n╰╯");
    // One text column cannot hold a character two columns wide, so U+FFFD stands in for it and the
    // border stays in place.
    EXPECT_EQ(frame_in_box("中", 5), "╭─────╮\n│  \xEF\xBF\xBD  │\n╰─────╯");
    const auto huge = lines_of(frame_in_box("x", 50000));
    EXPECT_EQ(visible_width(huge[0]), 10002u);
}

TEST(visible_width, counts_screen_columns_without_escapes) {
    struct Case {
        std::string_view line;
        std::size_t columns;
    };
    for (const Case c : {Case{"", 0}, Case{"abc", 3}, Case{"\x1b[1;31mred\x1b[0m", 3}, Case{"中文", 4},
                         Case{"e\xCC\x81", 1}, Case{"😀!", 3}, Case{"\x1b]8;;http://x\x07link\x1b]8;;\x1b\\", 4},
                         Case{"\x1b(Bx", 1}, Case{"ab\x1b[31", 2},
                         Case{"\xC3\x1b[0m\xA9", 1}, Case{"\xE0\xA4\xB9\xE0\xA4\xBF", 2}}) {
        EXPECT_EQ(visible_width(c.line), c.columns) << c.line;
    }
    testing::expect_request_failure([] { visible_width("\x1b[1m\xff"); }, "could not strip ansi from text");
}

// utf8proc leaves spacing marks without a column and gives Hangul medial
// and final jamo one; terminals draw what wcwidth says. Wherever the C
// library knows a character, the two agree.
TEST(display_width, agrees_with_wcwidth_on_every_character_it_knows) {
    std::size_t compared = 0;
    std::vector<std::string> disagreements;
    for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        // Surrogates have no UTF-8 form, and to_utf8 would encode them without complaint.
        if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
        const int expected = wcwidth_columns(to_utf8(code_point));
        // A negative width means that the C library has no answer, so there is nothing to compare.
        if (expected < 0) continue;
        ++compared;
        const int counted = display_width(code_point);
        // Twenty examples are enough to show a pattern; more would flood the failure message.
        if (counted != expected && disagreements.size() < 20) {
            disagreements.push_back(::testing::PrintToString(static_cast<std::uint32_t>(code_point)) + ": " +
                                    std::to_string(counted) + " for " + std::to_string(expected));
        }
    }
    // Without this the test would pass with next to nothing compared if the C library knew few
    // characters.
    EXPECT_GT(compared, 100000u);
    EXPECT_THAT(disagreements, ::testing::IsEmpty());
    // The ranges where utf8proc alone would be wrong.
    for (const auto& [code_point, columns] : std::initializer_list<std::pair<char32_t, int>>{
             {0x093E, 1}, {0x09BE, 1}, {0x0BBE, 1}, {0x0BCB, 1}, {0x1160, 0}, {0x11FF, 0}, {0xD7B0, 0},
             {0xD7FB, 0}, {0x0600, 1}, {0x06DD, 1}, {0x110CD, 1}, {0x3248, 2}, {0x4DC0, 2}, {0x4DFF, 2}}) {
        // These are compared with fixed numbers, so they are checked even where the C library has
        // no answer for them.
        EXPECT_EQ(display_width(code_point), columns) << static_cast<std::uint32_t>(code_point);
    }
}

// Words of scripts whose marks, jamo and wide characters take a number of
// columns that is not their number of code points.
struct ScriptWords {
    // Names the row in failure messages; the layout does not depend on it.
    std::string_view script;
    std::vector<std::string_view> words;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The words are views of string literals, which live as long.
const std::vector<ScriptWords>& script_words() {
    static const std::vector<ScriptWords> table = {
        {"Devanagari", {"हिन्दी", "नमस्ते", "किताबें", "विद्यार्थी"}},
        {"Bengali", {"বাংলা", "ভাষা", "কবিতা", "বিশ্ববিদ্যালয়"}},
        {"Tamil", {"மனோஜ்குமார்", "பழனிச்சாமி", "தமிழ்", "கொண்டு"}},
        {"Thai", {"ภาษาไทย", "สวัสดีครับ", "น้ำ", "กำลัง"}},
        {"Hangul", {"한국어", "문장입니다", "읽기"}},
        {"Hangul jamo", {"\u1112\u1161\u11AB\u1100\u1173\u11AF", "\u1109\u1165\u11AF", "\u110B\uD7B0\uD7CB"}},
        {"combining accents", {"e\u0301te\u0301", "Ame\u0301lie", "n\u0303o", "a\u0308\u0304"}},
        {"CJK", {"中文字符", "日本語のテキスト", "漢字", "\u3248\u4DC0"}},
        {"concatenation marks", {"\u0600\u0661\u0662", "\u06DD\u0663"}},
    };
    return table;
}

TEST(frame_in_box, lines_hold_the_width_asked_for_in_every_script) {
    std::string everything;
    for (const auto& row : script_words()) {
        std::string text;
        for (const auto word : row.words) {
            // The two counters must agree on single words first; otherwise a wrong line below
            // could come from either the counting or the wrapping.
            EXPECT_EQ(static_cast<int>(visible_width(word)), wcwidth_columns(word)) << row.script << ": " << word;
            text.append(word).append(" ");
            // The same word styled, as the renderer writes emphasis.
            text.append("\x1b[1m").append(word).append("\x1b[0m ");
        }
        everything.append(text).append("\n");
        // Width 5 leaves a single text column, where wide characters turn into U+FFFD; the lines
        // must keep their width there too.
        for (const std::int32_t width : {5, 6, 7, 8, 9, 10, 11, 13, 17, 24, 31, 48, 80}) {
            SCOPED_TRACE(::testing::Message() << row.script << " at width " << width);
            // Three copies make the breaks fall at different places in the words.
            const std::string framed = frame_in_box(repeat(text, 3), width);
            for (const auto& line : lines_of(framed)) {
                // Measured with wcwidth on stripped text and not with visible_width, so that the
                // box is not judged by the counting that laid it out.
                ASSERT_EQ(wcwidth_columns(strip_escapes(line)), width + 2) << line;
            }
        }
    }
    // All the scripts in one box, one source line each, so that state left over from one line
    // would show in the next.
    for (const std::int32_t width : {6, 12, 46, 81}) {
        for (const auto& line : lines_of(frame_in_box(everything, width))) {
            ASSERT_EQ(wcwidth_columns(strip_escapes(line)), width + 2) << line;
        }
    }
}

// Terminals disagree on emoji sequences: some draw a sequence joined by
// U+200D, or a character followed by U+FE0F, as one picture two columns
// wide. Widths here are counted per code point, as wcwidth does: the joiner
// and the variation selector take no column.
TEST(visible_width, counts_emoji_sequences_one_code_point_at_a_time) {
    struct Case {
        std::string_view text;
        std::size_t columns;
    };
    // Each picture adds its own columns: three people joined by U+200D make 2 + 2 + 2 = 6, and a
    // thumb with a skin tone makes 2 + 2 = 4. The keycap is "#" with two marks of no width, so 1.
    for (const Case c : {Case{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 6}, Case{"\u2764\uFE0F", 1},
                         Case{"\U0001F44D\U0001F3FD", 4}, Case{"\U0001F3F3\uFE0F\u200D\U0001F308", 3},
                         Case{"#\uFE0F\u20E3", 1}, Case{"\U0001F600\uFE0F", 2}}) {
        EXPECT_EQ(visible_width(c.text), c.columns) << c.text;
        EXPECT_EQ(wcwidth_columns(c.text), static_cast<int>(c.columns)) << c.text;
        // Width 6 has two text columns, so the family of six columns has to break between its
        // pictures.
        for (const std::int32_t width : {6, 7, 9, 12}) {
            for (const auto& line : lines_of(frame_in_box(repeat(std::string(c.text) + " ", 5), width))) {
                // The texts hold no escapes and framing then adds none, so the line is measured as
                // it is.
                EXPECT_EQ(wcwidth_columns(line), width + 2) << line;
            }
        }
    }
}

// Every line of a box is equally wide, the borders are intact and no border
// character is drawn while an SGR style is open.
void check_box(std::string_view text, std::int32_t width, bool compare_text = true) {
    // A fatal check in here leaves only this function, not the test that called it. Callers that
    // loop must ask HasFatalFailure.
    const std::string box = frame_in_box(text, width);
    const auto lines = lines_of(box);
    // The same clamping as in the box code, so negative and huge widths can be checked as well.
    const auto w = static_cast<std::size_t>(std::clamp(width, 0, 10000));
    // Two edges and at least one row, which even empty text has.
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines.front(), "╭" + repeat("─", w) + "╮");
    ASSERT_EQ(lines.back(), "╰" + repeat("─", w) + "╯");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(visible_width(lines[i]), w + 2) << lines[i];
        ASSERT_THAT(lines[i], StartsWith("│"));
        ASSERT_THAT(lines[i], EndsWith("│"));
    }
    // Follows the style through the raw bytes as a terminal would, across line ends, because a
    // style left open would colour the next border.
    bool styled = false;
    for (std::size_t i = 0; i < box.size(); ++i) {
        if (box[i] == '\x1b' && i + 1 < box.size() && box[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < box.size() && !(box[end] >= 0x40 && box[end] <= 0x7E)) ++end;
            ASSERT_LT(end, box.size());
            if (box[end] == 'm') {
                const std::string_view params(box.data() + i + 2, end - i - 2);
                // An empty parameter list means the same as 0 and closes the style. Anything else
                // counts as opening one.
                styled = !(params.empty() || params == "0");
            }
            i = end;
        } else if (box.compare(i, 3, "│") == 0 || box.compare(i, 3, "╮") == 0 || box.compare(i, 3, "╯") == 0) {
            // The right border proves that the style was closed before the padding ended, the left
            // one that it is opened again only after the border.
            ASSERT_FALSE(styled) << "border drawn in a style at byte " << i;
        }
    }
    // Nothing but white space is lost (wide characters need 2 columns).
    if (w >= 6 && compare_text) {
        // Escapes are stripped line by line, which works because the box code never splits a
        // sequence over two lines. The resets and reopened styles that framing added vanish with
        // them.
        std::string inside;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) inside += strip_escapes(lines[i]);
        std::string expected = strip_escapes(text);
        const auto drop = [](std::string& s, std::string_view what) {
            // Searches from the start again after each removal, so repeated pieces go one by one.
            for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
        };
        // Borders and white space are what framing adds or drops, so they are removed from both
        // sides before comparing.
        for (const std::string_view what : {"│", " ", "\t", "\n"}) {
            drop(inside, what);
            drop(expected, what);
        }
        ASSERT_EQ(inside, expected);
    }
}

TEST(frame_in_box, every_line_has_the_same_width_for_mixed_text) {
    const std::array<std::string_view, 16> pieces = {
        "word", "中文字符", "😀", "e\xCC\x81", "\x1b[1m", "\x1b[0m", "\x1b[31;4m", "\x1b]8;;http://x\x1b\\",
        "\t", " ", "\n", "https://example.com/a/very/long/path/that/goes/on/and/on",
        "supercalifragilisticexpialidocious", "\x1b[m", "  ", "ok,"};
    // A fixed seed repeats the same texts on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 random(20240501);
    // Both bounds are inclusive, hence size() - 1. The count below may be 0, which tries the empty
    // text.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<std::size_t> count(0, 60);
    for (std::int32_t width = 1; width <= 200; ++width) {
        for (int sample = 0; sample < 12; ++sample) {
            std::string text;
            const std::size_t n = count(random);
            for (std::size_t i = 0; i < n; ++i) text.append(pieces[piece(random)]);
            SCOPED_TRACE(::testing::Message() << "width " << width << " text " << ::testing::PrintToString(text));
            check_box(text, width);
            // Stops at the first broken box; otherwise one error could be reported for up to 200 *
            // 12 = 2400 texts.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(frame_in_box, controls_and_broken_escapes_take_one_column) {
    // The text is not compared, because BEL, the "\r" without a line feed and the unfinished
    // escape come out as U+FFFD.
    check_box("bell\a here\r and \x1b", 12, false);
    // The style is never closed in the source, so each line must close it before its border.
    check_box("\x1b[1mbold never closed and wrapping", 10);
    // The literal is split before "b" because a hex escape would otherwise take that letter as
    // another digit.
    EXPECT_THAT(frame_in_box("a\ab", 10), HasSubstr("a\xEF\xBF\xBD" "b"));
    // Controls in the middle of long plain runs, DEL and a C1 control too.
    EXPECT_THAT(frame_in_box("abcdefgh\x7fijklmnop", 30), HasSubstr("abcdefgh\xEF\xBF\xBDijklmnop"));
    // U+0085 is two bytes long but is replaced by a single U+FFFD, since it is one character.
    EXPECT_THAT(frame_in_box("abcdefghijk\x01lmnop\xC2\x85q", 30),
                HasSubstr("abcdefghijk\xEF\xBF\xBDlmnop\xEF\xBF\xBDq"));
    // Only five text columns, so the replaced characters fall inside words that are being broken.
    check_box("abcdefgh\x7fijklmnop qrstuvwx\x1fyz", 9, false);
}

// ---- Markdown renderer ----

constexpr std::string_view rich_document =
    "# Title\n\nsome *em* **strong** `code` $x^2$ ~~gone~~ [site](https://a.example) www.b.example\n\n"
    "- [ ] open task\n- [x] done task\n  - nested\n\n3. three\n4. four\n\n> quoted\n>\n> again\n\n"
    "```cpp\nint x;\n```\n\n| left | 中文 | right |\n|:-----|:----:|------:|\n| a | b | 1 |\n| longer cell | 字 | 22 |\n\n"
    "---\n\nnote[^n] ![a cat](https://c.example/cat.png)\n\n[^n]: the footnote\n\n<b>raw</b>\n";

TEST(markdown_to_terminal, colour_off_is_the_styled_text_without_escapes) {
    const auto plain = markdown_to_terminal(rich_document, false, wide_place);
    const auto styled = markdown_to_terminal(rich_document, true, wide_place);
    ASSERT_TRUE(plain && styled);
    EXPECT_THAT(*plain, Not(HasSubstr("\x1b")));
    EXPECT_THAT(*styled, HasSubstr("\x1b["));
    EXPECT_EQ(strip_escapes(*styled), *plain);
    EXPECT_THAT(*plain, Not(EndsWith("\n")));
}

TEST(markdown_to_terminal, renders_the_constructs_readably) {
    const std::string plain = *markdown_to_terminal(rich_document, false, wide_place);
    for (const std::string_view expected :
         {"# Title", "☐ open task", "☑ done task", "\n  • nested", "3. three\n4. four", "│ quoted\n│ \n│ again",
          "▎ int x;", "site (https://a.example)", "note[1]", "[image] a cat (https://c.example/cat.png)",
          "[1] the footnote", "<b>raw</b>", "x^2", "────"}) {
        EXPECT_THAT(plain, HasSubstr(std::string(expected)));
    }
    // Autolinks do not repeat their address.
    EXPECT_THAT(plain, HasSubstr("www.b.example\n"));
    EXPECT_THAT(plain, Not(HasSubstr("(http://www.b.example)")));
}

TEST(markdown_to_terminal, styles_are_visible_with_colour) {
    const std::string styled = *markdown_to_terminal(rich_document, true, wide_place);
    EXPECT_THAT(styled, HasSubstr("\x1b[9mgone"));
    EXPECT_THAT(styled, HasSubstr("\x1b[3mem"));
    EXPECT_THAT(styled, HasSubstr("\x1b[1mstrong"));
    EXPECT_THAT(styled, HasSubstr("\x1b[2m (https://a.example)"));
}

TEST(markdown_to_terminal, table_columns_align_by_display_width) {
    for (const bool colour : {false, true}) {
        const std::string text = *markdown_to_terminal("| a | 中文字 |\n|---|--:|\n| 長い | x |\n| 😀😀 | 宽 |\n", colour, wide_place);
        const auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), 6u) << text;
        for (const auto& line : lines) EXPECT_EQ(visible_width(line), visible_width(lines[0])) << line;
        EXPECT_THAT(strip_escapes(lines[3]), HasSubstr("      x │"));  // right aligned
    }
}

TEST(markdown_to_terminal, math_front_matter_and_controls) {
    struct Case {
        std::string_view markdown;
        std::string_view plain;
    };
    for (const Case c : {Case{"costs $5 and $6", "costs $5 and $6"}, Case{"inline $a+b$ math", "inline a+b math"},
                         Case{"`$a$` stays code", "$a$ stays code"}, Case{"$$\\sum_i x$$", "\\sum_i x"}, Case{"$$\na\nb\n$$", "a\nb"},
                         Case{"---\ntitle = 1\n---\n# H", "title = 1\n\n# H"},
                         Case{"+++\nx\n+++\ntext", "x\n\ntext"}, Case{"---\nno end", "────────────────────────────────\n\nno end"},
                         Case{"esc\x1b[31mape", "esc\xEF\xBF\xBD[31mape"}}) {
        EXPECT_EQ(*markdown_to_terminal(c.markdown, false, wide_place), c.plain) << c.markdown;
    }
    EXPECT_THAT(*markdown_to_terminal("---\nk: v\n---\nbody", true, wide_place), StartsWith("\x1b[2mk: v\x1b[0m"));
}

TEST(render_terminal_section, frames_the_rendered_text) {
    const auto lines = lines_of(render_terminal_section("**bold** words here", 14, test_page));
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_EQ(visible_width(line), 16u);
    EXPECT_EQ(strip_escapes(lines[1]), "│  bold words  │");
}

// cmark-gfm cuts a character in two when a footnote label spans a line
// break; the page is still served, with U+FFFD where the cut fell, and its
// boxes keep their width.
TEST(render_terminal_page, repairs_a_character_the_markdown_library_cut) {
    for (const std::string damaged : {"[^\n\xC3\xA9\xC3\xA9\xC3\xA9]: a b\n", "[^\na\xF0\x9F\x90\x80]: a b\n",
                                      "[^\n\xC2\xA7\xC2\xA7\xC2\xA7]: a b\n"}) {
        // Both layouts, since each joins its boxes in its own way.
        for (const std::optional<std::int32_t> width : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{120}}) {
            const std::string body = body_of(
                render_terminal_page({record("s.md", "section " + damaged)}, {record("zz.md", damaged)}, width, "d", "/"));
            EXPECT_TRUE(is_valid_utf8(body));
            EXPECT_THAT(body, HasSubstr("]: a b"));
            EXPECT_THAT(body, HasSubstr("\xEF\xBF\xBD"));
            for (const auto& line : lines_of(body)) {
                // Skips the edges, the hint and other lines that do not begin with a box's left
                // border.
                if (!line.starts_with("│")) continue;
                const int columns = wcwidth_columns(line);
                // Two boxes of 56 side by side at 120; boxes of 46 and the tip of 96 at 100.
                EXPECT_TRUE(width ? columns == 58 + 2 + 58 : columns == 48 || columns == 98) << line;
            }
        }
    }
}

// ---- hint line ----

// The command line and the tip's example quote the domain and the path as
// one shell word; only "$(tput cols)" is left to the shell. (The shells
// themselves run the line in the end-to-end tests.)
TEST(terminal_page, the_hint_and_the_tip_quote_the_address_for_the_shell) {
    struct Case {
        std::string_view domain;
        std::string_view path;
        std::string_view hint;
        std::string_view tip;
    };
    for (const Case c : {
             Case{"example.org", "/blog", R"x(curl -s 'example.org/blog?width='"$(tput cols)";exit 0)x",
                  "ex: `curl -s 'example.org/blog' | bash`"},
             Case{"my site", "/it's/\"q\"/$x;`y`/*?",
                  R"x(curl -s 'my site/it'\''s/"q"/$x;`y`/*??width='"$(tput cols)";exit 0)x",
                  R"x(ex: `curl -s 'my site/it'\''s/"q"/$x;`y`/*?' | bash`)x"},
             Case{"'", "/''", R"x(curl -s ''\''/'\'''\''?width='"$(tput cols)";exit 0)x",
                  R"x(ex: `curl -s ''\''/'\'''\''' | bash`)x"},
         }) {
        const std::string body = body_of(render_terminal_page({}, {}, std::nullopt, c.domain, c.path));
        EXPECT_EQ(lines_of(body)[0], c.hint);
        EXPECT_THAT(strip_escapes(body), HasSubstr(std::string(c.tip))) << body;
    }
}

// ---- link and picture addresses ----

// Every row agrees with how a browser resolves the href of the HTML page
// (the WHATWG URL parser: new URL(href, page) gives the same address).
TEST(link_address, relative_references_resolve_as_the_browser_resolves_them) {
    struct Case {
        std::string_view page;
        std::string_view reference;
        std::string_view address;
    };
    for (const Case c : {
             // root-relative
             Case{"/blog/", "/blog", "http://example.org/blog"},
             Case{"/", "/", "http://example.org/"},
             // relative, from a page with and without a trailing slash
             Case{"/blog/", "2024", "http://example.org/blog/2024"},
             Case{"/blog", "2024", "http://example.org/2024"},
             Case{"/blog/2024/", "post.png", "http://example.org/blog/2024/post.png"},
             Case{"/", "blog/2024", "http://example.org/blog/2024"},
             // with ".." and "."
             Case{"/blog/2024/", "../photos", "http://example.org/blog/photos"},
             Case{"/blog/2024", "../photos", "http://example.org/photos"},
             Case{"/blog/", "../../../x", "http://example.org/x"},
             Case{"/blog/", "./a/./b/../c", "http://example.org/blog/a/c"},
             Case{"/blog/", "a/..", "http://example.org/blog/"},
             Case{"/blog/", "/a/b/%2e%2E/c/%2e", "http://example.org/a/c/"},
             Case{"/blog/", "..", "http://example.org/"},
             // with a query or a fragment
             Case{"/blog/", "2024?page=2#top", "http://example.org/blog/2024?page=2#top"},
             Case{"/blog", "?q=a/../b?c", "http://example.org/blog?q=a/../b?c"},
             Case{"/blog/", "#terminal-pages", "http://example.org/blog/#terminal-pages"},
             // another host over the page's scheme
             Case{"/blog/", "//other.example/a/../b", "http://other.example/b"},
             Case{"/blog/", "//other.example", "http://other.example/"},
             // characters an address may not hold as they stand, as the HTML
             // page's href encodes them; the page's own path as page_address
             // gives it
             Case{"/blog/", "my notes/\"x\"", "http://example.org/blog/my%20notes/%22x%22"},
             Case{"/blog/", " \tspaced\n ", "http://example.org/blog/spaced"},
             Case{"/caf%C3%A9/", "caf\xc3\xa9", "http://example.org/caf%C3%A9/caf\xc3\xa9"},
             Case{"/it's/", "x", "http://example.org/it's/x"},
             // with a scheme: as written
             Case{"/blog/", "https://a.example/../x", "https://a.example/../x"},
             Case{"/blog/", "mailto:me@example.org", "mailto:me@example.org"},
             Case{"/blog/", "HTTP://A.example", "HTTP://A.example"},
         }) {
        std::string address;
        append_absolute_address(address, page_address("example.org", c.page), c.reference);
        EXPECT_EQ(address, c.address) << c.page << " + " << c.reference;
    }
}

TEST(markdown_to_terminal, shows_every_link_and_picture_address_in_full) {
    struct Case {
        std::string_view page;
        std::string_view markdown;
        std::string_view plain;
    };
    for (const Case c : {
             Case{"http://example.org/", "[blog](/blog)", "blog (http://example.org/blog)"},
             Case{"http://example.org/blog/", "[a year](2024)", "a year (http://example.org/blog/2024)"},
             Case{"http://example.org/blog", "[a year](2024)", "a year (http://example.org/2024)"},
             Case{"http://example.org/blog/", "[up](../photos?x#y)", "up (http://example.org/photos?x#y)"},
             Case{"http://example.org/blog/", "![a cat](cat.png)", "[image] a cat (http://example.org/blog/cat.png)"},
             Case{"http://example.org/blog/", "[site](https://a.example/x)", "site (https://a.example/x)"},
             Case{"http://example.org/blog/", "![pic](https://a.example/p.png)",
                  "[image] pic (https://a.example/p.png)"},
             Case{"http://example.org/blog/", "[mail](mailto:me@example.org)", "mail (mailto:me@example.org)"},
             // What the HTML page empties is shown without an address.
             Case{"http://example.org/blog/", "[run](javascript:alert(1))", "run"},
             Case{"http://example.org/blog/", "[get](ftp://a.example/f)", "get"},
             Case{"http://example.org/blog/", "[run](<java\tscript:x>)", "run"},
             Case{"http://example.org/blog/", "![pic](data:image/png;base64,AAAA)", "[image] pic"},
             Case{"http://example.org/blog/", "![pic](mailto:me@example.org)", "[image] pic"},
             Case{"http://example.org/blog/", "[empty]()", "empty"},
             // A link whose text is the reference, but not its full address.
             Case{"http://example.org/blog/", "[/blog/2024](/blog/2024)", "/blog/2024 (http://example.org/blog/2024)"},
             // A link whose text is its full address says it once.
             Case{"http://example.org/blog/", "[http://example.org/blog/2024](2024)", "http://example.org/blog/2024"},
             Case{"http://example.org/blog/", "<https://a.example>", "https://a.example"},
         }) {
        EXPECT_EQ(*markdown_to_terminal(c.markdown, false, {80, c.page}), c.plain) << c.markdown;
    }
}

// ---- tables in the room of their box ----

// The words of the cells of a table in Markdown.
std::vector<std::string> cell_words(std::string_view markdown) {
    std::vector<std::string> words;
    for (const auto& line : lines_of(markdown)) {
        if (line.find("---") != std::string::npos || line.find("-:") != std::string::npos) continue;
        std::string word;
        for (const char c : line + " ") {
            if (c == ' ' || c == '|' || c == '*' || c == '`' || c == '~' || c == '>') {
                if (!word.empty() && word != "-") words.push_back(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
    }
    return words;
}

// The text lines of a box, without its frame and escapes.
std::vector<std::string> box_text(std::string_view box) {
    constexpr std::string_view frame = "│  ";
    std::vector<std::string> inside;
    const auto lines = lines_of(box);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string line = strip_escapes(lines[i]);
        line = line.substr(frame.size(), line.size() - 2 * frame.size());
        while (!line.empty() && line.back() == ' ') line.pop_back();
        inside.push_back(line);
    }
    return inside;
}

// Every line of a grid, from its top rule to its bottom rule, is whole: it
// begins with a left border and ends with the matching right one, each line
// at the same column. Returns the number of grids.
std::size_t check_grids(const std::vector<std::string>& lines) {
    std::size_t grids = 0;
    std::optional<std::size_t> indent;
    for (const auto& line : lines) {
        // A quote's bar is part of the indentation.
        std::size_t start = line.starts_with("│ ┌") || line.starts_with("│ │") || line.starts_with("│ ├") ||
                                    line.starts_with("│ └")
                                ? std::string_view("│ ").size()
                                : line.find_first_not_of(' ');
        const std::string_view rest = start == std::string::npos ? "" : std::string_view(line).substr(start);
        if (!indent) {
            if (!rest.starts_with("┌")) continue;
            indent = start;
            ++grids;
        }
        EXPECT_EQ(start, *indent) << line;
        const bool top = rest.starts_with("┌"), rule = rest.starts_with("├"), bottom = rest.starts_with("└");
        EXPECT_TRUE(top || rule || bottom || rest.starts_with("│")) << "torn: " << line;
        EXPECT_TRUE(rest.ends_with(top ? "┐" : rule ? "┤" : bottom ? "┘" : "│")) << "torn: " << line;
        if (bottom) indent.reset();
    }
    EXPECT_FALSE(indent) << "a grid without its bottom rule";
    return grids;
}

const std::vector<std::string_view>& layout_tables() {
    static const std::vector<std::string_view> tables = {
        // The example site's: wide cells of prose.
        "| You ask for  | quarn reads        | and you get                              |\n"
        "|:-------------|:-------------------|:-----------------------------------------|\n"
        "| `/`          | the top directory  | this page                                |\n"
        "| `/blog/2024` | `blog/2024/`       | last year's posts                        |\n"
        "| `/feed`      | the whole tree     | an Atom feed of every section of the site |\n",
        // Alignments, styles and wide characters.
        "| left | centre | right |\n|:--|:-:|--:|\n"
        "| **strong words** in a longer cell | *emphasis* and ~~gone~~ text | 12345 |\n"
        "| 中文字符 日本語 漢字 | `code span` here | 1 |\n",
        // Many columns: records when the box is narrow.
        "| a | b | c | d | e | f | g | h |\n|---|---|---|---|---|---|---|---|\n"
        "| one | two | three | four | five | six | seven | eight |\n",
        // In a list and a quote, whose prefixes take room too.
        "- item\n\n  | key | value |\n  |---|---|\n  | first | a rather long value that has to wrap somewhere |\n",
        "> | key | value |\n> |---|---|\n> | first | a rather long value that has to wrap somewhere |\n",
    };
    return tables;
}

TEST(render_terminal_section, tables_fit_their_box_whole_at_every_width) {
    for (const std::int32_t page_width : {40, 60, 80, 100, 150, 200}) {
        for (const auto table : layout_tables()) {
            SCOPED_TRACE(::testing::Message() << "width " << page_width << ": " << table);
            const std::int32_t box_width = page_width / 2 - 4;
            const std::string box = render_terminal_section(table, box_width, test_page);
            for (const auto& line : lines_of(box)) {
                ASSERT_EQ(visible_width(line), static_cast<std::size_t>(box_width + 2)) << line;
            }
            const auto inside = box_text(box);
            const std::size_t grids = check_grids(inside);
            std::string text;
            for (const auto& line : inside) text.append(line).push_back('\n');
            // A grid, or records where even the widest words leave no room
            // for one: at the widest, a grid for every table, at the
            // narrowest records for the table of many columns.
            const bool records = text.find("key: first") != std::string::npos ||
                                 text.find("quarn reads:") != std::string::npos ||
                                 text.find("left: strong") != std::string::npos ||
                                 text.find("a: one") != std::string::npos;
            EXPECT_EQ(grids + (records ? 1 : 0), 1u) << text;
            if (page_width == 200) {
                EXPECT_EQ(grids, 1u);
            }
            if (page_width == 40 && table.starts_with("| a | b |")) {
                EXPECT_TRUE(records);
            }
            for (const auto& word : cell_words(table)) EXPECT_THAT(text, HasSubstr(word));
        }
    }
}

TEST(render_terminal_page, pages_with_tables_fit_the_width_asked_for) {
    std::string all_tables;
    for (const auto table : layout_tables()) all_tables.append(table).append("\n\n");
    for (const std::int32_t page_width : {40, 60, 80, 100, 150, 200}) {
        const std::string body = body_of(render_terminal_page(
            {record("header.md", all_tables), record("s.md", all_tables)}, {record("m.md", all_tables)}, page_width,
            "example.org", "/"));
        for (const auto& line : lines_of(body)) {
            ASSERT_LE(visible_width(line), static_cast<std::size_t>(page_width)) << page_width << ": " << line;
            ASSERT_LE(wcwidth_columns(strip_escapes(line)), page_width) << line;
        }
    }
}

TEST(markdown_to_terminal, narrowed_tables_keep_alignment_and_header) {
    const std::string table = "| name | n |\n|:-:|--:|\n| a long name here | 7 |\n";
    EXPECT_EQ(*markdown_to_terminal(table, false, {22, test_page}),
              "┌────────────────┬───┐\n"
              "│      name      │ n │\n"
              "├────────────────┼───┤\n"
              "│  a long name   │ 7 │\n"
              "│      here      │   │\n"
              "└────────────────┴───┘");
    // Styles open in a cell are closed before its padding on every line.
    const std::string styled = *markdown_to_terminal("| h |\n|---|\n| **a b c** |\n", true, {7, test_page});
    EXPECT_THAT(styled, HasSubstr("\x1b[1ma b\x1b[0m"));
    EXPECT_THAT(styled, HasSubstr("\x1b[1mc\x1b[0m"));
    // No room for a grid: each row as lines of "header: value".
    EXPECT_EQ(*markdown_to_terminal("| key | value |\n|---|---|\n| k1 | v1 |\n| k2 | v2 |\n", false, {6, test_page}),
              "key: k1\nvalue: v1\n\nkey: k2\nvalue: v2");
}

// ---- what one section may take of a page ----

// Texts of many short blocks, each a line or two of its box, and every line
// as wide as the box: at a width of 1000 each byte of them once became
// hundreds on the page. Those past the budget are cut with a last line
// saying so; the ordinary ones below it keep every line.
struct ShortBlocks {
    const char* name;
    std::string markdown;
    bool cut_at_1000;  // the box of a page 1000 wide is past the budget
    bool cut_at_80;
};

std::vector<ShortBlocks> short_block_texts() {
    constexpr std::size_t bytes = 64 * 1024;
    std::string log = "```\n";
    for (int line = 0; log.size() < bytes; ++line) log.append("12:00:00 request " + std::to_string(line) + " ok\n");
    log.append("```\n");
    std::string list;
    for (int item = 0; list.size() < bytes / 4; ++item) list.append("- item " + std::to_string(item) + "\n");
    return {
        {"empty headings", repeat("#\n", bytes / 2), true, true},
        {"list items", repeat("- a\n", bytes / 4), true, false},
        {"empty list items", repeat("-\n", bytes / 2), true, false},
        {"block quotes", repeat(">\n\n", bytes / 3), true, false},
        {"thematic breaks", repeat("***\n", bytes / 4), true, true},
        {"code block of blank lines", "```\n" + std::string(bytes, '\n') + "```\n", true, true},
        {"hard breaks in nested quotes", std::string(32, '>') + " a\\\n" + repeat("a\\\n", bytes / 3), true, true},
        {"table, a wide cell over short rows", "|" + std::string(400, 'x') + "|\n|-|\n" + repeat("a\n", 10'000), true, true},
        {"a pasted log in a code block", log, false, false},
        {"a long list", list, false, false},
    };
}

TEST(render_terminal_section, a_box_of_many_short_blocks_stays_within_its_budget) {
    for (const auto& text : short_block_texts()) {
        for (const std::int32_t page_width : {80, 1000}) {
            SCOPED_TRACE(::testing::Message() << text.name << " at width " << page_width);
            const std::int32_t box_width = page_width / 2 - 4;
            const std::string box = render_terminal_section(text.markdown, box_width, test_page);
            // The budget, 1 MiB and 16 bytes for each byte of Markdown, and
            // no more than the edges and a few lines past it.
            EXPECT_LE(box.size(), (std::size_t{1} << 20) + 16 * text.markdown.size() + 16 * 1024);
            const auto lines = lines_of(box);
            for (const auto& line : lines) {
                ASSERT_EQ(visible_width(line), static_cast<std::size_t>(box_width + 2)) << line;
            }
            const bool cut = page_width == 1000 ? text.cut_at_1000 : text.cut_at_80;
            const std::string inside = strip_escapes(box);
            // The closing line, however the box wrapped it.
            std::string flat;
            for (const auto& line : lines_of(inside)) {
                if (!line.starts_with("│  ")) continue;
                std::string_view words = std::string_view(line).substr(std::string_view("│  ").size());
                if (words.ends_with("│")) words.remove_suffix(std::string_view("│").size());
                while (words.ends_with(' ')) words.remove_suffix(1);
                flat.append(words).push_back(' ');
            }
            EXPECT_EQ(flat.find("of this section left out: too long to show at this width]") != std::string::npos, cut);
            if (!cut) {
                // Every word is there, in its own line.
                std::size_t at = 0;
                for (const auto& word : lines_of(strip_escapes(*markdown_to_terminal(text.markdown, false,
                                                                                   {static_cast<std::size_t>(box_width - 4), test_page})))) {
                    at = inside.find(word, at);
                    ASSERT_NE(at, std::string::npos) << word;
                }
            }
        }
    }
}

TEST(render_terminal_section, a_cut_box_says_how_many_lines_it_leaves_out) {
    // 99,999 lines of box, a heading and a blank line each, of which those
    // within 1 MiB and 16 bytes for each byte of Markdown are kept.
    const std::string markdown = repeat("# a\n", 50'000);
    const std::string box = render_terminal_section(markdown, 496, test_page);
    EXPECT_LE(box.size(), (std::size_t{1} << 20) + 16 * markdown.size() + 8 * 1024);
    const auto lines = lines_of(strip_escapes(box));
    ASSERT_GT(lines.size(), 5'000u);
    const std::size_t kept = lines.size() - 3;  // but the edges and the closing line
    EXPECT_THAT(lines[kept], HasSubstr(kept % 2 == 1 ? "# a" : "│   "));
    EXPECT_EQ(lines[kept + 1], "│  [… " + std::to_string(99'999 - kept) +
                                   " more lines of this section left out: too long to show at this width]" +
                                   std::string(492 - 72 - std::to_string(99'999 - kept).size(), ' ') + "  │");
    EXPECT_THAT(lines.back(), StartsWith("╰─"));
    // A text cut before the box: what is left out is not counted.
    const std::string table = strip_escapes(render_terminal_section(
        "|" + std::string(400, 'x') + "|\n|-|\n" + repeat("a\n", 10'000), 496, test_page));
    EXPECT_THAT(table, HasSubstr("│  [… the rest of this section left out"));
}

TEST(render_terminal_page, a_page_of_many_short_blocks_is_bounded_by_its_text) {
    const std::string blocks = repeat("#\n", 32 * 1024);
    for (const std::int32_t page_width : {80, 1000}) {
        SCOPED_TRACE(page_width);
        const std::string body = body_of(render_terminal_page({record("header.md", blocks), record("s.md", blocks)},
                                                              {record("m.md", "# sitemap\n")}, page_width,
                                                              "example.org", "/"));
        // Three boxes of 2 Mi cells at most, and the sidebar's padding
        // before each row of the sections.
        EXPECT_LE(body.size(), std::size_t{20} << 20);
        EXPECT_THAT(body, HasSubstr("of this section left out"));
    }
}

// Every golden case as a section box 80 and 40 columns wide on screen,
// styled, for a page at test_page, byte for byte (tests/golden/README.md
// says how to take a deliberate change). Each case is a test of its own.
class golden_boxes : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(golden_boxes, match_their_files) {
    const std::filesystem::path& markdown_file = GetParam();
    const std::string markdown = read_golden(markdown_file);
    for (const std::int32_t columns : {80, 40}) {
        const std::int32_t box_width = columns - 2;
        const auto text = markdown_to_terminal(markdown, true, {static_cast<std::size_t>(box_width - 4), test_page});
        ASSERT_TRUE(text);
        auto text_file = markdown_file;
        text_file.replace_extension("." + std::to_string(columns) + ".txt");
        expect_golden(text_file, frame_in_box(*text, box_width));
    }
}

INSTANTIATE_TEST_SUITE_P(markdown, golden_boxes, ::testing::ValuesIn(golden_cases(QUARN_GOLDEN_MARKDOWN_DIR)),
                         [](const ::testing::TestParamInfo<std::filesystem::path>& info) {
                             return info.param.stem().string();
                         });

TEST(golden_files, cover_every_construct) { EXPECT_GE(golden_cases(QUARN_GOLDEN_MARKDOWN_DIR).size(), 10u); }

}  // namespace
}  // namespace quarn
