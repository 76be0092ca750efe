// The oracle of the differential fuzz target: the bookkeeping files' readers
// built on nlohmann-json (reference_readers.cpp).
#pragma once

#include "main/llm_log.hpp"
#include "page_visits/page_visits.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::reference {

std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text, std::string& error);
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error);

}  // namespace quarn::reference
