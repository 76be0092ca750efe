// Searching a visitors file in the form the server writes. Every file the
// server wrote is in that form, byte for byte, and a popular page's file is
// read on every request, so matching its bytes against the writer's own
// output costs one pass over the text and nothing else. Anything the writer
// would not have written (white space, escapes, other key orders or keys,
// leading zeros, a byte order mark, a fault) ends the search at once, and
// the JSON reader reads that file instead: which files are accepted and
// what they hold is the reader's decision alone.
#include "page_visits/visit_files.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace quarn {
namespace {

// The writer's text between an entry's values.
constexpr char entry_opening[] = R"({"address":")";
constexpr char after_address[] = R"(","recent_visit":{"secs_since_epoch":)";
constexpr char after_secs[] = R"(,"nanos_since_epoch":)";
constexpr char after_nanos[] = R"(},"visit_count":)";

struct Cursor {
    const char* at;
    const char* end;
};

std::uint64_t load_8(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Whether the `size` bytes at `a` and `b` are equal, compared eight at a
// time: the literals are compared at every entry, and a call of memcmp for
// each costs more than the comparison.
template <std::size_t size>
bool same_bytes(const char* a, const char* b) {
    static_assert(size >= 8);
    std::uint64_t difference = 0;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) difference |= load_8(a + at) ^ load_8(b + at);
    if (at < size) difference |= load_8(a + size - 8) ^ load_8(b + size - 8);
    return difference == 0;
}

template <std::size_t with_nul>
bool take(Cursor& cursor, const char (&literal)[with_nul]) {
    constexpr std::size_t size = with_nul - 1;
    if (static_cast<std::size_t>(cursor.end - cursor.at) < size || !same_bytes<size>(cursor.at, literal)) {
        return false;
    }
    cursor.at += size;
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

// Whether the eight bytes of `word` are all ASCII digits.
bool are_eight_digits(std::uint64_t word) {
    return (((word + 0x4646464646464646u) | (word - 0x3030303030303030u)) & 0x8080808080808080u) == 0;
}

// The number that eight ASCII digits spell, the first byte (the lowest of
// the word) the most significant: pairs, then quadruples, are combined in
// place.
std::uint64_t value_of_eight_digits(std::uint64_t word) {
    word -= 0x3030303030303030u;
    word = word * 10 + (word >> 8);
    return ((word & 0x000000FF000000FFu) * (100 + (1000000ull << 32)) +
            ((word >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32))) >>
           32;
}

// Decimal digits as to_chars writes them (no leading zero), within 64 bits.
// The times of the file are nineteen digits each, so they are read eight at
// a time.
std::optional<std::uint64_t> take_digits(Cursor& cursor) {
    const char* const first = cursor.at;
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (cursor.end - cursor.at >= 8) {
            const std::uint64_t word = load_8(cursor.at);
            if (!are_eight_digits(word)) break;
            value = value * 100'000'000 + value_of_eight_digits(word);
            cursor.at += 8;
        }
    }
    while (cursor.at != cursor.end) {
        const auto digit = static_cast<unsigned char>(*cursor.at - '0');
        if (digit > 9) break;
        value = value * 10 + digit;  // exact up to 19 digits; more are checked below
        ++cursor.at;
    }
    const std::string_view digits(first, static_cast<std::size_t>(cursor.at - first));
    constexpr std::string_view most = "18446744073709551615";
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || digits.size() > most.size() ||
        (digits.size() == most.size() && digits > most)) {
        return std::nullopt;
    }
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
