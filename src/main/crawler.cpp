// Turning crawlers away; their addresses are kept by the log store
// (llm_log.hpp).
#include "main/crawler.hpp"
#include "main/llm_log.hpp"

#include "common/log_text.hpp"
#include "common/output.hpp"

#include <algorithm>
#include <array>

namespace quarn {
namespace {

// Tested in this order, case-sensitively, anywhere in the user agent.
constexpr std::array<std::string_view, 9> crawler_words{"GPTBot",    "openai",        "ChatGPT",
                                                        "Claude",    "CCBot",         "anthropic",
                                                        "PerplexityBot", "Amazonbot", "Googlebot"};

constexpr std::string_view refusal_text = "llms breaks the internet and ruin our world, fuck off";

bool is_crawler(std::string_view user_agent) {
    return std::any_of(crawler_words.begin(), crawler_words.end(),
                       [user_agent](std::string_view word) { return user_agent.find(word) != std::string_view::npos; });
}

}  // namespace

std::optional<Response> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                       const std::filesystem::path& server_root) {
    if (!is_crawler(user_agent)) return std::nullopt;
    // A crawler that reached the server without the proxy names no address;
    // it is logged once under the empty one rather than not at all.
    const std::string_view address = forwarded_for.value_or(std::string_view());

    if (const std::error_code error = record_crawler_address(server_root, address, user_agent)) {
        write_stdout_line("error writing ai log: " + error.message());
    }
    write_stdout_line("\u2502refused to serve llm scraper: " + escape_log_text(user_agent));
    return text_response(200, "text/plain; charset=utf-8", std::string(refusal_text));
}

}  // namespace quarn
