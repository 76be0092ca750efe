// Turning away the crawlers of language-model and search companies, whose
// addresses the crawler log (llm_log.hpp) keeps.
#pragma once

#include "common/answer.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarn {

// Nothing for a user agent that is not a crawler's (no file is touched);
// otherwise records the address, writes the log lines and returns the fixed
// refusal. A crawler from an address the log holds is refused at once,
// without writing; one whose address must be added comes as steps (the
// log's lock is waited for without holding a thread), which copy what they
// need. Throws RequestFailure "could not parse llm log" when the log does
// not parse (it is then left as it is), from the step when it comes as
// steps.
std::optional<Answer> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                     const std::filesystem::path& server_root);

}  // namespace quarn
