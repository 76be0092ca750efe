// Turning crawlers away; their addresses are kept by the log store
// (llm_log.hpp).
#include "main/crawler.hpp"
#include "main/llm_log.hpp"

#include "common/log_text.hpp"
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
    write_stdout_line("\u2502refused to serve llm scraper: " + escape_log_text(user_agent));
    return text_response(200, "text/plain; charset=utf-8", std::string(refusal_text));
}

// How much of the log a refusal searches before it answers or gives way:
// a log this small is searched at once (a few hundredths of a millisecond),
// a larger one a piece of about a quarter of a millisecond at a time.
constexpr std::size_t searched_at_once = 256 * 1024;
constexpr std::size_t searched_per_step = 1024 * 1024;

// A refusal answered in steps: what it needs of the request, its look at
// the log, and, once the log is to change, its claim on the log's lock.
struct Refusal {
    std::filesystem::path server_root;
    std::string address;
    std::string user_agent;
    std::shared_ptr<AddressLookup> lookup;
    bool changing = false;
    std::shared_ptr<LogLockClaim> claim = std::make_shared<LogLockClaim>();
};

// Adds the address under the log's lock, which the refusal holds by now and
// gives back however the change ends, before the lines are written.
Response change_log(Refusal& refusing) {
    struct ReleaseAfterward {
        LogLockClaim& claim;
        ~ReleaseAfterward() { release_log_lock(claim); }
    };
    std::error_code error;
    {
        const ReleaseAfterward release{*refusing.claim};
        error = record_crawler_address(refusing.server_root, refusing.address, refusing.user_agent);
    }
    return refusal(refusing.user_agent, error);
}

}  // namespace

std::optional<Answer> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                     const std::filesystem::path& server_root) {
    if (!is_crawler(user_agent)) return std::nullopt;
    // A crawler that reached the server without the proxy names no address;
    // it is logged once under the empty one rather than not at all.
    const std::string_view address = forwarded_for.value_or(std::string_view());
    auto lookup = start_address_lookup(server_root, address);
    const LookupResult first = look_on(*lookup, searched_at_once);
    if (first == LookupResult::recorded) return refusal(user_agent, {});

    // The rest of a large log is searched in steps, as expensive work
    // behind the gate, so that crawlers never take every thread from the
    // pages; a log that is to change waits for its lock.
    auto refusing = std::make_shared<Refusal>(
        Refusal{server_root, std::string(address), std::string(user_agent), std::move(lookup),
                first == LookupResult::not_recorded});
    return ResponseSteps{
        [refusing]() -> std::optional<Response> {
            if (refusing->changing) return change_log(*refusing);
            switch (look_on(*refusing->lookup, searched_per_step)) {
            case LookupResult::recorded: return refusal(refusing->user_agent, {});
            case LookupResult::not_recorded: refusing->changing = true; break;
            case LookupResult::unfinished: break;
            }
            return std::nullopt;
        },
        [refusing] { return !refusing->changing; },
        [refusing](std::function<void()> resume) {
            return !refusing->changing || claim_log_lock(refusing->claim, std::move(resume));
        }};
}

}  // namespace quarn
