// Pieces of visit counting that its two source files and its tests share but
// the rest of the server has no use for.
#pragma once

#include "page_visits/page_visits.hpp"

#include <chrono>

namespace quarn {

// The wall clock that count_visit reads. The server uses the system clock;
// tests substitute their own so that they can stand at any time.
using WallClock = std::chrono::system_clock::time_point (*)();

std::int32_t count_visit(const std::filesystem::path& page_directory, std::string_view relative_path,
                         std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                         std::optional<std::string_view> host, std::string_view server_domain, WallClock clock);

// The readers with the reason for a refusal, for the failure reports.
std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text, std::string& error);
std::optional<std::int32_t> parse_visit_counter(std::string_view text, std::string& error);

}  // namespace quarn
