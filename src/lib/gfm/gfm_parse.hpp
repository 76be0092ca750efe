// Parsing Markdown with cmark-gfm the one way the site does, shared by the
// HTML conversion and the terminal renderer.
#pragma once

#include <cmark-gfm.h>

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

// A parsed document, with the parser that renderers ask for its extensions.
struct GfmDocument {
    CmarkParserPtr parser;
    CmarkNodePtr root;
};

// CommonMark with the GitHub extensions (tables, strikethrough, autolink
// literals, task lists, tag filter) and any `extra` ones; nothing when
// cmark-gfm fails. Safe to call from many threads at once, without a lock.
// The document takes its memory from `memory` (cmark-gfm's own allocator
// when null).
std::optional<GfmDocument> parse_gfm(std::string_view markdown,
                                     std::span<cmark_syntax_extension* const> extra = {},
                                     cmark_mem* memory = nullptr);

}  // namespace quarn
