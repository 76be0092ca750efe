// The crawler log, server_root/.llm_log: its stored form and the update
// that records an address.
//
// The server writes the log compactly; by hand it may also hold ["address",
// "user agent"] pairs, keys in any order and keys of other meaning, all of
// which the reader accepts.
//
// The log is the only record of the crawlers seen, so it is handled like the
// visit files: a log that exists but cannot be read is never replaced by a
// fresh list, one that does not parse fails the request and stays as it is,
// and every write goes through a temporary file that is flushed and renamed
// over the old one. One mutex serialises the whole read-modify-write, so that
// refusals at the same moment neither lose an address nor read a half file.
#include "main/llm_log.hpp"

#include "common/atomic_file.hpp"
#include "common/file_snapshot.hpp"
#include "common/files.hpp"
#include "common/json_list.hpp"
#include "common/json_text.hpp"
#include "common/output.hpp"
#include "common/request_failure.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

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

// The server has one site root and so one log; a single mutex is all the
// coordination the log needs, and refusals are rare enough not to queue.
std::mutex log_mutex;

// The text as the log will hold it. Only text that is not UTF-8 changes; an
// address is compared in this form, so that such an address, too, is recorded
// once rather than at every refusal.
std::string storable(std::string_view text) { return as_stored_in_json(text); }

// Gives the thread's reading buffers back after an unusually large log,
// whichever way the refusal ends.
struct TrimBuffersAfterward {
    ~TrimBuffersAfterward() { trim_llm_log_buffers(); }
};

std::string located(const std::filesystem::path& file, std::string_view detail) {
    std::string text = file.native();
    text += ": ";
    text += detail;
    return text;
}

}  // namespace

std::error_code record_crawler_address(const std::filesystem::path& server_root, std::string_view address,
                                       std::string_view user_agent) {
    const std::filesystem::path log = server_root / log_name;
    const std::lock_guard guard(log_mutex);

    const TrimBuffersAfterward trim;
    std::error_code read_error;
    const std::optional<FileSnapshot> read =
        read_file_snapshot(log, json_list::thread_scratch().text, json_list::padding, read_error);
    std::span<const LlmEntryView> entries;
    if (read && read->file) {
        std::string reason;
        const auto parsed = read_llm_log(read->text, reason);
        // The parser checks UTF-8 as it goes; only a log it refuses needs a
        // second look to tell text that is not UTF-8 from text that is not JSON.
        if (!parsed && !simdjson::validate_utf8(read->text)) read_error = not_utf8_error();
        else if (!parsed) throw RequestFailure{"could not parse llm log", reason};
        else entries = *parsed;
    }
    if (read_error) {
        // Its entries would be lost to a fresh list: leave it for someone
        // to mend, and refuse the crawler all the same.
        report_failure("could not read llm log", located(log, read_error.message()));
        return {};
    }

    const std::string stored_address = storable(address);
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const LlmEntryView& entry) { return entry.address == stored_address; });
    const std::string stored_user_agent = known ? std::string() : storable(user_agent);
    const LlmEntryView added{stored_address, stored_user_agent};

    // Rewritten even when nothing was added, which also brings a log that
    // was edited by hand back to the compact form.
    const std::error_code error = replace_file_atomically(log, write_llm_log(entries, known ? nullptr : &added));
    if (!error) flush_directory_or_report(server_root.empty() ? std::filesystem::path(".") : server_root);
    return error;
}

}  // namespace quarn
