// Counting a visit: decide whether the request counts, read the page
// directory's two files, and when the visit is counted rewrite them under
// that directory's lock.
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
#include "common/file_snapshot.hpp"
#include "common/files.hpp"
#include "common/json_list.hpp"
#include "common/log_text.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <mutex>
#include <utility>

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
// each other. Each mutex has a cache line of its own (64 bytes on x86-64 and
// the usual ARM cores), so that threads taking neighbouring locks do not
// slow each other down.
constexpr std::size_t cache_line_bytes = 64;
struct alignas(cache_line_bytes) DirectoryLock {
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
    constexpr std::int64_t nanos_per_second = 1'000'000'000;
    return VisitTime{static_cast<std::uint64_t>(since_epoch / nanos_per_second),
                     static_cast<std::uint32_t>(since_epoch % nanos_per_second)};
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

void report_write_failure(const std::error_code& error) {
    if (error) write_stdout_line("write failed: " + error.message());
}

// Replaces both files, the visitors file with `visitors_text` in pieces.
// Callers hold the directory's lock. The counter follows the list: a list
// that could not be written does not hold the address, so every request
// from it would count again, and a counter advanced each time would count
// one visitor over and over (a full disk has room for the counter's few
// bytes long after the list no longer fits). The counter is written before
// anything is reported, so that a broken standard output cannot cost it.
void save_visit_files(const std::filesystem::path& page_directory, std::span<const std::string_view> visitors_text,
                      std::int32_t visit_count) {
    const std::error_code visitors_error = replace_file_atomically(page_directory / visitors_name, visitors_text);
    if (visitors_error) {
        report_write_failure(visitors_error);
        return;
    }
    constexpr std::size_t longest_count = std::string_view("-2147483648").size();
    char digits[longest_count];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), visit_count).ptr;
    const std::error_code counter_error =
        replace_file_atomically(page_directory / counter_name, std::string_view(digits, end));
    // Flushing the directory makes the renames durable; the files are
    // written whatever it gives, so its failure is reported apart.
    flush_directory_or_report(page_directory);
    report_write_failure(counter_error);
}

// The counter as stored, 0 when the file is missing; absent (and reported)
// when the file cannot be used.
std::optional<std::int32_t> load_counter(const std::filesystem::path& page_directory, FileSnapshot& snapshot) {
    const std::filesystem::path file = page_directory / counter_name;
    std::string buffer;
    std::error_code error;
    auto read = read_file_snapshot(file, buffer, 0, error);
    if (read && !is_valid_utf8(read->text)) error = not_utf8_error();
    if (error) {
        report_failure("could not read visit counter", located(file, error.message()));
        return std::nullopt;
    }
    snapshot = std::move(*read);
    const std::string_view text = std::exchange(snapshot.text, {});  // the buffer is this function's
    if (!snapshot.file) return 0;
    std::string reason;
    auto counter = parse_visit_counter(text, reason);
    if (!counter) report_failure("could not parse visit counter", located(file, reason));
    return counter;
}

// Reads the visitors file into this thread's buffer; false (and reported)
// when it exists but cannot be read.
bool read_visitors_file(const std::filesystem::path& page_directory, FileSnapshot& snapshot) {
    const std::filesystem::path file = page_directory / visitors_name;
    std::error_code error;
    auto read = read_file_snapshot(file, json_list::thread_scratch().text, json_list::padding, error);
    if (!read) {
        report_failure("could not read visitors file", located(file, error.message()));
        return false;
    }
    snapshot = std::move(*read);
    return true;
}

// The stored visitors of a file that was read, borrowed from this thread's
// parser; absent (and reported) when the file cannot be used.
std::optional<std::span<const VisitorView>> parse_visitors(const std::filesystem::path& page_directory,
                                                            const FileSnapshot& snapshot) {
    const std::filesystem::path file = page_directory / visitors_name;
    std::string reason;
    auto visitors = read_visitors(snapshot.text, reason);
    if (visitors) return visitors;
    // The parser checks UTF-8 as it goes; only a file it refuses needs a
    // second look to tell text that is not UTF-8 from text that is not JSON.
    if (!simdjson::validate_utf8(snapshot.text)) {
        report_failure("could not read visitors file", located(file, not_utf8_error().message()));
    } else {
        report_failure("could not parse visitors file", located(file, reason));
    }
    return std::nullopt;
}

// What one reading of the files decided for a request.
struct Decision {
    std::int32_t visit_count = 0;  // what the request returns
    bool counted = false;          // whether the files are to be rewritten
    bool again = false;            // a counted visit of a known address
    // The new visitors file, when counted: bytes kept from the old one (in
    // this thread's buffer), then the text written anew.
    std::string_view kept_before;
    std::string_view kept_after;
    std::string written;
    FileSnapshot counter_file;  // the files the decision rests on
    FileSnapshot visitors_file;
};

// Where the request's address stands among the stored visitors.
struct Search {
    std::optional<VisitorView> found;
    // How the new file is made around it: the old file in the written form
    // (its bytes are kept), or the list read from any other form.
    std::optional<CompactSearch> compact;
    std::span<const VisitorView> visitors;
    std::size_t found_at = 0;  // the found entry's position in `visitors`
};

// Searches the stored visitors of a file that was read; absent (and
// reported) when it cannot be used. A file in the written form, which is
// what the server writes, needs no JSON parse.
std::optional<Search> search_visitors(const std::filesystem::path& page_directory, const FileSnapshot& snapshot,
                                      std::string_view address) {
    Search search;
    if (!snapshot.file) return search;
    if ((search.compact = search_compact_visitors(snapshot.text, address))) {
        if (search.compact->found) search.found = search.compact->found->visitor;
        return search;
    }
    const auto visitors = parse_visitors(page_directory, snapshot);
    if (!visitors) return std::nullopt;
    search.visitors = *visitors;
    const auto found = std::find_if(visitors->begin(), visitors->end(),
                                    [address](const VisitorView& visitor) { return visitor.address == address; });
    search.found_at = static_cast<std::size_t>(found - visitors->begin());
    if (found != visitors->end()) search.found = *found;
    return search;
}

// The new visitors file: the stored list without the entry of `search`'s
// address (if any), then `visitor` at the end.
void make_visitors_file(const Search& search, std::string_view old_text, const VisitorView& visitor,
                        Decision& decision) {
    if (!search.compact) {
        decision.written = write_visitors_json(search.visitors, search.found_at, &visitor);
        return;
    }
    // The old text is the written form of the list, so the new one is the
    // same bytes with one entry taken out and one put before the "]".
    const std::string_view list = old_text.substr(0, old_text.size() - 1);  // without the "]"
    if (const auto& found = search.compact->found) {
        decision.kept_before = list.substr(0, found->begin);  // ends with "[" or ","
        if (found->end < list.size()) decision.kept_after = list.substr(found->end + 1);  // past its ","
    } else {
        decision.kept_before = list;
    }
    const bool after_an_entry = search.compact->found ? !decision.kept_after.empty() : search.compact->entries > 0;
    if (after_an_entry) decision.written.push_back(',');
    append_visitor_json(decision.written, visitor);
    decision.written.push_back(']');
}

// Reads both files and decides. Parsing the visitors is most of the work of
// a request, and needs no lock: files are only ever replaced whole, by
// rename, so a reader sees a whole old or a whole new file.
std::optional<Decision> decide(const std::filesystem::path& page_directory, std::string_view address,
                               WallClock clock) {
    Decision decision;
    const std::optional<std::int32_t> stored = load_counter(page_directory, decision.counter_file);
    if (!stored) return std::nullopt;
    decision.visit_count = plus_one(*stored);
    if (!read_visitors_file(page_directory, decision.visitors_file)) return std::nullopt;
    const std::optional<Search> search = search_visitors(page_directory, decision.visitors_file, address);
    if (!search) return std::nullopt;
    // Read after the files, so that a visit that they already hold was
    // counted earlier than now, and the list stays in the order of visits.
    const std::optional<VisitTime> now = read_clock(clock);
    if (!now) {
        report_failure("could not record visit", "SystemTime must be later than UNIX_EPOCH");
        return std::nullopt;
    }

    const std::optional<VisitorView>& found = search->found;
    if (!found) {
        make_visitors_file(*search, decision.visitors_file.text, VisitorView{address, *now, 1}, decision);
    } else {
        // Whether the address may count again is asked at the moment of the
        // decision: a reading of its own, taken once the entry is found,
        // against the stored visit. The visit is still stored at `now`, read
        // once after the files so that the list stays in the order of
        // visits. Measuring the window from `now` would answer differently
        // only for a visit that the search itself carries across the
        // window's end; the counter has always taken this second reading,
        // and its tests hold it to that.
        const std::optional<VisitTime> fresh = read_clock(clock);
        const auto elapsed = fresh ? whole_seconds_between(found->recent_visit, *fresh) : std::nullopt;
        if (!elapsed) {
            report_failure("could not determine time since last visit",
                           located(page_directory / visitors_name, "the last visit of " + std::string(address) +
                                                                        " lies in the future"));
            return std::nullopt;
        }
        if (*elapsed <= revisit_window_seconds) return decision;
        make_visitors_file(*search, decision.visitors_file.text,
                           VisitorView{address, *now, plus_one(found->visit_count)}, decision);
        decision.again = true;
    }
    decision.counted = true;
    return decision;
}

std::int32_t count_eligible(const std::filesystem::path& page_directory, std::string_view address, WallClock clock) {
    std::optional<Decision> decision = decide(page_directory, address, clock);
    if (!decision) return 0;
    if (!decision->counted) return decision->visit_count;

    const std::lock_guard guard(lock_of(page_directory));
    if (!is_unchanged(page_directory / counter_name, decision->counter_file) ||
        !is_unchanged(page_directory / visitors_name, decision->visitors_file)) {
        // Another request counted a visit since: decide again on its files,
        // this time under the lock.
        decision = decide(page_directory, address, clock);
        if (!decision) return 0;
        if (!decision->counted) return decision->visit_count;
    }
    if (decision->again) write_stdout_line("|incrementing page visits for user from " + escape_log_text(address));
    const std::string_view pieces[] = {decision->kept_before, decision->kept_after, decision->written};
    save_visit_files(page_directory, pieces, decision->visit_count);
    return decision->visit_count;
}

}  // namespace

void save_visits(const std::filesystem::path& page_directory, const std::vector<Visitor>& visitors,
                 std::int32_t visit_count) {
    const std::string text = write_visitors_json(visitors);
    const std::string_view pieces[] = {text};
    save_visit_files(page_directory, pieces, visit_count);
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
    const std::int32_t visit_count = count_eligible(page_directory, address, clock);
    trim_visitor_buffers();
    return visit_count;
}

std::int32_t count_visit(const std::filesystem::path& page_directory, std::string_view relative_path,
                         std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                         std::optional<std::string_view> host, std::string_view server_domain) {
    return count_visit(page_directory, relative_path, user_agent, forwarded_for, host, server_domain,
                       [] { return std::chrono::system_clock::now(); });
}

}  // namespace quarn
