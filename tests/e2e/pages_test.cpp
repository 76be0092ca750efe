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
