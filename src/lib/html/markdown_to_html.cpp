#include "html/html.hpp"
#include "gfm/arena.hpp"
#include "gfm/destination_filter.hpp"
#include "gfm/gfm_parse.hpp"

#include "common/utf8.hpp"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {
namespace {

using NodePtr = CmarkNodePtr;
using IterPtr = CmarkIterPtr;

void filter_destination(cmark_node* node, std::span<const std::string_view> allowed) {
    const char* url = cmark_node_get_url(node);
    if (url && names_other_scheme(url, allowed)) cmark_node_set_url(node, "");
}

// New nodes take their memory where the document does: freeing a tree
// frees every node of it with the allocator of its root.
NodePtr text_node(cmark_mem* memory, const char* text) {
    NodePtr node(cmark_node_new_with_mem(CMARK_NODE_TEXT, memory));
    if (node && !cmark_node_set_literal(node.get(), text)) return nullptr;
    return node;
}

// A paragraph showing an HTML block's source as text, line by line, so that
// the reader sees what the author wrote rather than an "omitted" comment.
NodePtr html_block_as_paragraph(cmark_mem* memory, std::string_view html) {
    NodePtr paragraph(cmark_node_new_with_mem(CMARK_NODE_PARAGRAPH, memory));
    if (!paragraph) return nullptr;
    std::size_t start = 0;
    while (start < html.size()) {
        const auto end = html.find_first_of("\r\n", start);
        const auto line = html.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) {
            NodePtr text = text_node(memory, std::string(line).c_str());
            if (!text || !cmark_node_append_child(paragraph.get(), text.get())) return nullptr;
            text.release();
        }
        if (end == std::string_view::npos) break;
        start = end + (html.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        // The block's final line break ends the paragraph rather than
        // becoming a soft break.
        if (start < html.size()) {
            NodePtr soft_break(cmark_node_new_with_mem(CMARK_NODE_SOFTBREAK, memory));
            if (!soft_break || !cmark_node_append_child(paragraph.get(), soft_break.get())) return nullptr;
            soft_break.release();
        }
    }
    return paragraph;
}

bool replace_node(cmark_node* old_node, NodePtr new_node) {
    if (!new_node || !cmark_node_replace(old_node, new_node.get())) return false;
    new_node.release();
    cmark_node_free(old_node);
    return true;
}

// Raw HTML becomes visible text and unwanted link and image schemes are
// emptied, all on the tree, so that every way of writing a link (inline,
// reference, autolink, autolink literal) goes through the same check.
bool sanitize(cmark_node* document, cmark_mem* memory) {
    std::vector<cmark_node*> raw_html;
    {
        IterPtr iter(cmark_iter_new(document));
        if (!iter) return false;
        cmark_event_type event;
        while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            if (event != CMARK_EVENT_ENTER) continue;
            cmark_node* node = cmark_iter_get_node(iter.get());
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_HTML_INLINE:
                // Replaced after the walk: the iterator must not lose its node.
                raw_html.push_back(node);
                break;
            case CMARK_NODE_LINK:
                filter_destination(node, link_schemes);
                break;
            case CMARK_NODE_IMAGE:
                filter_destination(node, image_schemes);
                break;
            default:
                break;
            }
        }
    }
    for (cmark_node* node : raw_html) {
        const char* literal = cmark_node_get_literal(node);
        if (!literal) literal = "";
        NodePtr replacement = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK
                                  ? html_block_as_paragraph(memory, literal)
                                  : text_node(memory, literal);
        if (!replace_node(node, std::move(replacement))) return false;
    }
    return true;
}

// The first line ending of the Markdown, which the HTML is written with.
std::string_view line_ending_of(std::string_view markdown) {
    const auto end = markdown.find_first_of("\r\n");
    if (end == std::string_view::npos || markdown[end] == '\n') return "\n";
    return markdown.compare(end, 2, "\r\n") == 0 ? "\r\n" : "\r";
}

// The rendered HTML as the page gets it: valid UTF-8, with the Markdown's
// own line ending.
std::string finish_html(std::string_view markdown, std::string_view rendered) {
    std::string html(rendered);
    // cmark-gfm 0.29 can cut a character in two: a paragraph that opens like
    // a footnote definition with a line break in its label ("[^\nabc]: x")
    // loses three bytes of it. Pages are declared UTF-8, so what is left of
    // a cut character becomes U+FFFD.
    repair_utf8(html);

    // cmark writes "\n" throughout, line breaks inside code included.
    const std::string_view line_ending = line_ending_of(markdown);
    if (line_ending == "\n") return html;
    std::string result;
    // Each "\r\n" is one byte longer than the "\n" it replaces, and HTML
    // seldom has a line break in fewer than sixteen bytes.
    constexpr std::size_t bytes_per_line_guess = 16;
    result.reserve(html.size() + html.size() / bytes_per_line_guess);
    std::size_t start = 0;
    for (auto newline = html.find('\n'); newline != std::string_view::npos; newline = html.find('\n', start)) {
        result.append(html, start, newline - start).append(line_ending);
        start = newline + 1;
    }
    result.append(html, start);
    return result;
}

}  // namespace

std::optional<std::string> markdown_to_html(std::string_view markdown) {
    // The document and the rendered text live in an arena that goes when
    // the conversion returns; only the finished HTML is copied out.
    return with_gfm_arena([&](cmark_mem* memory) -> std::optional<std::string> {
        std::optional<GfmDocument> document = parse_gfm(markdown, {}, memory);
        if (!document || !sanitize(document->root.get(), memory)) return std::nullopt;
        const char* const rendered = cmark_render_html_with_mem(
            document->root.get(), gfm_options, cmark_parser_get_syntax_extensions(document->parser.get()), memory);
        if (!rendered) return std::nullopt;
        return finish_html(markdown, rendered);
    });
}

}  // namespace quarn
