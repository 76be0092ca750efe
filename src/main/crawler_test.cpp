/*
 * Checks the refusal of crawlers end to end, then the log code beneath it. Most refusal tests give
 * a fresh temporary directory as the site root, ask for a refusal through a helper that runs the
 * answer to its end while capturing both output streams, and then compare the response, the
 * printed lines and the exact bytes of `.llm_log`. The later tests call the log functions
 * directly: the search of the written form, the reader, the writer, the cut of stored user agents
 * and the queue for the log's lock. Output capture is shared by the whole process, so one capture
 * must end before the next begins.
 */
#include "main/crawler.hpp"
#include "main/llm_log.hpp"

#include "support/temp_dir.hpp"

#include "common/request_failure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;
using quarn::testing::write_file;

// Compared byte for byte with the body, whose length of 53 is also checked on its own.
constexpr std::string_view refusal_body = "llms breaks the internet and ruin our world, fuck off";
// Starts with the box-drawing character U+2502 and has no line break; the tests add the user agent
// and "\n" to get the full line.
constexpr std::string_view refusal_line = "\u2502refused to serve llm scraper: ";

// Opened in binary mode so that the comparison is of the bytes as stored. A file that cannot be
// opened gives an empty string, the same as an empty file, so tests that care about the difference
// check for existence separately.
std::string read_back(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one refusal wrote to standard output and standard error.
struct Outcome {
    // Empty when the user agent was not taken for a crawler's.
    std::optional<Response> response;
    std::string out;
    std::string err;
};

// Runs a refusal to its end: whole_response carries out any steps, so the log has been written and
// the lines printed by the time this returns. Tests that look at the answer before its steps run,
// or that use several threads, call refuse_crawler themselves.
Outcome refuse(std::string_view user_agent, std::optional<std::string_view> forwarded_for, const fs::path& root) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome outcome;
    try {
        if (auto answer = refuse_crawler(user_agent, forwarded_for, root)) {
            outcome.response = whole_response(std::move(*answer));
        }
    } catch (...) {
        (void)::testing::internal::GetCapturedStdout();
        (void)::testing::internal::GetCapturedStderr();
        // Both captures have been ended by now. Were one left open, the next CaptureStdout or
        // CaptureStderr in the process would abort, because GoogleTest allows one capturer per
        // stream at a time.
        throw;
    }
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
}

// Flattens the log to "address | user_agent" strings so that whole lists compare with one
// EXPECT_EQ. A log that does not parse is a test failure and gives an empty list; EXPECT is used
// because ASSERT would need a function returning void.
std::vector<std::string> entries_of(const fs::path& root) {
    const auto entries = parse_llm_log(read_back(root / ".llm_log"));
    EXPECT_TRUE(entries);
    std::vector<std::string> flat;
    if (entries) {
        for (const LlmEntry& entry : *entries) flat.push_back(entry.address + " | " + entry.user_agent);
    }
    return flat;
}

// The match is a search for a text anywhere in the user agent, so "xGPTBotx" is refused, and it
// minds the case: "openai" is refused while "OpenAI" is let through.
TEST(crawler, recognises_the_nine_texts_case_sensitively) {
    const struct {
        std::string_view user_agent;
        bool refused;
    } cases[] = {
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.1; +https://openai.com/gptbot)",
         true},
        {"GPTBot", true},
        {"openai", true},
        {"ChatGPT-User/1.0", true},
        {"Claude-Web/1.0", true},
        {"CCBot/2.0 (https://commoncrawl.org/faq/)", true},
        {"anthropic-ai", true},
        {"PerplexityBot/1.0", true},
        {"Amazonbot/0.1", true},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
        // Inside a longer token, and lower case where the text is lower case.
        {"xGPTBotx", true},
        {"Mozilla/5.0 fooopenaibar", true},
        {"myClaudeClient", true},
        // Other cases of the texts are not crawlers'.
        {"gptbot/1.0", false},
        {"OpenAI", false},
        {"OPENAI", false},
        {"chatgpt", false},
        {"claude", false},
        {"ccbot", false},
        {"Anthropic", false},
        {"perplexitybot", false},
        {"AmazonBot", false},
        {"googlebot", false},
        {"GPT Bot", false},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", false},
        {"curl/8.5.0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that the presence of `.llm_log` speaks for this user
        // agent alone and not for an earlier one.
        TempDir root;
        const Outcome outcome = refuse(c.user_agent, "203.0.113.7", root.path);
        EXPECT_EQ(outcome.response.has_value(), c.refused) << c.user_agent;
        EXPECT_EQ(fs::exists(root / ".llm_log"), c.refused) << c.user_agent;
        if (!c.refused) {
            EXPECT_EQ(outcome.out, "") << c.user_agent;
            // Stronger than the check for the log: no temporary or other file may appear either.
            EXPECT_TRUE(fs::is_empty(root.path)) << c.user_agent;
        }
    }
}

// The text "not json" would make a crawler's request throw, so getting no answer and no exception
// shows that the user agent is judged before the log is parsed.
TEST(crawler, a_browser_touches_nothing_even_beside_a_broken_log) {
    TempDir root;
    write_file(root / ".llm_log", "not json");
    const Outcome outcome = refuse("Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", "198.51.100.1", root.path);
    EXPECT_FALSE(outcome.response);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(read_back(root / ".llm_log"), "not json");
}

TEST(crawler, refusal_response_and_log_line) {
    TempDir root;
    const Outcome outcome = refuse("GPTBot/1.1", "203.0.113.7", root.path);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 200u);
    ASSERT_EQ(outcome.response->headers.size(), 1u);
    EXPECT_EQ(outcome.response->headers[0].name, "content-type");
    EXPECT_EQ(outcome.response->headers[0].value, "text/plain; charset=utf-8");
    // Asserted first because std::get throws when the body holds another alternative.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome.response->body));
    EXPECT_EQ(std::get<std::string>(outcome.response->body), refusal_body);
    EXPECT_EQ(std::get<std::string>(outcome.response->body).size(), 53u);
    EXPECT_EQ(outcome.out, std::string(refusal_line) + "GPTBot/1.1\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(crawler, first_refusal_creates_the_log_with_one_entry) {
    TempDir root;
    refuse("Mozilla/5.0 (compatible; GPTBot/1.1)", "203.0.113.7", root.path);
    EXPECT_EQ(read_back(root / ".llm_log"),
              R"x([{"address":"203.0.113.7","user_agent":"Mozilla/5.0 (compatible; GPTBot/1.1)"}])x");
    // Only the log itself: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);
}

// The file's order is the order of arrival; nothing is sorted, and the user agent stored is that
// of the request that brought the address.
TEST(crawler, new_addresses_are_appended_in_order) {
    TempDir root;
    refuse("GPTBot", "a", root.path);
    refuse("CCBot", "b", root.path);
    refuse("Claude", "c", root.path);
    EXPECT_EQ(entries_of(root.path), (std::vector<std::string>{"a | GPTBot", "b | CCBot", "c | Claude"}));
}

// The address is known, so no entry is added and the stored "GPTBot" is not replaced by
// "ClaudeBot/1.0". The text is not in the written form, however, so it goes through the reader and
// is written back: the pair becomes an object, the keys take their usual order and the extra
// "note" is dropped.
TEST(crawler, known_address_keeps_its_entry_but_the_log_is_rewritten_compactly) {
    TempDir root;
    // As an editor might have left it: pretty-printed, pair form, keys swapped.
    write_file(root / ".llm_log",
               "[\n  {\n    \"user_agent\": \"GPTBot\",\n    \"address\": \"1.2.3.4\",\n    \"note\": [1, {}]\n  },\n"
               "  [\"5.6.7.8\", \"CCBot\"]\n]\n");
    const Outcome outcome = refuse("ClaudeBot/1.0", "1.2.3.4", root.path);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(read_back(root / ".llm_log"),
              R"([{"address":"1.2.3.4","user_agent":"GPTBot"},{"address":"5.6.7.8","user_agent":"CCBot"}])");
    EXPECT_EQ(outcome.out, std::string(refusal_line) + "ClaudeBot/1.0\n");
}

// No trimming and no splitting at commas: a trailing space or a second hop makes another address.
// The fourth call repeats the first, so four refusals leave three entries.
TEST(crawler, addresses_are_compared_byte_for_byte) {
    TempDir root;
    refuse("GPTBot", "1.2.3.4", root.path);
    refuse("GPTBot", "1.2.3.4 ", root.path);
    refuse("GPTBot", "1.2.3.4, 10.0.0.1", root.path);
    refuse("GPTBot", "1.2.3.4", root.path);
    EXPECT_EQ(entries_of(root.path),
              (std::vector<std::string>{"1.2.3.4 | GPTBot", "1.2.3.4  | GPTBot", "1.2.3.4, 10.0.0.1 | GPTBot"}));
}

// A missing header and an empty one are the same address, "". The second and third calls therefore
// find the first entry and leave its user agent "GPTBot/1" in place.
TEST(crawler, without_forwarded_for_the_address_is_empty) {
    TempDir root;
    refuse("GPTBot/1", std::nullopt, root.path);
    refuse("Amazonbot/2", std::nullopt, root.path);
    refuse("CCBot", "", root.path);
    EXPECT_EQ(read_back(root / ".llm_log"), R"([{"address":"","user_agent":"GPTBot/1"}])");
}

TEST(crawler, strings_are_escaped_as_json_requires) {
    TempDir root;
    refuse("GPTBot \"q\" \\ \t\x01\x7f caf\xC3\xA9 \xE2\x94\x82", "a\nb", root.path);
    const std::string text = read_back(root / ".llm_log");
    EXPECT_EQ(text, "[{\"address\":\"a\\nb\",\"user_agent\":\"GPTBot \\\"q\\\" \\\\ \\t\\u0001\x7f caf\xC3\xA9 "
                    "\xE2\x94\x82\"}]");
    const auto entries = parse_llm_log(text);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].address, "a\nb");
    EXPECT_EQ((*entries)[0].user_agent, "GPTBot \"q\" \\ \t\x01\x7f caf\xC3\xA9 \xE2\x94\x82");
}

// The address is compared as it would be stored. If the raw "x\xFE" were compared with the stored
// "x" and U+FFFD, it would never match, and the log would gain an entry with every request.
TEST(crawler, bytes_that_are_not_utf8_are_stored_once_as_replacement_characters) {
    TempDir root;
    refuse("GPTBot \xFF", "x\xFE", root.path);
    refuse("GPTBot \xFF", "x\xFE", root.path);
    EXPECT_EQ(read_back(root / ".llm_log"),
              "[{\"address\":\"x\xEF\xBF\xBD\",\"user_agent\":\"GPTBot \xEF\xBF\xBD\"}]");
}

// The line break takes the text out of the written form but not out of what the reader accepts.
// The first entry goes into an empty list, so no comma may come before it.
TEST(crawler, empty_list_followed_by_a_line_break_parses) {
    TempDir root;
    write_file(root / ".llm_log", "[]\n");
    const Outcome outcome = refuse("GPTBot", "9.9.9.9", root.path);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(read_back(root / ".llm_log"), R"([{"address":"9.9.9.9","user_agent":"GPTBot"}])");
}

// An empty file is among the broken ones: it is not taken for an empty list, which is "[]". The
// others lack a key, have text after the list, are cut short, or have the wrong shape at the top
// or in an entry.
TEST(crawler, log_that_does_not_parse_fails_the_request_and_stays) {
    for (const std::string_view broken :
         {std::string_view(""), std::string_view("[{\"address\":\"a\"}]"), std::string_view("[] []"),
          std::string_view("{\"address\":\"a\",\"user_agent\":\"b\"}"), std::string_view("[{\"address\":\"a\","),
          std::string_view("[\"a\",\"b\"]")}) {
        TempDir root;
        write_file(root / ".llm_log", broken);
        ::testing::internal::CaptureStdout();
        try {
            // Called directly because refuse() throws away the captured output when an exception
            // passes, and here that output must be shown to be empty. whole_response is needed
            // since the failure comes from a step, not from refuse_crawler itself.
            whole_response(*refuse_crawler("GPTBot", "1.2.3.4", root.path));
            ADD_FAILURE() << "no failure for " << broken;
        } catch (const RequestFailure& failure) {
            EXPECT_EQ(failure.message, "could not parse llm log");
            EXPECT_NE(failure.detail, "") << broken;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << broken;
        EXPECT_EQ(read_back(root / ".llm_log"), broken);
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1) << broken;
    }
}

// Unlike a log that reads but does not parse, one that cannot be read as text does not fail the
// request: the crawler gets the usual refusal and the reason goes to standard error. The two cases
// are a directory in the log's place and a file with a byte that is not UTF-8.
TEST(crawler, unreadable_log_is_neither_updated_nor_replaced) {
    const std::string not_utf8 = "[{\"address\":\"a\",\"user_agent\":\"\xFF\"}]";
    for (const bool directory : {true, false}) {
        TempDir root;
        if (directory) {
            fs::create_directory(root / ".llm_log");
            write_file(root / ".llm_log" / "keep", "x");
        } else {
            write_file(root / ".llm_log", not_utf8);
        }
        const Outcome outcome = refuse("GPTBot", "1.2.3.4", root.path);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(std::get<std::string>(outcome.response->body), refusal_body);
        EXPECT_EQ(outcome.out, std::string(refusal_line) + "GPTBot\n");
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the text.
        EXPECT_EQ(outcome.err.rfind("could not read llm log: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(".llm_log"), std::string::npos) << outcome.err;
        if (directory) {
            EXPECT_TRUE(fs::is_directory(root / ".llm_log"));
            EXPECT_EQ(read_back(root / ".llm_log" / "keep"), "x");
        } else {
            EXPECT_EQ(read_back(root / ".llm_log"), not_utf8);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);
    }
}

// The blocking directory's name holds this thread's id, so the test relies on the log being
// written on the calling thread. The new address forces a write, the write fails, and the old log
// must keep its bytes. The error goes to standard output, ahead of the refusal line.
TEST(crawler, write_failure_is_reported_and_the_crawler_still_refused) {
    TempDir root;
    write_file(root / ".llm_log", "[[\"a\",\"b\"]]");
    // A directory where this thread's temporary file would go.
    fs::create_directory(root / (".llm_log.tmp-" + std::to_string(::gettid())));
    const Outcome outcome = refuse("GPTBot", "1.2.3.4", root.path);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(std::get<std::string>(outcome.response->body), refusal_body);
    EXPECT_EQ(outcome.out, "error writing ai log: Is a directory\n" + std::string(refusal_line) + "GPTBot\n");
    EXPECT_EQ(read_back(root / ".llm_log"), "[[\"a\",\"b\"]]");
}

// A root that does not exist is reported like any other failed write, and it must not be created
// on the way.
TEST(crawler, missing_site_root_is_a_write_failure) {
    TempDir root;
    const Outcome outcome = refuse("GPTBot", "1.2.3.4", root / "gone");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.out, "error writing ai log: No such file or directory\n" + std::string(refusal_line) + "GPTBot\n");
    EXPECT_FALSE(fs::exists(root / "gone"));
}

// Eight threads add 25 addresses each to one log, 200 in all. Updates that read the log, change it
// and write it back without the lock would overwrite one another and leave fewer.
TEST(crawler, concurrent_refusals_lose_no_address) {
    TempDir root;
    constexpr int threads = 8, refusals = 25;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs;
        // `root` outlives the threads, which are joined below.
        workers.emplace_back([&root, t] {
            for (int r = 0; r < refusals; ++r) {
                const std::string address = "10.0." + std::to_string(t) + "." + std::to_string(r);
                // refuse() cannot be used here, since its captures would collide between threads;
                // one capture around all of them takes the place.
                whole_response(*refuse_crawler("GPTBot", address, root.path));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("error writing ai log"), std::string::npos);

    const auto entries = parse_llm_log(read_back(root / ".llm_log"));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(threads * refusals));
    std::set<std::string> addresses;
    for (const LlmEntry& entry : *entries) addresses.insert(entry.address);
    // The count of entries alone could hide a lost address behind one stored twice; 200 distinct
    // addresses among 200 entries rules out both.
    EXPECT_EQ(addresses.size(), static_cast<std::size_t>(threads * refusals));
    // The last address of the last thread: t = 7, r = 24.
    EXPECT_EQ(addresses.count("10.0.7.24"), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);
}

// The file as a later look sees it: its bytes, and whether it is the very
// same file, unwritten.
struct FileState {
    std::string bytes;
    // Changes when a new file is renamed over the old one, even if the bytes are the same.
    ino_t inode = 0;
    // Changes when the file is written in place, which leaves the inode as it was. Kept in
    // nanoseconds so that two writes within one second can be told apart.
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return {read_back(file), status.st_ino,
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// The stored entries hold escapes, a character of four bytes and an empty address, so the quick
// look must find addresses whose written form differs from the address itself, such as "a\nb".
TEST(crawler, a_known_address_in_the_written_log_writes_nothing_and_a_new_one_is_appended) {
    TempDir root;
    const std::vector<LlmEntry> stored{{"1.2.3.4", "GPTBot \"q\" \\ \t\x01\x7f caf\xC3\xA9"},
                                       {"a\nb", "CCBot \xF0\x9F\x98\x80"},
                                       {"", "Claude"}};
    const std::string written = write_llm_log(stored);
    write_file(root / ".llm_log", written);
    const FileState before = state_of(root / ".llm_log");
    for (const LlmEntry& entry : stored) {
        // Answered whole: no step waits for the log's lock.
        ::testing::internal::CaptureStdout();
        auto answer = refuse_crawler("Amazonbot/0.1", entry.address, root.path);
        // The line is already printed when refuse_crawler returns, as there are no steps left to
        // print it.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(refusal_line) + "Amazonbot/0.1\n");
        ASSERT_TRUE(answer);
        EXPECT_TRUE(std::holds_alternative<Response>(*answer)) << entry.address;
    }
    // Equal bytes, inode and modification time: the log was not even rewritten with the same
    // content.
    EXPECT_EQ(state_of(root / ".llm_log"), before);

    // A new address comes as steps, and the log gains it after its old bytes.
    auto answer = refuse_crawler("GPTBot/1.2", "9.9.9.9", root.path);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<ResponseSteps>(*answer));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(std::get<std::string>(whole_response(std::move(*answer)).body), refusal_body);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(refusal_line) + "GPTBot/1.2\n");
    // Drops the closing "]" from the old text and expects a comma, the new entry and a new "]"
    // after it.
    EXPECT_EQ(read_back(root / ".llm_log"),
              written.substr(0, written.size() - 1) + R"(,{"address":"9.9.9.9","user_agent":"GPTBot/1.2"}])");
}

TEST(crawler, the_stored_user_agent_is_its_first_1024_bytes_cut_at_a_character) {
    const std::string ascii(2000, 'a');
    const std::string split = std::string(1023, 'a') + "\xC3\xA9" + "tail";  // é across the cut
    const std::string euro = std::string(1022, 'a') + "\xE2\x82\xAC";         // € ends exactly at 1,025
    // The cut falls on the last character border at or before byte 1,024. In `split`, é takes
    // bytes 1,024 and 1,025, so 1,023 remain; in `euro`, 1,022 + 3 = 1,025, so the whole sign goes
    // and 1,022 remain. With 1,021 before it the sign ends exactly at 1,024 and stays. A stray
    // \xFF counts as the three bytes of U+FFFD, hence the same results.
    const struct {
        std::string agent;
        std::string stored;
    } cases[] = {
        {"GPTBot", "GPTBot"},
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {ascii, std::string(1024, 'a')},
        {split, std::string(1023, 'a')},
        {euro, std::string(1022, 'a')},
        {std::string(1021, 'a') + "\xE2\x82\xAC", std::string(1021, 'a') + "\xE2\x82\xAC"},
        // Bytes that are not UTF-8 become U+FFFD first, and count as such.
        {std::string(1022, 'a') + "\xFF", std::string(1022, 'a')},
        {std::string(1021, 'a') + "\xFF", std::string(1021, 'a') + "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_user_agent(c.agent), c.stored) << c.agent.size();
    }

    TempDir root;
    // 6 + 1,017 = 1,023 bytes come before é, which would end at byte 1,025, so the stored text
    // stops just before it.
    const std::string agent = "GPTBot" + std::string(1017, 'a') + "\xC3\xA9" + "tail";  // é at 1,023
    const Outcome outcome = refuse(agent, "1.2.3.4", root.path);
    EXPECT_EQ(outcome.out, std::string(refusal_line) + agent + "\n") << "the log line keeps the whole agent";
    const auto entries = parse_llm_log(read_back(root / ".llm_log"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].user_agent, stored_user_agent(agent));
    EXPECT_EQ((*entries)[0].user_agent, agent.substr(0, 1023));
}

// The search of logs in the written form must find what the JSON reader
// finds in them, and must leave every other text to the reader, which then
// writes it back compactly.
TEST(crawler, the_written_form_search_agrees_with_the_reader) {
    const std::vector<std::vector<LlmEntry>> lists{
        {},
        {{"a", "b"}},
        {{"", ""}, {"1.2.3.4", "GPTBot \"x\"\\\x1b\t\b\f\n\r\x7f"}, {"\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC"}},
        {{"1.2.3.4", "x"}, {"1.2.3.4 ", "y"}, {"1.2.3.4", "z"}, {"\x01\x1f", "\xEF\xBF\xBD"}},
    };
    for (const auto& list : lists) {
        const std::string text = write_llm_log(list);
        // Addresses that are easily mistaken: "1.2.3" is the beginning of a stored one, a lone
        // quote appears in the text as punctuation, and "" is stored in one list but absent from
        // the others.
        std::vector<std::string> addresses{"missing", "1.2.3", "\"", ""};
        for (const LlmEntry& entry : list) addresses.push_back(entry.address);
        for (const std::string& address : addresses) {
            const auto search = search_written_llm_log(text, address);
            ASSERT_TRUE(search) << text;
            // The count covers the whole log, repeated addresses included, so the search must go
            // on after a match.
            EXPECT_EQ(search->entries, list.size()) << text;
            const bool stored = std::any_of(list.begin(), list.end(),
                                            [&](const LlmEntry& entry) { return entry.address == address; });
            EXPECT_EQ(search->found, stored) << text << " " << address;
        }
    }
    // What an address that is not UTF-8 is stored as is what it is found as.
    EXPECT_TRUE(search_written_llm_log(write_llm_log({{"x\xEF\xBF\xBD", "b"}}), "x\xFE")->found);

    // Holds a two-byte character and an escaped backslash, so that the prefixes tried below also
    // end in the middle of each.
    const std::string whole = write_llm_log({{"a", "b\xC3\xA9\\"}, {"c", "d"}});
    const std::string others[] = {
        "[]\n", " []", "\xEF\xBB\xBF[]", "[ ]",
        R"([{"address": "a","user_agent":"b"}])",
        R"([{"user_agent":"b","address":"a"}])",
        R"([["a","b"]])",
        R"([{"address":"a","user_agent":"b","x":1}])",
        R"([{"address":"a","user_agent":"b"} ])",
        R"([{"address":"\/","user_agent":"b"}])",
        R"([{"address":"\u0041","user_agent":"b"}])",
        R"([{"address":"\u001F","user_agent":"b"}])",
        R"([{"address":"\u000a","user_agent":"b"}])",
        R"([{"address":"\u00e9","user_agent":"b"}])",
        R"([{"address":"a","user_agent":"b"},])",
        std::string("[{\"address\":\"a\",\"user_agent\":\"\t\"}]"),
        std::string("[{\"address\":\"a\",\"user_agent\":\"\xFF\"}]"),
        std::string("[{\"address\":\"a\",\"user_agent\":\"\xC3\"}]"),
        std::string("[{\"address\":\"a\",\"user_agent\":\"\xED\xA0\x80\"}]"),
        whole + whole,
        whole + "x",
    };
    for (const auto& other : others) EXPECT_FALSE(search_written_llm_log(other, "a")) << other;
    // Every proper prefix, from the empty text to all but the final "]", must be turned down, so a
    // log cut short is never taken for a complete one.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        EXPECT_FALSE(search_written_llm_log(whole.substr(0, size), "a")) << whole.substr(0, size);
    }
}

// A log larger than what one read takes is searched piece by piece: escapes
// and characters of several bytes across the pieces' borders change nothing.
TEST(crawler, a_large_log_is_searched_across_the_pieces_it_is_read_in) {
    // Seven characters that take 21 bytes when written, with escapes next to multi-byte
    // characters. Twelve repeats make 252 bytes per user agent, and 3,000 entries come to well
    // over 800,000 bytes.
    const std::string dense = "\"\\\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";  // 2 to 6 bytes written each
    // The first user agent grows by one byte per round and moves all that follows. The longest
    // written character is 6 bytes, so over eight rounds a fixed border in this stretch falls at
    // different places within characters and escapes.
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::vector<LlmEntry> list{{"first", std::string(shift, 's')}};
        for (int i = 0; i < 3000; ++i) {
            std::string agent;
            for (int d = 0; d < 12; ++d) agent += dense;
            list.push_back({"10.0." + std::to_string(i), agent});
        }
        list.push_back({"last", "GPTBot"});
        const std::string text = write_llm_log(list);
        // Guards the test itself: a log that fitted into one piece would cross no border and prove
        // nothing.
        ASSERT_GT(text.size(), 600'000u);
        TempDir root;
        write_file(root / ".llm_log", text);
        EXPECT_TRUE(is_crawler_address_recorded(root.path, "last")) << shift;
        EXPECT_TRUE(is_crawler_address_recorded(root.path, "10.0.2999")) << shift;
        EXPECT_FALSE(is_crawler_address_recorded(root.path, "missing")) << shift;
        if (shift == 0) {
            // Refused in steps, which search the rest of the log behind the
            // gate, and write nothing.
            const FileState before = state_of(root / ".llm_log");
            auto answer = refuse_crawler("GPTBot", "last", root.path);
            ASSERT_TRUE(answer);
            // Points into `answer`, so it must be used before the answer is moved from below.
            auto* steps = std::get_if<ResponseSteps>(&*answer);
            ASSERT_TRUE(steps);
            EXPECT_TRUE(next_step_needs_gate(*steps));
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(std::get<std::string>(whole_response(std::move(*answer)).body), refusal_body);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(refusal_line) + "GPTBot\n");
            EXPECT_EQ(state_of(root / ".llm_log"), before);
            // A new address found missing at the end is added.
            refuse("GPTBot", "new", root.path);
            EXPECT_EQ(read_back(root / ".llm_log"),
                      text.substr(0, text.size() - 1) + R"(,{"address":"new","user_agent":"GPTBot"}])");
        }
        // A fault far past the first piece is still a fault.
        std::string broken = text;
        // Replaces the second "e" of the last "user_agent" key. The address "last" stands before
        // it and has already been passed, yet the result must be false: a match counts only once
        // the rest of the log has proved well formed.
        broken[text.size() - 20] = '\t';
        write_file(root / ".llm_log", broken);
        EXPECT_FALSE(is_crawler_address_recorded(root.path, "last")) << shift;
    }
    TempDir root;
    EXPECT_FALSE(is_crawler_address_recorded(root.path, "")) << "no log";
    fs::create_directory(root / ".llm_log");
    EXPECT_FALSE(is_crawler_address_recorded(root.path, "")) << "a directory";
}

TEST(crawler, the_log_lock_is_handed_on_in_order_and_past_given_up_claims) {
    // Declared before the claims, so it is destroyed after them: giving up a claim can run a
    // waiter's callback, which appends here.
    std::vector<std::string> resumed;
    auto first = std::make_shared<LogLockClaim>();
    auto second = std::make_shared<LogLockClaim>();
    auto third = std::make_shared<LogLockClaim>();
    auto fourth = std::make_shared<LogLockClaim>();
    // Makes a callback that records who was woken. Being woken does not finish the matter: the
    // claimant calls claim_log_lock again and then gets true.
    const auto resume = [&](std::string name) { return [&resumed, name] { resumed.push_back(name); }; };
    ASSERT_TRUE(claim_log_lock(first, resume("first")));
    EXPECT_TRUE(claim_log_lock(first, resume("first"))) << "a claim that holds it holds it";
    EXPECT_FALSE(claim_log_lock(second, resume("second")));
    EXPECT_FALSE(claim_log_lock(third, resume("third")));
    EXPECT_FALSE(claim_log_lock(fourth, resume("fourth")));
    EXPECT_FALSE(claim_log_lock(second, resume("again"))) << "a queued claim is not queued twice";

    release_log_lock(*first);
    EXPECT_EQ(resumed, std::vector<std::string>{"second"});
    EXPECT_TRUE(claim_log_lock(second, resume("second")));
    // The queue is now third, fourth, first; `first` joins at the end although it held the lock
    // before.
    EXPECT_FALSE(claim_log_lock(first, resume("first"))) << "a newcomer waits behind the queue";
    // The third gives up while it waits: the lock passes through it.
    third.reset();
    // Destroying the claim that holds the lock releases it, just as release_log_lock does. The
    // callback of `third` still appears, ahead of fourth's, although the test has dropped that
    // claim.
    second.reset();
    EXPECT_EQ(resumed, (std::vector<std::string>{"second", "third", "fourth"}));
    EXPECT_TRUE(claim_log_lock(fourth, resume("fourth")));
    // With `fourth` gone, `first` is the last one waiting and gets its turn.
    fourth.reset();
    EXPECT_EQ(resumed.back(), "first");
    EXPECT_TRUE(claim_log_lock(first, resume("first")));
    release_log_lock(*first);
    auto later = std::make_shared<LogLockClaim>();
    EXPECT_TRUE(claim_log_lock(later, resume("later"))) << "free again";
}

TEST(crawler, written_form) {
    EXPECT_EQ(write_llm_log({}), "[]");
    EXPECT_EQ(write_llm_log({{"a", "b"}, {"c", "d"}}),
              R"([{"address":"a","user_agent":"b"},{"address":"c","user_agent":"d"}])");
    EXPECT_EQ(write_llm_log({{"\b\f\r\x1f", "/"}}), R"([{"address":"\b\f\r\u001f","user_agent":"/"}])");
}

// `depth` must be at least 2, for the outer array and the entry object; a smaller value would wrap
// around, as the type is unsigned. With 128 there are 126 inner arrays.
std::string nested(std::size_t depth) {
    // The top-level array holds one entry object whose extra key holds
    // arrays, so that the deepest array sits `depth` levels down.
    const std::size_t inner = depth - 2;
    return "[{\"x\":" + std::string(inner, '[') + std::string(inner, ']') + ",\"address\":\"a\",\"user_agent\":\"b\"}]";
}

// The limits stand side by side in the table: 128 levels are read and 129 refused, 1e300 is read
// and 1e400 refused. Repeated keys are refused in an entry but not inside an ignored value. The
// texts with a zero byte give their length, since a std::string made from a literal alone would
// stop at that byte.
TEST(crawler, read_form) {
    const struct {
        std::string text;
        std::optional<std::vector<std::string>> entries;  // absent: refused
    } cases[] = {
        {"[]", std::vector<std::string>{}},
        {" \t\r\n[ ] \n\n", std::vector<std::string>{}},
        {R"([{"address":"a","user_agent":"b"}])", std::vector<std::string>{"a | b"}},
        {R"([{"user_agent":"b","address":"a"}])", std::vector<std::string>{"a | b"}},
        {R"([["a","b"],{"address":"c","user_agent":"d"}])", std::vector<std::string>{"a | b", "c | d"}},
        {R"([{"address":"a","n":null,"o":{"p":[1,2.5,true]},"user_agent":"b"}])", std::vector<std::string>{"a | b"}},
        {R"([{"address":"\u00e9\ud83d\ude00\n","user_agent":""}])",
         std::vector<std::string>{"\xC3\xA9\xF0\x9F\x98\x80\n | "}},
        {nested(128), std::vector<std::string>{"a | b"}},
        // A key given twice counts only among an entry's own keys, not inside
        // values that are ignored.
        {R"([{"address":"a","user_agent":"b","x":{"k":1,"k":2}}])", std::vector<std::string>{"a | b"}},
        {R"([{"address":"a","x":[{"address":1,"address":2}],"user_agent":"b"}])", std::vector<std::string>{"a | b"}},
        {R"([{"address":"a","n":[-18446744073709551616,1e300],"user_agent":"b"}])", std::vector<std::string>{"a | b"}},
        {"\xEF\xBB\xBF[]", std::vector<std::string>{}},
        // Refused.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{}", std::nullopt},
        {"\"text\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"[\"a\"]", std::nullopt},
        {"[null]", std::nullopt},
        {R"([{"address":"a"}])", std::nullopt},
        {R"([{"user_agent":"b"}])", std::nullopt},
        {R"([{}])", std::nullopt},
        {R"([{"address":1,"user_agent":"b"}])", std::nullopt},
        {R"([{"address":"a","user_agent":null}])", std::nullopt},
        {R"([{"address":"a","user_agent":["b"]}])", std::nullopt},
        {R"([{"address":{},"user_agent":"b"}])", std::nullopt},
        {R"([{"address":"a","user_agent":"b","address":"a"}])", std::nullopt},
        {R"([{"address":"a","user_agent":"b","x":1,"x":1}])", std::nullopt},
        {R"([[]])", std::nullopt},
        {R"([["a"]])", std::nullopt},
        {R"([["a","b","c"]])", std::nullopt},
        {R"([["a",2]])", std::nullopt},
        {R"([[1,"b"]])", std::nullopt},
        {R"([[["a"],"b"]])", std::nullopt},
        {nested(129), std::nullopt},
        {std::string(129, '[') + std::string(129, ']'), std::nullopt},
        {"[] x", std::nullopt},
        {"[][]", std::nullopt},
        {"[]\n]", std::nullopt},
        {std::string("[]\0[1]", 6), std::nullopt},
        {std::string("[\"a\0\",\"b\"]", 10), std::nullopt},
        {"[[\"a\",\"b\"],]", std::nullopt},
        {"[{\"address\":\"a\",\"user_agent\":\"b\",}]", std::nullopt},
        {"[[\"\\ud800\",\"b\"]]", std::nullopt},
        {"['a','b']", std::nullopt},
        {"[1e400]", std::nullopt},
        {"\xEF\xBB[]", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string reason;
        const auto entries = parse_llm_log(c.text, reason);
        // Asserted, because the lines below dereference both optionals and may do so only when
        // both hold a value or the loop has moved on.
        ASSERT_EQ(entries.has_value(), c.entries.has_value()) << c.text << " " << reason;
        // The form without a reason must come to the same verdict as the form with one.
        EXPECT_EQ(parse_llm_log(c.text).has_value(), c.entries.has_value()) << c.text;
        if (!entries) {
            EXPECT_NE(reason, "") << c.text;
            continue;
        }
        std::vector<std::string> flat;
        for (const LlmEntry& entry : *entries) flat.push_back(entry.address + " | " + entry.user_agent);
        EXPECT_EQ(flat, *c.entries) << c.text;
    }
}

// Entries are numbered from 1 in the messages. One string serves all the calls without being
// cleared, so each failure must replace the earlier reason and not add to it.
TEST(crawler, refusal_reasons_name_the_fault) {
    std::string reason;
    EXPECT_FALSE(parse_llm_log(R"([["a","b"],{"address":"a","user_agent":"b","address":"c"}])", reason));
    EXPECT_EQ(reason, "entry 2: key \"address\" is given twice");
    EXPECT_FALSE(parse_llm_log(R"([{"address":"a"}])", reason));
    EXPECT_EQ(reason, "entry 1: \"user_agent\" is missing");
    EXPECT_FALSE(parse_llm_log(nested(129), reason));
    EXPECT_EQ(reason, "entry 1: nested more than 128 levels deep");
    EXPECT_FALSE(parse_llm_log("{}", reason));
    EXPECT_EQ(reason, "the log must hold an array");
}

// What the writer produces, the reader must take back unchanged, including empty strings, an
// escaped control byte, a four-byte character and a bare 0x7f.
TEST(crawler, written_form_reads_back) {
    const std::vector<LlmEntry> entries{{"", ""}, {"1.2.3.4", "GPTBot \"x\"\\\x1b"}, {"\xF0\x9F\x98\x80", "\x7f"}};
    const auto back = parse_llm_log(write_llm_log(entries));
    ASSERT_TRUE(back);
    // Asserted before the loop, which indexes `back` by the size of `entries`.
    ASSERT_EQ(back->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].address, entries[i].address);
        EXPECT_EQ((*back)[i].user_agent, entries[i].user_agent);
    }
}

}  // namespace
}  // namespace quarn
