// Character widths for the terminal, looked up in a compact table filled
// from utf8proc as characters are met.
#include "curl/display_width.hpp"

#include "common/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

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

// Widths are kept two bits each, 64 bytes for a block of 256 code points,
// and a block is filled from utf8proc the first time a character of it is
// measured: a page in one script touches a handful of blocks, and no process
// pays for the million code points it never shows. Threads that fill the
// same block at once store the same values.
struct WidthBlock {
    std::array<std::atomic<std::uint64_t>, words_per_block> words{};
};

constinit std::array<std::atomic<bool>, block_count> block_filled{};
constinit std::array<WidthBlock, block_count> width_blocks{};

void fill_block(std::size_t block) {
    std::array<std::uint64_t, words_per_block> row{};
    for (std::size_t index = 0; index < block_size; ++index) {
        const auto width = static_cast<std::uint64_t>(width_from_sources(static_cast<char32_t>(block * block_size + index)));
        row[index / widths_per_word] |= width << (index % widths_per_word * bits_per_width);
    }
    for (std::size_t word = 0; word < words_per_block; ++word) {
        width_blocks[block].words[word].store(row[word], std::memory_order_relaxed);
    }
    block_filled[block].store(true, std::memory_order_release);
}

int table_width(char32_t code_point) {
    const std::size_t block = code_point / block_size;
    if (!block_filled[block].load(std::memory_order_acquire)) fill_block(block);
    const std::size_t index = code_point % block_size;
    const std::uint64_t word = width_blocks[block].words[index / widths_per_word].load(std::memory_order_relaxed);
    return static_cast<int>(word >> (index % widths_per_word * bits_per_width) & 3);
}

int ascii_width(unsigned char byte) { return byte >= 0x20 && byte != 0x7F ? 1 : 0; }

}  // namespace

int display_width(char32_t code_point) {
    if (code_point < 0x80) return ascii_width(static_cast<unsigned char>(code_point));
    if (code_point > last_code_point) return 1;
    return table_width(code_point);
}

MeasuredText measure_text(std::string_view utf8) {
    MeasuredText measured{0, true};
    for (std::size_t at = 0; at < utf8.size();) {
        std::uint64_t chunk;
        if (utf8.size() - at >= sizeof chunk) {
            std::memcpy(&chunk, utf8.data() + at, sizeof chunk);
            if (printable_ascii8(chunk)) {
                measured.columns += sizeof chunk;  // one column a printable ASCII byte
                at += sizeof chunk;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(utf8[at]);
        if (byte < 0x80) {
            measured.columns += static_cast<std::size_t>(ascii_width(byte));
            ++at;
            continue;
        }
        const DecodedChar decoded = decode_utf8_fast(utf8, at);
        measured.valid = measured.valid && decoded.valid;
        measured.columns += static_cast<std::size_t>(table_width(decoded.code_point));
        at += decoded.length;
    }
    return measured;
}

std::size_t display_width(std::string_view utf8) { return measure_text(utf8).columns; }

}  // namespace quarn
