// The route table without a socket: a request value in, a response value
// out, over the small test site. Each row is one request and the facts of
// its answer that matter: the status, the headers named, and the body whole
// or as pieces that must appear (in this order) or must not appear.
#include "main/routes.hpp"

#include "common/request_failure.hpp"

#include "support/temp_dir.hpp"
#include "support/test_site.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

namespace quarn {
namespace {

constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
constexpr const char* domain = "example.org";

// The body as the client would read it, streamed files included.
std::string body_text(const Response& response) {
    if (const auto* text = std::get_if<std::string>(&response.body)) return *text;
    const auto& file = std::get<FileBody>(response.body);
    std::string bytes(file.length, '\0');
    const auto got = ::pread(file.file.fd, bytes.data(), bytes.size(), static_cast<off_t>(file.offset));
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

std::optional<std::string> header_value(const Response& response, std::string_view name) {
    for (const auto& header : response.headers) {
        if (header.name == name) return header.value;
    }
    return std::nullopt;
}

HttpRequest request(std::string target, std::vector<Header> headers = {{"user-agent", browser}},
                    std::optional<std::string> authority = std::nullopt, std::string method = "GET") {
    return {std::move(method), std::move(target), std::move(authority), std::move(headers)};
}

// The request as a line of text, bytes outside visible ASCII as \xNN.
std::string describe(const HttpRequest& request) {
    std::string text = request.method + " " + request.target;
    if (request.authority) text += " (authority " + *request.authority + ")";
    for (const auto& header : request.headers) text += " [" + header.name + ": " + header.value + "]";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown.push_back(c);
        } else {
            constexpr char digits[] = "0123456789ABCDEF";
            shown += "\\x";
            shown.push_back(digits[byte >> 4]);
            shown.push_back(digits[byte & 0xF]);
        }
    }
    return shown;
}

// The status of a row whose request is abandoned without an answer; its
// body is then the failure's message.
constexpr unsigned abandoned_status = 0;

struct Row {
    HttpRequest request;
    unsigned status;
    std::vector<Header> headers;        // each present with exactly this value
    std::optional<std::string> body;    // the whole body
    std::vector<std::string> holds;     // pieces of the body, in this order
    std::vector<std::string> lacks;     // texts the body must not hold
};

void check(const Routes& routes, const Row& row) {
    const std::string label = describe(row.request);
    Response response;
    try {
        response = whole_response(answer_request(routes, row.request));
    } catch (const RequestFailure& failure) {
        EXPECT_EQ(row.status, abandoned_status) << label << ": abandoned: " << failure.message << ": " << failure.detail;
        if (row.body) {
            EXPECT_EQ(failure.message, *row.body) << label;
        }
        return;
    }
    EXPECT_EQ(response.status, row.status) << label;
    for (const auto& header : row.headers) {
        EXPECT_EQ(header_value(response, header.name), header.value) << label << " header " << header.name;
    }
    const std::string body = body_text(response);
    if (row.body) {
        EXPECT_EQ(body, *row.body) << label;
    }
    std::size_t from = 0;
    for (const auto& piece : row.holds) {
        const auto at = body.find(piece, from);
        EXPECT_NE(at, std::string::npos) << label << " lacks, or holds out of order: " << piece << "\n" << body;
        if (at != std::string::npos) from = at + piece.size();
    }
    for (const auto& text : row.lacks) {
        EXPECT_EQ(body.find(text), std::string::npos) << label << " holds: " << text;
    }
}

const Header html{"content-type", "text/html; charset=utf-8"};
const Header plain_text{"content-type", "text/plain; charset=utf-8"};
const Header to_root{"location", "/"};

Row redirected(HttpRequest request) { return {std::move(request), 301, {to_root}, "", {}, {}}; }

Row abandoned(HttpRequest request, std::string message) {
    return {std::move(request), abandoned_status, {}, std::move(message), {}, {}};
}

Row refused(HttpRequest request, std::string message) {
    return {std::move(request), 400, {plain_text}, std::move(message), {}, {}};
}

class route_table : public ::testing::Test {
protected:
    static inline std::unique_ptr<testing::TempDir> site;
    static inline std::unique_ptr<Routes> table;

    static void SetUpTestSuite() {
        site = std::make_unique<testing::TempDir>();
        testing::write_test_site(site->path);
        ServerConfig config;
        config.server_root = site->path;
        config.server_domain = domain;
        table = std::make_unique<Routes>(make_routes(config));
    }
    static void TearDownTestSuite() {
        table.reset();
        site.reset();
    }
};

TEST_F(route_table, static_files_come_before_the_page_route) {
    const std::string css = "body { color: black; }\n";
    const Header css_type{"content-type", "text/css; charset=utf-8"};
    const Row rows[] = {
        // The static routes need no user agent and ignore the query.
        {request("/assets/css/site.css", {}), 200, {css_type}, css, {}, {}},
        {request("/assets/css/site.css?width=abc", {}), 200, {css_type}, css, {}, {}},
        {request("/assets/css/%73ite.css", {}), 200, {css_type}, css, {}, {}},
        {request("/assets/sub/", {}), 200, {html}, "<p>sub index</p>", {}, {}},
        {request("/assets/sub", {}), 200, {html}, "<p>sub index</p>", {}, {}},
        {request("/favicon.ico", {}), 200, {{"content-type", "image/x-icon"}}, std::string("\0\0\1\0", 4), {}, {}},
        {request("/robots.txt", {}), 200, {plain_text}, "User-agent: *\n", {}, {}},
        // Only the first segment picks the route: the rest of the path is
        // not looked at for the favicon and the robots file.
        {request("/robots.txt/../../etc/passwd", {}), 200, {plain_text}, "User-agent: *\n", {}, {}},
        {request("http://example.org/robots.txt", {{"host", "example.org"}}), 200, {plain_text}, "User-agent: *\n",
         {}, {}},
        {request("/assets/css/site.css", {}, "example.org", "HEAD"), 200, {css_type}, css, {}, {}},
        // A file the asset route cannot serve goes on to the page route,
        // which redirects what is not a page directory.
        redirected(request("/assets/missing.css")),
        redirected(request("/assets/img")),  // a directory without index.html
        redirected(request("/assets/../config.toml")),
        redirected(request("/assets/%2e%2e/config.toml")),
        redirected(request("/assets/..%5cconfig.toml")),
        redirected(request("/robots.txt.old")),
        // Declined static files then meet the page route's checks.
        refused(request("/assets/missing.css", {}), "Missing request header \"user-agent\""),
    };
    for (const auto& row : rows) check(*table, row);
}

TEST_F(route_table, pages_and_redirects) {
    const Row rows[] = {
        {request("/"),
         200,
         {html},
         std::nullopt,
         {"<!doctype html><title>My site</title><header> <h1>my site</h1>\n<p>Welcome <em>here</em>.</p>\n "
          "</header><main>",
          // index 1, index 2, then plain.txt (no index counts as 999)
          "<div id='a' class='markdown-module'><code>a.md</code><h1>First</h1>\n<p>First body.</p>\n"
          "<p class='timestamp'>Created 2024-05-01</p><p class='timestamp'>Modified yesterday at noon</p></div>\n",
          "<div id='b' class='markdown-module'><code>b.md</code><h1>Second</h1>\n<p>Second body.</p>\n</div>\n",
          "<code>config.toml</code>",  // any UTF-8 text file is a section
          "<div id='plain' class='markdown-module'><code>plain.txt</code>",
          // Markdown is rendered safely: raw HTML escaped, unsafe links emptied.
          "no front matter &lt;b&gt;bold&lt;/b&gt;", "<a href=\"\">ftp</a>", "<a href=\"../photos\">rel</a>",
          "<img src=\"\" alt=\"img\" />", "<a href=\"\">js</a>", "<a href=\"https://example.org/\">web</a>",
          "<table>", "<del>2</del>", "disabled", "$x$", "</main><aside></aside>"},
         {"<code>header.md</code>", "picture.png", "hidden section", "${footer}"}},
        {request("http://example.org"), 200, {html}, std::nullopt, {"<title>My site</title>"}, {}},
        {request("/blog"), 200, {html}, std::nullopt, {"<title>Blog</title><header></header>", "<h1>A post</h1>"}, {}},
        {request("/blog/"), 200, {html}, std::nullopt, {"<title>Blog</title>"}, {}},
        {request("/.github"), 200, {html}, std::nullopt, {"<title>.github</title>"}, {}},
        {request("/notes.old"), 200, {html}, std::nullopt, {"<title>Notes</title>"}, {}},
        {request("/my%20page"), 200, {html}, std::nullopt, {"<title>My%20page</title>"}, {}},
        redirected(request("/blog/post.md")),  // files are never pages
        redirected(request("/blog/.visits")),
        redirected(request("/config.toml")),
        redirected(request("/nosuchdir")),
        redirected(request("/.git")),  // refused prefixes
        redirected(request("/assets")),
        redirected(request("//etc")),
        redirected(request("/blog/../../etc")),
        redirected(request("/blog/..")),
        redirected(request("/my page")),
        redirected(request("*", {{"user-agent", browser}}, std::nullopt, "OPTIONS")),
    };
    for (const auto& row : rows) check(*table, row);
}

TEST_F(route_table, the_feed_crawlers_and_terminal_clients) {
    const std::string refusal = "llms breaks the internet and ruin our world, fuck off";
    const std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\"";
    const Row rows[] = {
        // A section whose date does not parse fails the whole feed.
        abandoned(request("/feed"), "could not parse entry date"),
        abandoned(request("/blog/feed/"), "could not parse entry date"),
        redirected(request("/nosuchdir/feed")),
        redirected(request("/feeds")),
        redirected(request("/blog/feedback")),
        {request("/blog", {{"user-agent", "Mozilla/5.0 (compatible; GPTBot/1.2)"}}), 200, {plain_text}, refusal, {}, {}},
        {request("/feed", {{"user-agent", "ClaudeBot"}}), 200, {plain_text}, refusal, {}, {}},
        redirected(request("/nosuchdir", {{"user-agent", "GPTBot"}})),  // missing paths redirect before the refusal
        // Only a user agent that begins with "curl/" gets terminal text.
        {request("/blog", {{"user-agent", "curl/8.5.0"}}),
         200,
         {plain_text},
         std::nullopt,
         {"curl -s example.org/blog?width=$(tput cols);exit 0\n", "A post"},
         {"<title>"}},
        {request("/blog?width=140", {{"user-agent", "curl/8.5.0"}}), 200, {plain_text}, std::nullopt, {"A post"},
         {"tput cols"}},
        {request("/blog", {{"user-agent", "Curl/8.5.0"}}), 200, {html}, std::nullopt, {"<title>Blog</title>"}, {}},
        {request("/blog", {{"user-agent", "Wget/1.21"}}), 200, {html}, std::nullopt, {"<title>Blog</title>"}, {}},
        {request("/blog", {{"user-agent", "Mozilla/5.0 curl/8.5.0"}}), 200, {html}, std::nullopt,
         {"<title>Blog</title>"}, {}},
    };
    for (const auto& row : rows) check(*table, row);
}

TEST_F(route_table, the_page_route_checks_its_request_in_order) {
    const auto agent = [](std::string value) { return Header{"user-agent", std::move(value)}; };
    const Header host{"host", domain};
    const Row rows[] = {
        refused(request("/blog", {}), "Missing request header \"user-agent\""),
        refused(request("/blog", {agent("caf\xC3\xA9")}), "Invalid request header \"user-agent\""),
        refused(request("/blog", {agent("a\x7F")}), "Invalid request header \"user-agent\""),
        refused(request("/blog", {agent("a\r\nb")}), "Invalid request header \"user-agent\""),
        {request("/blog", {agent("tab\tinside")}), 200, {html}, std::nullopt, {}, {}},
        // The query: only width counts, once, as a signed 32-bit integer.
        refused(request("/blog?width=+80"), "Invalid query string"),  // "+" is a space
        refused(request("/blog?width=abc"), "Invalid query string"),
        refused(request("/blog?width=1.5"), "Invalid query string"),
        refused(request("/blog?width=99999999999"), "Invalid query string"),
        refused(request("/blog?width=2147483648"), "Invalid query string"),
        refused(request("/blog?width="), "Invalid query string"),
        refused(request("/blog?width=1&width=2"), "Invalid query string"),
        refused(request("/blog?width=%zz"), "Invalid query string"),
        refused(request("/blog?x%zz=1"), "Invalid query string"),  // every key must decode
        {request("/blog?width=120"), 200, {html}, std::nullopt, {}, {}},
        {request("/blog?width=-3"), 200, {html}, std::nullopt, {}, {}},
        {request("/blog?width=%2B80"), 200, {html}, std::nullopt, {}, {}},
        {request("/blog?width=-2147483648"), 200, {html}, std::nullopt, {}, {}},
        {request("/blog?other=1&&"), 200, {html}, std::nullopt, {}, {}},
        {request("/blog?a=|^"), 200, {html}, std::nullopt, {}, {}},
        // The authority: from the target (absolute form, HTTP/2), else Host;
        // where both are given they must agree.
        refused(request("/blog", {agent(browser), {"host", "a b"}}), "Invalid request header \"host\""),
        refused(request("/blog", {agent(browser), {"host", "user@example.org"}}), "Invalid request header \"host\""),
        refused(request("/blog", {agent(browser), {"host", ""}}), "Invalid request header \"host\""),
        {request("/blog", {agent(browser), {"host", "example.org:8080"}}), 200, {html}, std::nullopt, {}, {}},
        {request("/blog", {agent(browser), {"host", "[::1]:80"}}), 200, {html}, std::nullopt, {}, {}},
        refused(request("http://example.org/blog", {agent(browser), {"host", "other.org"}}),
                "The \"host\" header does not match the request target"),
        {request("http://example.org/blog?width=5", {agent(browser), host}), 200, {html}, std::nullopt, {}, {}},
        {request("http://example.org/blog", {agent(browser), {"host", "EXAMPLE.org"}}), 200, {html}, std::nullopt,
         {}, {}},
        {request("http://example.org/blog", {agent(browser)}), 200, {html}, std::nullopt, {}, {}},
        refused(request("http://user@example.org/blog"), "Invalid request authority"),
        refused(request("/blog", {agent(browser), host}, "other.org"),
                "The \"host\" header does not match the request target"),
        refused(request("/blog", {agent(browser)}, "bad host"), "Invalid request authority"),
        {request("/blog", {agent(browser)}, domain), 200, {html}, std::nullopt, {}, {}},
        // The target itself: origin or absolute form, and absolute only with
        // an authority.
        refused(request("blog"), "Invalid request target"),
        refused(request("mailto:someone@example.org"), "Invalid request target"),
        refused(request("http:/blog"), "Invalid request target"),
        // X-Forwarded-For is kept as text, unparsed.
        refused(request("/blog", {agent(browser), {"x-forwarded-for", "1.2.3.4\xFF"}}),
                "Invalid request header \"x-forwarded-for\""),
        {request("/blog", {agent(browser), {"x-forwarded-for", "not an address, 10.0.0.1"}}), 200, {html},
         std::nullopt, {}, {}},
        // The first failing check names the answer: user agent, query, host,
        // then forwarded-for.
        refused(request("/blog?width=x", {{"host", "a b"}}), "Missing request header \"user-agent\""),
        refused(request("/blog?width=x", {agent(browser), {"host", "a b"}}), "Invalid query string"),
        refused(request("/blog", {agent(browser), {"host", "a b"}, {"x-forwarded-for", "\xFF"}}),
                "Invalid request header \"host\""),
        // ...and all of them before the page directory is looked at.
        refused(request("/nosuchdir?width=x"), "Invalid query string"),
    };
    for (const auto& row : rows) check(*table, row);
}

TEST_F(route_table, every_method_is_answered_like_get) {
    for (const char* target : {"/blog", "/assets/css/site.css", "/nosuchdir", "/blog?width=x"}) {
        const Response get = whole_response(answer_request(*table, request(target)));
        for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "BREW"}) {
            const Response other =
                whole_response(answer_request(*table, request(target, {{"user-agent", browser}}, {}, method)));
            EXPECT_EQ(other.status, get.status) << method << " " << target;
            EXPECT_EQ(body_text(other), body_text(get)) << method << " " << target;
            EXPECT_EQ(header_value(other, "content-type"), header_value(get, "content-type")) << method << " " << target;
        }
    }
}

TEST(route_table_sites, a_site_without_its_files) {
    testing::TempDir home;
    testing::write_file(home / "site/blog/post.md", "A post.\n");
    testing::write_file(home / "site/notes/note.md", "---toml\ntitle = \"A note\"\n---\nNoted.\n");
    testing::write_file(home / "site/assets/templates/page.html", "${content}");
    std::filesystem::create_directories(home / "site/assets/sidebar");
    ServerConfig config;
    config.server_root = home / "site";
    const Routes present = make_routes(config);
    // A missing favicon or robots file leaves the request to the page route.
    for (const char* target : {"/favicon.ico", "/robots.txt"}) check(present, redirected(request(target)));
    check(present, refused(request("/favicon.ico", {}), "Missing request header \"user-agent\""));
    check(present, {request("/blog"), 200, {html}, std::nullopt, {"A post."}, {}});

    // Every directory's feed is the one feed of the whole site, whatever the
    // method.
    const Response feed = whole_response(answer_request(present, request("/feed")));
    check(present, {request("/feed"), 200, {plain_text}, std::nullopt,
                    {"<feed xmlns=\"http://www.w3.org/2005/Atom\"", "<title>A note</title>"}, {}});
    for (const char* target : {"/blog/feed", "/blog/feed/", "/notes/feed", "/blog/./feed"}) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            const Response other =
                whole_response(answer_request(present, request(target, {{"user-agent", browser}}, {}, method)));
            EXPECT_EQ(other.status, 200u) << method << " " << target;
            EXPECT_EQ(body_text(other), body_text(feed)) << method << " " << target;
        }
    }

    // The feed comes in steps: its walk goes before the gate that bounds
    // how many feeds are built at once, the reads that follow behind it.
    Answer stepped = answer_request(present, request("/feed"));
    auto* steps = std::get_if<ResponseSteps>(&stepped);
    ASSERT_NE(steps, nullptr);
    ASSERT_TRUE(steps->needs_gate);
    EXPECT_FALSE(steps->needs_gate());
    bool gated = false;
    std::optional<Response> built;
    while (!built) {
        gated = gated || steps->needs_gate();
        built = steps->next();
    }
    EXPECT_TRUE(gated);
    EXPECT_EQ(body_text(*built), body_text(feed));

    // A server root that does not exist redirects every page, the root and
    // the feed included.
    config.server_root = home / "does-not-exist";
    const Routes missing = make_routes(config);
    for (const char* target : {"/", "/blog", "/feed", "/assets/css/site.css"}) check(missing, redirected(request(target)));
}

TEST(route_table_sites, repositories_and_bookkeeping_files_are_never_served) {
    testing::TempDir site;
    testing::write_test_site(site.path);
    testing::write_file(site.path / "blog/sub/x.md", "nested");
    for (const char* directory : {"blog/sub/.git", "blog/sub/.GIT", "blog/.hg", "blog/.svn", "blog/.noserve"}) {
        testing::write_file(site.path / directory / "config", "url = https://user:TOKEN@example.org/x.git");
    }
    testing::write_file(site.path / "assets/lib/.git/config", "TOKEN");
    testing::write_file(site.path / "assets/lib/.git/index.html", "TOKEN");
    testing::write_file(site.path / "assets/.visits", "TOKEN");
    testing::write_file(site.path / "assets/img/.visitors.json", "TOKEN");
    testing::write_file(site.path / "assets/.llm_log", "TOKEN");
    testing::write_file(site.path / "assets/.well-known/security.txt", "Contact: owner");
    ServerConfig config;
    config.server_root = site.path;
    config.server_domain = domain;
    const Routes table = make_routes(config);
    const auto counted = [](std::string target) {
        return request(std::move(target), {{"user-agent", browser}, {"host", domain}, {"x-forwarded-for", "203.0.113.7"}});
    };
    const Row rows[] = {
        redirected(counted("/blog/sub/.git")),
        redirected(counted("/blog/sub/.git/")),
        redirected(counted("/blog//sub/./.git/.")),
        redirected(counted("/blog/sub/.GIT")),
        redirected(counted("/blog/sub/.git./")),
        redirected(counted("/blog/sub/.git/feed")),
        redirected(counted("/blog/.hg")),
        redirected(counted("/blog/.svn")),
        redirected(counted("/blog/.noserve")),
        redirected(counted("http://example.org/blog/sub/.git")),
        redirected(request("/assets/lib/.git/config")),
        redirected(request("/assets/lib/.git/")),
        redirected(request("/assets/lib/%2Egit/config")),
        redirected(request("/assets/lib%2F.git%2Fconfig")),
        redirected(request("/assets/.visits")),
        redirected(request("/assets/img/%2evisitors.json")),
        redirected(request("/assets/.llm_log")),
        {counted("/blog/sub"), 200, {html}, std::nullopt, {"nested"}, {"TOKEN"}},
        {counted("/.github"), 200, {html}, std::nullopt, {"<title>.github</title>"}, {}},
        {request("/assets/.well-known/security.txt", {}), 200, {plain_text}, "Contact: owner", {}, {}},
    };
    for (const auto& row : rows) check(table, row);
    // No visit was counted into a repository.
    for (const char* directory : {"blog/sub/.git", "blog/sub/.GIT", "blog/.hg", "blog/.svn", "blog/.noserve"}) {
        EXPECT_FALSE(std::filesystem::exists(site.path / directory / ".visits")) << directory;
    }
}

TEST(route_table_sites, the_authority_and_forwarded_for_reach_the_visit_count) {
    testing::TempDir site;
    testing::write_test_site(site.path);
    ServerConfig config;
    config.server_root = site.path;
    config.server_domain = domain;
    const Routes table = make_routes(config);
    const auto visits = [&] {
        std::ifstream in(site.path / "blog/.visits");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const Header forwarded{"x-forwarded-for", "203.0.113.7"};
    // Only a visit addressed to the site's own domain counts.
    answer_request(table, request("/blog", {{"user-agent", browser}, {"host", "other.org"}, forwarded}));
    answer_request(table, request("/blog", {{"user-agent", browser}, forwarded}));
    EXPECT_EQ(visits(), "3");
    // The HTTP/2 authority stands for the Host header.
    answer_request(table, request("/blog", {{"user-agent", browser}, forwarded}, domain));
    EXPECT_EQ(visits(), "4");
    answer_request(table, request("/blog", {{"user-agent", browser}, {"host", domain}, {"x-forwarded-for", "203.0.113.8"}}));
    EXPECT_EQ(visits(), "5");
}

}  // namespace
}  // namespace quarn
