// Turning crawlers away; their addresses are kept by the log store
// (llm_log.hpp).
#include "main/crawler.hpp"
#include "main/llm_log.hpp"

#include "common/output.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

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

// The lines and the answer of a refusal, once the log has been seen to.
Response refusal(std::string_view user_agent, std::error_code log_error) {
    if (log_error) write_stdout_line("error writing ai log: " + log_error.message());
    write_stdout_line("\u2502refused to serve llm scraper: " + std::string(user_agent));
    return text_response(200, "text/plain; charset=utf-8", std::string(refusal_text));
}

// A refusal that adds to the log: what it needs of the request, and its
// claim on the log's lock.
struct LogChange {
    std::filesystem::path server_root;
    std::string address;
    std::string user_agent;
    std::shared_ptr<LogLockClaim> claim = std::make_shared<LogLockClaim>();
};

}  // namespace

std::optional<Answer> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                     const std::filesystem::path& server_root) {
    if (!is_crawler(user_agent)) return std::nullopt;
    // A crawler that reached the server without the proxy names no address;
    // it is logged once under the empty one rather than not at all.
    const std::string_view address = forwarded_for.value_or(std::string_view());
    if (is_crawler_address_recorded(server_root, address)) return refusal(user_agent, {});

    // The log is to change, under its lock: one step, once the lock is the
    // refusal's, which gives it back as soon as the log is written.
    auto change = std::make_shared<LogChange>(
        LogChange{server_root, std::string(address), std::string(user_agent)});
    return ResponseSteps{
        [change]() -> std::optional<Response> {
            struct ReleaseAfterward {
                LogLockClaim& claim;
                ~ReleaseAfterward() { release_log_lock(claim); }
            };
            std::error_code error;
            {
                // Given back however the change ends, and before the lines.
                const ReleaseAfterward release{*change->claim};
                error = record_crawler_address(change->server_root, change->address, change->user_agent);
            }
            return refusal(change->user_agent, error);
        },
        [] { return false; },
        [change](std::function<void()> resume) { return claim_log_lock(change->claim, std::move(resume)); }};
}

}  // namespace quarn
