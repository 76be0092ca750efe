// Recognising, before cmark-gfm sees a text, the texts on which the
// library's parse costs more than in proportion to their size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quarn::gfm_detail {

// How a text is given to cmark-gfm.
enum class GfmReading {
    as_written,      // parsed with every extension
    tables_as_text,  // parsed without the table extension: tables stay paragraphs
    plain_text,      // not parsed: its lines become paragraphs of text
};

// What one pass over the text counts, each in the unit of the library's
// work that it stands for (see costly_input.cpp).
struct GfmCosts {
    std::size_t table_cells = 0;     // columns x rows, all tables together
    std::size_t table_row_work = 0;  // sum over table rows of their cells squared
    std::size_t table_rescans = 0;   // bytes of paragraph read again for each delimiter row
    std::size_t bracket_work = 0;    // openers passed over as brackets close
    std::size_t word_work = 0;       // line bytes scanned again for each ")" and "@" in them
    std::size_t container_work = 0;  // open block quotes and list items matched, line by line
    std::size_t container_depth = 0; // the most containers one line opens
};

// Calls `line` with each line of the text, as CommonMark splits lines: at
// "\n", "\r\n" or "\r", without the line ending.
template <typename Line>
void for_each_line(std::string_view text, Line&& line) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        line(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

// One pass over the text, linear in its size whatever it holds.
GfmCosts count_gfm_costs(std::string_view markdown);

GfmReading reading_for(const GfmCosts& costs);
inline GfmReading reading_for(std::string_view markdown) { return reading_for(count_gfm_costs(markdown)); }

}  // namespace quarn::gfm_detail
