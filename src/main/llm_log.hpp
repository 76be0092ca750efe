// The crawler log, server_root/.llm_log: each address a refused crawler came
// from, once, with the user agent it first came with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn {

struct LlmEntry {
    std::string address;
    std::string user_agent;

    friend bool operator==(const LlmEntry&, const LlmEntry&) = default;
};

// Adds `address` to the log unless it is there already, and rewrites the
// log. Returns the error of a failed write, for the caller to report. A log
// that cannot be read is left as it is (reported on standard error, nothing
// returned); one that does not parse throws RequestFailure "could not parse
// llm log". A site root that cannot be flushed after the rename is no failed
// write (the log is in place) and goes to standard error at once.
std::error_code record_crawler_address(const std::filesystem::path& server_root, std::string_view address,
                                       std::string_view user_agent);

// The log's stored forms, exposed for tests and fuzzing.
std::string write_llm_log(const std::vector<LlmEntry>& entries);
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text);
// The same, saying in `error` why a text is refused.
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error);

}  // namespace quarn
