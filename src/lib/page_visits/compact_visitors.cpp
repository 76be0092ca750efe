// Searching a visitors file in the form the server writes. Every file the
// server wrote is in that form, byte for byte, and a popular page's file is
// read on every request, so matching its bytes against the writer's own
// output costs one pass over the text and nothing else. Anything the writer
// would not have written (white space, escapes, other key orders or keys,
// leading zeros, a byte order mark, a fault) ends the search at once, and
// the JSON reader reads that file instead: which files are accepted and
// what they hold is the reader's decision alone.
#include "page_visits/visit_files.hpp"

#include <cstring>
#include <limits>

namespace quarn {
namespace {

// The writer's text between an entry's values.
constexpr std::string_view entry_opening = R"({"address":")";
constexpr std::string_view after_address = R"(","recent_visit":{"secs_since_epoch":)";
constexpr std::string_view after_secs = R"(,"nanos_since_epoch":)";
constexpr std::string_view after_nanos = R"(},"visit_count":)";

struct Cursor {
    const char* at;
    const char* end;
};

bool take(Cursor& cursor, std::string_view literal) {
    if (static_cast<std::size_t>(cursor.end - cursor.at) < literal.size() ||
        std::memcmp(cursor.at, literal.data(), literal.size()) != 0) {
        return false;
    }
    cursor.at += literal.size();
    return true;
}

bool take(Cursor& cursor, char c) {
    if (cursor.at == cursor.end || *cursor.at != c) return false;
    ++cursor.at;
    return true;
}

// Bytes that the writer copies into a string as they are and that need no
// decoding: printable ASCII but the quote and the backslash.
bool is_plain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
}

// Decimal digits as to_chars writes them (no leading zero), within 64 bits.
std::optional<std::uint64_t> take_digits(Cursor& cursor) {
    const char* const first = cursor.at;
    std::uint64_t value = 0;
    while (cursor.at != cursor.end && *cursor.at >= '0' && *cursor.at <= '9') {
        const auto digit = static_cast<std::uint64_t>(*cursor.at - '0');
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
        ++cursor.at;
    }
    const auto count = cursor.at - first;
    if (count == 0 || (count > 1 && *first == '0')) return std::nullopt;
    return value;
}

// A signed 32-bit number as to_chars writes it: no "-0".
std::optional<std::int32_t> take_int32(Cursor& cursor) {
    const bool negative = take(cursor, '-');
    const auto magnitude = take_digits(cursor);
    if (!magnitude) return std::nullopt;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (negative) {
        if (*magnitude == 0 || *magnitude > most + 1) return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
    }
    if (*magnitude > most) return std::nullopt;
    return static_cast<std::int32_t>(*magnitude);
}

// Reads one entry at the cursor, as the writer writes it.
std::optional<VisitorView> take_entry(Cursor& cursor) {
    if (!take(cursor, entry_opening)) return std::nullopt;
    const char* const address = cursor.at;
    while (cursor.at != cursor.end && is_plain(*cursor.at)) ++cursor.at;
    VisitorView visitor;
    visitor.address = std::string_view(address, static_cast<std::size_t>(cursor.at - address));
    if (!take(cursor, after_address)) return std::nullopt;
    const auto secs = take_digits(cursor);
    if (!secs || !take(cursor, after_secs)) return std::nullopt;
    const auto nanos = take_digits(cursor);
    if (!nanos || *nanos > 999'999'999 || !take(cursor, after_nanos)) return std::nullopt;
    const auto visit_count = take_int32(cursor);
    if (!visit_count || !take(cursor, '}')) return std::nullopt;
    visitor.recent_visit = VisitTime{*secs, static_cast<std::uint32_t>(*nanos)};
    visitor.visit_count = *visit_count;
    return visitor;
}

}  // namespace

std::optional<CompactSearch> search_compact_visitors(std::string_view text, std::string_view address) {
    Cursor cursor{text.data(), text.data() + text.size()};
    CompactSearch search;
    if (!take(cursor, '[')) return std::nullopt;
    if (take(cursor, ']')) return cursor.at == cursor.end ? std::optional(search) : std::nullopt;
    for (;;) {
        const auto begin = static_cast<std::size_t>(cursor.at - text.data());
        const std::optional<VisitorView> visitor = take_entry(cursor);
        if (!visitor) return std::nullopt;
        ++search.entries;
        if (!search.found && visitor->address == address) {
            search.found = CompactEntry{*visitor, begin, static_cast<std::size_t>(cursor.at - text.data())};
        }
        if (take(cursor, ',')) continue;
        if (take(cursor, ']') && cursor.at == cursor.end) return search;
        return std::nullopt;
    }
}

}  // namespace quarn
