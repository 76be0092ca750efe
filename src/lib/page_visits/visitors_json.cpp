// The stored forms of a page's counter and visitor list. Both files are
// written by the server but may be edited by hand, so the readers accept
// anything that standard JSON and a plain decimal number allow, and refuse
// everything else rather than guess.
#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include "common/decimal.hpp"
#include "common/json_list.hpp"
#include "common/json_text.hpp"

#include <cstdint>
#include <limits>

namespace quarn {
namespace {

namespace dom = simdjson::dom;

// Passed to both ways of parsing, so read_visitors and parse_visitors_json report the same fault
// for the same text.
constexpr std::string_view not_an_array = "the file must hold an array";

// The largest entry the writer makes, less its address: the keys, the
// punctuation and the widest numbers.
constexpr std::size_t entry_frame_size =
    std::string_view(R"({"address":"","recent_visit":{"secs_since_epoch":,"nanos_since_epoch":},"visit_count":},)").size() +
    20 + 9 + 11;

// Writes plain decimal digits, with a minus sign for negative values, and is unaffected by the
// locale.
template <typename Number>
void append_number(std::string& out, Number value) {
    // No 64-bit integer needs more than 20 characters, sign included, so to_chars can't run out of
    // room and its error code goes unchecked. It writes no terminator, hence the append by range.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// Key order and the lack of spaces are part of the written form that search_compact_visitors
// recognises, so a change here must be matched there and in entry_frame_size. Only the address can
// hold characters that need escaping.
void append_entry(std::string& out, std::string_view address, VisitTime time, std::int32_t visit_count) {
    out += "{\"address\":";
    append_json_string(out, address);
    out += ",\"recent_visit\":{\"secs_since_epoch\":";
    append_number(out, time.secs_since_epoch);
    out += ",\"nanos_since_epoch\":";
    append_number(out, time.nanos_since_epoch);
    out += "},\"visit_count\":";
    append_number(out, visit_count);
    out.push_back('}');
}

// Relies on `out` having begun as just "[": at size 1 no entry precedes this one and no comma is
// due. Testing the text rather than an index keeps the commas right even when the first visitor is
// left out.
void append_visitor(std::string& out, std::string_view address, VisitTime time, std::int32_t visit_count) {
    if (out.size() > 1) out.push_back(',');
    append_entry(out, address, time, visit_count);
}

// What each key of an object means to the reader.
enum class Key : std::uint8_t { address, recent_visit, visit_count, secs, nanos, other };

Key visitor_key(std::string_view key) {
    if (key == "address") return Key::address;
    if (key == "recent_visit") return Key::recent_visit;
    if (key == "visit_count") return Key::visit_count;
    return Key::other;
}

Key visit_time_key(std::string_view key) {
    if (key == "secs_since_epoch") return Key::secs;
    if (key == "nanos_since_epoch") return Key::nanos;
    return Key::other;
}

// The type is tested before the range, so 3.0 is refused as a floating-point number and 2147483648
// for being one past the largest count. Negative values pass.
std::optional<std::int32_t> as_int32(dom::element value) {
    std::int64_t number = 0;
    if (value.type() != dom::element_type::INT64 || value.get_int64().get(number)) return std::nullopt;
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// Non-negative integers; simdjson keeps those up to 2^63 - 1 as int64.
std::optional<std::uint64_t> as_uint64(dom::element value) {
    // The type test just before each value_unsafe is what makes skipping the error check valid.
    if (value.type() == dom::element_type::UINT64) return value.get_uint64().value_unsafe();
    if (value.type() == dom::element_type::INT64) {
        const std::int64_t number = value.get_int64().value_unsafe();
        if (number >= 0) return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

// Reads recent_visit; the fault when it is not a visit time.
std::string read_visit_time(dom::element value, VisitTime& time) {
    // An empty string means success. Fields are stored as they are met, so after a fault `time`
    // may be half filled and must not be used.
    dom::object object;
    if (value.get_object().get(object)) return "\"recent_visit\" must be an object";
    json_list::RepeatedKeys keys = json_list::repeated_keys(object);
    bool has_secs = false, has_nanos = false;
    for (const auto field : object) {
        // Checked before the switch, so unknown keys count too. Without it, the later of two equal
        // keys would silently overwrite the earlier.
        if (json_list::repeats(keys, field.key)) return json_list::given_twice(field.key);
        switch (visit_time_key(field.key)) {
        case Key::secs: {
            const auto secs = as_uint64(field.value);
            if (!secs) return "\"secs_since_epoch\" must be an unsigned 64-bit integer";
            time.secs_since_epoch = *secs;
            has_secs = true;
            break;
        }
        case Key::nanos: {
            const auto nanos = as_uint64(field.value);
            // The range is tested on the 64-bit value, before the narrowing below could wrap a
            // huge number into a valid one. 1000000000 is refused because it would be a whole
            // second.
            if (!nanos || *nanos > 999'999'999) return "\"nanos_since_epoch\" must be an integer from 0 to 999999999";
            time.nanos_since_epoch = static_cast<std::uint32_t>(*nanos);
            has_nanos = true;
            break;
        }
        // Unknown keys are skipped whatever their value. The writers emit only the known ones, so
        // extra keys are lost when the list is written again.
        default: break;
        }
    }
    // The flags tell an absent key from a stored 0, which is a valid value for both fields.
    if (!has_secs) return "\"recent_visit\" lacks \"secs_since_epoch\"";
    if (!has_nanos) return "\"recent_visit\" lacks \"nanos_since_epoch\"";
    return {};
}

// Reads one entry of the list; the fault when it is not a visitor.
std::string read_visitor(dom::element entry, VisitorView& visitor) {
    dom::object object;
    if (entry.get_object().get(object)) return "an entry must be an object";
    json_list::RepeatedKeys keys = json_list::repeated_keys(object);
    bool has_address = false, has_time = false, has_count = false;
    for (const auto field : object) {
        if (json_list::repeats(keys, field.key)) return json_list::given_twice(field.key);
        switch (visitor_key(field.key)) {
        case Key::address:
            // Stores a view into the parser's memory, not a copy, so the visitor must not outlive
            // that parse.
            if (field.value.get_string().get(visitor.address)) return "\"address\" must be a string";
            has_address = true;
            break;
        case Key::recent_visit:
            // The inner fault is handed on unchanged, since its text already names the key
            // concerned.
            if (std::string fault = read_visit_time(field.value, visitor.recent_visit); !fault.empty()) return fault;
            has_time = true;
            break;
        case Key::visit_count: {
            const auto count = as_int32(field.value);
            if (!count) return "\"visit_count\" must be a signed 32-bit integer";
            visitor.visit_count = *count;
            has_count = true;
            break;
        }
        default: break;
        }
    }
    // Only the first missing key is reported: an empty object gives the fault for "address".
    if (!has_address) return "\"address\" is missing";
    if (!has_time) return "\"recent_visit\" is missing";
    if (!has_count) return "\"visit_count\" is missing";
    return {};
}

// This thread's list of the last file read; its addresses borrow from the
// thread's parser.
std::vector<VisitorView>& thread_views() {
    // One list per thread, so concurrent readers need no lock. It outlives each call, and
    // parse_visitors_json uses it too, so calling that also invalidates a span obtained from
    // read_visitors.
    thread_local std::vector<VisitorView> views;
    return views;
}

}  // namespace

// Parses `padded_text` directly, hence the padding the caller must provide. read_visitor is handed
// over as the function that turns one array element into a view.
std::optional<std::span<const VisitorView>> read_visitors(std::string_view padded_text, std::string& error) {
    return json_list::read_entries(json_list::parse(padded_text, not_an_array, error), thread_views(), read_visitor,
                                   error);
}

void append_visitor_json(std::string& out, const VisitorView& visitor) {
    // An upper bound: the frame allows for the widest numbers and for a comma that isn't written
    // here.
    out.reserve(out.size() + entry_frame_size + json_string_size(visitor.address));
    append_entry(out, visitor.address, visitor.recent_visit, visitor.visit_count);
}

// The views borrow from the parser's memory, so both are trimmed together.
void trim_visitor_buffers() {
    json_list::trim_thread_scratch();
    json_list::trim_entries(thread_views());
}

std::string write_visitors_json(std::span<const VisitorView> visitors, std::size_t left_out,
                                const VisitorView* appended) {
    // Two for the brackets. The sum also counts the entry left out and a comma for each entry, so
    // it may exceed the final length but the text never outgrows it.
    std::size_t size = 2;
    for (const VisitorView& visitor : visitors) size += entry_frame_size + json_string_size(visitor.address);
    if (appended) size += entry_frame_size + json_string_size(appended->address);
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (std::size_t i = 0; i < visitors.size(); ++i) {
        // An index past the end never matches, so nothing is dropped. With A, B, C, `left_out` 1
        // and D appended, the result is [A,C,D], which is how a changed visitor can move to the
        // end in one pass.
        if (i == left_out) continue;
        append_visitor(out, visitors[i].address, visitors[i].recent_visit, visitors[i].visit_count);
    }
    if (appended) append_visitor(out, appended->address, appended->recent_visit, appended->visit_count);
    out.push_back(']');
    return out;
}

// Gives the same text as the overload above with nothing left out or appended, for visitors that
// own their addresses.
std::string write_visitors_json(const std::vector<Visitor>& visitors) {
    std::size_t size = 2;
    for (const Visitor& visitor : visitors) size += entry_frame_size + json_string_size(visitor.address);
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const Visitor& visitor : visitors) {
        append_visitor(out, visitor.address, visitor.recent_visit, visitor.visit_count);
    }
    out.push_back(']');
    return out;
}

std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text, std::string& error) {
    // Uses parse_copy because callers make no promise of padding after `text`.
    const auto views =
        json_list::read_entries(json_list::parse_copy(text, not_an_array, error), thread_views(), read_visitor, error);
    if (!views) return std::nullopt;
    std::vector<Visitor> visitors;
    visitors.reserve(views->size());
    // Copies each address into its own string, so the result stays valid after this thread's next
    // read.
    for (const VisitorView& view : *views) {
        visitors.push_back(Visitor{std::string(view.address), view.recent_visit, view.visit_count});
    }
    return visitors;
}

// For callers that need only success or failure; the reason is dropped.
std::optional<std::vector<Visitor>> parse_visitors_json(std::string_view text) {
    std::string ignored;
    return parse_visitors_json(text, ignored);
}

std::optional<std::int32_t> parse_visit_counter(std::string_view text, std::string& error) {
    DecimalError why{};
    // A leading sign is accepted, so "-5" is a valid counter, while the template argument limits
    // the value to 32 bits.
    const auto counter = parse_decimal<std::int32_t>(text, LeadingSign::allowed, &why);
    // `error` is written only on failure; after a success it keeps whatever it held before.
    if (!counter) error = decimal_error_text(why);
    return counter;
}

std::optional<std::int32_t> parse_visit_counter(std::string_view text) {
    std::string ignored;
    return parse_visit_counter(text, ignored);
}

}  // namespace quarn
