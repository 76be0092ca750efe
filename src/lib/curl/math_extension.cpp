// `$...$` and `$$...$$` as an inline syntax extension of cmark-gfm, so that
// math is found by the same inline scanner as everything else and never
// inside code spans, autolinks or link destinations.
#include "curl/terminal_internal.hpp"

#include "gfm/arena.hpp"

#include <cstdint>
#include <string>

namespace quarn::terminal_detail {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Inline math follows the usual rule for dollars in prose: the opening "$"
// is followed and the closing "$" preceded by a non-space, and the closing
// one is not followed by a digit, so "$5 and $6" stays text. It stays on one
// line. Display math "$$...$$" may span lines. A backslash keeps the next
// character from closing the span.
cmark_node* match_math(cmark_syntax_extension* extension, cmark_parser*, cmark_node*, unsigned char character,
                       cmark_inline_parser* inline_parser) {
    if (character != '$') return nullptr;
    const int start = cmark_inline_parser_get_offset(inline_parser);
    const auto at = [&](int position) { return cmark_inline_parser_peek_at(inline_parser, position); };
    const bool display = at(start + 1) == '$';
    const int delimiter = display ? 2 : 1;
    const int content_start = start + delimiter;
    if (!display && (at(content_start) == 0 || is_space(at(content_start)))) return nullptr;

    int close = -1;
    for (int i = content_start; at(i) != 0; ++i) {
        const unsigned char c = at(i);
        if (c == '\\' && at(i + 1) != 0) {
            ++i;
            continue;
        }
        if (!display && c == '\n') return nullptr;
        if (c != '$') continue;
        if (display) {
            if (at(i + 1) != '$') continue;
            if (i == content_start) return nullptr;
            close = i;
        } else {
            if (is_space(at(i - 1)) || is_digit(at(i + 1))) return nullptr;
            close = i;
        }
        break;
    }
    if (close < 0) return nullptr;

    // Display math usually sits on lines of its own between the "$$".
    int first = content_start;
    int last = close;
    while (display && first < last && is_space(at(first))) ++first;
    while (display && last > first && is_space(at(last - 1))) --last;
    std::string content;
    content.reserve(static_cast<std::size_t>(last - first));
    for (int i = first; i < last; ++i) content.push_back(static_cast<char>(at(i)));

    // Terminal documents are parsed in an arena (append_terminal_text), and
    // their nodes are freed with it.
    cmark_node* node = cmark_node_new_with_mem(CMARK_NODE_CODE, gfm_arena_memory());
    if (!node) return nullptr;
    if (!cmark_node_set_literal(node, content.c_str()) || !cmark_node_set_syntax_extension(node, extension)) {
        cmark_node_free(node);
        return nullptr;
    }
    cmark_inline_parser_set_offset(inline_parser, close + delimiter);
    return node;
}

cmark_syntax_extension* make_math_extension() {
    cmark_syntax_extension* extension = cmark_syntax_extension_new("quarn_math");
    if (!extension) return nullptr;
    cmark_syntax_extension_set_match_inline_func(extension, match_math);
    cmark_llist* special = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                              reinterpret_cast<void*>(static_cast<std::uintptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(extension, special);
    return extension;
}

}  // namespace

cmark_syntax_extension* math_extension() {
    // Kept for the whole process, like cmark's own registered extensions.
    static cmark_syntax_extension* const extension = make_math_extension();
    return extension;
}

bool is_math_node(cmark_node* node) {
    return cmark_node_get_type(node) == CMARK_NODE_CODE && math_extension() &&
           cmark_node_get_syntax_extension(node) == math_extension();
}

}  // namespace quarn::terminal_detail
