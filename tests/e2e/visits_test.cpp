// Visit counting end to end: which requests count, the two bookkeeping
// files, the revisit window, files that must never be replaced, and many
// clients at once.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "page_visits/page_visits.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The agent that count() sends unless a test names another. The tests below rely on it being one
// whose visits are counted.
constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";

using quarn::testing::read_whole;

// Whole seconds since the epoch, with the fraction cut off, so that the value compares directly
// with the secs_since_epoch that the visitors file holds.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Every page shows its visit count through the sitemap module.
class visits : public ::testing::Test {
protected:
    // Declared before the server so that it is destroyed after it: members go in reverse order.
    // GoogleTest builds a new fixture for each test, so no counter carries over from one test to
    // the next.
    TempDir site;
    // A pointer because the server is only started at the end of SetUp, when the site's files are
    // written.
    std::unique_ptr<ServerProcess> server;

    void SetUp() override {
        write_file(site.path / "page/a.md", "a");
        write_file(site.path / "other/a.md", "a");
        // The template holds nothing but the sidebar, so the count in the module below is on every
        // page of this site.
        write_file(site.path / "assets/templates/page.html", "${sidebar}");
        // The equals sign after the number marks its end: count() cuts out what stands between
        // "count=" and the next "=", a minus sign included.
        write_file(site.path / "assets/sidebar/map.md", "---toml\ntitle = \"sitemap\"\n---\ncount=${visit_count}=");
        server = std::make_unique<ServerProcess>(ServerOptions{site.path});
    }

    // The count the page showed for this request.
    std::string count(const std::string& path, std::optional<std::string> forwarded_for,
                      std::string user_agent = browser, std::vector<std::string> headers = {}) {
        FetchOptions options;
        options.user_agent = std::move(user_agent);
        options.headers = std::move(headers);
        // Without an address the header is not sent at all, which is a different request from one
        // with an empty header.
        if (forwarded_for) options.headers.push_back("X-Forwarded-For: " + *forwarded_for);
        const auto result = fetch(server->url(path), options);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function returns a string.
        EXPECT_EQ(result.status, 200) << path;
        const auto start = result.body.find("count=") + 6;
        return result.body.substr(start, result.body.find('=', start) - start);
    }

    std::filesystem::path file(const std::string& name) const { return site.path / "page" / name; }
};

TEST_F(visits, which_requests_count) {
    EXPECT_EQ(count("/page", std::nullopt), "-1");
    EXPECT_FALSE(std::filesystem::exists(file(".visits")));
    // The feed shows no count, and counts nothing.
    EXPECT_EQ(fetch(server->url("/page/feed"), {.headers = {"X-Forwarded-For: 1.1.1.1"}}).status, 200);
    EXPECT_FALSE(std::filesystem::exists(file(".visits")));

    const std::string domain = "127.0.0.1:" + std::to_string(server->port);
    // These four requests carry an address, yet their host or agent keeps them from counting. They
    // show 0, not the -1 of a request without an address, and the check after them proves that no
    // counter file was made.
    EXPECT_EQ(count("/page", "1.1.1.1", browser, {"Host: 127.0.0.1"}), "0");           // no port
    EXPECT_EQ(count("/page", "1.1.1.1", browser, {"Host: LOCALHOST:1"}), "0");
    EXPECT_EQ(count("/page", "1.1.1.1", "Wget/1.21"), "0");                             // no browser word
    EXPECT_EQ(count("/page", "1.1.1.1", "Mastodon/4.2 (Linux)"), "0");                 // a refused word
    EXPECT_FALSE(std::filesystem::exists(file(".visits")));

    EXPECT_EQ(count("/page", "1.1.1.1", "curl/8.5.0"), "1");
    EXPECT_EQ(count("/page", "1.1.1.1"), "2");  // inside the window: shown, not stored
    EXPECT_EQ(read_whole(file(".visits")), "1");
    // The stored 1 plus this visit. Had the repeated visit before it been stored, this would be 3.
    EXPECT_EQ(count("/page", "2.2.2.2"), "2");
    // The address was counted under /page a moment ago, and still starts at 1 here.
    EXPECT_EQ(count("/other", "2.2.2.2"), "1");  // every directory counts on its own
}

TEST_F(visits, the_files_after_a_first_visit) {
    const auto before = now_seconds();
    // The header's value is kept whole as one address, comma and second entry included, as the
    // pattern below shows.
    EXPECT_EQ(count("/page", "203.0.113.9, 10.0.0.1"), "1");
    EXPECT_EQ(read_whole(file(".visits")), "1");
    const std::string visitors = read_whole(file(".visitors.json"));
    // MatchesRegex must match the entire string, so extra white space or a final line break in the
    // file would fail here too.
    EXPECT_THAT(visitors, MatchesRegex("\\[\\{\"address\":\"203\\.0\\.113\\.9, 10\\.0\\.0\\.1\",\"recent_visit\":"
                                       "\\{\"secs_since_epoch\":[0-9]+,\"nanos_since_epoch\":[0-9]+\\},"
                                       "\"visit_count\":1\\}\\]"));
    const auto parsed = parse_visitors_json(visitors);
    ASSERT_TRUE(parsed);
    EXPECT_GE((*parsed)[0].recent_visit.secs_since_epoch, before);
    EXPECT_LE((*parsed)[0].recent_visit.secs_since_epoch, now_seconds());
    // No temporary file is left behind, and the page does not show the files.
    for (const auto& entry : std::filesystem::directory_iterator(site.path / "page")) {
        // The string has to be copied: native() refers into the temporary path that filename()
        // returns.
        const auto name = entry.path().filename().native();
        EXPECT_TRUE(name == "a.md" || name == ".visits" || name == ".visitors.json") << name;
    }
}

TEST_F(visits, the_revisit_window_and_the_counter_wrap) {
    const auto stored = [&](std::uint64_t seconds_ago) {
        return "[{\"address\":\"9.9.9.9\",\"recent_visit\":{\"secs_since_epoch\":" +
               std::to_string(now_seconds() - seconds_ago) +
               ",\"nanos_since_epoch\":0},\"visit_count\":5},"
               "{\"address\":\"8.8.8.8\",\"recent_visit\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":0},"
               "\"visit_count\":1}]";
    };
    // Kept in a variable because a second call could carry a later time, and the file is compared
    // byte for byte below.
    const std::string recent = stored(300);
    write_file(file(".visits"), "41");
    write_file(file(".visitors.json"), recent);
    EXPECT_EQ(count("/page", "9.9.9.9"), "42");
    EXPECT_EQ(read_whole(file(".visits")), "41");  // inside the window nothing is written
    EXPECT_EQ(read_whole(file(".visitors.json")), recent);

    // Only the visitors file is renewed. The counter still holds 41, so the page shows 42 as
    // before, but at 700 seconds the visit is also stored.
    write_file(file(".visitors.json"), stored(700));
    EXPECT_EQ(count("/page", "9.9.9.9"), "42");
    EXPECT_EQ(read_whole(file(".visits")), "42");
    const auto visitors = parse_visitors_json(read_whole(file(".visitors.json")));
    ASSERT_TRUE(visitors);
    ASSERT_EQ(visitors->size(), 2u);
    EXPECT_EQ((*visitors)[0].address, "8.8.8.8");  // the counted visitor moves to the end
    EXPECT_EQ((*visitors)[1].address, "9.9.9.9");
    EXPECT_EQ((*visitors)[1].visit_count, 6);
    EXPECT_TRUE(server->wait_for_output("|incrementing page visits for user from 9.9.9.9\n"));

    write_file(file(".visits"), "2147483647");
    EXPECT_EQ(count("/page", "7.7.7.7"), "-2147483648");
    EXPECT_EQ(read_whole(file(".visits")), "-2147483648");
}

TEST_F(visits, unusable_files_are_left_as_they_are) {
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const std::string good_list = "[]";
    // A final line break is enough to spoil a counter. The lists fail through missing fields, a
    // second document, a repeated key, a byte that is not UTF-8, and a visit one hour in the
    // future. That last one must name the address the request below uses, or its time would not
    // matter.
    const Case cases[] = {
        {".visits", "12\n", "visit counter"},
        {".visits", "abc", "visit counter"},
        {".visits", "", "visit counter"},
        {".visitors.json", "[{\"address\":\"1\"}]", "could not parse visitors file"},
        {".visitors.json", "[] []", "could not parse visitors file"},
        {".visitors.json", "[{\"address\":\"1\",\"address\":\"2\",\"recent_visit\":{\"secs_since_epoch\":1,"
                           "\"nanos_since_epoch\":0},\"visit_count\":1}]",
         "could not parse visitors file"},
        {".visitors.json", "[\"caf\xE9\"]", "visitors file"},
        {".visitors.json", "[{\"address\":\"5.5.5.5\",\"recent_visit\":{\"secs_since_epoch\":" +
                               std::to_string(now_seconds() + 3600) + ",\"nanos_since_epoch\":0},\"visit_count\":1}]",
         "could not determine time since last visit"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file(".visits"));
        std::filesystem::remove(file(".visitors.json"));
        write_file(file(c.name), c.content);
        // The other file gets valid content, so that the failure comes from the case's own file.
        // It must stay unchanged as well: one bad file stops both from being written.
        const std::string other = c.name == std::string(".visits") ? ".visitors.json" : ".visits";
        write_file(file(other), other == ".visits" ? "3" : good_list);

        EXPECT_EQ(count("/page", "5.5.5.5"), "0") << c.content;
        EXPECT_EQ(read_whole(file(c.name)), c.content) << c.content;
        EXPECT_EQ(read_whole(file(other)), other == ".visits" ? "3" : good_list) << c.content;
        EXPECT_THAT(server->err(), HasSubstr(c.message)) << c.content;
    }

    // A directory where a file should be cannot be read either.
    std::filesystem::remove(file(".visits"));
    // The regular file has to be removed first, as no directory can be made under its name. The
    // entry inside shows afterwards that the directory was not replaced.
    std::filesystem::create_directories(file(".visits") / "inside");
    EXPECT_EQ(count("/page", "5.5.5.5"), "0");
    EXPECT_TRUE(std::filesystem::exists(file(".visits") / "inside"));
    EXPECT_TRUE(server->running());
}

TEST_F(visits, many_clients_at_once_lose_nothing) {
    constexpr int clients = 8;
    constexpr int requests = 50;
    std::atomic<bool> done = false;
    std::atomic<int> unreadable = 0;
    std::atomic<int> reads = 0;
    std::thread reader([&] {
        while (!done) {
            // Whatever is there when the file is opened must parse; before
            // the first visit there is nothing to open.
            if (const auto counter = quarn::testing::read_if_present(file(".visits"))) {
                if (!parse_visit_counter(*counter)) ++unreadable;
            }
            if (const auto list = quarn::testing::read_if_present(file(".visitors.json"))) {
                if (!parse_visitors_json(*list)) ++unreadable;
            }
            // Counts passes of the loop, including those that found no file yet.
            ++reads;
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int c = 0; c < clients; ++c) {
        // `c` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, c] {
            for (int r = 0; r < requests; ++r) {
                FetchOptions options;
                options.user_agent = browser;
                options.headers = {"X-Forwarded-For: 10.0." + std::to_string(c) + "." + std::to_string(r)};
                if (fetch(server->url("/page"), options).status != 200) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Set only after the clients are joined, so the reader runs beside all their writes, and
    // before its own join, which would otherwise never return.
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(read_whole(file(".visits")), "400");
    const auto visitors = parse_visitors_json(read_whole(file(".visitors.json")));
    ASSERT_TRUE(visitors);
    // One record for each address. Two updates that overwrote each other would leave fewer.
    EXPECT_EQ(visitors->size(), 400u);
    EXPECT_EQ(unreadable, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace quarn::e2e
