// The Atom feed end to end: one document for every feed path, its entries,
// and a real feed reader's opinion of it.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

#include <utime.h>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;

// Each file probes one rule of what becomes an entry. Of these, the reader test expects only
// undated, Deep, Post, A and B. The header.md files, the hidden directory, assets-old, the .MD and
// .markdown names and the file five directories down must leave no trace. A file added here
// changes the exact lists expected further down.
void write_feed_site(const std::filesystem::path& root) {
    write_file(root / "header.md", "---toml\ntitle = \"home\"\n---\nnever an entry");
    write_file(root / "a.md", "---toml\ntitle = \"A\"\ndate_created = \"2024-12-01\"\n---\nalpha");
    write_file(root / "b.md", "---toml\ntitle = \"B\"\ndate_created = \"2025-01-01\"\n---\nbeta");
    write_file(root / "undated.md", "no front matter at all");
    // The body carries characters that XML cannot take as they are. The space after \x01 matters:
    // hex escapes are greedy, so without it the compiler would read \x01e as one character. The
    // two dates differ so that the tests can tell which one is shown.
    write_file(root / "blog/post.md",
               "---toml\ntitle = \"Post\"\ndate_created = \"2024-01-01\"\ndate_updated = \"2024-06-01\"\n---\n"
               "odd text: < & ]]> \x01 end");
    write_file(root / "blog/header.md", "blog header");
    write_file(root / ".hidden/x.md", "hidden");
    write_file(root / "assets-old/x.md", "assets-like");
    write_file(root / "shout.MD", "wrong case");
    write_file(root / "long.markdown", "wrong extension");
    // Four directories down is still listed, while the next file, at five, is not. The pair pins
    // the depth limit from both sides.
    write_file(root / "a/b/c/d/deep.md", "---toml\ntitle = \"Deep\"\ndate_created = \"2023-01-01\"\n---\ndeep");
    write_file(root / "a/b/c/d/e/too-deep.md", "too deep");
    write_file(root / "assets/templates/page.html", "${content}");
    // No file is written here, so the directory has to be made explicitly.
    std::filesystem::create_directories(root / "assets/sidebar");
    // The undated section is filed under its modification date.
    const struct utimbuf times{1709640000, 1709640000};  // 2024-03-05 12:00 UTC
    ::utime((root / "undated.md").c_str(), &times);
}

// Parses the document with a strict XML parser and with feedparser under
// Debian's Python, and prints one line per entry, "bozo" first.
std::string read_with_feedparser(const std::string& document) {
    // Holds both the document and the script, and lives until the command has finished and its
    // output is returned.
    TempDir scratch;
    write_file(scratch.path / "feed.xml", document);
    write_file(scratch.path / "read.py",
               "import sys, feedparser, xml.etree.ElementTree as ET\n"
               "data = open(sys.argv[1], 'rb').read()\n"
               "ET.fromstring(data)  # strict: raises on anything ill-formed\n"
               "d = feedparser.parse(data)\n"
               "print('bozo', bool(d.bozo), d.feed.get('title'))\n"
               "for e in d.entries:\n"
               "    print(e.title, '|', e.links[0].href, '|', e.updated, '|', e.id)\n");
    // Error output is merged into the result, so a traceback from the strict parser shows up in
    // the failed comparison instead of vanishing.
    return run_command("/usr/bin/python3 " + (scratch.path / "read.py").native() + " " +
                       (scratch.path / "feed.xml").native() + " 2>&1");
}

// One site and one server serve all tests of this suite, so these tests only read the site and
// must not edit it.
class feed : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> home;
    static inline std::unique_ptr<ServerProcess> server_process;
    static std::filesystem::path root() { return home->path / "site"; }
    static void SetUpTestSuite() {
        home = std::make_unique<TempDir>();
        // The site has to be complete before the server starts on it.
        write_feed_site(root());
        // The host name given here is the one the expected entry links start with.
        server_process = std::make_unique<ServerProcess>(ServerOptions{root(), "example.org"});
    }
    static void TearDownTestSuite() {
        // The server goes first, so that it never runs on a directory that has been removed.
        server_process.reset();
        home.reset();
    }
    // Valid only between suite set-up and tear-down; outside that span the pointer is null.
    static ServerProcess& server() { return *server_process; }
};

TEST_F(feed, every_feed_path_gives_the_same_document) {
    const auto first = fetch(server().url("/feed"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(first.body, ::testing::StartsWith("<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"));
    // "." components name nothing, wherever they stand.
    for (const char* path : {"/blog/feed", "/blog/feed/", "/a/feed", "/feed/.", "/blog/feed/.", "/blog/./feed"}) {
        for (const bool http2 : {false, true}) {
            // path_as_is keeps the client from resolving "." components itself; otherwise the
            // server would be sent the plain path and the dotted cases would test nothing.
            const auto answer = fetch(server().url(path), {.http2 = http2, .path_as_is = true});
            EXPECT_EQ(answer.status, 200) << path;
            EXPECT_EQ(answer.body, first.body) << path;
        }
    }
    // A feed below a directory that does not exist is answered with a redirect, not with the
    // common document. Dropping the "." must not change that.
    for (const char* path : {"/nosuchdir/feed", "/nosuchdir/feed/."}) {
        EXPECT_EQ(fetch(server().url(path), {.path_as_is = true}).status, 301) << path;
    }
}

TEST_F(feed, entries_in_creation_order_read_by_a_real_feed_reader) {
    const std::string document = fetch(server().url("/feed")).body;
    const std::string root_text = root().native();
    // Undated comes first although its date, 2024-03-05, is later than Deep's 2023-01-01: the
    // modification date is displayed but does not place the entry. Post shows its update date,
    // 2024-06-01, not its creation date. The time of day is dropped, so noon on the undated file
    // reads as midnight.
    const std::string expected =
        "bozo False Test feed\n"
        "undated | http://example.org/#undated | 2024-03-05T00:00:00+00:00 | " + root_text + "/undated.md\n"
        "Deep | http://example.org/a/b/c/d#deep | 2023-01-01T00:00:00+00:00 | " + root_text + "/a/b/c/d/deep.md\n"
        "Post | http://example.org/blog#post | 2024-06-01T00:00:00+00:00 | " + root_text + "/blog/post.md\n"
        "A | http://example.org/#a | 2024-12-01T00:00:00+00:00 | " + root_text + "/a.md\n"
        "B | http://example.org/#b | 2025-01-01T00:00:00+00:00 | " + root_text + "/b.md\n";
    EXPECT_EQ(read_with_feedparser(document), expected) << document;

    // The odd characters are escaped or dropped, never passed through.
    EXPECT_THAT(document, HasSubstr("&amp;lt; &amp;amp; ]]&amp;gt;"));
    // XML 1.0 has no way to write this character, not even as a reference, so it can only be
    // dropped. The text around it is escaped twice, once as HTML and once more for the XML that
    // carries it: < becomes &lt; and then &amp;lt;.
    EXPECT_EQ(document.find('\x01'), std::string::npos);
    for (const char* piece : {"<name>Tester</name>", "<email>t@example.org</email>", "<uri>example.org</uri>"}) {
        EXPECT_THAT(document, HasSubstr(piece));
    }
    // None of the five entries has this date, so the match has to come from the feed's own
    // element.
    EXPECT_THAT(document, HasSubstr("<updated>1970-01-01T00:00:00+00:00</updated>"));
}

TEST_F(feed, the_lines_it_writes) {
    fetch(server().url("/feed"));
    // After the request line come the author and then one date per entry, in document order and
    // with the same choice of date: Post gives 2024-06-01. The output comes from another process,
    // so the test waits for it instead of reading it at once.
    EXPECT_TRUE(server().wait_for_output("└serving path: /feed to Mozilla/5.0 (X11; Linux x86_64) test\n"
                                         "Tester\n2024-03-05\n2023-01-01\n2024-06-01\n2024-12-01\n2025-01-01\n"))
        << server().out();
}

// February 2024 has 29 days, so the 30th is well formed but does not exist. The request ends
// without a single byte of answer, the error output names the date, and the process lives on.
TEST(feed_failures, an_impossible_date_fails_the_request) {
    TempDir site;
    write_file(site.path / "bad.md", "---toml\ntitle = \"Bad\"\ndate_created = \"2024-02-30\"\n---\nbad");
    std::filesystem::create_directories(site.path / "assets/sidebar");
    ServerProcess server({site.path});
    EXPECT_EQ(fetch(server.url("/feed")).curl_code, CURLE_GOT_NOTHING);
    EXPECT_THAT(server.err(), HasSubstr("2024-02-30"));
    EXPECT_TRUE(server.running());
}

// Entries in a feed document.
std::size_t count_entries(std::string_view document) {
    std::size_t count = 0;
    // Resuming one past the last match guarantees progress, and the tag cannot overlap itself. For
    // "<entry><entry>" the matches are at 0 and 7, then none, giving 2.
    for (auto at = document.find("<entry>"); at != std::string_view::npos; at = document.find("<entry>", at + 1)) {
        ++count;
    }
    return count;
}

// Clients that fetch the feed without pause on a server with one worker
// thread (pinned to one CPU where taskset exists), while another client
// asks for pages: the pages are answered, and so is every feed, whole, over
// both protocols. A feed here takes many milliseconds to build.
TEST(feed_load, pages_are_answered_while_feeds_are_built_without_pause) {
    TempDir site;
    write_feed_site(site.path);
    constexpr std::size_t sections = 240;
    std::string text;
    // The repeated markup makes rendering costly; with 240 such sections, building a feed takes
    // long enough for page requests to arrive meanwhile.
    for (int paragraph = 0; paragraph < 12; ++paragraph) {
        text += "Some *text* with a [link](https://example.org/) and `code`, ~~struck~~ and more words.\n\n";
    }
    for (std::size_t i = 0; i < sections; ++i) {
        write_file(site.path / "load" / ("s" + std::to_string(i) + ".md"),
                   "---toml\ntitle = \"S" + std::to_string(i) + "\"\ndate_created = \"2024-01-01\"\n---\n" + text);
    }
    ServerOptions options{site.path};
    if (::access("/usr/bin/taskset", X_OK) == 0) options.wrapper = {"/usr/bin/taskset", "-c", "0"};
    ServerProcess server(options);

    // A feed fetched before any load sets the entry count that later ones must match. The base
    // site adds its own entries, so only a lower bound is asserted.
    const auto alone = fetch(server.url("/feed"));
    ASSERT_EQ(alone.status, 200) << alone.curl_code << server.err();
    const std::size_t entries = count_entries(alone.body);
    ASSERT_GE(entries, sections);

    constexpr int feed_clients = 4;
    constexpr int feeds_each = 4;
    // Raised by four threads and read by the page loop, hence atomic.
    std::atomic<int> whole_feeds = 0;
    std::vector<std::thread> clients;
    for (int client = 0; client < feed_clients; ++client) {
        // The client number is copied because the loop variable changes and ends while the thread
        // runs. All else is held by reference and must outlive the join.
        clients.emplace_back([&, client] {
            for (int i = 0; i < feeds_each; ++i) {
                // Client 0 speaks HTTP/2 and the other three HTTP/1.1, so 4 of the 16 feeds go
                // over HTTP/2.
                const auto feed = fetch(server.url("/feed"), {.http2 = client == 0});
                // A cut-off answer could still have status 200; the entry count and the closing
                // tag show that it is whole.
                if (feed.status == 200 && count_entries(feed.body) == entries && feed.body.ends_with("</feed>\n")) {
                    ++whole_feeds;
                }
            }
        });
    }
    int pages = 0;
    int terminal_pages = 0;
    // The body runs at least once, even if the feeds finish early. It stops at 16 whole feeds or
    // 20 pages, so a lost feed does not keep it going while pages are answered.
    do {
        const auto page = fetch(server.url("/"));
        if (page.status == 200 && page.body.find("alpha") != std::string::npos) ++pages;
        const auto terminal = fetch(server.url("/?width=80"), {.user_agent = "curl/8.5.0"});
        if (terminal.status == 200 && terminal.body.find("alpha") != std::string::npos) ++terminal_pages;
        // Once one kind of page fails alone, the counts differ, and stopping here keeps that
        // difference for the check below.
        if (pages != terminal_pages) break;
    } while (whole_feeds < feed_clients * feeds_each && pages < 20);
    // Joining comes before the checks, so the feed count is final. A fatal assertion between
    // starting and joining would return early and destroy joinable threads, which terminates the
    // program.
    for (auto& client : clients) client.join();
    EXPECT_GT(pages, 0);
    EXPECT_EQ(pages, terminal_pages);
    EXPECT_EQ(whole_feeds, feed_clients * feeds_each);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

// Conditional feed requests. The site is left alone for longer than the
// validator's settling time before the server starts, so that its files
// count as settled; the test never depends on how much longer.
class feed_validators : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> home;
    static inline std::unique_ptr<ServerProcess> server_process;
    static std::filesystem::path root() { return home->path / "site"; }
    static void SetUpTestSuite() {
        home = std::make_unique<TempDir>();
        write_feed_site(root());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        server_process = std::make_unique<ServerProcess>(ServerOptions{root()});
    }
    static void TearDownTestSuite() {
        server_process.reset();
        home.reset();
    }
    static ServerProcess& server() { return *server_process; }

    // The tags are sent as the raw header value, so callers supply the quotes, any W/ prefix and
    // the commas themselves.
    static FetchResult conditional(const std::string& path, const std::string& tags, bool http2 = false,
                                   const std::string& method = "GET") {
        return fetch(server().url(path), {.http2 = http2, .method = method, .headers = {"If-None-Match: " + tags}});
    }
};

TEST_F(feed_validators, a_matching_tag_gets_304_without_a_body_on_both_protocols) {
    const auto whole = fetch(server().url("/feed"));
    ASSERT_EQ(whole.status, 200);
    const std::string tag = whole.header("etag");
    // Fatal, because the comparisons below mean nothing without a well-formed tag.
    ASSERT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));

    for (const bool http2 : {false, true}) {
        for (const char* method : {"GET", "HEAD"}) {
            const std::string what = std::string(method) + (http2 ? " over HTTP/2" : " over HTTP/1.1");
            // Asked through another feed path on purpose: the tag belongs to the shared document,
            // not to the path.
            const auto head = fetch(server().url("/blog/feed"), {.http2 = http2, .method = method});
            EXPECT_EQ(head.status, 200) << what;
            EXPECT_EQ(head.header("etag"), tag) << what;
            // Weakly compared: nginx makes the tag weak when it compresses.
            for (const std::string& tags : {tag, "W/" + tag, "\"other\", W/" + tag, std::string("*")}) {
                const auto answer = conditional("/feed", tags, http2, method);
                EXPECT_EQ(answer.status, 304) << what << " " << tags;
                EXPECT_EQ(answer.body, "") << what;
                EXPECT_EQ(answer.header("etag"), tag) << what;
                EXPECT_EQ(answer.header("content-length"), "") << what;
            }
            // The counterpart: a tag that does not match brings the full answer, with the body
            // left out only for HEAD.
            const auto other = conditional("/feed", "\"other\"", http2, method);
            EXPECT_EQ(other.status, 200) << what;
            EXPECT_EQ(other.body, std::string(method) == "HEAD" ? "" : whole.body) << what;
        }
    }
}

TEST_F(feed_validators, a_304_writes_the_author_line_and_no_entry_dates) {
    const std::string tag = fetch(server().url("/feed")).header("etag");
    // Marks where the output stands, since the full feed fetched above writes dates of its own.
    const auto before = server().out().size();
    EXPECT_EQ(conditional("/a/feed", tag).status, 304);
    ASSERT_TRUE(server().wait_for_output("\u2514serving path: /a/feed to Mozilla/5.0 (X11; Linux x86_64) test\nTester\n"));
    // The absence of a line cannot be waited for, so any stray dates get a moment to arrive before
    // the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server().out().substr(before).find("2024-"), std::string::npos) << server().out().substr(before);
}

TEST_F(feed_validators, visits_and_crawlers_leave_the_tag_as_it_was) {
    const std::string tag = fetch(server().url("/feed")).header("etag");
    ASSERT_FALSE(tag.empty());
    // A counted visit to a page and to the site root, and a refused crawler.
    for (const char* path : {"/blog", "/", "/blog"}) {
        EXPECT_EQ(fetch(server().url(path), {.headers = {"X-Forwarded-For: 192.0.2.7"}}).status, 200);
    }
    // Proves that the visit really wrote into the site; otherwise an unchanged tag would show
    // nothing. Creating such a file also changes its directory's modification time, so the tag
    // must not depend on that either.
    ASSERT_TRUE(std::filesystem::exists(root() / "blog/.visits"));
    EXPECT_EQ(fetch(server().url("/blog"), {.user_agent = "GPTBot/1.0", .headers = {"X-Forwarded-For: 192.0.2.8"}})
                  .status, 200);
    ASSERT_TRUE(std::filesystem::exists(root() / ".llm_log"));

    EXPECT_EQ(fetch(server().url("/feed")).header("etag"), tag);
    EXPECT_EQ(conditional("/feed", tag).status, 304);
}

// Uses a site and server of its own, because the edit would spoil the tag for tests sharing a
// suite's site.
TEST(feed_validator_changes, an_edited_file_gives_the_whole_feed_and_no_tag_until_it_settles) {
    TempDir home;
    write_feed_site(home.path / "site");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ServerProcess server({home.path / "site"});
    const std::string tag = fetch(server.url("/feed")).header("etag");
    // A tag at this point shows that the site counted as settled, so its absence later is due to
    // the edit.
    ASSERT_FALSE(tag.empty());

    write_file(home.path / "site/blog/post.md", "---toml\ntitle = \"Edited\"\n---\nnew text");
    // Stamped in the future, the edit stays unsettled however slowly this
    // test runs.
    std::filesystem::last_write_time(home.path / "site/blog/post.md",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    // Sending the old tag checks that the edit is noticed: a stale match would give 304 here.
    const auto after_edit = fetch(server.url("/feed"), {.headers = {"If-None-Match: " + tag}});
    EXPECT_EQ(after_edit.status, 200);
    EXPECT_THAT(after_edit.body, HasSubstr("<title>Edited</title>"));
    // Just written: it could change again within the same time stamp.
    EXPECT_EQ(after_edit.header("etag"), "");
}

}  // namespace
}  // namespace quarn::e2e
