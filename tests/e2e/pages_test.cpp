// Pages as browsers get them: sections in order, front matter and its
// fallbacks, the template, and what happens when the template is missing.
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

TEST_F(pages, the_root_page_fills_the_template_in_section_order) {
    for (const bool http2 : {false, true}) {
        const auto page = fetch(server().url("/"), {.http2 = http2});
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        const std::string& html = page.body;

        EXPECT_THAT(html, HasSubstr("<!doctype html><title>My site</title><header> <h1>my site</h1>\n"
                                    "<p>Welcome <em>here</em>.</p>\n </header><main>"));
        EXPECT_TRUE(html.ends_with("</main><aside></aside>")) << html;  // the unknown ${footer} leaves nothing

        // First (index 1), Second (index 2), then plain.txt (no index counts as 999).
        const auto first = html.find("<div id='a' class='markdown-module'><code>a.md</code><h1>First</h1>\n"
                                     "<p>First body.</p>\n"
                                     "<p class='timestamp'>Created 2024-05-01</p>"
                                     "<p class='timestamp'>Modified yesterday at noon</p></div>\n");
        const auto second = html.find("<div id='b' class='markdown-module'><code>b.md</code><h1>Second</h1>\n"
                                      "<p>Second body.</p>\n</div>\n");
        const auto plain = html.find("<div id='plain' class='markdown-module'><code>plain.txt</code>");
        ASSERT_NE(first, std::string::npos) << html;
        ASSERT_NE(second, std::string::npos) << html;
        ASSERT_NE(plain, std::string::npos) << html;
        EXPECT_LT(first, second);
        EXPECT_LT(second, plain);

        EXPECT_THAT(html, Not(HasSubstr("<code>header.md</code>")));
        EXPECT_THAT(html, Not(HasSubstr("picture.png")));
        EXPECT_THAT(html, Not(HasSubstr("hidden section")));
        EXPECT_THAT(html, HasSubstr("<code>config.toml</code>"));  // any UTF-8 text file is a section
    }
}

TEST_F(pages, markdown_is_rendered_safely) {
    const std::string html = fetch(server().url("/")).body;
    EXPECT_THAT(html, HasSubstr("no front matter &lt;b&gt;bold&lt;/b&gt;"));
    EXPECT_THAT(html, HasSubstr("<a href=\"\">ftp</a>"));
    EXPECT_THAT(html, HasSubstr("<a href=\"../photos\">rel</a>"));
    EXPECT_THAT(html, HasSubstr("<img src=\"\" alt=\"img\" />"));
    EXPECT_THAT(html, HasSubstr("<a href=\"\">js</a>"));
    EXPECT_THAT(html, HasSubstr("<a href=\"https://example.org/\">web</a>"));
    EXPECT_THAT(html, HasSubstr("<table>"));
    EXPECT_THAT(html, HasSubstr("<del>2</del>"));
    EXPECT_THAT(html, HasSubstr("disabled"));
    EXPECT_THAT(html, HasSubstr("$x$"));
}

TEST_F(pages, default_titles_and_empty_headers) {
    const auto blog = fetch(server().url("/blog"));
    EXPECT_THAT(blog.body, HasSubstr("<title>Blog</title><header></header>"));  // no stray space
    EXPECT_THAT(blog.body, HasSubstr("<h1>A post</h1>"));
    EXPECT_THAT(fetch(server().url("/notes.old")).body, HasSubstr("<title>Notes</title>"));
    EXPECT_THAT(fetch(server().url("/my%20page")).body, HasSubstr("<title>My%20page</title>"));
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

TEST(page_failures, a_missing_server_root_redirects_everything) {
    TempDir home;
    ServerProcess server({home.path / "does-not-exist"});
    for (const char* path : {"/", "/blog", "/feed"}) {
        const auto result = fetch(server.url(path));
        EXPECT_EQ(result.status, 301) << path;
        EXPECT_EQ(result.header("location"), "/") << path;
    }
}

}  // namespace
}  // namespace quarn::e2e
