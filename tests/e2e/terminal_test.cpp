// Terminal pages for curl, through a real server process: who gets them, the
// hint line, and the colour switch read from the server's environment.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "support/wcwidth_columns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string terminal_page(ServerProcess& server, const std::string& path, const std::string& agent = "curl/8.5.0") {
    return fetch(server.url(path), {.user_agent = agent}).body;
}

TEST(terminal, curl_gets_boxed_text_and_everyone_else_html) {
    TempDir site;
    write_test_site(site.path);
    ServerProcess server({site.path, "example.org"});

    const auto page = fetch(server.url("/blog"), {.user_agent = "curl/8.5.0"});
    EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(page.body, StartsWith("curl -s example.org/blog?width=$(tput cols);exit 0\n"));
    EXPECT_THAT(page.body, HasSubstr("\u256D"));  // a box corner
    EXPECT_THAT(page.body, HasSubstr("A post"));
    EXPECT_THAT(page.body, HasSubstr("ex: `curl -s example.org/blog | bash`"));
    EXPECT_THAT(page.body, Not(HasSubstr("\x1b")));  // a server writing to a file has no colour

    const auto sized = terminal_page(server, "/blog?width=140");
    EXPECT_THAT(sized, Not(HasSubstr("tput cols")));
    EXPECT_TRUE(sized.ends_with("\n\n")) << sized;

    for (const char* agent : {"Curl/8.5.0", "Wget/1.21", "Mozilla/5.0 curl/8.5.0"}) {
        EXPECT_THAT(terminal_page(server, "/blog", agent), HasSubstr("<title>Blog</title>")) << agent;
    }
}

TEST(terminal, the_colour_switch_follows_the_servers_environment) {
    TempDir site;
    write_test_site(site.path);
    {
        ServerProcess forced({.server_root = site.path, .environment = {{"CLICOLOR_FORCE", "1"}}});
        EXPECT_THAT(terminal_page(forced, "/"), HasSubstr("\x1b["));
    }
    {
        ServerProcess plain({.server_root = site.path, .environment = {{"NO_COLOR", ""}, {"CLICOLOR", "1"}}});
        EXPECT_THAT(terminal_page(plain, "/"), Not(HasSubstr("\x1b")));
    }
    {
        // Forcing wins over NO_COLOR, and "0" does not force.
        ServerProcess both({.server_root = site.path, .environment = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}});
        EXPECT_THAT(terminal_page(both, "/"), HasSubstr("\x1b["));
        ServerProcess zero({.server_root = site.path, .environment = {{"CLICOLOR_FORCE", "0"}}});
        EXPECT_THAT(terminal_page(zero, "/"), Not(HasSubstr("\x1b")));
    }
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Where the content box begins on a row of the two-column layout: its left
// border is the first border character after the sidebar box, or the first
// of the row where the sidebar column has run out (the sidebar holds no
// table, whose rules would count as borders).
std::size_t right_box_start(std::string_view row) {
    std::vector<std::size_t> borders;
    for (std::size_t at = 0; at < row.size(); ++at) {
        for (const std::string_view border : {"╭", "╮", "╰", "╯", "│"}) {
            if (row.substr(at).starts_with(border)) borders.push_back(at);
        }
    }
    if (borders.empty()) return std::string_view::npos;
    if (borders[0] != 0) return borders[0];
    return borders.size() >= 3 ? borders[2] : std::string_view::npos;
}

// Spacing vowel signs take a column, Hangul jamo after the first none, CJK
// two: the boxes of a page in these scripts line up as the terminal draws
// them, measured by the C library's own wcwidth.
TEST(terminal, pages_in_many_scripts_line_up_at_every_width) {
    TempDir site;
    write_file(site.path / "header.md", "# हिन्दी বাংলা தமிழ் ไทย 한국어 中文\n");
    write_file(site.path / "a.md",
               "## Devanagari and Bengali\n\nनमस्ते दुनिया, यह एक परीक्षा है। किताबें विद्यार्थी हिन्दी "
               "*বাংলা ভাষা* কবিতা বিশ্ববিদ্যালয় বাংলা ভাষা কবিতা\n");
    write_file(site.path / "b.md",
               "மனோஜ்குமார் பழனிச்சாமி தமிழ் கொண்டு **ภาษาไทย** สวัสดีครับ น้ำ กำลัง "
               "한국어 문장입니다 읽기 \u1112\u1161\u11AB\u1100\u1173\u11AF \u1109\u1165\u11AF\n");
    write_file(site.path / "c.md", "e\u0301te\u0301 Ame\u0301lie n\u0303o 中文字符 日本語のテキスト 漢字 "
                                   "`\u3248\u4DC0` | a | b |\n\n| 中文 | தமிழ் |\n|---|---|\n| 한국어 | हिन्दी |\n");
    write_file(site.path / "assets/sidebar/nav.md",
               "# 目次\n\n- हिन्दी\n- বাংলা\n- மனோஜ்குமார் பழனிச்சாமி\n- ภาษาไทย\n- 한국어 \u1112\u1161\u11AB\n- 中文字符\n");
    // cmark-gfm cuts a character of this label in two; the pages stay whole.
    write_file(site.path / "assets/sidebar/zz.md", "[^\n\xC3\xA9\xC3\xA9\xC3\xA9]: a b\n");
    ServerProcess server({site.path, "example.org"});

    struct Layout {
        int width;
        int header_columns;
        int box_columns;  // a section or module box on screen
        bool two_columns;
    };
    for (const Layout layout : {Layout{60, 58, 28, false}, Layout{111, 109, 53, true}, Layout{170, 168, 83, true}}) {
        for (const bool http2 : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "width " << layout.width << (http2 ? " over HTTP/2" : ""));
            const auto page = fetch(server.url("/?width=" + std::to_string(layout.width)),
                                    {.http2 = http2, .user_agent = "curl/8.5.0"});
            ASSERT_EQ(page.status, 200);
            EXPECT_THAT(page.body, HasSubstr("மனோஜ்குமார்"));
            EXPECT_THAT(page.body, HasSubstr("]: a b"));
            const auto lines = lines_of(page.body);
            ASSERT_THAT(lines[0], StartsWith("╭"));
            std::size_t at = 0;
            for (; at < lines.size(); ++at) {
                ASSERT_EQ(quarn::testing::wcwidth_columns(lines[at]), layout.header_columns) << lines[at];
                if (lines[at].starts_with("╰")) break;
            }
            EXPECT_GE(at, 2u);
            std::size_t box_lines = 0;
            for (++at; at < lines.size(); ++at) {
                const std::string_view line = lines[at];
                if (line.empty()) continue;
                const int columns = quarn::testing::wcwidth_columns(line);
                ++box_lines;
                if (!layout.two_columns) {
                    ASSERT_EQ(columns, layout.box_columns) << line;
                    continue;
                }
                ASSERT_EQ(columns, 2 * layout.box_columns + 2) << line;
                const std::size_t right = right_box_start(line);
                ASSERT_NE(right, std::string_view::npos) << line;
                ASSERT_EQ(quarn::testing::wcwidth_columns(line.substr(0, right)), layout.box_columns + 2) << line;
            }
            EXPECT_GE(box_lines, 12u);
        }
    }
}

// Every line of a terminal page is padded to its width, so the width a
// client asks for is taken up to 1000 columns: past that, a few bytes of
// query would ask for megabytes of spaces.
TEST(terminal, widths_past_a_thousand_columns_get_the_page_of_a_thousand) {
    TempDir site;
    write_test_site(site.path);
    ServerProcess server({site.path, "example.org"});
    const std::string widest = terminal_page(server, "/?width=1000");
    EXPECT_EQ(terminal_page(server, "/?width=1001"), widest);
    EXPECT_EQ(terminal_page(server, "/?width=2147483647"), widest);
    EXPECT_EQ(fetch(server.url("/?width=2147483647"), {.http2 = true, .user_agent = "curl/8.5.0"}).body, widest);
    // Up to 1000 the width is the client's.
    EXPECT_NE(terminal_page(server, "/?width=999"), widest);
    const auto lines = lines_of(widest);
    EXPECT_EQ(quarn::testing::wcwidth_columns(lines[1]), 1000 - 4 + 2);  // the header box: W - 4, and its borders
}

}  // namespace
}  // namespace quarn::e2e
