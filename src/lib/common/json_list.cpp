#include "common/json_list.hpp"

#include <algorithm>
#include <cstring>

namespace quarn::json_list {
namespace {

// A file up to this size keeps the thread's buffers at its size for the
// next request. Parsing needs about 14 bytes of buffer per byte of text
// (less is ever touched), and allocating them afresh costs more than the
// parse itself, so the popular pages' files must fit: 100,000 visitors take
// about 11 MB.
constexpr std::size_t kept_capacity = 16u << 20;

// What a fresh parser is made with; it grows on demand.
constexpr std::size_t initial_capacity = 64u << 10;

simdjson::dom::parser fresh_parser() {
    simdjson::dom::parser parser;
    // Only a failed allocation can fail here; parse() then tries again and
    // reports that failure.
    if (parser.allocate(initial_capacity, max_depth)) return simdjson::dom::parser();
    return parser;
}

// Whether the byte at `at` belongs to a string (its quotes included), which
// is no JSON structure: keeps `in_string` up to date and moves `at` past the
// byte an escape protects. The scans below look only at the other bytes.
bool steps_over_string(std::string_view text, std::size_t& at, bool& in_string) {
    const char c = text[at];
    if (in_string) {
        if (c == '\\') ++at;
        else if (c == '"') in_string = false;
        return true;
    }
    if (c == '"') in_string = true;
    return in_string;
}

// The entry (from 1) of the top-level array in which the nesting first
// passes max_depth, for the message of a document that does; 0 when it
// passes it outside the top-level array. Only text that is known to nest
// too deep is scanned, so strings are the only thing to step over.
std::size_t entry_too_deep(std::string_view text) {
    std::size_t depth = 0;
    std::size_t entry = 1;
    bool in_string = false;
    bool in_list = false;  // the top level is an array
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (steps_over_string(text, at, in_string)) continue;
        const char c = text[at];
        switch (c) {
        case '[':
        case '{':
            if (depth == 0) in_list = c == '[';
            if (++depth > max_depth) return in_list ? entry : 0;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        case ',':
            if (depth == 1) ++entry;
            break;
        default: break;
        }
    }
    return 0;
}

// An integer literal too large for 64 bits: such numbers are read as
// floating-point numbers, which simdjson refuses to do for integers.
bool too_wide_for_64_bits(std::string_view digits, bool negative) {
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// `text` with ".0" after every integer literal too wide for 64 bits, or
// nothing when it has none. Strings are stepped over; anything that is not
// a well-formed number is left for the parser to refuse.
std::optional<std::string> widen_large_integers(std::string_view text) {
    std::string widened;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (steps_over_string(text, at, in_string)) continue;
        const char c = text[at];
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = at;
        while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr && text[end] != '\0') ++end;
        const std::string_view literal = text.substr(at, end - at);
        const bool negative = literal.front() == '-';
        const std::string_view digits = literal.substr(negative ? 1 : 0);
        const bool integer = !digits.empty() && digits.front() != '0' &&
                             std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (integer && too_wide_for_64_bits(digits, negative)) {
            widened.append(text.substr(copied, end - copied));
            widened += ".0";
            copied = end;
        }
        at = end - 1;
    }
    if (copied == 0) return std::nullopt;
    widened.append(text.substr(copied));
    return widened;
}

std::string refusal(simdjson::error_code code, std::string_view text) {
    if (code == simdjson::MEMALLOC || code == simdjson::CAPACITY) return simdjson::error_message(code);
    // JSON has no place for a raw NUL, and saying where it is helps whoever
    // mends the file more than the parser's view of it.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        return "NUL byte at offset " + std::to_string(static_cast<const char*>(nul) - text.data());
    }
    if (code == simdjson::DEPTH_ERROR) {
        const std::string fault = "nested more than " + std::to_string(max_depth) + " levels deep";
        const std::size_t entry = entry_too_deep(text);
        return entry == 0 ? fault : in_entry(entry, fault);
    }
    return std::string("syntax error: ") + simdjson::error_message(code);
}

}  // namespace

Scratch& thread_scratch() {
    thread_local Scratch scratch{std::string(), fresh_parser()};
    return scratch;
}

void trim_thread_scratch() {
    Scratch& scratch = thread_scratch();
    if (scratch.parser.capacity() > kept_capacity) scratch.parser = fresh_parser();
    if (scratch.text.capacity() > kept_capacity + padding) std::string().swap(scratch.text);
}

std::optional<simdjson::dom::array> parse(std::string_view text, std::string_view not_an_array, std::string& error) {
    // A byte order mark is not JSON, but editors write one and readers
    // commonly skip it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    simdjson::dom::parser& parser = thread_scratch().parser;
    // The depth limit is the parser's own: a parser that could not be given
    // it (its first allocation failed) must not parse with the default.
    if (parser.max_depth() != max_depth) {
        if (const auto failure = parser.allocate(std::max(text.size(), initial_capacity), max_depth)) {
            error = refusal(failure, text);
            return std::nullopt;
        }
    }
    // The parser would grow to the exact size of each larger text, and a
    // file that grows by an entry at every counted visit would then cost a
    // new allocation (and the page faults of its fresh memory) every time.
    if (parser.capacity() < text.size()) {
        const std::size_t grown = std::min(text.size() + text.size() / 4, std::max(text.size(), kept_capacity));
        if (const auto failure = parser.allocate(grown, max_depth)) {
            error = refusal(failure, text);
            return std::nullopt;
        }
    }
    auto parsed = parser.parse(text.data(), text.size(), false);
    if (parsed.error() == simdjson::NUMBER_ERROR) {
        if (const auto widened = widen_large_integers(text)) {
            parsed = parser.parse(widened->data(), widened->size(), true);
        }
    }
    if (parsed.error()) {
        error = refusal(parsed.error(), text);
        return std::nullopt;
    }
    simdjson::dom::array list;
    if (parsed.value_unsafe().get_array().get(list)) {
        error = std::string(not_an_array);
        return std::nullopt;
    }
    return list;
}

std::optional<simdjson::dom::array> parse_copy(std::string_view text, std::string_view not_an_array,
                                               std::string& error) {
    std::string& buffer = thread_scratch().text;
    buffer.reserve(text.size() + padding);
    buffer.assign(text);
    return parse(buffer, not_an_array, error);
}

std::optional<std::size_t> first_repeat_by_sorting(simdjson::dom::object object) {
    std::vector<std::pair<std::string_view, std::size_t>> sorted;
    sorted.reserve(object.size());
    for (const auto field : object) sorted.emplace_back(field.key, sorted.size());
    std::sort(sorted.begin(), sorted.end());
    // Within a run of equal keys the positions ascend, so every member of a
    // run but its first repeats an earlier key; the earliest of them is the
    // one a walk meets first.
    std::optional<std::size_t> first;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first == sorted[i - 1].first && (!first || sorted[i].second < *first)) first = sorted[i].second;
    }
    return first;
}

std::string given_twice(std::string_view key) {
    std::string message = "key \"";
    message += key;
    message += "\" is given twice";
    return message;
}

std::string in_entry(std::size_t number, std::string_view fault) {
    std::string message = "entry " + std::to_string(number) + ": ";
    message += fault;
    return message;
}

}  // namespace quarn::json_list
