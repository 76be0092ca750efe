// The crawler log as the refusal reads and writes it, without copying its
// entries: what the rest of the server and the tests use is in crawler.hpp.
#pragma once

#include "main/crawler.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quarn {

// An entry as read from the log, its texts borrowed from the thread's JSON
// parser.
struct LlmEntryView {
    std::string_view address;
    std::string_view user_agent;
};

// Reads the entries of a log's text, which must be followed in memory by
// json_list::padding readable bytes. The list and its texts belong to the
// calling thread and stay valid until its next read of a JSON file.
std::optional<std::span<const LlmEntryView>> read_llm_log(std::string_view padded_text, std::string& error);

// Gives the thread's reading buffers back after an unusually large log;
// what read_llm_log returned is then gone.
void trim_llm_log_buffers();

// The written form of `entries`, followed by `appended` when given. The text
// is sized before it is written.
std::string write_llm_log(std::span<const LlmEntryView> entries, const LlmEntryView* appended);

}  // namespace quarn
