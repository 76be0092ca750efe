// The crawler log, server_root/.llm_log: its stored form, the search of a
// log as the server writes it, and the update that records an address.
//
// The server writes the log compactly; by hand it may also hold ["address",
// "user agent"] pairs, keys in any order and keys of other meaning, all of
// which the reader accepts.
//
// The log is the only record of the crawlers seen, so it is handled like the
// visit files: a log that exists but cannot be read is never replaced by a
// fresh list, one that does not parse fails the request and stays as it is,
// and every write goes through a temporary file that is flushed and renamed
// over the old one. A refusal from an address the log holds changes nothing,
// so it only reads: a log as the server writes it is matched against the
// writer's own bytes a piece at a time, which costs one pass over the file
// and no memory that grows with it. Only a change takes the log's lock, and
// reads the log again under it, so that refusals at the same moment never
// lose an address; the lock is handed from one refusal to the next, which
// waits for it without holding a thread.
#include "main/llm_log.hpp"

#include "common/atomic_file.hpp"
#include "common/fd_io.hpp"
#include "common/file_snapshot.hpp"
#include "common/files.hpp"
#include "common/json_list.hpp"
#include "common/json_text.hpp"
#include "common/output.hpp"
#include "common/request_failure.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace quarn {
namespace {

namespace dom = simdjson::dom;

// An entry as read from the log, its texts borrowed from the thread's JSON
// parser.
struct LlmEntryView {
    std::string_view address;
    std::string_view user_agent;
};

constexpr std::string_view log_name = ".llm_log";
constexpr std::string_view not_an_array = "the log must hold an array";

// The largest entry the writer makes, less its two texts.
constexpr std::size_t entry_frame_size = std::string_view(R"({"address":"","user_agent":""},)").size();

void append_entry(std::string& out, std::string_view address, std::string_view user_agent) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"address\":";
    append_json_string(out, address);
    out += ",\"user_agent\":";
    append_json_string(out, user_agent);
    out.push_back('}');
}

std::size_t entry_size(std::string_view address, std::string_view user_agent) {
    return entry_frame_size + json_string_size(address) + json_string_size(user_agent);
}

// An entry written as [address, user agent].
std::string read_pair(dom::array pair, LlmEntryView& entry) {
    std::size_t position = 0;
    for (const dom::element value : pair) {
        switch (position++) {
        case 0:
            if (value.get_string().get(entry.address)) return "the address must be a string";
            break;
        case 1:
            if (value.get_string().get(entry.user_agent)) return "the user agent must be a string";
            break;
        default: return "an entry array must hold exactly two strings";
        }
    }
    if (position != 2) return "an entry array must hold exactly two strings";
    return {};
}

// Reads one entry of the log; the fault when it is not one.
std::string read_entry(dom::element element, LlmEntryView& entry) {
    dom::array pair;
    if (!element.get_array().get(pair)) return read_pair(pair, entry);
    dom::object object;
    if (element.get_object().get(object)) return "an entry must be an object or a two-element array";
    json_list::RepeatedKeys keys = json_list::repeated_keys(object);
    bool has_address = false, has_user_agent = false;
    for (const auto field : object) {
        if (json_list::repeats(keys, field.key)) return json_list::given_twice(field.key);
        if (field.key == "address") {
            if (field.value.get_string().get(entry.address)) return "the address must be a string";
            has_address = true;
        } else if (field.key == "user_agent") {
            if (field.value.get_string().get(entry.user_agent)) return "the user agent must be a string";
            has_user_agent = true;
        }
    }
    if (!has_address) return "\"address\" is missing";
    if (!has_user_agent) return "\"user_agent\" is missing";
    return {};
}

std::vector<LlmEntryView>& thread_entries() {
    thread_local std::vector<LlmEntryView> entries;
    return entries;
}

// Reads the entries of a log's text, which must be followed in memory by
// json_list::padding readable bytes. The list and its texts belong to the
// calling thread and stay valid until its next read of a JSON file.
std::optional<std::span<const LlmEntryView>> read_llm_log(std::string_view padded_text, std::string& error) {
    return json_list::read_entries(json_list::parse(padded_text, not_an_array, error), thread_entries(), read_entry,
                                   error);
}

// Gives the thread's reading buffers back after an unusually large log;
// what read_llm_log returned is then gone.
void trim_llm_log_buffers() {
    json_list::trim_thread_scratch();
    json_list::trim_entries(thread_entries());
}

// The written form of `entries`, followed by `appended` when given. The text
// is sized before it is written.
std::string write_llm_log(std::span<const LlmEntryView> entries, const LlmEntryView* appended) {
    std::size_t size = std::string_view("[]").size();
    for (const LlmEntryView& entry : entries) size += entry_size(entry.address, entry.user_agent);
    if (appended) size += entry_size(appended->address, appended->user_agent);
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const LlmEntryView& entry : entries) append_entry(out, entry.address, entry.user_agent);
    if (appended) append_entry(out, appended->address, appended->user_agent);
    out.push_back(']');
    return out;
}

}  // namespace

std::string write_llm_log(const std::vector<LlmEntry>& entries) {
    std::vector<LlmEntryView> views;
    views.reserve(entries.size());
    for (const LlmEntry& entry : entries) views.push_back({entry.address, entry.user_agent});
    return write_llm_log(views, nullptr);
}

std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error) {
    const auto views =
        json_list::read_entries(json_list::parse_copy(text, not_an_array, error), thread_entries(), read_entry, error);
    if (!views) return std::nullopt;
    std::vector<LlmEntry> entries;
    entries.reserve(views->size());
    for (const LlmEntryView& view : *views) entries.push_back({std::string(view.address), std::string(view.user_agent)});
    return entries;
}

std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text) {
    std::string ignored;
    return parse_llm_log(text, ignored);
}

namespace {

// The writer's text around the two strings of an entry.
constexpr std::string_view entry_opening = R"({"address":")";
constexpr std::string_view between_strings = R"(","user_agent":")";
constexpr std::string_view entry_closing = R"("})";

// The log as the search sees it: a window onto its bytes, refilled from the
// file a piece at a time, or its whole text at once.
struct LogWindow {
    const char* at;
    const char* end;
    int file = -1;                  // none: the window holds the whole text
    std::string* pieces = nullptr;  // where the file is read into
    bool failed = false;            // a read failed: the search gives up
    std::size_t bytes_read = 0;     // from the file so far
};

// Large enough that a log costs few reads, small enough to stay in the
// cache while it is searched.
constexpr std::size_t piece_size = 256 * 1024;

// Whether at least `wanted` bytes (a few) are in the window, reading on
// when they are not and the file has more.
bool have(LogWindow& window, std::size_t wanted) {
    auto left = static_cast<std::size_t>(window.end - window.at);
    if (left >= wanted || window.file < 0) return left >= wanted;
    std::string& pieces = *window.pieces;
    std::memmove(pieces.data(), window.at, left);
    while (left < wanted) {
        const ssize_t got = read_retrying(window.file, pieces.data() + left, pieces.size() - left);
        if (got <= 0) {
            window.failed = got < 0;
            window.file = -1;  // the file is at its end for this search
            break;
        }
        left += static_cast<std::size_t>(got);
        window.bytes_read += static_cast<std::size_t>(got);
    }
    window.at = pieces.data();
    window.end = pieces.data() + left;
    return left >= wanted;
}

bool take(LogWindow& window, std::string_view literal) {
    if (!have(window, literal.size()) || std::memcmp(window.at, literal.data(), literal.size()) != 0) return false;
    window.at += literal.size();
    return true;
}

bool take(LogWindow& window, char c) {
    if (!have(window, 1) || *window.at != c) return false;
    ++window.at;
    return true;
}

bool at_end(LogWindow& window) { return !have(window, 1) && !window.failed; }

std::uint64_t load_8(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Bytes that the writer copies into a string as they are and that need no
// second look: ASCII from the space up (DEL too), but the quote and the
// backslash.
bool is_plain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Whether the eight bytes of `word` are all plain: a user agent is mostly
// that, and is skipped eight bytes at a time.
bool all_plain(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high = 0x8080808080808080u;
    const auto has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & high;
    return ((word & high) | below_space | has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'))) ==
           0;
}

// The length of the escape that starts at `at` (a backslash) when it is one
// the writer writes, 0 otherwise: the short escapes, and \u00XX in lower
// case for the controls that have none.
std::size_t written_escape_length(const char* at, const char* end) {
    if (end - at < 2) return 0;
    switch (at[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return 2;
    case 'u': break;
    default: return 0;
    }
    if (end - at < 6 || at[2] != '0' || at[3] != '0' || (at[4] != '0' && at[4] != '1')) return 0;
    int low = 0;
    if (at[5] >= '0' && at[5] <= '9') low = at[5] - '0';
    else if (at[5] >= 'a' && at[5] <= 'f') low = at[5] - 'a' + 10;
    else return 0;
    const int control = (at[4] - '0') * 16 + low;
    const bool has_short_escape =
        control == '\b' || control == '\t' || control == '\n' || control == '\f' || control == '\r';
    return has_short_escape ? 0 : 6;
}

// Whether the bytes taken so far are those expected: the address searched
// for, in its written form, against an entry's.
struct Comparison {
    std::string_view expected;
    std::size_t matched = 0;
    bool equal = true;

    void compare(const char* bytes, std::size_t size) {
        if (!equal) return;
        if (expected.size() - matched < size || std::memcmp(expected.data() + matched, bytes, size) != 0) {
            equal = false;
            return;
        }
        matched += size;
    }
    bool whole() const { return equal && matched == expected.size(); }
};

// Takes the characters of a string up to its closing quote, which is left
// for the next literal: true when they are exactly what append_json_string
// writes (so also valid UTF-8). `comparison`, when given, follows them.
bool take_written_string(LogWindow& window, Comparison* comparison) {
    for (;;) {
        if (!have(window, 8) && window.at == window.end) return false;
        const char* const from = window.at;
        while (window.end - window.at >= 8 && all_plain(load_8(window.at))) window.at += 8;
        while (window.at != window.end && is_plain(*window.at)) ++window.at;
        if (comparison) comparison->compare(from, static_cast<std::size_t>(window.at - from));
        if (window.at == window.end) continue;
        const auto byte = static_cast<unsigned char>(*window.at);
        if (byte == '"') return true;
        std::size_t length = 0;
        if (byte == '\\') {
            have(window, 6);
            length = written_escape_length(window.at, window.end);
        } else if (byte >= 0x80) {
            have(window, 4);
            const int sequence = utf8_detail::sequence_length(reinterpret_cast<const unsigned char*>(window.at),
                                                              reinterpret_cast<const unsigned char*>(window.end));
            length = sequence > 0 ? static_cast<std::size_t>(sequence) : 0;
        }
        if (length == 0) return false;  // a control, or what the writer would not write
        if (comparison) comparison->compare(window.at, length);
        window.at += length;
    }
}

// How far a search has come.
struct SearchState {
    WrittenLogSearch search;
    bool begun = false;
};

enum class SearchProgress { unfinished, written_form, other_form };

// Searches on, entry by entry, until the text has ended or about `bytes`
// more of the file have been read (however much of the text is in memory).
SearchProgress search_on(LogWindow& window, std::string_view written_address, SearchState& state,
                         std::size_t bytes) {
    const std::size_t read_before = window.bytes_read;
    if (!state.begun) {
        state.begun = true;
        if (!take(window, '[')) return SearchProgress::other_form;
        if (take(window, ']')) return at_end(window) ? SearchProgress::written_form : SearchProgress::other_form;
    }
    for (;;) {
        Comparison address{written_address};
        if (!take(window, entry_opening) || !take_written_string(window, &address) ||
            !take(window, between_strings) || !take_written_string(window, nullptr) || !take(window, entry_closing)) {
            return SearchProgress::other_form;
        }
        ++state.search.entries;
        state.search.found = state.search.found || address.whole();
        if (take(window, ',')) {
            if (window.bytes_read - read_before >= bytes) return SearchProgress::unfinished;
            continue;
        }
        if (take(window, ']') && at_end(window)) return SearchProgress::written_form;
        return SearchProgress::other_form;
    }
}

constexpr std::size_t whole_text = std::numeric_limits<std::size_t>::max();

// The characters of `text` as the writer writes them between the quotes.
std::string written_characters(std::string_view text) {
    std::string written;
    append_json_string(written, text);
    written.pop_back();
    written.erase(0, 1);
    return written;
}

// Gives the thread's reading buffers back after an unusually large log,
// whichever way the change ends.
struct TrimBuffersAfterward {
    ~TrimBuffersAfterward() { trim_llm_log_buffers(); }
};

std::string located(const std::filesystem::path& file, std::string_view detail) {
    std::string text = file.native();
    text += ": ";
    text += detail;
    return text;
}

// The server has one site root and so one log, and one lock for it. It is
// held from one claim to the next: a claim that finds it taken waits in the
// queue, and the claim that gives it back hands it to the first in the
// queue, so that a newcomer cannot take it in between.
struct LogLock {
    std::mutex mutex;  // guards the lock and every claim's flags
    bool held = false;
    struct Waiter {
        std::shared_ptr<LogLockClaim> claim;  // kept alive by the queue
        std::function<void()> resume;
    };
    std::deque<Waiter> queue;
};
LogLock log_lock;

}  // namespace

// A look at the log, a piece at a time: the open file, the bytes of it in
// memory, and how far the search has come.
struct AddressLookup {
    UniqueFd file;
    std::string pieces;
    LogWindow window{nullptr, nullptr};
    std::string written_address;
    SearchState state;
    std::optional<LookupResult> result;  // once known
};

std::optional<WrittenLogSearch> search_written_llm_log(std::string_view text, std::string_view address) {
    LogWindow window{text.data(), text.data() + text.size()};
    SearchState state;
    if (search_on(window, written_characters(address), state, whole_text) != SearchProgress::written_form) {
        return std::nullopt;
    }
    return state.search;
}

std::shared_ptr<AddressLookup> start_address_lookup(const std::filesystem::path& server_root,
                                                     std::string_view address) {
    auto lookup = std::make_shared<AddressLookup>();
    // Opened as read_file_snapshot opens: a FIFO never blocks it.
    lookup->file = UniqueFd(::open((server_root / log_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!lookup->file || ::fstat(lookup->file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // Missing or unusable: the change of the log sees to it.
        lookup->result = LookupResult::not_recorded;
        return lookup;
    }
    // A small log needs no more room than itself (and the few bytes a
    // window keeps when it reads on).
    lookup->pieces.resize(std::min(piece_size, static_cast<std::size_t>(status.st_size) + 64));
    lookup->window = LogWindow{lookup->pieces.data(), lookup->pieces.data(), lookup->file.fd, &lookup->pieces};
    lookup->written_address = written_characters(address);
    return lookup;
}

LookupResult look_on(AddressLookup& lookup, std::size_t bytes) {
    if (lookup.result) return *lookup.result;
    switch (search_on(lookup.window, lookup.written_address, lookup.state, bytes)) {
    case SearchProgress::unfinished: return LookupResult::unfinished;
    case SearchProgress::written_form:
        lookup.result = lookup.state.search.found ? LookupResult::recorded : LookupResult::not_recorded;
        break;
    case SearchProgress::other_form: lookup.result = LookupResult::not_recorded; break;
    }
    lookup.file.reset();
    std::string().swap(lookup.pieces);
    return *lookup.result;
}

bool is_crawler_address_recorded(const std::filesystem::path& server_root, std::string_view address) {
    return look_on(*start_address_lookup(server_root, address), whole_text) == LookupResult::recorded;
}

std::string stored_user_agent(std::string_view user_agent) {
    std::string stored = as_stored_in_json(user_agent);
    if (stored.size() > stored_user_agent_bytes) {
        std::size_t cut = stored_user_agent_bytes;
        // Back to the first byte of the character that the cut would split.
        while (cut > 0 && (static_cast<unsigned char>(stored[cut]) & 0xC0) == 0x80) --cut;
        stored.resize(cut);
    }
    return stored;
}

std::error_code record_crawler_address(const std::filesystem::path& server_root, std::string_view address,
                                       std::string_view user_agent) {
    const std::filesystem::path log = server_root / log_name;
    const TrimBuffersAfterward trim;
    std::error_code read_error;
    const std::optional<FileSnapshot> read =
        read_file_snapshot(log, json_list::thread_scratch().text, json_list::padding, read_error);
    if (read_error) {
        // Its entries would be lost to a fresh list: leave it for someone
        // to mend, and refuse the crawler all the same.
        report_failure("could not read llm log", located(log, read_error.message()));
        return {};
    }
    const std::string stored_address = as_stored_in_json(address);
    const std::string agent = stored_user_agent(user_agent);
    const LlmEntryView added{stored_address, agent};
    std::string entry;  // the added entry in its written form, for a log in that form
    const auto add_entry = [&] {
        entry.reserve(entry_size(added.address, added.user_agent));
        entry += "{\"address\":";
        append_json_string(entry, added.address);
        entry += ",\"user_agent\":";
        append_json_string(entry, added.user_agent);
        entry += "}]";
    };

    std::string rewritten;
    std::vector<std::string_view> pieces;
    if (!read->file) {
        entry = "[";
        add_entry();
        pieces.push_back(entry);
    } else if (const auto search = search_written_llm_log(read->text, address)) {
        if (search->found) return {};
        // The log is the written form of its list: the new one is the same
        // bytes with the entry put before the "]".
        pieces.push_back(read->text.substr(0, read->text.size() - 1));
        if (search->entries > 0) entry = ",";
        add_entry();
        pieces.push_back(entry);
    } else {
        std::string reason;
        const auto parsed = read_llm_log(read->text, reason);
        if (!parsed) {
            // The parser checks UTF-8 as it goes; only a log it refuses needs
            // a second look to tell text that is not UTF-8 from text that is
            // not JSON.
            if (simdjson::validate_utf8(read->text)) throw RequestFailure{"could not parse llm log", reason};
            report_failure("could not read llm log", located(log, not_utf8_error().message()));
            return {};
        }
        const bool known = std::any_of(parsed->begin(), parsed->end(),
                                       [&](const LlmEntryView& stored) { return stored.address == stored_address; });
        // Written back compactly, unless that changes nothing.
        rewritten = write_llm_log(*parsed, known ? nullptr : &added);
        if (rewritten == read->text) return {};
        pieces.push_back(rewritten);
    }

    const std::error_code error = replace_file_atomically(log, pieces);
    if (!error) flush_directory_or_report(server_root.empty() ? std::filesystem::path(".") : server_root);
    return error;
}

LogLockClaim::~LogLockClaim() { release_log_lock(*this); }

bool claim_log_lock(const std::shared_ptr<LogLockClaim>& claim, std::function<void()> resume) {
    const std::lock_guard guard(log_lock.mutex);
    if (claim->held) return true;
    if (claim->queued) return false;  // its resume is still to come
    if (!log_lock.held) {
        log_lock.held = true;
        claim->held = true;
        return true;
    }
    claim->queued = true;
    log_lock.queue.push_back({claim, std::move(resume)});
    return false;
}

void release_log_lock(LogLockClaim& claim) {
    std::unique_lock guard(log_lock.mutex);
    if (!claim.held) return;
    claim.held = false;
    if (log_lock.queue.empty()) {
        log_lock.held = false;
        return;
    }
    const LogLock::Waiter next = std::move(log_lock.queue.front());
    log_lock.queue.pop_front();
    next.claim->held = true;
    next.claim->queued = false;
    guard.unlock();
    next.resume();
    // A claim whose answer was given up meanwhile ends with `next`, and
    // hands the lock on in turn.
}

}  // namespace quarn
