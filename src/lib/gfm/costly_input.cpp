#include "gfm/costly_input.hpp"
#include "gfm/gfm_parse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::gfm_detail {
namespace {

// The limits below keep each kind of work to a few milliseconds at most.
// Every count over-estimates what the library does (a table is taken to run
// to the next blank line, a bracket in a code span counts as a bracket, a
// word as long as its line), and ordinary pages stay far below them.

// The table extension keeps the cells of a row in a list that it walks to
// the end for every cell added, a row padded to the table's columns
// included: a row of k cells costs k * k steps.
constexpr std::size_t max_table_row_work = std::size_t{1} << 24;
// A line that may be a table's delimiter row makes the extension read the
// paragraph above it again, header row and all, whether a table follows or
// not: a paragraph of many such lines costs the square of its length.
constexpr std::size_t max_table_rescans = std::size_t{1} << 18;
// A closing bracket that makes a link walks back over the openers still
// open before it, to make them plain text ("![[]()" repeated keeps image
// openers open for every link that follows).
constexpr std::size_t max_bracket_work = std::size_t{1} << 20;
// Every line is matched against the block quotes and list items open
// above it, one by one: a line that only continues a paragraph lazily ("b"
// under ">>>>>a") costs as many steps as there are containers, however
// short it is. Nesting itself costs a node and a little memory per level.
constexpr std::size_t max_container_work = std::size_t{1} << 20;
constexpr std::size_t max_container_depth = 1000;
// The autolink extension counts the parentheses of a link again for every
// ")" that may end it, and reads a word again for every "@" in it; the
// count takes each word to be as long as its line.
constexpr std::size_t max_word_work = std::size_t{1} << 26;

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// total += a * b, stopping at the largest count rather than wrapping round:
// the counts are only compared with the limits, and a text of gigabytes
// squared would not fit.
void add_product(std::size_t& total, std::size_t a, std::size_t b) {
    constexpr std::size_t most = ~std::size_t{0};
    if (b != 0 && a > (most - total) / b) {
        total = most;
    } else {
        total += a * b;
    }
}

// What one line is to the table extension, once the block quote marks and
// indentation before it are set aside.
struct LineShape {
    std::size_t depth = 0;  // block quote and list item marks, and indentation, before its text
    bool blank = true;
    bool delimiter_row = false;  // only "|", "-", ":" and blanks, with a "-" and a "|" or ":"
    std::size_t outer_bars = 0;  // a "|" first, a "|" last: they open and close no cell
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How many containers the start of a line opens or continues, at most: a
// ">", a list item mark ("-", "*", "+", or digits and "." or ")") followed by
// a blank, and on a line that has one of them, every two columns of
// indentation (the least a nested item takes). Indentation alone opens no
// container.
std::size_t container_depth(std::string_view line) {
    std::size_t depth = 0;
    std::size_t blanks = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (is_blank_byte(c)) {
            blanks += c == '\t' ? 4 : 1;
            ++at;
            continue;
        }
        std::size_t after = at;
        if (c == '>') {
            after = at + 1;
        } else if (c == '-' || c == '*' || c == '+') {
            after = at + 1;
            if (after < line.size() && !is_blank_byte(line[after])) break;
        } else if (is_digit(c)) {
            while (after < line.size() && is_digit(line[after])) ++after;
            if (after == line.size() || (line[after] != '.' && line[after] != ')')) break;
            ++after;
            if (after < line.size() && !is_blank_byte(line[after])) break;
        } else {
            break;
        }
        ++depth;
        at = after;
    }
    return depth == 0 ? 0 : depth + blanks / 2;
}

LineShape shape_of(std::string_view line) {
    LineShape shape;
    shape.depth = container_depth(line);
    // What the table extension sees of the line: its list item marks are
    // text to it, the block quote marks and indentation are not.
    std::size_t first = 0;
    while (first < line.size() && (is_blank_byte(line[first]) || line[first] == '>')) ++first;
    std::size_t end = line.size();
    while (end > first && is_blank_byte(line[end - 1])) --end;
    if (first == end) return shape;
    shape.blank = false;
    const std::string_view text = line.substr(first, end - first);
    shape.outer_bars = (text.front() == '|') + (text.size() > 1 && text.back() == '|' && text[text.size() - 2] != '\\');
    bool dash = false;
    bool bar_or_colon = false;
    for (const char c : text) {
        if (c == '-') {
            dash = true;
        } else if (c == '|' || c == ':') {
            bar_or_colon = true;
        } else if (!is_blank_byte(c)) {
            return shape;
        }
    }
    shape.delimiter_row = dash && bar_or_colon;
    return shape;
}

// The bytes the count stops at; every other byte is stepped over.
enum ByteClass : std::uint8_t { other, line_end, backslash, bar, opener, closer, mark };

constexpr std::array<ByteClass, 256> byte_classes = [] {
    std::array<ByteClass, 256> classes{};
    classes['\n'] = classes['\r'] = line_end;
    classes['\\'] = backslash;
    classes['|'] = bar;
    classes['['] = opener;
    classes[']'] = closer;
    classes[')'] = classes['@'] = mark;
    return classes;
}();

// Which of 16 bytes the count stops at, one bit each (bit k for byte k), all
// compared at once: most text holds few of them, and every section and
// module of a page is counted on every request.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t block_size = sizeof(Block);

std::uint32_t stop_bits(const unsigned char* bytes) {
    Block block;
    std::memcpy(&block, bytes, sizeof block);
    const auto found = (block == '\n') | (block == '\r') | (block == '\\') | (block == '|') | (block == '[') |
                       (block == ']') | (block == ')') | (block == '@');
#if defined(__SSE2__)
    __m128i as_m128;
    std::memcpy(&as_m128, &found, sizeof as_m128);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(as_m128));
#else
    // Each byte is 0 or 0xFF: the multiplication gathers the top bit of
    // each of the eight bytes of a half into its top byte.
    std::uint64_t halves[2];
    std::memcpy(halves, &found, sizeof halves);
    constexpr std::uint64_t top_bits = 0x8080808080808080u;
    constexpr std::uint64_t gather = 0x0002040810204081u;
    const auto low = static_cast<std::uint32_t>(((halves[0] & top_bits) * gather) >> 56);
    const auto high = static_cast<std::uint32_t>(((halves[1] & top_bits) * gather) >> 56);
    return low | (high << 8);
#endif
}

struct Counter {
    GfmCosts costs;
    std::size_t paragraph_bytes = 0;  // since the last blank line
    bool previous_blank = true;
    std::size_t previous_cells = 0;
    bool in_table = false;
    std::size_t columns = 0;
    std::size_t open_brackets = 0;
    std::size_t open_containers = 0;  // as deep as a line since the last blank one went
    std::size_t line_start = 0;
    std::size_t bars = 0;   // unescaped "|" in the line
    std::size_t marks = 0;  // ")" and "@" in the line

    // The delimiter row is parsed as a row, though the table holds no cells
    // of it.
    void add_row(std::size_t cells, bool delimiter = false) {
        if (!delimiter) add_product(costs.table_cells, columns, 1);
        const std::size_t walked = std::max(columns, cells);
        add_product(costs.table_row_work, walked, walked);
    }

    // A line's part in the tables, once its inline constructs are counted.
    void end_line(std::string_view line) {
        // A word is at most its line.
        add_product(costs.word_work, marks, line.size());
        marks = 0;
        const LineShape shape = shape_of(line);
        const std::size_t line_bars = bars;
        bars = 0;
        costs.container_depth = std::max(costs.container_depth, shape.depth);
        if (shape.blank) {
            // Block quotes end at a blank line; after one, a line continues
            // a list item only when indented as deep as it, so that it pays
            // for its depth with its own bytes.
            paragraph_bytes = 0;
            previous_blank = true;
            in_table = false;
            open_brackets = 0;
            open_containers = 0;
            return;
        }
        open_containers = std::max(open_containers, shape.depth);
        add_product(costs.container_work, open_containers, 1);
        // Cells as a table row splits them: a "|" between each two.
        const std::size_t cells = line_bars + 1 - std::min(line_bars, shape.outer_bars);
        if (shape.delimiter_row) {
            add_product(costs.table_rescans, paragraph_bytes, 1);
            if (in_table) {
                add_row(cells);
            } else if (!previous_blank) {
                in_table = true;
                columns = std::max(previous_cells, cells);
                add_row(previous_cells);
                add_row(cells, true);
            }
        } else if (in_table) {
            add_row(cells);
        }
        paragraph_bytes += line.size() + 1;
        previous_blank = false;
        previous_cells = cells;
    }

    // What the byte at `i` does; returns where the count goes on.
    std::size_t count_byte(const unsigned char* bytes, std::size_t size, std::string_view text, std::size_t i) {
        switch (byte_classes[bytes[i]]) {
        case other:
            break;
        case line_end:
            end_line(text.substr(line_start, i - line_start));
            if (bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n') ++i;
            line_start = i + 1;
            break;
        case backslash:
            // An escaped character is text, whatever it is; a backslash
            // before a line end is a line break.
            if (i + 1 < size && byte_classes[bytes[i + 1]] != line_end) ++i;
            break;
        case bar:
            ++bars;
            break;
        case opener:
            ++open_brackets;
            break;
        case closer:
            if (open_brackets > 0) add_product(costs.bracket_work, --open_brackets, 1);
            break;
        case mark:
            ++marks;
            break;
        }
        return i + 1;
    }

    // One pass, sixteen bytes at a time, stopping only at the bytes that
    // count.
    void count(std::string_view text) {
        const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        std::size_t next = 0;  // the first byte not yet counted
        for (std::size_t block = 0; block < size; block += block_size) {
            std::uint32_t bits;
            if (block + block_size <= size) {
                bits = stop_bits(bytes + block);
            } else {
                unsigned char tail[block_size] = {};  // NUL is no stop byte
                std::memcpy(tail, bytes + block, size - block);
                bits = stop_bits(tail);
            }
            while (bits != 0) {
                const std::size_t i = block + static_cast<std::size_t>(__builtin_ctz(bits));
                bits &= bits - 1;
                if (i >= next) next = count_byte(bytes, size, text, i);
            }
        }
        if (line_start < size) end_line(text.substr(line_start));
    }
};

}  // namespace

GfmCosts count_gfm_costs(std::string_view markdown) {
    Counter counter;
    counter.count(markdown);
    return counter.costs;
}

GfmReading reading_for(const GfmCosts& costs) {
    // A paragraph of many lines that may be delimiter rows is no table, and
    // is made of lines so short that parsing them, even without tables,
    // costs more than showing them.
    if (costs.bracket_work > max_bracket_work || costs.word_work > max_word_work ||
        costs.table_rescans > max_table_rescans || costs.container_work > max_container_work ||
        costs.container_depth > max_container_depth) {
        return GfmReading::plain_text;
    }
    if (costs.table_cells > max_table_cells || costs.table_row_work > max_table_row_work) {
        return GfmReading::tables_as_text;
    }
    return GfmReading::as_written;
}

}  // namespace quarn::gfm_detail
