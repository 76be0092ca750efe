// The readers of the visitors file and the crawler log as the server had
// them before it moved to simdjson: nlohmann-json's event reader with the
// checks made on each event. The differential fuzz target holds the
// server's readers to them, so they must keep every reading rule; they are
// the oracle and nothing else links them.
#include "reference_readers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <span>

namespace quarn::reference {
namespace {

using Json = nlohmann::json;

// A reader's error as a sentence: nlohmann's message without its tag.
std::string json_error_text(const nlohmann::detail::exception& problem) {
    std::string_view what = problem.what();
    if (const auto tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
        what.remove_prefix(tag_end + 2);
    }
    return std::string(what);
}

// nlohmann's reader takes a NUL byte for the end of the input; JSON has no
// place for a raw NUL, so such text is refused first.
template <typename Reader>
bool sax_parse_text(std::string_view text, Reader& reader, std::string& error) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        error = "NUL byte at offset " + std::to_string(nul);
        return false;
    }
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
        error = std::move(reader.error);
        return false;
    }
    return true;
}

namespace visitors {
constexpr std::size_t max_depth = 128;

enum class Container : std::uint8_t { list, visitor, visit_time, other_object, other_array };

// Where the next value goes.
enum class Slot : std::uint8_t { top, entry, address, recent_visit, visit_count, secs, nanos, ignored };

constexpr unsigned address_bit = 1, recent_visit_bit = 2, visit_count_bit = 4, visitor_keys = 7;
constexpr unsigned secs_bit = 1, nanos_bit = 2, visit_time_keys = 3;

struct Field {
    std::string_view name;
    Slot slot;
    unsigned bit;
};
constexpr Field visitor_fields[] = {{"address", Slot::address, address_bit},
                                    {"recent_visit", Slot::recent_visit, recent_visit_bit},
                                    {"visit_count", Slot::visit_count, visit_count_bit}};
constexpr Field visit_time_fields[] = {{"secs_since_epoch", Slot::secs, secs_bit},
                                       {"nanos_since_epoch", Slot::nanos, nanos_bit}};

std::span<const Field> fields_of(Container container) {
    if (container == Container::visitor) return visitor_fields;
    if (container == Container::visit_time) return visit_time_fields;
    return {};
}

struct Open {
    Container container;
    unsigned seen = 0;  // a bit for each of our keys already given
    // Keys that are not ours, kept only to refuse one given twice.
    std::set<std::string, std::less<>> other_keys;
};

std::string_view requirement(Slot slot) {
    switch (slot) {
    case Slot::top: return "the file must hold an array";
    case Slot::entry: return "an entry must be an object";
    case Slot::address: return "\"address\" must be a string";
    case Slot::recent_visit: return "\"recent_visit\" must be an object";
    case Slot::visit_count: return "\"visit_count\" must be a signed 32-bit integer";
    case Slot::secs: return "\"secs_since_epoch\" must be an unsigned 64-bit integer";
    case Slot::nanos: return "\"nanos_since_epoch\" must be an integer from 0 to 999999999";
    case Slot::ignored: break;
    }
    return "unexpected value";
}

// nlohmann's DOM reader keeps the last of two equal keys without a word;
// reading the events ourselves lets a duplicate be refused, and builds the
// visitors without an intermediate document.
struct VisitorsReader final : nlohmann::json_sax<Json> {
    std::vector<Visitor> visitors;
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }

    // Negative numbers, and -0.
    bool number_integer(number_integer_t value) override {
        const Slot slot = next_slot();
        switch (slot) {
        case Slot::visit_count:
            if (value < std::numeric_limits<std::int32_t>::min()) break;
            current.visit_count = static_cast<std::int32_t>(value);
            return true;
        case Slot::secs:
        case Slot::nanos:
            if (value != 0) break;
            return number_unsigned(0);
        case Slot::ignored: return true;
        default: break;
        }
        return wrong(slot);
    }

    bool number_unsigned(number_unsigned_t value) override {
        const Slot slot = next_slot();
        switch (slot) {
        case Slot::visit_count:
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) break;
            current.visit_count = static_cast<std::int32_t>(value);
            return true;
        case Slot::secs: current.recent_visit.secs_since_epoch = value; return true;
        case Slot::nanos:
            if (value > 999'999'999) break;
            current.recent_visit.nanos_since_epoch = static_cast<std::uint32_t>(value);
            return true;
        case Slot::ignored: return true;
        default: break;
        }
        return wrong(slot);
    }

    bool string(string_t& value) override {
        const Slot slot = next_slot();
        if (slot == Slot::address) {
            current.address = std::move(value);
            return true;
        }
        return slot == Slot::ignored || wrong(slot);
    }

    bool start_object(std::size_t) override {
        const Slot slot = next_slot();
        switch (slot) {
        case Slot::entry: current = Visitor{}; return open(Container::visitor);
        case Slot::recent_visit: return open(Container::visit_time);
        case Slot::ignored: return open(Container::other_object);
        default: return wrong(slot);
        }
    }

    bool start_array(std::size_t) override {
        const Slot slot = next_slot();
        switch (slot) {
        case Slot::top: return open(Container::list);
        case Slot::ignored: return open(Container::other_array);
        default: return wrong(slot);
        }
    }

    bool key(string_t& name) override {
        Open& object = stack.back();
        unsigned bit = 0;
        pending = Slot::ignored;
        for (const Field& field : fields_of(object.container)) {
            if (name == field.name) {
                pending = field.slot;
                bit = field.bit;
            }
        }
        // A key given twice counts among an entry's own keys and those of its
        // recent_visit; values that are not ours are only checked to be JSON.
        const bool ours = object.container == Container::visitor || object.container == Container::visit_time;
        const bool fresh = bit != 0 ? (object.seen & bit) == 0 : !ours || object.other_keys.insert(name).second;
        object.seen |= bit;
        return fresh || fail("key \"" + name + "\" is given twice");
    }

    bool end_object() override {
        const Open& object = stack.back();
        if (object.container == Container::visitor) {
            if (object.seen != visitor_keys) return fail(missing_key(object.seen));
            visitors.push_back(std::move(current));
        } else if (object.container == Container::visit_time && object.seen != visit_time_keys) {
            return fail((object.seen & secs_bit) == 0 ? "\"recent_visit\" lacks \"secs_since_epoch\""
                                                      : "\"recent_visit\" lacks \"nanos_since_epoch\"");
        }
        stack.pop_back();
        return true;
    }

    bool end_array() override {
        stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& problem) override {
        error = json_error_text(problem);
        return false;
    }

private:
    std::vector<Open> stack;
    Slot pending = Slot::ignored;  // set by each key of our objects
    Visitor current;

    Slot next_slot() const {
        if (stack.empty()) return Slot::top;
        switch (stack.back().container) {
        case Container::list: return Slot::entry;
        case Container::visitor:
        case Container::visit_time: return pending;
        default: return Slot::ignored;
        }
    }

    bool scalar() {
        const Slot slot = next_slot();
        return slot == Slot::ignored || wrong(slot);
    }

    bool open(Container container) {
        if (stack.size() >= max_depth) return fail("nested more than 128 levels deep");
        stack.push_back(Open{container});
        return true;
    }

    static std::string missing_key(unsigned seen) {
        const char* name = (seen & address_bit) == 0        ? "address"
                           : (seen & recent_visit_bit) == 0 ? "recent_visit"
                                                            : "visit_count";
        return std::string("\"") + name + "\" is missing";
    }

    bool wrong(Slot slot) { return fail(std::string(requirement(slot))); }

    bool fail(std::string message) {
        // Within the array, say which entry is at fault.
        if (!stack.empty()) {
            error = "entry " + std::to_string(visitors.size() + 1) + ": " + message;
        } else {
            error = std::move(message);
        }
        return false;
    }
};
}  // namespace visitors

namespace llm_log {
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
}  // namespace llm_log

}  // namespace

std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text, std::string& error) {
    visitors::VisitorsReader reader;
    if (!sax_parse_text(text, reader, error)) return std::nullopt;
    return std::move(reader.visitors);
}

std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error) {
    llm_log::LogReader reader;
    if (!sax_parse_text(text, reader, error)) return std::nullopt;
    return std::move(reader.entries);
}

}  // namespace quarn::reference
