// Counting a visit: decide whether the request counts, then read, update and
// rewrite the page directory's two files under that directory's lock.
//
// The files are the only record of the site's visits, so they are handled
// with care: a file that exists but cannot be read or understood is never
// overwritten by a fresh counter or list (the visit is skipped and the reason
// goes to standard error), and every write goes through a temporary file that
// is flushed to disk and renamed over the old one, so that neither a
// concurrent reader nor a crash ever sees half a file.
#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include "common/atomic_file.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/response.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <mutex>

#include <sys/stat.h>

namespace quarn {
namespace {

// A user agent counts when it names a browser platform or curl...
constexpr std::array<std::string_view, 8> browser_words{"Safari", "curl",   "Windows", "Mac OS",
                                                       "Linux",  "iPhone", "iPad",    "Android"};
// ...and is not an uptime monitor or a fediverse server fetching a link
// preview, which name platforms too.
constexpr std::array<std::string_view, 5> robot_words{"Kuma", "Mastodon", "Go-http-client", "Misskey", "Iceshrimp"};

// An address is counted again only once more than this many whole seconds
// have passed since its last counted visit.
constexpr std::uint64_t revisit_window_seconds = 600;

constexpr std::string_view counter_name = ".visits";
constexpr std::string_view visitors_name = ".visitors.json";

bool contains_any(std::string_view text, const auto& words) {
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool is_eligible_agent(std::string_view user_agent) {
    return contains_any(user_agent, browser_words) && !contains_any(user_agent, robot_words);
}

std::int32_t plus_one(std::int32_t count) {
    // Counters wrap like the signed 32-bit numbers they are stored as.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

// Updates of one page directory are serialised through one of these mutexes.
// A fixed table keeps memory bounded however many pages the site has, and
// spreads the pages so that requests for different pages seldom wait for
// each other. Each mutex has a cache line of its own.
struct alignas(64) DirectoryLock {
    std::mutex mutex;
};
constexpr unsigned lock_bits = 8;
constinit std::array<DirectoryLock, 1u << lock_bits> directory_locks{};

std::mutex& lock_of(const std::filesystem::path& page_directory) {
    // The device and inode name the directory however its path is spelled
    // ("blog", "blog/", "blog/." or through a symbolic link), so requests for
    // one page never slip past each other. A directory that cannot be looked
    // at will fail its reads or writes anyway; its path will do as the key.
    constexpr std::uint64_t golden = 0x9E3779B97F4A7C15u;
    std::uint64_t key = 0;
    struct stat status {};
    if (::stat(page_directory.c_str(), &status) == 0) {
        key = static_cast<std::uint64_t>(status.st_dev) * golden + static_cast<std::uint64_t>(status.st_ino);
    } else {
        key = std::hash<std::string_view>{}(page_directory.native());
    }
    return directory_locks[(key * golden) >> (64 - lock_bits)].mutex;
}

// The time for the visitors file; absent before 1970, which it cannot hold.
std::optional<VisitTime> read_clock(WallClock clock) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
    if (since_epoch < 0) return std::nullopt;
    return VisitTime{static_cast<std::uint64_t>(since_epoch / 1'000'000'000),
                     static_cast<std::uint32_t>(since_epoch % 1'000'000'000)};
}

// Whole seconds from `earlier` to `later`; absent when `later` comes first.
std::optional<std::uint64_t> whole_seconds_between(VisitTime earlier, VisitTime later) {
    if (later.secs_since_epoch < earlier.secs_since_epoch ||
        (later.secs_since_epoch == earlier.secs_since_epoch &&
         later.nanos_since_epoch < earlier.nanos_since_epoch)) {
        return std::nullopt;
    }
    std::uint64_t seconds = later.secs_since_epoch - earlier.secs_since_epoch;
    if (later.nanos_since_epoch < earlier.nanos_since_epoch) --seconds;
    return seconds;
}

std::string located(const std::filesystem::path& file, std::string_view detail) {
    std::string text = file.native();
    text += ": ";
    text += detail;
    return text;
}

// Reads one of the two files. A missing file is the fresh state of a page
// never visited (absent text, true); any other failure is reported and
// makes the visit unusable (false).
bool read_visit_file(const std::filesystem::path& file, std::string_view what, std::optional<std::string>& text) {
    std::error_code error;
    text = read_text_file(file, error);
    if (text || error == std::errc::no_such_file_or_directory) return true;
    report_failure(std::string("could not read ") + std::string(what), located(file, error.message()));
    return false;
}

std::optional<std::int32_t> load_counter(const std::filesystem::path& page_directory) {
    const std::filesystem::path file = page_directory / counter_name;
    std::optional<std::string> text;
    if (!read_visit_file(file, "visit counter", text)) return std::nullopt;
    if (!text) return 0;
    std::string reason;
    auto counter = parse_visit_counter(*text, reason);
    if (!counter) report_failure("could not parse visit counter", located(file, reason));
    return counter;
}

std::optional<std::vector<Visitor>> load_visitors(const std::filesystem::path& page_directory) {
    const std::filesystem::path file = page_directory / visitors_name;
    std::optional<std::string> text;
    if (!read_visit_file(file, "visitors file", text)) return std::nullopt;
    if (!text) return std::vector<Visitor>{};
    std::string reason;
    auto visitors = parse_visitors_json(*text, reason);
    if (!visitors) report_failure("could not parse visitors file", located(file, reason));
    return visitors;
}

void report_write_failure(const std::error_code& error) {
    if (error) write_stdout_line("write failed: " + error.message());
}

}  // namespace

void save_visits(const std::filesystem::path& page_directory, const std::vector<Visitor>& visitors,
                 std::int32_t visit_count) {
    // Callers hold the directory's lock. Both writes are made before anything
    // is reported, so that a broken standard output cannot cost the second.
    const std::error_code visitors_error =
        replace_file_atomically(page_directory / visitors_name, write_visitors_json(visitors));
    char digits[12];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), visit_count).ptr;
    const std::error_code counter_error =
        replace_file_atomically(page_directory / counter_name, std::string_view(digits, end));
    // Flushing the directory makes the renames durable; the files are
    // written whatever it gives, so its failure is reported apart.
    if (!visitors_error || !counter_error) flush_directory_or_report(page_directory);
    report_write_failure(visitors_error);
    report_write_failure(counter_error);
}

std::int32_t count_visit(const std::filesystem::path& page_directory, std::string_view relative_path,
                         std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                         std::optional<std::string_view> host, std::string_view server_domain, WallClock clock) {
    if (is_feed_path(relative_path) || !forwarded_for) return -1;
    if (!host || *host != server_domain || !is_eligible_agent(user_agent)) return 0;
    const std::string_view address = *forwarded_for;
    // The visitors file is JSON text, which cannot hold such an address (the
    // server's routes admit only printable ASCII in the header anyway).
    if (!is_valid_utf8(address)) return 0;

    const std::lock_guard guard(lock_of(page_directory));
    // Read under the lock, so that the list stays in the order of its visits.
    const std::optional<VisitTime> now = read_clock(clock);
    if (!now) {
        report_failure("could not record visit", "SystemTime must be later than UNIX_EPOCH");
        return 0;
    }
    const std::optional<std::int32_t> stored = load_counter(page_directory);
    if (!stored) return 0;
    const std::int32_t visit_count = plus_one(*stored);
    std::optional<std::vector<Visitor>> visitors = load_visitors(page_directory);
    if (!visitors) return 0;

    const auto found = std::find_if(visitors->begin(), visitors->end(),
                                    [address](const Visitor& visitor) { return visitor.address == address; });
    if (found == visitors->end()) {
        visitors->push_back(Visitor{std::string(address), *now, 1});
    } else {
        const std::optional<VisitTime> fresh = read_clock(clock);
        const auto elapsed = fresh ? whole_seconds_between(found->recent_visit, *fresh) : std::nullopt;
        if (!elapsed) {
            report_failure("could not determine time since last visit",
                           located(page_directory / visitors_name, "the last visit of " + std::string(address) +
                                                                        " lies in the future"));
            return 0;
        }
        if (*elapsed <= revisit_window_seconds) return visit_count;
        found->recent_visit = *now;
        found->visit_count = plus_one(found->visit_count);
        std::rotate(found, found + 1, visitors->end());
        write_stdout_line("|incrementing page visits for user from " + std::string(address));
    }
    save_visits(page_directory, *visitors, visit_count);
    return visit_count;
}

std::int32_t count_visit(const std::filesystem::path& page_directory, std::string_view relative_path,
                         std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                         std::optional<std::string_view> host, std::string_view server_domain) {
    return count_visit(page_directory, relative_path, user_agent, forwarded_for, host, server_domain,
                       [] { return std::chrono::system_clock::now(); });
}

}  // namespace quarn
