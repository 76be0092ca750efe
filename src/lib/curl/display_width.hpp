// How many columns a terminal gives to a character: the one measure behind
// word wrapping, box padding, the two-column layout and visible_width.
//
// Widths follow utf8proc, except where it disagrees with the C library's
// wcwidth, which is what terminals and multiplexers draw with: spacing
// combining marks (general category Mc) take a column, Hangul medial and
// final jamo take none (they join the syllable before them), the prepended
// concatenation marks take a column, and U+3248-324F and U+4DC0-4DFF take
// two. wcwidth itself is never called: it depends on the process's locale.
//
// Emoji sequences are measured one code point at a time, as wcwidth does:
// U+200D (zero width joiner) and U+FE0F (emoji presentation) take no column,
// so a family joined with U+200D counts as its members side by side and a
// heart followed by U+FE0F as the one column of the heart. Terminals that
// draw such a sequence as one picture show it narrower than counted; the
// text itself is sent as the author wrote it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarn {

// 0, 1 or 2. Controls take no column here: the box replaces them before
// measuring.
int display_width(char32_t code_point);

// The columns of UTF-8 text without escape sequences; an ill-formed part
// counts as the one column of the U+FFFD that would replace it.
std::size_t display_width(std::string_view utf8);

// The same, and whether the text was well-formed, in one pass.
struct MeasuredText {
    std::size_t columns;
    bool valid;
};
MeasuredText measure_text(std::string_view utf8);

}  // namespace quarn
