// The route table, the static files and the page route's refusals and
// redirects, against the real binary over HTTP/1.1 and HTTP/2.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "page_visits/page_visits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The class passes itself as the template argument, so static state in SharedSiteTest belongs to
// this suite's own instantiation and is not shared with other fixtures built on the same template.
class routes : public SharedSiteTest<routes> {};

TEST_F(routes, static_files_are_served_over_both_protocols) {
    struct Case {
        const char* path;
        const char* content_type;
        const char* body;
    };
    // A directory answers with its index at once, with or without the closing slash: /assets/sub
    // gives 200 here and not a redirect. A null body means that the content is not compared, only
    // status, version and headers.
    const Case cases[] = {
        {"/assets/css/site.css", "text/css; charset=utf-8", "body { color: black; }\n"},
        {"/assets/sub/", "text/html; charset=utf-8", "<p>sub index</p>"},
        {"/assets/sub", "text/html; charset=utf-8", "<p>sub index</p>"},
        {"/assets/css/../css/site.css", "text/css; charset=utf-8", "body { color: black; }\n"},
        {"/favicon.ico", "image/x-icon", nullptr},
        {"/robots.txt", "text/plain; charset=utf-8", "User-agent: *\n"},
    };
    for (const bool http2 : {false, true}) {
        for (const auto& c : cases) {
            FetchOptions options;
            options.http2 = http2;
            options.user_agent = std::nullopt;  // static routes do not need one
            const auto result = fetch(server().url(c.path), options);
            EXPECT_EQ(result.status, 200) << c.path << " http2=" << http2;
            // The version is written as a two-digit number, major then minor: 11 stands for
            // HTTP/1.1 and 20 for HTTP/2. Checking it proves that the asked-for protocol was
            // really spoken, so the second pass does not quietly repeat the first.
            EXPECT_EQ(result.http_version, http2 ? 20 : 11);
            EXPECT_EQ(result.header("content-type"), c.content_type) << c.path;
            EXPECT_FALSE(result.header("last-modified").empty()) << c.path;
            if (c.body) {
                EXPECT_EQ(result.body, c.body) << c.path;
            }
        }
    }
}

// Takes the file's real modification date from a plain answer and feeds it back in conditional
// headers, so the test needs no fixed clock. Each case is a header block with the status and the
// exact body it must bring, over both protocols.
TEST_F(routes, conditional_and_range_statuses) {
    const auto plain = fetch(server().url("/assets/css/site.css"));
    // at() throws if the header is missing, which ends the test here; an empty date would turn the
    // cases below into requests with malformed conditions.
    const std::string modified = plain.headers.at("last-modified");
    struct Case {
        std::string header;
        long status;
        std::string body;
    };
    // The file is the 23 bytes "body { color: black; }\n". Ranges count from 0 and include both
    // ends, so 0-3 is the four bytes "body", while -3 means the last three, " }\n". 1000- starts
    // past the end and is refused with 416. An If-Range date that matches keeps the range (206);
    // one from 1990 does not match, so the range is ignored and the whole file comes back with
    // 200.
    const Case cases[] = {
        {"Range: bytes=0-3", 206, "body"},
        {"Range: bytes=-3", 206, " }\n"},
        {"If-Modified-Since: " + modified, 304, ""},
        {"If-Unmodified-Since: Mon, 01 Jan 1990 00:00:00 GMT", 412, ""},
        {"Range: bytes=1000-", 416, ""},
        {"Range: bytes=0-3\r\nIf-Range: " + modified, 206, "body"},
        {"Range: bytes=0-3\r\nIf-Range: Mon, 01 Jan 1990 00:00:00 GMT", 200, plain.body},
    };
    for (const bool http2 : {false, true}) {
        for (const auto& c : cases) {
            FetchOptions options;
            options.http2 = http2;
            std::string headers = c.header;
            // Cuts a case's text into separate header lines: everything before a CRLF is pushed,
            // then erased along with the two bytes of the CRLF. The last line, or the only one,
            // has no CRLF after it and is left for the push below the loop.
            for (std::size_t at; (at = headers.find("\r\n")) != std::string::npos;) {
                options.headers.push_back(headers.substr(0, at));
                headers.erase(0, at + 2);
            }
            options.headers.push_back(headers);
            const auto result = fetch(server().url("/assets/css/site.css"), options);
            EXPECT_EQ(result.status, c.status) << c.header << " http2=" << http2;
            EXPECT_EQ(result.body, c.body) << c.header;
        }
    }
    // Content-Range names the part sent and the full size, "0-3/23". A refused range has no part
    // to name, so a star takes its place and the client still learns the size, 23.
    const auto range = fetch(server().url("/assets/css/site.css"), {.headers = {"Range: bytes=0-3"}});
    EXPECT_EQ(range.header("content-range"), "bytes 0-3/23");
    const auto refused = fetch(server().url("/assets/css/site.css"), {.headers = {"Range: bytes=99-"}});
    EXPECT_EQ(refused.header("content-range"), "bytes */23");
}

TEST_F(routes, static_files_revalidate_by_entity_tag_over_both_protocols) {
    // The site was written a moment ago: a file goes without a tag until it
    // is a second old.
    FetchResult plain;
    // Asks up to 50 times with 100 ms between, about five seconds in all, which is ample for a
    // one-second age limit. The last answer stays in plain, whose date and body are used again at
    // the end of the test.
    for (int tries = 0; tries < 50; ++tries) {
        plain = fetch(server().url("/assets/css/site.css"));
        if (!plain.header("etag").empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string tag = plain.header("etag");
    // Without a tag the rest would prove little, because the loop below skips a path that has
    // none.
    ASSERT_FALSE(tag.empty());
    for (const bool http2 : {false, true}) {
        // Each path is fetched once for its tag and once more with that tag in If-None-Match. The
        // second answer must be a 304 with no body that still repeats the tag and cache-control,
        // so that a cache can go on using its stored copy under the same rules.
        for (const char* path : {"/assets/css/site.css", "/favicon.ico", "/robots.txt"}) {
            const auto first = fetch(server().url(path), {.http2 = http2});
            EXPECT_EQ(first.header("cache-control"), "no-cache") << path << " http2=" << http2;
            const std::string path_tag = first.header("etag");
            if (path_tag.empty()) continue;  // written within the second: its date validates it
            const auto again = fetch(server().url(path), {.http2 = http2, .headers = {"If-None-Match: " + path_tag}});
            EXPECT_EQ(again.status, 304) << path << " http2=" << http2;
            EXPECT_EQ(again.body, "") << path;
            EXPECT_EQ(again.header("etag"), path_tag) << path;
            EXPECT_EQ(again.header("cache-control"), "no-cache") << path;
        }
        // The two conditions disagree on purpose. The date alone would give 304, as in the test
        // above, but If-None-Match takes precedence over If-Modified-Since, and the tag "older"
        // does not match, so the whole file must come back.
        const auto changed = fetch(server().url("/assets/css/site.css"),
                                   {.http2 = http2,
                                    .headers = {"If-None-Match: \"older\"", "If-Modified-Since: " + plain.header("last-modified")}});
        EXPECT_EQ(changed.status, 200) << "http2=" << http2;
        EXPECT_EQ(changed.body, plain.body);
    }
}

// HEAD must give the headers of the matching GET without its body, for a static file and for a
// page alike. Between the two, a POST to a page is shown to be answered like a GET.
TEST_F(routes, head_and_other_methods) {
    const auto head = fetch(server().url("/assets/css/site.css"), {.method = "HEAD"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "23");
    EXPECT_EQ(head.body, "");

    // A body that the page route never reads is read past, over both
    // protocols (other methods without a socket: the route table's test).
    const auto get = fetch(server().url("/blog"));
    for (const bool http2 : {false, true}) {
        // The expected body is the one GET returned, so this comparison needs /blog to render the
        // same bytes on every request.
        const auto post = fetch(server().url("/blog"), {.http2 = http2, .method = "POST", .body = "some=body"});
        EXPECT_EQ(post.status, 200) << "http2=" << http2;
        EXPECT_EQ(post.body, get.body) << "http2=" << http2;
    }
    // A client that asks before sending its body is told to go on; the body
    // is read, dropped, and the connection stays usable.
    RawConnection asking(server().port);
    // Content-Length is 5, the length of the "hello" sent below. The body is held back until the
    // interim answer arrives, which is why this goes through a raw connection where the test
    // decides when each part is sent.
    asking.send("POST /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string answer;
    // An assertion, since going on to send the body unasked would test something else.
    ASSERT_TRUE(asking.read_until(answer, "HTTP/1.1 100 Continue\r\n\r\n", std::chrono::seconds(20))) << answer;
    asking.send("hello");
    // The closing aside tag serves as the sign that the page itself has come through, not just its
    // headers.
    EXPECT_TRUE(asking.read_until(answer, "</aside>", std::chrono::seconds(20))) << answer;
    // A substring match, because the 100 Continue answer can stand ahead of the final status line
    // in the collected text.
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));

    // The length has to equal the size of the GET body, which means that the page's size must be
    // known even though none of it is sent.
    const auto page_head = fetch(server().url("/blog"), {.http2 = true, .method = "HEAD"});
    EXPECT_EQ(page_head.status, 200);
    EXPECT_EQ(page_head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(page_head.body, "");
}

// Which paths redirect and which requests the page route refuses is the
// route table's test (src/main/routes_test.cpp); here the answers cross both
// protocols, with paths and header bytes exactly as a client wrote them.
TEST_F(routes, redirects_and_refusals_reach_the_client) {
    for (const bool http2 : {false, true}) {
        for (const char* path : {"/nosuchdir", "//etc", "/blog/../../etc", "/assets/%2e%2e/config.toml"}) {
            FetchOptions options;
            options.http2 = http2;
            // A client library may tidy a path before sending it, turning /blog/../../etc into
            // /etc; the server would then not see the dots that the case is about.
            options.path_as_is = true;
            const auto result = fetch(server().url(path), options);
            EXPECT_EQ(result.status, 301) << path << " http2=" << http2;
            // Every refused path leads to the same place, the root, so the answer does not echo
            // any of the path that was asked for.
            EXPECT_EQ(result.header("location"), "/") << path;
            EXPECT_EQ(result.body, "") << path;
        }
        // The value of width has to be a number. With "abc" the page is not served with a default
        // width; the request is refused with 400.
        const auto query = fetch(server().url("/blog?width=abc"), {.http2 = http2});
        EXPECT_EQ(query.status, 400) << "http2=" << http2;
        EXPECT_EQ(query.body, "Invalid query string");
        // A null user agent leaves the header out. Pages need it where static files do not, and
        // the error text names the missing header.
        const auto missing = fetch(server().url("/blog"), {.http2 = http2, .user_agent = std::nullopt});
        EXPECT_EQ(missing.status, 400) << "http2=" << http2;
        EXPECT_THAT(missing.body, HasSubstr("user-agent"));
    }

    // These requests are written byte by byte because their header values are ones a client
    // library might alter or reject. The two bytes C3 A9 are valid UTF-8, yet the user agent is
    // refused all the same: being well-formed text is not enough. Connection: close makes the
    // server end the connection after its answer.
    const auto bad_agent = raw_exchange(server().port, "GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: caf\xC3\xA9\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(bad_agent, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(bad_agent, HasSubstr("user-agent"));
    const auto bad_forwarded = raw_exchange(
        server().port, "GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\nX-Forwarded-For: 1.2.3.4\xFF\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(bad_forwarded, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(bad_forwarded, HasSubstr("x-forwarded-for"));
    const auto bad_host = raw_exchange(server().port, "GET /blog HTTP/1.1\r\nHost: a b\r\nUser-Agent: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(bad_host, StartsWith("HTTP/1.1 400"));
    // With a full URL in the request line, its authority and the Host header must agree:
    // example.org against other.org is refused, while the same name in both is served, query
    // included.
    const auto mismatched = raw_exchange(
        server().port, "GET http://example.org/blog HTTP/1.1\r\nHost: other.org\r\nUser-Agent: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(mismatched, StartsWith("HTTP/1.1 400"));
    const auto absolute = raw_exchange(
        server().port, "GET http://example.org/blog?width=5 HTTP/1.1\r\nHost: example.org\r\nUser-Agent: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(absolute, StartsWith("HTTP/1.1 200"));
}

// Reads the server's captured standard output. The awaited texts span whole lines, so they also
// fix the order of the lines and show that nothing stands between them.
TEST_F(routes, log_lines) {
    fetch(server().url("/blog"), {.headers = {"X-Forwarded-For: 203.0.113.7"}});
    EXPECT_TRUE(server().wait_for_output(
        "\u250C\"/blog\" requested by Mozilla/5.0 (X11; Linux x86_64) test from 203.0.113.7\n"
        "\u2514serving path: /blog to Mozilla/5.0 (X11; Linux x86_64) test\n"))
        << server().out();

    // Outside the quoted path a backslash is written as an escape of its
    // own, so that every "\" of a log line begins one.
    fetch(server().url("/blog/?quote=1"), {.user_agent = "say \"hi\" \\o/"});
    // The query is not part of the logged path. The address after "from" is empty because no
    // X-Forwarded-For was sent. The quotes of the user agent stay plain, since it is not written
    // inside quotes.
    EXPECT_TRUE(server().wait_for_output("\u250C\"/blog/\" requested by say \"hi\" \\x5Co/ from \n")) << server().out();

    fetch(server().url("/nosuch\"dir"), {.user_agent = "redirected"});
    // Inside the quoted path a quote does get a backslash, as it would otherwise seem to end the
    // path.
    EXPECT_TRUE(server().wait_for_output("\u250C\"/nosuch\\\"dir\" requested by redirected from \n")) << server().out();
    // A redirected request logs its opening line only. The wait above makes sure that this request
    // has been logged before its absence from the serving lines is checked.
    EXPECT_THAT(server().out(), ::testing::Not(HasSubstr("serving path: /nosuch")));
}

TEST(log_lines, outside_text_is_escaped) {
    // Controls (TAB among them), C1 controls such as U+009B, the CSI that a
    // terminal reading the journal would obey, and bytes that are not UTF-8,
    // in every text from outside that a log line carries: the path, the
    // user agent, the forwarded address, and the feed's author and dates.
    TempDir site;
    TempDir config;
    // The literal is split after \x9B because a hex escape takes in every hex digit that follows,
    // and "31" would become part of it.
    const std::string odd = "\xC2\x9B" "31mcaf\xC3\xA9\x9B\xFF\"q\\x";  // a page directory's name
    // The two expected forms differ in the tail only. The name ends in "q\x with a leading quote:
    // inside quotes this is logged as \"q\\x, outside them as "q\x5Cx. The bytes C3 A9 are a valid
    // printable character and pass unchanged in both.
    const std::string odd_quoted = R"(\xC2\x9B31mcaf)" "\xC3\xA9" R"(\x9B\xFF\"q\\x)";
    const std::string odd_bare = R"(\xC2\x9B31mcaf)" "\xC3\xA9" R"(\x9B\xFF"q\x5Cx)";
    // The tab is a real control byte, but \x1B is four plain characters here. Its backslash is
    // logged as \x5C, so the text cannot be mistaken for the escape of a real ESC byte.
    const std::string agent = "Mozilla/5.0\t(X11; Linux)\\x1B";
    const std::string agent_logged = R"(Mozilla/5.0\x09(X11; Linux)\x5Cx1B)";
    const std::string address = "203.0.113.7,\t\\10.0.0.1";
    const std::string address_logged = R"(203.0.113.7,\x09\x5C10.0.0.1)";
    std::filesystem::create_directories(site.path / odd);
    // A visit of long ago, so that this one counts again and says so.
    write_file(site.path / odd / ".visitors.json", write_visitors_json({{address, {1'000'000'000, 0}, 1}}));
    write_file(site.path / "dated/post.md", "---toml\ntitle = \"t\"\ndate_updated = \"2024-05-01\\u009B\"\n---\nx\n");
    write_file(site.path / "assets/templates/page.html", "${content}");
    std::filesystem::create_directories(site.path / "assets/sidebar");
    ServerOptions options{site.path};
    // The port is chosen before the server starts because the configuration, the domain and the
    // Host header of every request have to name the same one.
    options.port = free_port();
    const std::string authority = "127.0.0.1:" + std::to_string(options.port);
    write_file(config.path / "quarn/config.toml",
               "server_root = \"" + site.path.native() + "\"\nlisten_port = " + std::to_string(options.port) +
                   "\nbind_address = [127, 0, 0, 1]\nserver_domain = \"" + authority +
                   "\"\n[atom_config]\nfeed_name = \"Test feed\"\n[atom_config.author]\n"
                   "name = \"Tester\\u001B]0;owned\\u0007\"\nwebsite = \"example.org\"\nemail = \"t@example.org\"\n");
    // Replaces the XDG_CONFIG_HOME that ServerProcess sets, so the server reads the file written
    // above, whose author name holds control characters. write_config stays true, which keeps the
    // constructor waiting until the port accepts connections.
    options.environment = {{"XDG_CONFIG_HOME", config.path.native()}};
    ServerProcess server(options);
    ASSERT_TRUE(server.running()) << server.err();

    // Builds the request by hand so that tabs, backslashes and invalid bytes reach the server as
    // they are.
    const auto ask = [&](const std::string& path, const std::string& user_agent, const std::string& forwarded) {
        return raw_exchange(server.port, "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " +
                                             user_agent + "\r\nX-Forwarded-For: " + forwarded +
                                             "\r\nConnection: close\r\n\r\n");
    };
    EXPECT_THAT(ask("/" + odd, agent, address), StartsWith("HTTP/1.1 200"));
    // One request's lines in order. The path is logged quoted in the first and bare in the last,
    // so both escaped forms are needed.
    EXPECT_TRUE(server.wait_for_output("\u250C\"/" + odd_quoted + "\" requested by " + agent_logged + " from " +
                                       address_logged + "\n|incrementing page visits for user from " +
                                       address_logged + "\n\u2514serving path: /" + odd_bare + " to " +
                                       agent_logged + "\n"))
        << server.out();
    ask("/", "GPTBot/1.1\t\\x9B", "198.51.100.1");
    EXPECT_TRUE(server.wait_for_output("\u2502" R"(refused to serve llm scraper: GPTBot/1.1\x09\x5Cx9B)" "\n"))
        << server.out();
    ask("/feed", "Mozilla/5.0 (X11; Linux) feed", "198.51.100.2");
    EXPECT_TRUE(server.wait_for_output(R"(Tester\x1B]0;owned\x07)" "\n")) << server.out();
    EXPECT_TRUE(server.wait_for_output(R"(2024-05-01\xC2\x9B)" "\n")) << server.out();

    // Not one such byte went out as it came.
    const std::string out = server.out();
    // Looking for single bytes is sound here: the box characters of the log encode as E2 94
    // followed by 8C, 94 or 82, so none of them contains a searched byte.
    for (const char byte : {'\t', '\x1B', '\x07', '\x9B', '\xFF'}) {
        // Going through unsigned char prints 9B as 155; where char is signed, a direct cast would
        // give -101.
        EXPECT_EQ(out.find(byte), std::string::npos) << static_cast<int>(static_cast<unsigned char>(byte)) << "\n" << out;
    }
}

TEST_F(routes, one_connection_serves_many_requests) {
    const std::vector<std::string> urls = {server().url("/blog"), server().url("/assets/css/site.css"), server().url("/")};
    EXPECT_EQ(connections_for(urls, false), 1);
    // libcurl 7.88 cannot reuse a prior-knowledge HTTP/2 connection; nghttp
    // sends all its requests as concurrent streams of one connection.
    std::string command = "nghttp -nv -H 'user-agent: Mozilla/5.0 cli'";
    for (const auto& url : urls) command += " " + url;
    // With -v nghttp prints the frames and headers it sees, and -n drops the bodies, so the trace
    // can be searched for statuses without page text in the way.
    const std::string trace = run_command(command);
    std::size_t answers = 0;
    // Counts the 200 answers, one expected for each of the three URLs. A reset stream would show
    // up as RST_STREAM in the trace.
    for (auto at = trace.find(":status: 200"); at != std::string::npos; at = trace.find(":status: 200", at + 1)) ++answers;
    EXPECT_EQ(answers, 3u) << trace;
    EXPECT_THAT(trace, ::testing::Not(HasSubstr("RST_STREAM")));
}

TEST_F(routes, command_line_clients) {
    const std::string port = std::to_string(server().port);
    // The user agent is replaced because a curl agent is given the page in another form, without
    // HTML tags; see sidebar_loops.
    const std::string curl_h2 = run_command("curl -s --http2-prior-knowledge -A 'Mozilla/5.0 cli' http://127.0.0.1:" + port + "/");
    EXPECT_THAT(curl_h2, HasSubstr("<title>My site</title>"));
    const std::string nghttp = run_command("nghttp -H 'user-agent: Mozilla/5.0 cli' http://127.0.0.1:" + port + "/blog");
    EXPECT_THAT(nghttp, HasSubstr("<title>Blog</title>"));
    const std::string stats = run_command("nghttp -v -n http://127.0.0.1:" + port + "/assets/css/site.css 2>&1");
    EXPECT_THAT(stats, HasSubstr(":status: 200"));
}

}  // namespace
}  // namespace quarn::e2e
