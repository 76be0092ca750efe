// Terminal pages for curl, through a real server process: who gets them, the
// hint line, and the colour switch read from the server's environment.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "support/wcwidth_columns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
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
    EXPECT_THAT(page.body, StartsWith("curl -s 'example.org/blog?width='\"$(tput cols)\";exit 0\n"));
    EXPECT_THAT(page.body, HasSubstr("\u256D"));  // a box corner
    EXPECT_THAT(page.body, HasSubstr("A post"));
    EXPECT_THAT(page.body, HasSubstr("ex: `curl -s 'example.org/blog' | bash`"));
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

// ---- the hint line, run by the shells ----

// Stands in for curl first on the shells' PATH: writes down its arguments,
// one a line, and runs the real curl against the test's server whatever
// domain the address names (a domain with a space in it resolves nowhere),
// over HTTP/2 when the test asks.
constexpr std::string_view curl_stand_in = R"x(#!/bin/sh
printf '%s\n' "$@" >"$QUARN_TEST_DIR/args"
for url; do :; done
case $url in
"$QUARN_TEST_DOMAIN"*) url="127.0.0.1:$QUARN_TEST_PORT${url#"$QUARN_TEST_DOMAIN"}" ;;
esac
exec /usr/bin/curl -s $QUARN_TEST_CURL_OPTIONS "$url"
)x";

// The shells' environment, as the test process's own: the shells are its
// children. tput reads the width from COLUMNS, as in a terminal whose shell
// exports it; without a terminal type it would print nothing at all.
struct ShellEnvironment {
    TempDir dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    ShellEnvironment(const std::string& domain, unsigned short port) {
        write_file(dir.path / "curl", std::string(curl_stand_in));
        std::filesystem::permissions(dir.path / "curl", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        set("PATH", dir.path.native() + ":" + (path ? path : "/usr/bin:/bin"));
        set("QUARN_TEST_DIR", dir.path.native());
        set("QUARN_TEST_DOMAIN", domain);
        set("QUARN_TEST_PORT", std::to_string(port));
        set("QUARN_TEST_CURL_OPTIONS", "");
        set("TERM", "xterm");
        set("COLUMNS", "77");
    }
    void set(const std::string& name, const std::string& value) {
        const char* before = std::getenv(name.c_str());
        if (std::none_of(saved.begin(), saved.end(), [&](const auto& entry) { return entry.first == name; })) {
            saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ShellEnvironment() {
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
};

// Every way a reader runs the page's first line: typed (or pasted) into
// bash, dash and zsh, and the whole page piped into each. Each run must
// give the page at the width tput reports, fetched by curl with the
// address as one argument, whatever the domain and the path hold.
void expect_every_shell_fetches_the_page_again(ServerProcess& server, const std::string& domain,
                                               const std::string& path) {
    ShellEnvironment shells(domain, server.port);
    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(::testing::Message() << path << (http2 ? " over HTTP/2" : " over HTTP/1.1"));
        shells.set("QUARN_TEST_CURL_OPTIONS", http2 ? "--http2-prior-knowledge" : "");
        const auto page = fetch(server.url(path), {.http2 = http2, .user_agent = "curl/8.5.0"});
        ASSERT_EQ(page.status, 200) << page.body;
        const auto sized = fetch(server.url(path + "?width=77"), {.http2 = http2, .user_agent = "curl/8.5.0"});
        ASSERT_EQ(sized.status, 200);
        ASSERT_THAT(sized.body, Not(HasSubstr("tput")));
        const std::string hint = page.body.substr(0, page.body.find('\n'));
        write_file(shells.dir.path / "hint", hint);
        write_file(shells.dir.path / "page", page.body);
        for (const std::string shell : {"bash", "dash", "zsh"}) {
            for (const std::string& command :
                 {shell + " -c \"$(cat \"$QUARN_TEST_DIR/hint\")\"", "cat \"$QUARN_TEST_DIR/page\" | " + shell}) {
                SCOPED_TRACE(command);
                std::filesystem::remove(shells.dir.path / "args");
                EXPECT_TRUE(run_command(command + " 2>&1") == sized.body) << hint;
                EXPECT_EQ(run_command("cat \"$QUARN_TEST_DIR/args\""), "-s\n" + domain + path + "?width=77\n");
            }
        }
    }
}

TEST(terminal, the_hint_line_fetches_the_page_again_in_every_shell) {
    TempDir site;
    write_test_site(site.path);
    const std::vector<std::string> paths = {"/", "/it's", "/say\"hi\"", "/$HOME", "/a;b", "/back`tick`",
                                            "/it's/$(id);`id`\"x\"'y"};
    for (const auto& path : paths) {
        if (path != "/") write_file(site.path / path.substr(1) / "text.md", "The page at " + path + ".\n");
    }
    {
        ServerProcess server({site.path});
        for (const auto& path : paths) expect_every_shell_fetches_the_page_again(server, "127.0.0.1:" + std::to_string(server.port), path);
    }
    // The domain goes into TOML as a basic string, its quotes escaped.
    ServerProcess server({site.path, R"x(my site's \"$HOME\";`id`)x"});
    expect_every_shell_fetches_the_page_again(server, R"x(my site's "$HOME";`id`)x", "/a;b");
}

// ---- tables and links in the room of the page ----

TEST(terminal, tables_stay_whole_and_links_show_full_addresses_at_every_width) {
    TempDir site;
    write_test_site(site.path);
    const std::string table =
        "| You ask for  | quarn reads        | and you get                              |\n"
        "|:-------------|:------------------:|-----------------------------------------:|\n"
        "| `/`          | the top directory  | this page                                |\n"
        "| `/blog/2024` | `blog/2024/`       | last year's posts                        |\n"
        "| `/feed`      | the whole tree     | an Atom feed of every section of the site |\n";
    write_file(site.path / "about.md", table);
    write_file(site.path / "header.md", table);
    write_file(site.path / "assets/sidebar/wide.md", "| a | b | c | d | e | f |\n|---|---|---|---|---|---|\n"
                                                     "| one | two | three | four | five | six |\n");
    write_file(site.path / "blog/post.md", "[the year](2024)\n\n[the site](/)\n\n![a cat](cat.png)\n");
    ServerProcess server({site.path, "example.org"});

    for (const bool http2 : {false, true}) {
        for (const int width : {40, 60, 80, 100, 150, 200}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << (http2 ? " over HTTP/2" : ""));
            const auto page = fetch(server.url("/?width=" + std::to_string(width)),
                                    {.http2 = http2, .user_agent = "curl/8.5.0"});
            ASSERT_EQ(page.status, 200);
            for (const auto line : lines_of(page.body)) {
                ASSERT_LE(quarn::testing::wcwidth_columns(line), width) << line;
                // A rule is never torn from its ends.
                EXPECT_EQ(line.find("┌") == std::string_view::npos, line.find("┐") == std::string_view::npos) << line;
                EXPECT_EQ(line.find("├") == std::string_view::npos, line.find("┤") == std::string_view::npos) << line;
                EXPECT_EQ(line.find("└") == std::string_view::npos, line.find("┘") == std::string_view::npos) << line;
            }
            for (const std::string_view word : {"/blog/2024", "blog/2024/", "directory", "posts", "section", "site",
                                                "six", "three"}) {
                EXPECT_THAT(page.body, HasSubstr(std::string(word)));
            }
        }
        // A page with and without its trailing slash, as a browser resolves
        // the same links on each.
        const FetchOptions curl{.http2 = http2, .user_agent = "curl/8.5.0"};
        const std::string slash = fetch(server.url("/blog/?width=200"), curl).body;
        EXPECT_THAT(slash, HasSubstr("the year (http://example.org/blog/2024)"));
        EXPECT_THAT(slash, HasSubstr("the site (http://example.org/)"));
        EXPECT_THAT(slash, HasSubstr("[image] a cat (http://example.org/blog/cat.png)"));
        const std::string bare = fetch(server.url("/blog?width=200"), curl).body;
        EXPECT_THAT(bare, HasSubstr("the year (http://example.org/2024)"));
        EXPECT_THAT(bare, HasSubstr("[image] a cat (http://example.org/cat.png)"));
    }
}

// ---- the installed service ----

// The server run with the environment the systemd unit gives it, standard
// output a file as the journal is: its pages for curl are styled.
TEST(terminal, the_service_units_environment_sends_colour) {
    std::ifstream unit(std::filesystem::path(QUARN_E2E_DIR) / "../../deploy/quarn.service");
    ASSERT_TRUE(unit);
    std::vector<std::pair<std::string, std::string>> environment;
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with("Environment=")) continue;
        const std::string assignment = line.substr(std::string_view("Environment=").size());
        const std::size_t equals = assignment.find('=');
        // The configuration directory stays the test's own.
        if (assignment.starts_with("XDG_CONFIG_HOME=")) continue;
        environment.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
    }
    ASSERT_FALSE(environment.empty());
    TempDir site;
    write_test_site(site.path);
    ServerProcess service({.server_root = site.path, .environment = environment});
    for (const bool http2 : {false, true}) {
        EXPECT_THAT(fetch(service.url("/"), {.http2 = http2, .user_agent = "curl/8.5.0"}).body, HasSubstr("\x1b["));
    }
}

}  // namespace
}  // namespace quarn::e2e
