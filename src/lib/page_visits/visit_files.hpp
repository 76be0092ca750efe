// Pieces of visit counting that its two source files and its tests share but
// the rest of the server has no use for.
#pragma once

#include "page_visits/page_visits.hpp"

#include <chrono>
#include <span>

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

// A visitor as read from the file, its address borrowed from the thread's
// JSON parser.
struct VisitorView {
    std::string_view address;
    VisitTime recent_visit;
    std::int32_t visit_count = 0;
};

// Reads the visitors of a file's text, which must be followed in memory by
// json_list::padding readable bytes. The list and its addresses belong to
// the calling thread and stay valid until its next read of a JSON file.
std::optional<std::span<const VisitorView>> read_visitors(std::string_view padded_text, std::string& error);

// Gives the thread's reading buffers back after an unusually large file;
// what read_visitors returned is then gone.
void trim_visitor_buffers();

// The written form of `visitors` without the one at position `left_out`
// (none when it is past the end), followed by `appended` when given. The
// text is sized before it is written.
std::string write_visitors_json(std::span<const VisitorView> visitors, std::size_t left_out,
                                const VisitorView* appended);

// Appends one entry in its written form, without a separating comma.
void append_visitor_json(std::string& out, const VisitorView& visitor);

// An entry of a file in the written form: the visitor and where its text
// lies, from its "{" to just past its "}".
struct CompactEntry {
    VisitorView visitor;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// What a search of a file in the written form found: how many entries it
// holds, and the first whose address equals the one searched for, byte for
// byte.
struct CompactSearch {
    std::size_t entries = 0;
    std::optional<CompactEntry> found;
};

// Searches `text` for `address` when it is exactly what write_visitors_json
// writes for some list (as every file the server wrote is); absent for any
// other text, which read_visitors must then read. A text the search accepts
// is one that read_visitors accepts, with the same entries.
std::optional<CompactSearch> search_compact_visitors(std::string_view text, std::string_view address);

}  // namespace quarn
