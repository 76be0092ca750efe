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

#include <unistd.h>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;
using quarn::testing::write_file;

constexpr std::string_view refusal_body = "llms breaks the internet and ruin our world, fuck off";
constexpr std::string_view refusal_line = "\u2502refused to serve llm scraper: ";

std::string read_back(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one refusal wrote to standard output and standard error.
struct Outcome {
    std::optional<Response> response;
    std::string out;
    std::string err;
};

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
        throw;
    }
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
}

std::vector<std::string> entries_of(const fs::path& root) {
    const auto entries = parse_llm_log(read_back(root / ".llm_log"));
    EXPECT_TRUE(entries);
    std::vector<std::string> flat;
    if (entries) {
        for (const LlmEntry& entry : *entries) flat.push_back(entry.address + " | " + entry.user_agent);
    }
    return flat;
}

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
        TempDir root;
        const Outcome outcome = refuse(c.user_agent, "203.0.113.7", root.path);
        EXPECT_EQ(outcome.response.has_value(), c.refused) << c.user_agent;
        EXPECT_EQ(fs::exists(root / ".llm_log"), c.refused) << c.user_agent;
        if (!c.refused) {
            EXPECT_EQ(outcome.out, "") << c.user_agent;
            EXPECT_TRUE(fs::is_empty(root.path)) << c.user_agent;
        }
    }
}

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

TEST(crawler, new_addresses_are_appended_in_order) {
    TempDir root;
    refuse("GPTBot", "a", root.path);
    refuse("CCBot", "b", root.path);
    refuse("Claude", "c", root.path);
    EXPECT_EQ(entries_of(root.path), (std::vector<std::string>{"a | GPTBot", "b | CCBot", "c | Claude"}));
}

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

TEST(crawler, addresses_are_compared_byte_for_byte) {
    TempDir root;
    refuse("GPTBot", "1.2.3.4", root.path);
    refuse("GPTBot", "1.2.3.4 ", root.path);
    refuse("GPTBot", "1.2.3.4, 10.0.0.1", root.path);
    refuse("GPTBot", "1.2.3.4", root.path);
    EXPECT_EQ(entries_of(root.path),
              (std::vector<std::string>{"1.2.3.4 | GPTBot", "1.2.3.4  | GPTBot", "1.2.3.4, 10.0.0.1 | GPTBot"}));
}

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

TEST(crawler, bytes_that_are_not_utf8_are_stored_once_as_replacement_characters) {
    TempDir root;
    refuse("GPTBot \xFF", "x\xFE", root.path);
    refuse("GPTBot \xFF", "x\xFE", root.path);
    EXPECT_EQ(read_back(root / ".llm_log"),
              "[{\"address\":\"x\xEF\xBF\xBD\",\"user_agent\":\"GPTBot \xEF\xBF\xBD\"}]");
}

TEST(crawler, empty_list_followed_by_a_line_break_parses) {
    TempDir root;
    write_file(root / ".llm_log", "[]\n");
    const Outcome outcome = refuse("GPTBot", "9.9.9.9", root.path);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(read_back(root / ".llm_log"), R"([{"address":"9.9.9.9","user_agent":"GPTBot"}])");
}

TEST(crawler, log_that_does_not_parse_fails_the_request_and_stays) {
    for (const std::string_view broken :
         {std::string_view(""), std::string_view("[{\"address\":\"a\"}]"), std::string_view("[] []"),
          std::string_view("{\"address\":\"a\",\"user_agent\":\"b\"}"), std::string_view("[{\"address\":\"a\","),
          std::string_view("[\"a\",\"b\"]")}) {
        TempDir root;
        write_file(root / ".llm_log", broken);
        ::testing::internal::CaptureStdout();
        try {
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

TEST(crawler, missing_site_root_is_a_write_failure) {
    TempDir root;
    const Outcome outcome = refuse("GPTBot", "1.2.3.4", root / "gone");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.out, "error writing ai log: No such file or directory\n" + std::string(refusal_line) + "GPTBot\n");
    EXPECT_FALSE(fs::exists(root / "gone"));
}

TEST(crawler, concurrent_refusals_lose_no_address) {
    TempDir root;
    constexpr int threads = 8, refusals = 25;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&root, t] {
            for (int r = 0; r < refusals; ++r) {
                const std::string address = "10.0." + std::to_string(t) + "." + std::to_string(r);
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
    EXPECT_EQ(addresses.size(), static_cast<std::size_t>(threads * refusals));
    EXPECT_EQ(addresses.count("10.0.7.24"), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 1);
}

TEST(crawler, written_form) {
    EXPECT_EQ(write_llm_log({}), "[]");
    EXPECT_EQ(write_llm_log({{"a", "b"}, {"c", "d"}}),
              R"([{"address":"a","user_agent":"b"},{"address":"c","user_agent":"d"}])");
    EXPECT_EQ(write_llm_log({{"\b\f\r\x1f", "/"}}), R"([{"address":"\b\f\r\u001f","user_agent":"/"}])");
}

std::string nested(std::size_t depth) {
    // The top-level array holds one entry object whose extra key holds
    // arrays, so that the deepest array sits `depth` levels down.
    const std::size_t inner = depth - 2;
    return "[{\"x\":" + std::string(inner, '[') + std::string(inner, ']') + ",\"address\":\"a\",\"user_agent\":\"b\"}]";
}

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
        ASSERT_EQ(entries.has_value(), c.entries.has_value()) << c.text << " " << reason;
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

TEST(crawler, written_form_reads_back) {
    const std::vector<LlmEntry> entries{{"", ""}, {"1.2.3.4", "GPTBot \"x\"\\\x1b"}, {"\xF0\x9F\x98\x80", "\x7f"}};
    const auto back = parse_llm_log(write_llm_log(entries));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].address, entries[i].address);
        EXPECT_EQ((*back)[i].user_agent, entries[i].user_agent);
    }
}

}  // namespace
}  // namespace quarn
