// Crawlers of language-model and search companies are turned away and
// their addresses recorded once each in the site's .llm_log.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "main/llm_log.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;

// Compared with the whole response body, so nothing may be added around it.
constexpr std::string_view refusal = "llms breaks the internet and ruin our world, fuck off";

// Binary mode keeps the bytes as they are on disk, for exact comparison. A file that cannot be
// opened reads as "".
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own site directory and server, so logs do not carry over. The directory is
// declared before the server and is therefore destroyed after it.
class crawlers : public ::testing::Test {
protected:
    TempDir site;
    std::unique_ptr<ServerProcess> server;
    std::filesystem::path log() const { return site.path / ".llm_log"; }

    // The site is written first, so the server starts on a complete one.
    void SetUp() override {
        write_test_site(site.path);
        server = std::make_unique<ServerProcess>(ServerOptions{site.path});
    }

    // The address travels in X-Forwarded-For; with nullopt the header is not sent at all, which
    // the log shows as an empty address.
    FetchResult as(const std::string& agent, std::optional<std::string> address, const std::string& path = "/blog",
                   bool http2 = false) {
        FetchOptions options;
        options.http2 = http2;
        options.user_agent = agent;
        if (address) options.headers.push_back("X-Forwarded-For: " + *address);
        return fetch(server->url(path), options);
    }
};

TEST_F(crawlers, the_nine_texts_are_refused_and_logged_once_per_address) {
    const char* agents[] = {"Mozilla/5.0 (compatible; GPTBot/1.1)", "openai-crawler", "ChatGPT-User/1.0",
                            "ClaudeBot/1.0", "CCBot/2.0", "anthropic-ai", "PerplexityBot/1.0",
                            "Amazonbot/0.1", "Googlebot/2.1"};
    for (const char* agent : agents) {
        const auto result = as(agent, "198.51.100.1");
        EXPECT_EQ(result.status, 200) << agent;
        EXPECT_EQ(result.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(result.body, refusal) << agent;
    }
    // One entry: the first agent from that address.
    EXPECT_EQ(read_whole(log()), "[{\"address\":\"198.51.100.1\",\"user_agent\":\"Mozilla/5.0 (compatible; GPTBot/1.1)\"}]");
    EXPECT_TRUE(server->wait_for_output("\u2502refused to serve llm scraper: Googlebot/2.1\n"));
    // A refused request must not also be reported as a page served.
    EXPECT_THAT(server->out(), ::testing::Not(HasSubstr("serving path: /blog to Googlebot")));

    // The match is case-sensitive: "gptbot" and "claude" get the page although "GPTBot" and
    // "ClaudeBot" do not.
    for (const char* agent : {"gptbot", "claude", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"}) {
        EXPECT_THAT(as(agent, "198.51.100.2").body, HasSubstr("<title>Blog</title>")) << agent;
    }
    EXPECT_EQ(as("my-openai-thing", std::nullopt).body, refusal);  // lower-case "openai" counts
    EXPECT_EQ(as("GPTBot", std::nullopt, "/feed").body, refusal);  // the feed too
    EXPECT_EQ(as("GPTBot", "203.0.113.5", "/nosuchdir").status, 301);  // missing paths redirect first

    const auto entries = parse_llm_log(read_whole(log()));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].address, "");
    EXPECT_EQ((*entries)[1].user_agent, "my-openai-thing");
}

TEST_F(crawlers, an_edited_log_is_rewritten_compactly) {
    // Entries may also be given as pairs of address and agent. The address is already known here,
    // yet the refusal writes the file back in the object form.
    write_file(log(), "[\n  [\"198.51.100.9\", \"GPTBot\"]\n]\n");
    EXPECT_EQ(as("CCBot", "198.51.100.9").body, refusal);
    EXPECT_EQ(read_whole(log()), "[{\"address\":\"198.51.100.9\",\"user_agent\":\"GPTBot\"}]");
    // Emptying the file makes the address new again, so the server goes by what is on disk now:
    // the agent recorded is CCBot this time.
    write_file(log(), "[]\n");
    EXPECT_EQ(as("CCBot", "198.51.100.9").body, refusal);
    EXPECT_EQ(read_whole(log()), "[{\"address\":\"198.51.100.9\",\"user_agent\":\"CCBot\"}]");
}

TEST_F(crawlers, a_log_that_does_not_parse_is_left_alone) {
    // An empty file, an entry without its user_agent, text after the array, and an object where
    // the array should be.
    for (const char* broken : {"", "[{\"address\":\"a\"}]", "[] x", "{\"address\":\"a\",\"user_agent\":\"b\"}"}) {
        write_file(log(), broken);
        // The connection is closed without any response, so curl reports that it got nothing.
        EXPECT_EQ(as("GPTBot", "192.0.2.1").curl_code, CURLE_GOT_NOTHING) << broken;
        EXPECT_EQ(read_whole(log()), broken);
        EXPECT_THAT(as("Mozilla/5.0 (X11; Linux x86_64)", "192.0.2.1").body, HasSubstr("<title>Blog</title>"));
    }
    EXPECT_THAT(server->err(), HasSubstr("could not parse llm log"));
    EXPECT_THAT(server->out(), ::testing::Not(HasSubstr("refused to serve")));

    // A log that cannot be read at all is never replaced; the crawler is refused.
    std::filesystem::remove(log());
    // A directory in the log's place cannot be read as a file, and the entry inside it shows
    // afterwards whether it was replaced.
    std::filesystem::create_directories(log() / "kept");
    EXPECT_EQ(as("GPTBot", "192.0.2.1").body, refusal);
    EXPECT_TRUE(std::filesystem::is_directory(log() / "kept"));
}

// The log as a later look finds it: its bytes, and whether it is the same
// file, unwritten since.
struct LogState {
    std::string bytes;
    // Changes when a new file is renamed over the old one, even if the bytes are equal.
    ino_t inode = 0;
    // Shows a write in place, which keeps the inode.
    std::int64_t mtime_ns = 0;
    friend bool operator==(const LogState&, const LogState&) = default;
};

LogState state_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    // Seconds and nanoseconds go into one integer, so writes within the same second can still be
    // told apart.
    return {read_whole(file), status.st_ino,
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

TEST_F(crawlers, a_known_address_writes_nothing_and_only_the_start_of_an_agent_is_kept) {
    // As nginx lets through: a user agent of several kilobytes.
    const std::string long_agent = "GPTBot/1.2 " + std::string(3000, 'x');
    EXPECT_EQ(as(long_agent, "198.51.100.7").body, refusal);
    EXPECT_TRUE(server->wait_for_output("\u2502refused to serve llm scraper: " + long_agent + "\n"));
    // The agent is 11 + 3000 = 3011 characters long; the console line above has all of it, the log
    // its first 1024.
    EXPECT_EQ(read_whole(log()), "[{\"address\":\"198.51.100.7\",\"user_agent\":\"" + long_agent.substr(0, 1024) + "\"}]");

    const LogState before = state_of(log());
    for (const bool http2 : {false, true}) {
        EXPECT_EQ(as("ClaudeBot/1.0", "198.51.100.7", "/blog", http2).body, refusal);
        EXPECT_EQ(as("CCBot/2.0", "198.51.100.7", "/feed", http2).body, refusal);
    }
    EXPECT_TRUE(server->wait_for_output("\u2502refused to serve llm scraper: CCBot/2.0\n"));
    EXPECT_EQ(state_of(log()), before) << "neither rewritten nor touched";

    // A log of a few megabytes, searched in steps.
    std::vector<LlmEntry> many;
    // The last part runs to 2999, so these are not real IPv4 addresses; as keys in the log they
    // just have to differ. At a little over 1000 bytes each, 3000 entries make about 3 MB.
    for (int i = 0; i < 3000; ++i) many.push_back({"10.2.0." + std::to_string(i), "GPTBot " + std::string(1000, 'y')});
    write_file(log(), write_llm_log(many));
    const LogState large = state_of(log());
    for (const bool http2 : {false, true}) {
        // The last entry of the log, so a search from the front has to go through all of it.
        EXPECT_EQ(as("ClaudeBot/1.0", "10.2.0.2999", "/blog", http2).body, refusal);
    }
    EXPECT_EQ(state_of(log()), large);
    EXPECT_EQ(as("ClaudeBot/1.0", "10.2.1.0", "/blog", true).body, refusal);
    // The old text without its closing "]" followed by the new entry: the existing entries must
    // come through byte for byte.
    EXPECT_EQ(read_whole(log()), large.bytes.substr(0, large.bytes.size() - 1) +
                                     R"(,{"address":"10.2.1.0","user_agent":"ClaudeBot/1.0"}])");
}

// Refusals from new addresses, each of which changes the log, over both
// protocols, with refusals from a known one among them.
TEST_F(crawlers, many_refusals_at_once_lose_no_address) {
    std::vector<std::thread> clients;
    // Counted here and checked after the join, so the threads share just this atomic.
    std::atomic<int> wrong = 0;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            // Odd clients use HTTP/2, even ones HTTP/1, so both write to the same log at the same
            // time.
            const bool http2 = c % 2 == 1;
            for (int r = 0; r < 25; ++r) {
                if (as("GPTBot", "10.1." + std::to_string(c) + "." + std::to_string(r), "/blog", http2).body != refusal) {
                    ++wrong;
                }
                // Client 0's first address, asked for by all clients. Whichever request comes
                // first logs it, and it must still appear once.
                if (r % 5 == 0 && as("CCBot", "10.1.0.0", "/blog", http2).body != refusal) ++wrong;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong, 0);
    const auto entries = parse_llm_log(read_whole(log()));
    ASSERT_TRUE(entries);
    // 8 clients with 25 addresses each make 200. The entry count would show a duplicate or a loss,
    // and the set below shows that the 200 are all different.
    EXPECT_EQ(entries->size(), 200u);
    std::set<std::string> addresses;
    for (const LlmEntry& entry : *entries) addresses.insert(entry.address);
    EXPECT_EQ(addresses.size(), 200u);
}

}  // namespace
}  // namespace quarn::e2e
