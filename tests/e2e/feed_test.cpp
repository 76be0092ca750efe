// The Atom feed end to end: one document for every feed path, its entries,
// and what real feed readers and the rules of Atom make of it.
#include "e2e/atom_check.hpp"
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <utime.h>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;

// Nearly each file stands for one rule of what becomes an entry, and the expected texts of later
// tests spell out the outcome: five entries, namely undated, Deep, Post, A and B. A file added
// here changes those texts, the entry numbers in is_valid_atom and the dates in
// the_lines_it_writes. The parent directories are left to write_file, since nothing here creates
// blog or a/b/c/d beforehand.
void write_feed_site(const std::filesystem::path& root) {
    write_file(root / "header.md", "---toml\ntitle = \"home\"\n---\nnever an entry");
    write_file(root / "a.md", "---toml\ntitle = \"A\"\ndate_created = \"2024-12-01\"\n---\nalpha");
    write_file(root / "b.md", "---toml\ntitle = \"B\"\ndate_created = \"2025-01-01\"\n---\nbeta");
    // With no front matter the title falls back to the file name without its extension, and the
    // date to the file's modification time. That time is set at the end of this function, after
    // the write, because writing would stamp it anew; noon keeps the same calendar day in zones
    // less than twelve hours from UTC.
    write_file(root / "undated.md", "no front matter at all");
    // Two different dates show which one is used where: the entry is placed by its creation date
    // but reports 2024-06-01 as updated. The text holds characters that must be escaped for HTML
    // and again for the XML around it, plus a control character. The space after the hex escape
    // ends it; without it the e of "end" would be read as another hex digit.
    write_file(root / "blog/post.md",
               "---toml\ntitle = \"Post\"\ndate_created = \"2024-01-01\"\ndate_updated = \"2024-06-01\"\n---\n"
               "odd text: < & ]]> \x01 end");
    write_file(root / "blog/header.md", "blog header");
    write_file(root / ".hidden/x.md", "hidden");
    write_file(root / "assets-old/x.md", "assets-like");
    write_file(root / "shout.MD", "wrong case");
    write_file(root / "long.markdown", "wrong extension");
    // Four directories down is the deepest level that still gives an entry; the next file, at
    // five, must stay out.
    write_file(root / "a/b/c/d/deep.md", "---toml\ntitle = \"Deep\"\ndate_created = \"2023-01-01\"\n---\ndeep");
    write_file(root / "a/b/c/d/e/too-deep.md", "too deep");
    // Marked private: out of the site map, and out of the feed.
    write_file(root / "diary/.secret", "");
    // An ordinary dated section, so that only the marker file beside it can keep it out. The file
    // in the subdirectory below checks that the mark covers the whole tree under diary.
    write_file(root / "diary/today.md", "---toml\ntitle = \"Private\"\ndate_created = \"2024-02-02\"\n---\nprivate");
    write_file(root / "diary/older/before.md", "private too");
    write_file(root / "assets/templates/page.html", "${content}");
    std::filesystem::create_directories(root / "assets/sidebar");
    // The undated section is filed under its modification date.
    const struct utimbuf times{1709640000, 1709640000};  // 2024-03-05 12:00 UTC
    ::utime((root / "undated.md").c_str(), &times);
}

// What feedparser asks for: Atom first, then other feeds, anything last.
const std::string feedparser_accept =
    "Accept: application/atom+xml,application/rdf+xml,application/rss+xml,application/x-netcdf,"
    "application/xml;q=0.9,text/xml;q=0.2,*/*;q=0.1";

// feedparser under Debian's Python, as a reader sees the feed: the feed's
// id and updated after "bozo", then one line per entry with the link it
// opens. Reads the document (checked first by a strict XML parser) with
// the content type it came with, or, given a URL, fetches it itself.
std::string read_with_feedparser(const std::string& document_or_url, const std::string& content_type = "") {
    // Holds the script and the document for as long as the command runs; run_command has returned
    // its output before this goes out of scope.
    TempDir scratch;
    write_file(scratch.path / "read.py",
               "import sys, feedparser, xml.etree.ElementTree as ET\n"
               "if sys.argv[1].startswith('http://'):\n"
               "    d = feedparser.parse(sys.argv[1])\n"
               "else:\n"
               "    data = open(sys.argv[1], 'rb').read()\n"
               "    ET.fromstring(data)  # strict: raises on anything ill-formed\n"
               "    d = feedparser.parse(data, response_headers={'content-type': sys.argv[2]})\n"
               "print('bozo', bool(d.bozo), d.get('bozo_exception', ''), d.feed.get('title'), d.feed.get('id'),\n"
               "      d.feed.get('updated'))\n"
               "for e in d.entries:\n"
               "    print(e.title, '|', e.link, '|', e.updated, '|', e.id)\n");
    std::string argument = document_or_url;
    // A URL is handed on untouched, so that feedparser makes its own request and content_type
    // plays no part. Anything else is taken as the document itself and goes through a file, which
    // keeps its quotes and line breaks out of the shell command.
    if (!document_or_url.starts_with("http://")) {
        write_file(scratch.path / "feed.xml", document_or_url);
        argument = (scratch.path / "feed.xml").native();
    }
    // The single quotes are needed because a content type such as application/atom+xml;
    // charset=utf-8 has a semicolon that would end the command. Neither argument may contain a
    // single quote itself. Standard error is merged in, so a Python traceback turns up in the
    // failed comparison instead of getting lost.
    return run_command("/usr/bin/python3 " + (scratch.path / "read.py").native() + " '" + argument + "' '" +
                       content_type + "' 2>&1");
}

// The entry links of a feedparser reading, one per entry line.
std::vector<std::string> links_read(const std::string& reading) {
    std::vector<std::string> links;
    std::istringstream lines(reading);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(" | ");
        // The line that starts with "bozo" has no separator and is skipped here.
        if (first == std::string::npos) continue;
        const auto second = line.find(" | ", first + 3);
        links.push_back(line.substr(first + 3, second - first - 3));
    }
    return links;
}

// One site and one server serve all tests of this suite. The tests only fetch from it and leave
// the files alone, so they can run singly or in any order; a test that edits the site needs a
// server of its own.
class feed : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> home;
    static inline std::unique_ptr<ServerProcess> server_process;
    static std::filesystem::path root() { return home->path / "site"; }
    static void SetUpTestSuite() {
        home = std::make_unique<TempDir>();
        // The site has to be complete before the server starts, and home has to exist before
        // root() is called, as root() dereferences it.
        write_feed_site(root());
        // The host given here is the one the expected links and ids carry, although the requests
        // themselves go to whatever address server().url() gives.
        server_process = std::make_unique<ServerProcess>(ServerOptions{root(), "example.org"});
    }
    static void TearDownTestSuite() {
        // The server goes first, so that it is not left running on a directory that is being given
        // up.
        server_process.reset();
        home.reset();
    }
    static ServerProcess& server() { return *server_process; }
};

TEST_F(feed, every_feed_path_gives_the_same_document) {
    // Fetched without an Accept header from the test, which selects text/plain; this body is the
    // reference for all other paths.
    const auto first = fetch(server().url("/feed"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(first.header("vary"), "Accept");
    EXPECT_THAT(first.body, ::testing::StartsWith("<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"));
    // "." components name nothing, wherever they stand.
    for (const char* path : {"/blog/feed", "/blog/feed/", "/a/feed", "/feed/.", "/blog/feed/.", "/blog/./feed"}) {
        for (const bool http2 : {false, true}) {
            // Without path_as_is libcurl would resolve the "." components before sending, and the
            // server would not get to see them.
            const auto answer = fetch(server().url(path), {.http2 = http2, .path_as_is = true});
            EXPECT_EQ(answer.status, 200) << path;
            EXPECT_EQ(answer.body, first.body) << path;
        }
    }
    // A feed path under a directory that does not exist is redirected, not answered with the
    // document, even with a trailing "." component.
    for (const char* path : {"/nosuchdir/feed", "/nosuchdir/feed/."}) {
        EXPECT_EQ(fetch(server().url(path), {.path_as_is = true}).status, 301) << path;
    }
}

TEST_F(feed, entries_in_creation_order_read_by_feedparser_with_the_atom_media_type) {
    // The order follows the creation date, not the date printed: Post was created on 2024-01-01
    // and stands between Deep and A, and undated, having no creation date, comes first despite its
    // 2024-03-05. The feed's own updated equals that of B, the latest entry. The two spaces after
    // False surround the empty bozo_exception.
    const std::string expected =
        "bozo False  Test feed http://example.org/feed 2025-01-01T00:00:00+00:00\n"
        "undated | http://example.org/#undated | 2024-03-05T00:00:00+00:00 | http://example.org/#undated\n"
        "Deep | http://example.org/a/b/c/d#deep | 2023-01-01T00:00:00+00:00 | http://example.org/a/b/c/d#deep\n"
        "Post | http://example.org/blog#post | 2024-06-01T00:00:00+00:00 | http://example.org/blog#post\n"
        "A | http://example.org/#a | 2024-12-01T00:00:00+00:00 | http://example.org/#a\n"
        "B | http://example.org/#b | 2025-01-01T00:00:00+00:00 | http://example.org/#b\n";
    // feedparser fetching the feed itself (HTTP/1.1), and reading what
    // libcurl fetched with its Accept over both protocols.
    EXPECT_EQ(read_with_feedparser(server().url("/feed")), expected);
    std::string document;
    for (const bool http2 : {false, true}) {
        const auto answer = fetch(server().url("/feed"), {.http2 = http2, .headers = {feedparser_accept}});
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-type"), "application/atom+xml; charset=utf-8") << http2;
        EXPECT_EQ(answer.header("vary"), "Accept") << http2;
        EXPECT_EQ(read_with_feedparser(answer.body, answer.header("content-type")), expected) << answer.body;
        // Keeps the answer of the last round, the one over HTTP/2, for the checks on the text
        // further down.
        document = answer.body;
    }

    // Every link leads to a page of this site that holds the section.
    for (const std::string& link : links_read(expected)) {
        ASSERT_TRUE(link.starts_with("http://example.org/")) << link;
        const auto hash = link.find('#');
        const std::string path = link.substr(std::string("http://example.org").size(), hash - 18);
        const std::string anchor = link.substr(hash + 1);
        for (const bool http2 : {false, true}) {
            const auto page = fetch(server().url(path), {.http2 = http2});
            EXPECT_EQ(page.status, 200) << link;
            // The closing quote is part of the search, so the anchor a is not satisfied by a
            // longer id that merely begins with it.
            EXPECT_THAT(page.body, HasSubstr("<div id='" + anchor + "'")) << link;
        }
    }

    // The odd characters are escaped or dropped, never passed through.
    EXPECT_THAT(document, HasSubstr("&amp;lt; &amp;amp; ]]&amp;gt;"));
    // XML 1.0 forbids this character even as a numeric reference, so leaving it out is the only
    // way to a well-formed document.
    EXPECT_EQ(document.find('\x01'), std::string::npos);
    for (const char* piece : {"<name>Tester</name>", "<email>t@example.org</email>", "<uri>example.org</uri>"}) {
        EXPECT_THAT(document, HasSubstr(piece));
    }
    // The private directory's sections are nowhere in it.
    EXPECT_EQ(document.find("diary"), std::string::npos);
    // Without its first letter the word matches both the title "Private" and the lower-case text
    // of the two diary files.
    EXPECT_EQ(document.find("rivate"), std::string::npos);
}

TEST_F(feed, newsboat_stores_a_link_for_every_entry) {
    if (::access("/usr/bin/newsboat", X_OK) != 0) GTEST_SKIP() << "newsboat is not installed";
    // Hides the fixture's home on purpose of scope: newsboat gets an empty home directory, so
    // neither the user's own feeds nor an older cache can affect the result.
    TempDir home;
    write_file(home.path / ".newsboat/urls", server().url("/feed") + "\n");
    // The exit status is echoed into the output because run_command returns only text; the check
    // below looks for it at the very end. With standard input from /dev/null the program cannot
    // wait for a key.
    const std::string reload =
        run_command("HOME=" + home.path.native() + " /usr/bin/newsboat -x reload </dev/null 2>&1; echo status $?");
    ASSERT_THAT(reload, ::testing::EndsWith("status 0\n")) << reload;
    // Its cache, table rss_item: one row per entry with the link it opens.
    const std::string stored = run_command(
        "/usr/bin/python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
        "[print(t, '|', u) for t, u in c.execute('select title, url from rss_item order by title')]\" " +
        (home.path / ".newsboat/cache.db").native() + " 2>&1");
    EXPECT_EQ(stored,
              "A | http://example.org/#a\n"
              "B | http://example.org/#b\n"
              "Deep | http://example.org/a/b/c/d#deep\n"
              "Post | http://example.org/blog#post\n"
              "undated | http://example.org/#undated\n");
}

// The document held to RFC 4287 over both protocols, and the check itself
// shown to find what the feed once got wrong.
TEST_F(feed, is_valid_atom) {
    for (const bool http2 : {false, true}) {
        // The empty list asks for the text/plain variant, the other for the Atom one, so both
        // content types are checked over both protocols.
        for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {feedparser_accept}}) {
            const auto answer = fetch(server().url("/feed"), {.http2 = http2, .headers = headers});
            EXPECT_EQ(atom_faults(answer.body), std::vector<std::string>{}) << answer.body;
        }
    }
    const std::string document = fetch(server().url("/feed")).body;
    // One deliberate damage: good is a piece that must occur literally in the document, bad
    // replaces it, and fault is the exact message atom_faults has to give.
    struct Broken {
        std::string_view good;
        std::string_view bad;
        std::string fault;
    };
    // Entries are numbered from 1 in document order, so Post is 3, A is 4 and B is 5. Giving A the
    // id of B is therefore reported at entry 5, where the id turns up for the second time. B
    // shares its date with the feed, so that piece reaches into the link that follows, to hit the
    // feed's own updated.
    const Broken broken[] = {
        {"<id>http://example.org/feed</id>", "<id></id>", "feed: id is not an absolute IRI: "},
        {"xml:base=\"http://example.org/blog\"", "xml:base=\"example.org\"",
         "entry 3: xml:base is not an absolute IRI: example.org"},
        {"<id>http://example.org/#a</id>", "<id>http://example.org/#b</id>",
         "entry 5: id of an earlier entry: http://example.org/#b"},
        {"<updated>2025-01-01T00:00:00+00:00</updated><link", "<link", "feed: not exactly one updated"},
        {"href=\"http://example.org/blog#post\"", "href=\"http://example.org/my blog#post\"",
         "entry 3: link without an absolute IRI as href: http://example.org/my blog#post"},
    };
    for (const Broken& b : broken) {
        std::string changed = document;
        const auto at = changed.find(b.good);
        // If the feed's wording changes, the test stops here and names the piece, instead of
        // running the check on an undamaged document.
        ASSERT_NE(at, std::string::npos) << b.good;
        changed.replace(at, b.good.size(), b.bad);
        // Contains, not equality: one damage may lead to further faults, and only the named one
        // matters.
        EXPECT_THAT(atom_faults(changed), ::testing::Contains(b.fault)) << b.bad;
    }
}

TEST_F(feed, the_lines_it_writes) {
    // Makes the test independent of the others, since the lines expected below exist only once a
    // feed has been asked for.
    fetch(server().url("/feed"));
    // After the request line come the author's name and then one date per entry, in the order of
    // the entries. Post appears with its updated date, undated with its modification date.
    EXPECT_TRUE(server().wait_for_output("└serving path: /feed to Mozilla/5.0 (X11; Linux x86_64) test\n"
                                         "Tester\n2024-03-05\n2023-01-01\n2024-06-01\n2024-12-01\n2025-01-01\n"))
        << server().out();
}

TEST(feed_failures, an_impossible_date_fails_the_request_and_names_its_file) {
    TempDir site;
    // February 30 has the right form but is no calendar date, so it gets past a check of the
    // pattern alone.
    write_file(site.path / "blog/typo.md", "---toml\ntitle = \"Bad\"\ndate_created = \"2024-02-30\"\n---\nbad");
    std::filesystem::create_directories(site.path / "assets/sidebar");
    ServerProcess server({site.path});
    for (const bool http2 : {false, true}) {
        const auto answer = fetch(server.url("/feed"), {.http2 = http2});
        // Only success is ruled out, as the status is not the point here; together with the empty
        // body it shows that no partial feed goes out. The second round also shows that the server
        // still takes requests after the first failure.
        EXPECT_NE(answer.status, 200) << http2;
        EXPECT_EQ(answer.body, "") << http2;
    }
    EXPECT_THAT(server.err(), HasSubstr("could not parse entry date: 2024-02-30 (blog/typo.md)\n"));
    EXPECT_TRUE(server.running());
}

// Entries in a feed document.
std::size_t count_entries(std::string_view document) {
    std::size_t count = 0;
    // Searching on from at + 1 moves past the match just counted, without which the loop would
    // find it for ever.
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
    for (int paragraph = 0; paragraph < 12; ++paragraph) {
        text += "Some *text* with a [link](https://example.org/) and `code`, ~~struck~~ and more words.\n\n";
    }
    for (std::size_t i = 0; i < sections; ++i) {
        write_file(site.path / "load" / ("s" + std::to_string(i) + ".md"),
                   "---toml\ntitle = \"S" + std::to_string(i) + "\"\ndate_created = \"2024-01-01\"\n---\n" + text);
    }
    ServerOptions options{site.path};
    // On a single CPU, building feeds and answering pages compete for the same time, which is the
    // situation under test. Without taskset the test still runs, only less strictly.
    if (::access("/usr/bin/taskset", X_OK) == 0) options.wrapper = {"/usr/bin/taskset", "-c", "0"};
    ServerProcess server(options);

    const auto alone = fetch(server.url("/feed"));
    ASSERT_EQ(alone.status, 200) << alone.curl_code << server.err();
    // Taken before any load, this count is what each feed under load is measured against. It is at
    // least 240, as write_feed_site adds entries of its own to those in load.
    const std::size_t entries = count_entries(alone.body);
    ASSERT_GE(entries, sections);

    constexpr int feed_clients = 4;
    constexpr int feeds_each = 4;
    std::atomic<int> whole_feeds = 0;
    std::vector<std::thread> clients;
    for (int client = 0; client < feed_clients; ++client) {
        // The client number is captured by value because the loop variable changes while the
        // threads run; everything else is shared by reference and has to outlive them. No ASSERT
        // may stand between here and the joins: it would return early and destroy joinable
        // threads, which ends the process.
        clients.emplace_back([&, client] {
            for (int i = 0; i < feeds_each; ++i) {
                const auto feed = fetch(server.url("/feed"), {.http2 = client == 0});
                // A feed counts only if it is complete: the right status, all the entries and the
                // closing tag. Failures are merely not counted, and the total is compared after
                // the joins.
                if (feed.status == 200 && count_entries(feed.body) == entries && feed.body.ends_with("</feed>\n")) {
                    ++whole_feeds;
                }
            }
        });
    }
    int pages = 0;
    int terminal_pages = 0;
    // Runs at least once, so there is a page request even if the feeds finish early. It stops when
    // all 16 feeds have arrived whole or after 20 pages; the second limit matters when a feed
    // fails and 16 is never reached.
    do {
        const auto page = fetch(server.url("/"));
        if (page.status == 200 && page.body.find("alpha") != std::string::npos) ++pages;
        const auto terminal = fetch(server.url("/?width=80"), {.user_agent = "curl/8.5.0"});
        if (terminal.status == 200 && terminal.body.find("alpha") != std::string::npos) ++terminal_pages;
        // If just one of the two requests failed, the counts differ from now on; the loop ends and
        // the comparison below reports it.
        if (pages != terminal_pages) break;
    } while (whole_feeds < feed_clients * feeds_each && pages < 20);
    // All clients must be done before whole_feeds is compared, or feeds still under way would be
    // missing from it.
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
        // The wait belongs between the last write and the first request; without it the files
        // would count as just written and the feed would come without a tag.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        server_process = std::make_unique<ServerProcess>(ServerOptions{root()});
    }
    static void TearDownTestSuite() {
        server_process.reset();
        home.reset();
    }
    static ServerProcess& server() { return *server_process; }

    static FetchResult conditional(const std::string& path, const std::string& tags, bool http2 = false,
                                   const std::string& method = "GET") {
        // The tags go out exactly as given, so callers supply the quotes, a W/ prefix or a whole
        // list themselves.
        return fetch(server().url(path), {.http2 = http2, .method = method, .headers = {"If-None-Match: " + tags}});
    }
};

TEST_F(feed_validators, a_matching_tag_gets_304_without_a_body_on_both_protocols) {
    const auto whole = fetch(server().url("/feed"));
    ASSERT_EQ(whole.status, 200);
    const std::string tag = whole.header("etag");
    ASSERT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));

    for (const bool http2 : {false, true}) {
        for (const char* method : {"GET", "HEAD"}) {
            const std::string what = std::string(method) + (http2 ? " over HTTP/2" : " over HTTP/1.1");
            // Asks by another path than the one the tag came from: the same document must carry
            // the same tag everywhere, for HEAD as for GET.
            const auto head = fetch(server().url("/blog/feed"), {.http2 = http2, .method = method});
            EXPECT_EQ(head.status, 200) << what;
            EXPECT_EQ(head.header("etag"), tag) << what;
            // Weakly compared: nginx makes the tag weak when it compresses.
            for (const std::string& tags : {tag, "W/" + tag, "\"other\", W/" + tag, std::string("*")}) {
                const auto answer = conditional("/feed", tags, http2, method);
                EXPECT_EQ(answer.status, 304) << what << " " << tags;
                EXPECT_EQ(answer.body, "") << what;
                EXPECT_EQ(answer.header("etag"), tag) << what;
                // An absent header reads as an empty string, so this demands that a 304 has no
                // Content-Length at all.
                EXPECT_EQ(answer.header("content-length"), "") << what;
            }
            const auto other = conditional("/feed", "\"other\"", http2, method);
            EXPECT_EQ(other.status, 200) << what;
            // HEAD repeats the status of GET but never has a body, so only GET is compared with
            // the whole document.
            EXPECT_EQ(other.body, std::string(method) == "HEAD" ? "" : whole.body) << what;
        }
    }
}

TEST_F(feed_validators, each_representation_has_its_own_tag_and_304_on_both_protocols) {
    const std::string atom_accept = "Accept: application/atom+xml";
    const auto text = fetch(server().url("/feed"));
    const auto atom = fetch(server().url("/feed"), {.headers = {atom_accept}});
    ASSERT_EQ(atom.header("content-type"), "application/atom+xml; charset=utf-8");
    const std::string text_tag = text.header("etag");
    const std::string atom_tag = atom.header("etag");
    ASSERT_THAT(atom_tag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
    // The bytes are equal and only the content type differs, yet the tags must differ too: a
    // shared one would give a client a 304 for a representation it does not hold.
    EXPECT_NE(atom_tag, text_tag);
    EXPECT_EQ(atom.body, text.body);

    struct Case {
        std::vector<std::string> headers;
        long status;
        std::string content_type;  // of a 200
        std::string etag;
    };
    const std::string browser_accept = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    // The Atom type is chosen when Accept names it with a quality above zero, even at 0.5 beside a
    // preferred text/html. Wildcards and application/xml, as browsers send them, do not choose it,
    // and q=0 rules it out. A 304 is due only when the tag belongs to the representation chosen
    // this way.
    const Case cases[] = {
        {{atom_accept, "If-None-Match: " + atom_tag}, 304, "", atom_tag},
        {{feedparser_accept, "If-None-Match: W/" + atom_tag}, 304, "", atom_tag},
        {{"If-None-Match: " + text_tag}, 304, "", text_tag},
        {{browser_accept, "If-None-Match: " + text_tag}, 304, "", text_tag},
        // A tag of the other representation is not this one's.
        {{"If-None-Match: " + atom_tag}, 200, "text/plain; charset=utf-8", text_tag},
        {{atom_accept, "If-None-Match: " + text_tag}, 200, "application/atom+xml; charset=utf-8", atom_tag},
        {{"Accept: application/atom+xml;q=0", "If-None-Match: " + atom_tag}, 200, "text/plain; charset=utf-8",
         text_tag},
        {{browser_accept}, 200, "text/plain; charset=utf-8", text_tag},
        // A list may come in several field lines.
        {{"Accept: text/html", "Accept: application/atom+xml;q=0.5"}, 200, "application/atom+xml; charset=utf-8",
         atom_tag},
    };
    for (const bool http2 : {false, true}) {
        for (const Case& c : cases) {
            const std::string what = c.headers.back() + (http2 ? " over HTTP/2" : " over HTTP/1.1");
            const auto answer = fetch(server().url("/blog/feed"), {.http2 = http2, .headers = c.headers});
            EXPECT_EQ(answer.status, c.status) << what;
            EXPECT_EQ(answer.header("etag"), c.etag) << what;
            // Vary is required on the 304 as well, since a cache needs it there to keep the two
            // representations apart.
            EXPECT_EQ(answer.header("vary"), "Accept") << what;
            if (c.status == 200) {
                EXPECT_EQ(answer.header("content-type"), c.content_type) << what;
                EXPECT_EQ(answer.body, text.body) << what;
            } else {
                EXPECT_EQ(answer.body, "") << what;
            }
        }
    }
}

TEST_F(feed_validators, a_304_writes_the_author_line_and_no_entry_dates) {
    const std::string tag = fetch(server().url("/feed")).header("etag");
    // The output is shared by the whole suite, so only what is written from here on is examined
    // below.
    const auto before = server().out().size();
    EXPECT_EQ(conditional("/a/feed", tag).status, 304);
    // This path is asked for nowhere else in the suite, so the wait cannot be satisfied by the
    // lines of another test.
    ASSERT_TRUE(server().wait_for_output("\u2514serving path: /a/feed to Mozilla/5.0 (X11; Linux x86_64) test\nTester\n"));
    // Entry dates would follow the author line just awaited, so they are given a moment to appear
    // before their absence is checked.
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
    // nothing. The same goes for the crawler's log below.
    ASSERT_TRUE(std::filesystem::exists(root() / "blog/.visits"));
    EXPECT_EQ(fetch(server().url("/blog"), {.user_agent = "GPTBot/1.0", .headers = {"X-Forwarded-For: 192.0.2.8"}})
                  .status, 200);
    ASSERT_TRUE(std::filesystem::exists(root() / ".llm_log"));

    EXPECT_EQ(fetch(server().url("/feed")).header("etag"), tag);
    EXPECT_EQ(conditional("/feed", tag).status, 304);
}

TEST(feed_validator_changes, an_edited_file_gives_the_whole_feed_and_no_tag_until_it_settles) {
    // Uses a site and server of its own, as the edit would spoil the tag for the tests that share
    // one.
    TempDir home;
    write_feed_site(home.path / "site");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ServerProcess server({home.path / "site"});
    const std::string tag = fetch(server.url("/feed")).header("etag");
    ASSERT_FALSE(tag.empty());

    // The new front matter has a title but no dates, so the entry falls back to the modification
    // time, which is set next and must therefore come after this write.
    write_file(home.path / "site/blog/post.md", "---toml\ntitle = \"Edited\"\n---\nnew text");
    // Stamped in the future, the edit stays unsettled however slowly this
    // test runs.
    std::filesystem::last_write_time(home.path / "site/blog/post.md",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    // Sends the tag from before the edit: the server must notice the change and not answer 304.
    const auto after_edit = fetch(server.url("/feed"), {.headers = {"If-None-Match: " + tag}});
    EXPECT_EQ(after_edit.status, 200);
    EXPECT_THAT(after_edit.body, HasSubstr("<title>Edited</title>"));
    // Just written: it could change again within the same time stamp.
    EXPECT_EQ(after_edit.header("etag"), "");
}

}  // namespace
}  // namespace quarn::e2e
