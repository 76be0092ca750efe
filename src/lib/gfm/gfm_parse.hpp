// Parsing Markdown with cmark-gfm the one way the site does, shared by the
// HTML conversion and the terminal renderer.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quarn {

struct CmarkParserFree {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct CmarkNodeFree {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct CmarkIterFree {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
using CmarkParserPtr = std::unique_ptr<cmark_parser, CmarkParserFree>;
using CmarkNodePtr = std::unique_ptr<cmark_node, CmarkNodeFree>;
using CmarkIterPtr = std::unique_ptr<cmark_iter, CmarkIterFree>;

// Footnotes are the only GitHub construct that is an option rather than an
// extension. Strikethrough accepts one or two tildes unless told otherwise.
inline constexpr int gfm_options = CMARK_OPT_FOOTNOTES;

// The characters that extensions given to parse_gfm as `extra` may make
// special to the inline scanner, besides those of the GitHub extensions:
// "$" for the terminal's math. The scanner's table is filled once with all
// of them; an extension with a character not listed here would never see it.
inline constexpr std::string_view extra_special_characters = "$";

// The most table cells a text may hold in all, columns times rows over all
// its tables (a row shorter than its table's header is filled out to it, so
// a short row counts as many cells as the header has). A text with more
// shows its tables as the plain text they are written as, in both
// renderers: cmark-gfm's cost and the rendered size grow with the cells,
// not with the bytes, and three thousand one-cell rows under a header of
// three thousand columns are 18 KB of text.
inline constexpr std::size_t max_table_cells = 50'000;

// A parsed document, with the parser that renderers ask for its extensions.
struct GfmDocument {
    CmarkParserPtr parser;
    CmarkNodePtr root;
};

// CommonMark with the GitHub extensions (tables, strikethrough, autolink
// literals, task lists, tag filter) and any `extra` ones; nothing when
// cmark-gfm fails. Safe to call from many threads at once, without a lock.
// Its cost stays in proportion to the text's size: a text on which this
// cmark-gfm would take more (one pass over it tells) is parsed without
// tables, when they are what would cost, or else not parsed at all, its
// lines given as paragraphs of plain text.
// The document takes its memory from `memory` (cmark-gfm's own allocator
// when null).
std::optional<GfmDocument> parse_gfm(std::string_view markdown,
                                     std::span<cmark_syntax_extension* const> extra = {},
                                     cmark_mem* memory = nullptr);

}  // namespace quarn
