// Terminal pages for curl, through a real server process: who gets them, the
// hint line, and the colour switch read from the server's environment.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn::e2e
