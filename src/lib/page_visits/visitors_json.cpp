// The stored forms of a page's counter and visitor list. Both files are
// written by the server but may be edited by hand, so the readers accept
// anything that standard JSON and a plain decimal number allow, and refuse
// everything else rather than guess.
#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include "common/json_sax.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <span>

namespace quarn {
namespace {

using Json = nlohmann::json;

template <typename Number>
void append_number(std::string& out, Number value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// The reader keeps its own stack of open containers so that it knows where
// each value belongs; the bound keeps a hostile file from making it grow
// without end.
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

}  // namespace

std::string write_visitors_json(const std::vector<Visitor>& visitors) {
    std::size_t size = 2;
    for (const Visitor& visitor : visitors) size += visitor.address.size() + 110;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const Visitor& visitor : visitors) {
        if (out.size() > 1) out.push_back(',');
        out += "{\"address\":";
        append_json_string(out, visitor.address);
        out += ",\"recent_visit\":{\"secs_since_epoch\":";
        append_number(out, visitor.recent_visit.secs_since_epoch);
        out += ",\"nanos_since_epoch\":";
        append_number(out, visitor.recent_visit.nanos_since_epoch);
        out += "},\"visit_count\":";
        append_number(out, visitor.visit_count);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text, std::string& error) {
    VisitorsReader reader;
    if (!sax_parse_text(text, reader, error)) return std::nullopt;
    return std::move(reader.visitors);
}

std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text) {
    std::string ignored;
    return parse_visitors_json(text, ignored);
}

std::optional<std::int32_t> parse_visit_counter(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = "cannot parse integer from empty string";
        return std::nullopt;
    }
    std::string_view digits = text;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) {
        error = "invalid digit found in string";
        return std::nullopt;
    }
    // Accumulate the magnitude; leading zeros are allowed however many.
    constexpr std::int64_t most_negative = -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
    const std::int64_t limit = negative ? most_negative : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            error = "invalid digit found in string";
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            error = negative ? "number too small to fit in target type" : "number too large to fit in target type";
            return std::nullopt;
        }
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> parse_visit_counter(std::string_view text) {
    std::string ignored;
    return parse_visit_counter(text, ignored);
}

}  // namespace quarn
