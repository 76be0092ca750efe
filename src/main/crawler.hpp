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
// refusal. A crawler from an address that a small log holds is refused at
// once, without writing. Otherwise the refusal comes as steps, which copy
// what they need: the rest of a large log is searched a piece at a time
// (behind the gate), and a log that is to change waits for its lock
// without holding a thread. Throws RequestFailure "could not parse llm log"
// when the log does not parse (it is then left as it is), from the step.
std::optional<Answer> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                     const std::filesystem::path& server_root);

}  // namespace quarn
