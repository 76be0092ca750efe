// Helpers shared by the files of the terminal renderer; not part of the
// library's interface.
#pragma once

#include <cmark-gfm.h>
#include <cmark-gfm-extension_api.h>

#include "curl/terminal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::terminal_detail {

constexpr char escape = '\x1b';

// Length of the escape sequence that starts at text[at] (an ESC byte): CSI
// "ESC [ params intermediates final", OSC "ESC ] ... BEL or ST", the string
// sequences DCS, SOS, PM and APC up to ST, and the short "ESC intermediates
// final" forms. 0 when the sequence never ends, or is cut off by the end of
// the text or by a line feed.
std::size_t escape_length(std::string_view text, std::size_t at);

// What one section or module may take of a page, in bytes of its styled
// text and in bytes of its box: every line of a box is as wide as the box,
// so a text of many short blocks (empty headings, list items, quote bars,
// blank lines of code) would otherwise grow a few hundred times over on a
// wide terminal. 1 MiB (a box 1000 columns wide and 2,000 lines long) and
// 16 for each byte of Markdown, at most 32 MiB; ordinary sections stay far
// below it at any width.
std::size_t section_budget(std::size_t markdown_bytes);

// No budget: the whole text, however large.
constexpr std::size_t unbounded = ~std::size_t{0};

enum class TerminalText {
    unparsable,
    whole,
    cut,  // the styled text reached `most_bytes`: it ends at the line that did
};

// markdown_to_terminal and frame_in_box appending to a buffer the caller
// keeps: a page renders many sections, and reuses its buffers for all.
TerminalText append_terminal_text(std::string& out, std::string_view markdown, bool colour, const TextPlace& place,
                                  std::size_t most_bytes = unbounded);

// A box whose lines stop being kept once they take `most_bytes` (a line of
// the box takes at least as many bytes as screen cells): the rest of the
// text line it reached is left out, and the lines after it; a last line says
// how many. `text_cut` says the text itself was cut short already (its rest
// is left out too, uncounted).
struct BoxBudget {
    std::size_t most_bytes = unbounded;
    bool text_cut = false;
};
void append_framed(std::string& out, std::string_view text, std::int32_t box_width, const BoxBudget& budget = {});

// The screen columns a box of `box_width` holds for each line of its text.
std::size_t text_columns_of_box(std::int32_t box_width);

// The text word-wrapped at `columns` screen columns as a box wraps it,
// lines joined by line feeds and neither filled nor framed: a style still
// open at the end of a line is closed there and opened again on the next.
// Nothing when `columns` is 0.
void append_wrapped(std::string& out, std::string_view text, std::size_t columns);

// Whether a complete CSI sequence is a Select Graphic Rendition ("...m").
bool is_sgr(std::string_view sequence);

// The `$...$` and `$$...$$` inline extension: one per process, attached to
// every terminal parse. Math becomes a code span marked with this extension.
cmark_syntax_extension* math_extension();
bool is_math_node(cmark_node* node);

}  // namespace quarn::terminal_detail
