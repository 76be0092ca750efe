// Pages as browsers get them from the real server: the filled template over
// both protocols, edits that show at once, and what happens when the
// template is missing.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class pages : public SharedSiteTest<pages> {};

// What a page holds (sections in order, front matter, safe Markdown, default
// titles) is the route table's test (src/main/routes_test.cpp); here the
// whole filled template crosses both protocols.
TEST_F(pages, the_root_page_fills_the_template_over_both_protocols) {
    const auto over_http1 = fetch(server().url("/"));
    for (const bool http2 : {false, true}) {
        const auto page = fetch(server().url("/"), {.http2 = http2});
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.http_version, http2 ? 20 : 11);
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.header("content-length"), std::to_string(page.body.size()));
        EXPECT_TRUE(page.body.starts_with("<!doctype html><title>My site</title><header> <h1>my site</h1>\n")) << page.body;
        EXPECT_TRUE(page.body.ends_with("</main><aside></aside>")) << page.body;  // the unknown ${footer} leaves nothing
        EXPECT_THAT(page.body, HasSubstr("<p>Second body.</p>"));
        EXPECT_EQ(page.body, over_http1.body);
    }
}

TEST_F(pages, edits_show_at_the_next_request) {
    write_file(shared->site.path / "blog/new.md", "---toml\ntitle = \"Fresh\"\n---\nJust written.\n");
    EXPECT_THAT(fetch(server().url("/blog")).body, HasSubstr("<h1>Fresh</h1>"));
    std::filesystem::remove(shared->site.path / "blog/new.md");
    EXPECT_THAT(fetch(server().url("/blog")).body, Not(HasSubstr("Fresh")));
}

TEST(page_failures, a_missing_template_abandons_page_requests_only) {
    TempDir site;
    write_file(site.path / "a.md", "a");
    write_file(site.path / "assets/css/site.css", "css");
    std::filesystem::create_directories(site.path / "assets/sidebar");
    ServerProcess server({site.path});

    const auto over_http1 = fetch(server.url("/"));
    EXPECT_EQ(over_http1.curl_code, CURLE_GOT_NOTHING);  // the connection is closed without an answer
    const auto over_http2 = fetch(server.url("/"), {.http2 = true});
    EXPECT_EQ(over_http2.curl_code, CURLE_HTTP2_STREAM);  // the stream is reset
    EXPECT_THAT(server.err(), HasSubstr("could not read page.html template: No such file or directory\n"));

    // A template that is not UTF-8 fails the same way.
    write_file(site.path / "assets/templates/page.html", "caf\xE9 ${content}");
    EXPECT_EQ(fetch(server.url("/")).curl_code, CURLE_GOT_NOTHING);
    EXPECT_THAT(server.err(), HasSubstr("could not read page.html template: stream did not contain valid UTF-8\n"));

    // The server itself goes on.
    EXPECT_EQ(fetch(server.url("/assets/css/site.css")).status, 200);
    EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace quarn::e2e

namespace quarn::e2e {
namespace {

// Every file of a page directory is a section, so a log or a data file
// pasted there is one: past 2 MiB it is left out, as an unreadable file is,
// with a line that names it; the page, its curl form and the feed are
// served without it.
TEST(page_limits, a_section_over_two_mebibytes_is_left_out_and_named) {
    TempDir site;
    write_test_site(site.path);
    constexpr std::size_t two_mebibytes = std::size_t{2} << 20;
    const std::string line = "kept whole line\n";
    std::string at_the_limit;
    while (at_the_limit.size() + line.size() <= two_mebibytes) at_the_limit += line;
    at_the_limit.append(two_mebibytes - at_the_limit.size(), 'k');
    write_file(site.path / "blog/at_limit.md", at_the_limit);
    write_file(site.path / "blog/pasted.log.md", "pasted " + at_the_limit);
    ServerProcess server({site.path, "example.org"});

    const auto page = fetch(server.url("/blog"));
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("A post"));
    EXPECT_THAT(page.body, HasSubstr("kept whole"));
    EXPECT_THAT(page.body, Not(HasSubstr("pasted")));
    EXPECT_THAT(server.err(), HasSubstr("section left out, larger than 2 MiB: " + site.path.string()));
    EXPECT_THAT(server.err(), HasSubstr("/pasted.log.md\n"));
    EXPECT_THAT(server.err(), Not(HasSubstr("at_limit")));

    const auto terminal = fetch(server.url("/blog?width=80"), {.user_agent = "curl/8.5.0"});
    ASSERT_EQ(terminal.status, 200);
    EXPECT_THAT(terminal.body, HasSubstr("A post"));
    EXPECT_THAT(terminal.body, Not(HasSubstr("pasted")));

    // Every other entry of the feed is still there (a.md's free-text date
    // would fail the feed on its own).
    std::filesystem::remove(site.path / "a.md");
    const auto feed = fetch(server.url("/feed"));
    ASSERT_EQ(feed.status, 200);
    EXPECT_THAT(feed.body, HasSubstr("at_limit"));
    EXPECT_THAT(feed.body, Not(HasSubstr("pasted")));
}

// A table of more cells than a page shows as a table (3,000 columns over
// 3,000 one-cell rows is 18 KB of text and nine million cells) is its
// plain text in the browser and in the terminal alike, every word kept.
TEST(page_limits, a_table_of_too_many_cells_is_plain_text_for_both_renderers) {
    TempDir site;
    write_test_site(site.path);
    std::string table = "|";
    for (int column = 0; column < 3000; ++column) table += "h|";
    table += "\n|";
    for (int column = 0; column < 3000; ++column) table += "-|";
    table += "\n";
    for (int row = 0; row < 3000; ++row) table += "row" + std::to_string(row) + "\n";
    write_file(site.path / "blog/table.md", table);
    ServerProcess server({site.path, "example.org"});

    const auto page = fetch(server.url("/blog"));
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, Not(HasSubstr("<table")));
    EXPECT_THAT(page.body, HasSubstr("row0"));
    EXPECT_THAT(page.body, HasSubstr("row2999"));

    const auto terminal = fetch(server.url("/blog?width=200"), {.user_agent = "curl/8.5.0"});
    ASSERT_EQ(terminal.status, 200);
    EXPECT_THAT(terminal.body, Not(HasSubstr("\u253C")));  // a table rule's crossing
    EXPECT_THAT(terminal.body, HasSubstr("row0"));
    EXPECT_THAT(terminal.body, HasSubstr("row2999"));
}

}  // namespace
}  // namespace quarn::e2e
