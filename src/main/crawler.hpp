// Turning away the crawlers of language-model and search companies, and
// recording each address they came from once in server_root/.llm_log.
#pragma once

#include "common/response.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct LlmEntry {
    std::string address;
    std::string user_agent;
};

// Nothing for a user agent that is not a crawler's (no file is touched);
// otherwise records the address, writes the log lines and returns the fixed
// refusal. Throws RequestFailure "could not parse llm log" when the log does
// not parse (it is then left as it is).
std::optional<Response> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                       const std::filesystem::path& server_root);

// The log's stored forms, exposed for tests and fuzzing.
std::string write_llm_log(const std::vector<LlmEntry>& entries);
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text);
// The same, saying in `error` why a text is refused.
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error);

}  // namespace quarn
