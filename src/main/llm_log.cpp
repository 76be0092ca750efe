// The stored form of the crawler log. The server writes it compactly; by
// hand it may also hold ["address", "user agent"] pairs, keys in any order
// and keys of other meaning, all of which the reader accepts.
#include "main/llm_log.hpp"

#include "common/json_list.hpp"
#include "common/json_text.hpp"

#include <vector>

namespace quarn {
namespace {

namespace dom = simdjson::dom;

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

}  // namespace

std::optional<std::span<const LlmEntryView>> read_llm_log(std::string_view padded_text, std::string& error) {
    return json_list::read_entries(json_list::parse(padded_text, not_an_array, error), thread_entries(), read_entry,
                                   error);
}

void trim_llm_log_buffers() {
    json_list::trim_thread_scratch();
    json_list::trim_entries(thread_entries());
}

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

}  // namespace quarn
