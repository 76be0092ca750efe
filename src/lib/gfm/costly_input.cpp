#include "gfm/costly_input.hpp"
#include "gfm/gfm_parse.hpp"

#include <algorithm>

namespace quarn::gfm_detail {
namespace {

// The limits below keep each kind of work to a few milliseconds at most.
// Every count over-estimates what the library does (a table is taken to run
// to the next blank line, a bracket in a code span counts as a bracket):
// ordinary pages stay far below them, and an input that the counts miss
// would have to cost the library more than they say, which none does.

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
// The autolink extension counts the parentheses of a link again for every
// ")" that may end it, and reads a word again for every "@" in it.
constexpr std::size_t max_word_work = std::size_t{1} << 24;

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// What one line is to the table extension, once the block quote marks and
// indentation before it are set aside.
struct LineShape {
    bool blank = true;
    bool delimiter_row = false;  // only "|", "-", ":" and blanks, with a "-" and a "|" or ":"
    std::size_t outer_bars = 0;  // a "|" first, a "|" last: they open and close no cell
};

LineShape shape_of(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && (is_blank_byte(line[first]) || line[first] == '>')) ++first;
    std::size_t end = line.size();
    while (end > first && is_blank_byte(line[end - 1])) --end;
    LineShape shape;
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

struct Counter {
    GfmCosts costs;
    std::size_t paragraph_bytes = 0;  // since the last blank line
    bool previous_blank = true;
    std::size_t previous_cells = 0;
    bool in_table = false;
    std::size_t columns = 0;
    std::size_t open_brackets = 0;
    std::size_t word_bytes = 0;
    std::size_t word_marks = 0;  // ")" and "@" in the word

    void end_word() {
        costs.word_work += word_bytes * word_marks;
        word_bytes = 0;
        word_marks = 0;
    }

    // The delimiter row is parsed as a row, though the table holds no cells
    // of it.
    void add_row(std::size_t cells, bool delimiter = false) {
        if (!delimiter) costs.table_cells += columns;
        const std::size_t walked = std::max(columns, cells);
        costs.table_row_work += walked * walked;
    }

    // The inline constructs of one line; returns how many unescaped "|" it
    // holds.
    std::size_t scan_inline(std::string_view line) {
        std::size_t bars = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == ' ' || c == '\t' || c == '<') {
                end_word();
                continue;
            }
            ++word_bytes;
            switch (c) {
            case '\\':
                // An escaped character is text, whatever it is.
                if (i + 1 < line.size()) {
                    ++i;
                    ++word_bytes;
                }
                break;
            case '|':
                ++bars;
                break;
            case '[':
                ++open_brackets;
                break;
            case ']':
                if (open_brackets > 0) costs.bracket_work += --open_brackets;
                break;
            case ')':
            case '@':
                ++word_marks;
                break;
            default:
                break;
            }
        }
        end_word();
        return bars;
    }

    void add_line(std::string_view line) {
        const LineShape shape = shape_of(line);
        if (shape.blank) {
            end_word();
            paragraph_bytes = 0;
            previous_blank = true;
            in_table = false;
            open_brackets = 0;
            return;
        }
        // Cells as a table row splits them: a "|" between each two.
        const std::size_t bars = scan_inline(line);
        const std::size_t cells = bars + 1 - std::min(bars, shape.outer_bars);
        if (shape.delimiter_row) {
            costs.table_rescans += paragraph_bytes;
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
};

}  // namespace

GfmCosts count_gfm_costs(std::string_view markdown) {
    Counter counter;
    for_each_line(markdown, [&](std::string_view line) { counter.add_line(line); });
    return counter.costs;
}

GfmReading reading_for(const GfmCosts& costs) {
    // A paragraph of many lines that may be delimiter rows is no table, and
    // is made of lines so short that parsing them, even without tables,
    // costs more than showing them.
    if (costs.bracket_work > max_bracket_work || costs.word_work > max_word_work ||
        costs.table_rescans > max_table_rescans) {
        return GfmReading::plain_text;
    }
    if (costs.table_cells > max_table_cells || costs.table_row_work > max_table_row_work) {
        return GfmReading::tables_as_text;
    }
    return GfmReading::as_written;
}

}  // namespace quarn::gfm_detail
