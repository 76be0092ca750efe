// Turning crawlers away and keeping their addresses in server_root/.llm_log.
//
// The log is the only record of the crawlers seen, so it is handled like the
// visit files: a log that exists but cannot be read is never replaced by a
// fresh list, one that does not parse fails the request and stays as it is,
// and every write goes through a temporary file that is flushed and renamed
// over the old one. One mutex serialises the whole read-modify-write, so that
// refusals at the same moment neither lose an address nor read a half file.
#include "main/crawler.hpp"

#include "common/atomic_file.hpp"
#include "common/files.hpp"
#include "common/json_sax.hpp"
#include "common/json_text.hpp"
#include "common/output.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <set>

namespace quarn {
namespace {

using Json = nlohmann::json;

// Tested in this order, case-sensitively, anywhere in the user agent.
constexpr std::array<std::string_view, 9> crawler_words{"GPTBot",    "openai",        "ChatGPT",
                                                        "Claude",    "CCBot",         "anthropic",
                                                        "PerplexityBot", "Amazonbot", "Googlebot"};

constexpr std::string_view log_name = ".llm_log";
constexpr std::string_view refusal_text = "llms breaks the internet and ruin our world, fuck off";

bool is_crawler(std::string_view user_agent) {
    return std::any_of(crawler_words.begin(), crawler_words.end(),
                       [user_agent](std::string_view word) { return user_agent.find(word) != std::string_view::npos; });
}

// The server has one site root and so one log; a single mutex is all the
// coordination the log needs, and refusals are rare enough not to queue.
std::mutex log_mutex;

// The text as the log will hold it. Only text that is not UTF-8 changes; an
// address is compared in this form, so that such an address, too, is recorded
// once rather than at every refusal.
std::string storable(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string quoted;
    append_json_string(quoted, text);
    return Json::parse(quoted).get<std::string>();
}

// The reader keeps its own stack of open containers to know where each value
// belongs; the bound keeps a hostile file from making it grow without end.
constexpr std::size_t max_depth = 128;

enum class Container : std::uint8_t { list, entry_object, entry_pair, other_object, other_array };

// Where the next value goes.
enum class Slot : std::uint8_t { top, entry, address, user_agent, surplus, ignored };

constexpr unsigned address_bit = 1, user_agent_bit = 2, both_keys = 3;

struct Open {
    Container container;
    unsigned seen = 0;         // entry objects: a bit for each of our keys given
    std::size_t values = 0;    // entry pairs: the values given so far
    std::set<std::string, std::less<>> keys;  // entry objects: every key given, to refuse one given twice
};

std::string_view requirement(Slot slot) {
    switch (slot) {
    case Slot::top: return "the log must hold an array";
    case Slot::entry: return "an entry must be an object or a two-element array";
    case Slot::address: return "the address must be a string";
    case Slot::user_agent: return "the user agent must be a string";
    case Slot::surplus: return "an entry array must hold exactly two strings";
    case Slot::ignored: break;
    }
    return "unexpected value";
}

// nlohmann's DOM reader keeps the last of two equal keys without a word;
// reading the events ourselves lets a duplicate be refused, and builds the
// entries without an intermediate document.
struct LogReader final : nlohmann::json_sax<Json> {
    std::vector<LlmEntry> entries;
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        const Slot slot = take_slot();
        switch (slot) {
        case Slot::address: current.address = std::move(value); return true;
        case Slot::user_agent: current.user_agent = std::move(value); return true;
        case Slot::ignored: return true;
        default: return wrong(slot);
        }
    }

    bool start_object(std::size_t) override {
        const Slot slot = take_slot();
        switch (slot) {
        case Slot::entry: current = LlmEntry{}; return open(Container::entry_object);
        case Slot::ignored: return open(Container::other_object);
        default: return wrong(slot);
        }
    }

    bool start_array(std::size_t) override {
        const Slot slot = take_slot();
        switch (slot) {
        case Slot::top: return open(Container::list);
        case Slot::entry: current = LlmEntry{}; return open(Container::entry_pair);
        case Slot::ignored: return open(Container::other_array);
        default: return wrong(slot);
        }
    }

    bool key(string_t& name) override {
        Open& object = stack.back();
        pending = Slot::ignored;
        if (object.container == Container::entry_object) {
            if (name == "address") {
                pending = Slot::address;
                object.seen |= address_bit;
            } else if (name == "user_agent") {
                pending = Slot::user_agent;
                object.seen |= user_agent_bit;
            }
        }
        // A key given twice counts among an entry's own keys only; values
        // that are not ours are only checked to be JSON.
        return object.container != Container::entry_object || object.keys.insert(name).second ||
               fail("key \"" + name + "\" is given twice");
    }

    bool end_object() override {
        const Open& object = stack.back();
        if (object.container == Container::entry_object) {
            if (object.seen != both_keys) {
                return fail((object.seen & address_bit) == 0 ? "\"address\" is missing" : "\"user_agent\" is missing");
            }
            entries.push_back(std::move(current));
        }
        stack.pop_back();
        return true;
    }

    bool end_array() override {
        const Open& array = stack.back();
        if (array.container == Container::entry_pair) {
            if (array.values != 2) return wrong(Slot::surplus);
            entries.push_back(std::move(current));
        }
        stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& problem) override {
        error = json_error_text(problem);
        return false;
    }

private:
    std::vector<Open> stack;
    Slot pending = Slot::ignored;  // set by each key of an entry object
    LlmEntry current;

    // The slot of the value that comes now; a pair counts it.
    Slot take_slot() {
        if (stack.empty()) return Slot::top;
        Open& innermost = stack.back();
        switch (innermost.container) {
        case Container::list: return Slot::entry;
        case Container::entry_object: return pending;
        case Container::entry_pair: {
            const std::size_t index = innermost.values++;
            return index == 0 ? Slot::address : index == 1 ? Slot::user_agent : Slot::surplus;
        }
        default: return Slot::ignored;
        }
    }

    bool scalar() {
        const Slot slot = take_slot();
        return slot == Slot::ignored || wrong(slot);
    }

    bool open(Container container) {
        if (stack.size() >= max_depth) return fail("nested more than 128 levels deep");
        stack.push_back(Open{container});
        return true;
    }

    bool wrong(Slot slot) { return fail(std::string(requirement(slot))); }

    bool fail(std::string message) {
        // Within the array, say which entry is at fault.
        if (!stack.empty()) {
            error = "entry " + std::to_string(entries.size() + 1) + ": " + message;
        } else {
            error = std::move(message);
        }
        return false;
    }
};

std::string located(const std::filesystem::path& file, std::string_view detail) {
    std::string text = file.native();
    text += ": ";
    text += detail;
    return text;
}

// Reads, updates and rewrites the log under the log mutex. Returns the error
// of a failed write, to be reported once the lock is given up.
std::error_code record_address(const std::filesystem::path& server_root, std::string_view address,
                               std::string_view user_agent) {
    const std::filesystem::path log = server_root / log_name;
    const std::lock_guard guard(log_mutex);

    std::error_code read_error;
    const std::optional<std::string> text = read_text_file(log, read_error);
    std::vector<LlmEntry> entries;
    if (text) {
        std::string reason;
        auto parsed = parse_llm_log(*text, reason);
        if (!parsed) throw RequestFailure{"could not parse llm log", reason};
        entries = std::move(*parsed);
    } else if (read_error != std::errc::no_such_file_or_directory) {
        // Its entries would be lost to a fresh list: leave it for someone
        // to mend, and refuse the crawler all the same.
        report_failure("could not read llm log", located(log, read_error.message()));
        return {};
    }

    std::string stored_address = storable(address);
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const LlmEntry& entry) { return entry.address == stored_address; });
    if (!known) entries.push_back(LlmEntry{std::move(stored_address), storable(user_agent)});

    // Rewritten even when nothing was added, which also brings a log that
    // was edited by hand back to the compact form.
    std::error_code error = replace_file_atomically(log, write_llm_log(entries));
    if (!error) error = sync_directory(server_root.empty() ? std::filesystem::path(".") : server_root);
    return error;
}

}  // namespace

std::string write_llm_log(const std::vector<LlmEntry>& entries) {
    std::string out = "[";
    for (const LlmEntry& entry : entries) {
        if (out.size() > 1) out.push_back(',');
        out += "{\"address\":";
        append_json_string(out, entry.address);
        out += ",\"user_agent\":";
        append_json_string(out, entry.user_agent);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error) {
    LogReader reader;
    if (!sax_parse_text(text, reader, error)) return std::nullopt;
    return std::move(reader.entries);
}

std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text) {
    std::string ignored;
    return parse_llm_log(text, ignored);
}

std::optional<Response> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                       const std::filesystem::path& server_root) {
    if (!is_crawler(user_agent)) return std::nullopt;
    const std::string_view address = forwarded_for.value_or(std::string_view());

    if (const std::error_code error = record_address(server_root, address, user_agent)) {
        write_stdout_line("error writing ai log: " + error.message());
    }
    write_stdout_line("\u2502refused to serve llm scraper: " + std::string(user_agent));
    return text_response(200, "text/plain; charset=utf-8", std::string(refusal_text));
}

}  // namespace quarn
