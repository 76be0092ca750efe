// Visit counting: every page directory keeps its counter in `.visits` and its
// visitors in `.visitors.json`, both hidden so that the page reader never
// takes them for sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Wall-clock time as seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
struct VisitTime {
    std::uint64_t secs_since_epoch = 0;
    std::uint32_t nanos_since_epoch = 0;  // 0 to 999999999

    friend bool operator==(const VisitTime&, const VisitTime&) = default;
};

struct Visitor {
    std::string address;  // the whole X-Forwarded-For text
    VisitTime recent_visit;
    std::int32_t visit_count = 0;

    friend bool operator==(const Visitor&, const Visitor&) = default;
};

// Counts a request to a page directory and returns the page's visit count:
// -1 for a request without X-Forwarded-For or for the feed, 0 for one that is
// not eligible (wrong host, user agent) or whose files cannot be used, else
// the stored counter plus one. An address is counted again only after 600
// seconds. Updates of one directory are serialised within the process and
// every file is replaced atomically.
std::int32_t count_visit(const std::filesystem::path& page_directory, std::string_view relative_path,
                         std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                         std::optional<std::string_view> host, std::string_view server_domain);

// Writes both files, each replaced atomically and flushed to disk: the
// visitors, then the counter, which is written only once the visitors are
// (a counter advanced past a list that lacks the visit would count its
// address again at every request). A failed write is reported as "write
// failed: {}" on standard output; the request goes on with its count. A
// directory that cannot be flushed after the renames is no failed write: it
// is reported on standard error. count_visit calls it under the directory's
// lock; a call of its own is not serialised with counting.
void save_visits(const std::filesystem::path& page_directory, const std::vector<Visitor>& visitors,
                 std::int32_t visit_count);

// The stored forms, exposed for tests and fuzzing.
std::string write_visitors_json(const std::vector<Visitor>& visitors);
std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text);
std::optional<std::int32_t> parse_visit_counter(std::string_view text);

}  // namespace quarn
