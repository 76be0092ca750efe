// Character widths for the terminal, looked up in a compact table that is
// built from utf8proc once per process.
#include "curl/display_width.hpp"

#include "common/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace quarn {
namespace {

constexpr char32_t last_code_point = 0x10FFFF;
constexpr std::size_t block_size = 256;
constexpr std::size_t block_count = (last_code_point + 1) / block_size;
constexpr std::size_t bits_per_width = 2;
constexpr std::size_t widths_per_word = 64 / bits_per_width;
constexpr std::size_t words_per_block = block_size / widths_per_word;

struct Range {
    char32_t first;
    char32_t last;
    int width;
};

// Where utf8proc 2.8 and wcwidth under C.UTF-8 disagree outside the
// spacing combining marks, terminals draw what wcwidth says.
constexpr Range wcwidth_ranges[] = {
    // Prepended concatenation marks stand before the digits they enclose.
    {0x0600, 0x0605, 1},
    {0x06DD, 0x06DD, 1},
    {0x070F, 0x070F, 1},
    {0x0890, 0x0891, 1},
    {0x08E2, 0x08E2, 1},
    {0x110BD, 0x110BD, 1},
    {0x110CD, 0x110CD, 1},
    // Hangul medial vowels and final consonants join the syllable before.
    {0x1160, 0x11FF, 0},
    {0xD7B0, 0xD7C6, 0},
    {0xD7CB, 0xD7FB, 0},
    // Circled numbers on black squares and the hexagram symbols.
    {0x3248, 0x324F, 2},
    {0x4DC0, 0x4DFF, 2},
};

int width_from_sources(char32_t code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return 1;  // never decoded; shown as U+FFFD
    for (const Range& range : wcwidth_ranges) {
        if (code_point >= range.first && code_point <= range.last) return range.width;
    }
    const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
    const int width = std::min(static_cast<int>(property->charwidth), 2);
    // Vowel signs of Devanagari, Bengali, Tamil and the other Indic scripts
    // are spacing marks: utf8proc gives them nothing, a terminal a column.
    if (property->category == UTF8PROC_CATEGORY_MC) return std::max(width, 1);
    return width;
}

// Two levels: each block of 256 code points points at its row of 2-bit
// widths, and blocks with the same widths share one row. Most of the code
// space is unassigned or uniform, so about two hundred rows (some 13 KB
// with the index) cover all of it.
struct WidthTable {
    std::array<std::uint16_t, block_count> row_of_block{};
    std::vector<std::uint64_t> rows;

    int width(char32_t code_point) const {
        const std::size_t row = row_of_block[code_point / block_size];
        const std::size_t index = code_point % block_size;
        const std::uint64_t word = rows[row * words_per_block + index / widths_per_word];
        return static_cast<int>(word >> (index % widths_per_word * bits_per_width) & 3);
    }
};

WidthTable build_table() {
    WidthTable table;
    std::map<std::array<std::uint64_t, words_per_block>, std::uint16_t> rows_seen;
    for (std::size_t block = 0; block < block_count; ++block) {
        std::array<std::uint64_t, words_per_block> row{};
        for (std::size_t index = 0; index < block_size; ++index) {
            const auto width = static_cast<std::uint64_t>(width_from_sources(static_cast<char32_t>(block * block_size + index)));
            row[index / widths_per_word] |= width << (index % widths_per_word * bits_per_width);
        }
        const auto [seen, added] = rows_seen.try_emplace(row, static_cast<std::uint16_t>(rows_seen.size()));
        if (added) table.rows.insert(table.rows.end(), row.begin(), row.end());
        table.row_of_block[block] = seen->second;
    }
    return table;
}

const WidthTable& width_table() {
    static const WidthTable table = build_table();
    return table;
}

int ascii_width(unsigned char byte) { return byte >= 0x20 && byte != 0x7F ? 1 : 0; }

}  // namespace

int display_width(char32_t code_point) {
    if (code_point < 0x80) return ascii_width(static_cast<unsigned char>(code_point));
    if (code_point > last_code_point) return 1;
    return width_table().width(code_point);
}

std::size_t display_width(std::string_view utf8) {
    const WidthTable& table = width_table();
    std::size_t columns = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[at]);
        if (byte < 0x80) {
            columns += static_cast<std::size_t>(ascii_width(byte));
            ++at;
            continue;
        }
        const DecodedChar decoded = decode_utf8(utf8, at);
        columns += static_cast<std::size_t>(table.width(decoded.code_point));
        at += decoded.length;
    }
    return columns;
}

}  // namespace quarn
