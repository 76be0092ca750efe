// Markdown to styled terminal text, rendered from the cmark-gfm tree: one
// block after another, never wrapped (the box wraps), lines joined by "\n".
#include "curl/terminal.hpp"
#include "curl/terminal_internal.hpp"

#include "common/utf8.hpp"
#include "curl/display_width.hpp"
#include "curl/link_address.hpp"
#include "gfm/arena.hpp"
#include "gfm/destination_filter.hpp"
#include "gfm/gfm_parse.hpp"

#include <cmark-gfm-core-extensions.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace {

using terminal_detail::is_math_node;
using terminal_detail::math_extension;

// Styles as SGR parameters. Headings of levels 4 to 6 share the last
// heading style; their "#" marks still tell them apart.
constexpr std::array<std::string_view, 4> heading_styles = {"1;35", "1;36", "1;32", "1;33"};
constexpr std::string_view emphasis_style = "3";
constexpr std::string_view strong_style = "1";
constexpr std::string_view strike_style = "9";
constexpr std::string_view code_style = "33";
constexpr std::string_view math_style = "35";
constexpr std::string_view link_style = "4;34";
constexpr std::string_view dim_style = "2";
constexpr std::string_view marker_style = "36";
constexpr std::string_view rule = "────────────────────────────────";

using IterPtr = CmarkIterPtr;

// Extension nodes have no public type constants; their names are stable.
bool has_type(cmark_node* node, const char* name) { return std::strcmp(cmark_node_get_type_string(node), name) == 0; }

std::string_view literal_of(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    return literal ? std::string_view(literal) : std::string_view();
}

std::string_view url_of(cmark_node* node) {
    const char* url = cmark_node_get_url(node);
    return url ? std::string_view(url) : std::string_view();
}

// The text of a link as written, for comparing it with its destination.
std::string plain_text(cmark_node* node) {
    std::string text;
    IterPtr iter(cmark_iter_new(node));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        cmark_node* current = cmark_iter_get_node(iter.get());
        const auto type = cmark_node_get_type(current);
        if (event == CMARK_EVENT_ENTER && (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)) {
            text.append(literal_of(current));
        }
    }
    return text;
}

// A front matter block at the very start: "---" or "---toml" up to a line
// "---", or "+++" up to a line "+++".
struct FrontMatterSplit {
    std::string_view block;  // the lines between the fences
    std::string_view rest;
    bool found = false;
};

std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next) {
    const std::size_t end = text.find('\n', at);
    next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

FrontMatterSplit split_front_matter(std::string_view markdown) {
    std::size_t next = 0;
    const std::string_view first = line_at(markdown, 0, next);
    std::string_view fence;
    if (first == "---" || first == "---toml") {
        fence = "---";
    } else if (first == "+++") {
        fence = "+++";
    } else {
        return {{}, markdown, false};
    }
    const std::size_t block_start = next;
    for (std::size_t at = next; at < markdown.size(); at = next) {
        if (line_at(markdown, at, next) == fence) {
            std::string_view block = markdown.substr(block_start, at - block_start);
            if (!block.empty() && block.back() == '\n') block.remove_suffix(1);
            if (!block.empty() && block.back() == '\r') block.remove_suffix(1);
            return {block, markdown.substr(next), true};
        }
    }
    return {{}, markdown, false};
}

// Bytes that are, or may begin, a control character: C0 controls but the
// tab, DEL, and 0xC2, the first byte of the C1 controls.
constexpr std::array<bool, 256> may_be_control = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = c != '\t';
    table[0x7F] = true;
    table[0xC2] = true;
    return table;
}();

struct Prefix {
    std::string text;
    std::string_view style;
};

struct Renderer {
    std::string& out;
    bool colour;
    // Columns each line of text has in its box, prefixes included: tables
    // are laid out to fit them.
    std::size_t columns;
    // The page's address, which relative links are shown resolved against.
    std::string_view page_url;
    // Where `out` may end: rendering stops at the first block boundary
    // (table row, line of code) past it.
    std::size_t most_bytes = terminal_detail::unbounded;
    std::vector<Prefix> prefixes;
    std::vector<std::string_view> styles;
    bool any_block = false;
    bool continue_line = false;  // a list marker or quote bar already opened the line
    int footnote_number = 0;

    bool full() const { return out.size() > most_bytes; }

    void sgr(std::string_view parameters) {
        if (!colour) return;
        out.append("\x1b[").append(parameters).push_back('m');
    }
    void reset() {
        if (colour) out.append("\x1b[0m");
    }
    void push_style(std::string_view parameters) {
        styles.push_back(parameters);
        sgr(parameters);
    }
    void pop_style() {
        if (styles.empty()) return;
        styles.pop_back();
        reset();
        for (const auto style : styles) sgr(style);
    }

    void styled(std::string_view text, std::string_view style) {
        push_style(style);
        out.append(text);
        pop_style();
    }

    void write_prefixes() {
        for (const auto& prefix : prefixes) {
            if (prefix.style.empty()) {
                out.append(prefix.text);
            } else {
                sgr(prefix.style);
                out.append(prefix.text);
                reset();
            }
        }
    }

    // Styles never run across a line break: they are closed before it and
    // opened again after the prefixes of the next line.
    void newline() {
        if (!styles.empty()) reset();
        out.push_back('\n');
        write_prefixes();
        for (const auto style : styles) sgr(style);
    }

    // Author text: controls would act on the reader's terminal, so they are
    // shown as U+FFFD; tabs stay for the box to expand; line feeds (code,
    // raw HTML) continue under the current prefixes.
    void text(std::string_view text) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::uint64_t chunk;
            if (text.size() - i > sizeof chunk) {
                std::memcpy(&chunk, text.data() + i, sizeof chunk);
                if (printable_ascii8(chunk)) {
                    i += sizeof chunk - 1;  // the loop steps over the last
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(text[i]);
            if (!may_be_control[c]) continue;
            const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (c == 0xC2 && !c1) continue;
            out.append(text, start, i - start);
            if (c == '\n') {
                newline();
            } else {
                out.append("\xEF\xBF\xBD");
                if (c1) ++i;
            }
            start = i + 1;
        }
        out.append(text, start);
    }

    // Blocks are separated by a blank line, or by a plain line break inside
    // tight lists.
    void begin_block(bool tight) {
        if (continue_line) {
            continue_line = false;
            return;
        }
        if (any_block) {
            newline();
            if (!tight) newline();
        }
        any_block = true;
    }

    // A marker (bullet, number, quote bar) that opens the first line of a
    // container whose further lines are indented by `indent`.
    void open_container(bool tight, std::string_view marker, std::string_view style, Prefix indent) {
        begin_block(tight);
        styled(marker, style);
        prefixes.push_back(std::move(indent));
        continue_line = true;
    }
    void close_container() {
        if (!prefixes.empty()) prefixes.pop_back();
        continue_line = false;
    }

    // What the prefixes of a new line take of the line.
    std::size_t prefix_columns() const {
        std::size_t taken = 0;
        for (const auto& prefix : prefixes) taken += display_width(prefix.text);
        return taken;
    }
};

bool in_tight_list(cmark_node* node) {
    cmark_node* parent = cmark_node_parent(node);
    if (!parent) return false;
    if (cmark_node_get_type(parent) == CMARK_NODE_ITEM) {
        cmark_node* list = cmark_node_parent(parent);
        return list && cmark_node_get_list_tight(list);
    }
    if (cmark_node_get_type(parent) == CMARK_NODE_LIST && cmark_node_previous(node)) {
        return cmark_node_get_list_tight(parent);
    }
    if (cmark_node_get_type(parent) == CMARK_NODE_LIST) return in_tight_list(parent);
    return false;
}

void render_tree(cmark_node* root, Renderer& renderer);

// A table cell rendered on its own, and its width on screen.
struct Cell {
    std::string text;
    std::size_t columns = 0;
};

struct TableRow {
    std::vector<Cell> cells;
    bool header = false;
};

// A space on either side of every cell, so that text never touches a bar.
constexpr std::size_t cell_padding = 1;

// The screen columns of a table line whose columns hold `widths`: a bar
// before each column and after the last, and the padding of every cell.
std::size_t table_line_columns(const std::vector<std::size_t>& widths) {
    std::size_t columns = 1;
    for (const std::size_t width : widths) columns += width + 2 * cell_padding + 1;
    return columns;
}

// The widest word (run without spaces) of a cell, on screen.
std::size_t widest_word(std::string_view text) {
    std::size_t widest = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        widest = std::max(widest, visible_width(text.substr(0, space)));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return widest;
}

// Column widths that fit `room` columns of table line: each column gets its
// widest word, and the room left over goes to the columns in proportion to
// how much more their widest cell wants. Nothing when not even the widest
// words fit.
std::optional<std::vector<std::size_t>> fitted_widths(const std::vector<TableRow>& rows,
                                                      const std::vector<std::size_t>& natural, std::size_t room) {
    std::vector<std::size_t> widths(natural.size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], widest_word(row.cells[c].text));
        }
    }
    const std::size_t least = table_line_columns(widths);
    if (least > room) return std::nullopt;
    std::size_t spare = room - least;
    std::size_t wanted = 0;
    for (std::size_t c = 0; c < widths.size(); ++c) wanted += natural[c] - widths[c];
    // The natural widths do not fit, so the columns want more than is spare.
    const std::size_t shared = spare;
    for (std::size_t c = 0; c < widths.size(); ++c) {
        const std::size_t share = (natural[c] - widths[c]) * shared / wanted;
        widths[c] += share;
        spare -= share;
    }
    for (std::size_t c = 0; spare > 0; c = (c + 1) % widths.size()) {
        if (widths[c] < natural[c]) {
            ++widths[c];
            --spare;
        }
    }
    return widths;
}

// The lines of a cell at `width` columns, each with its width on screen.
struct CellLines {
    std::string wrapped;
    std::vector<std::pair<std::string_view, std::size_t>> lines;
};

void wrap_cell(const Cell& cell, std::size_t width, CellLines& into) {
    into.lines.clear();
    if (cell.columns <= width) {
        into.lines.emplace_back(cell.text, cell.columns);
        return;
    }
    into.wrapped.clear();
    terminal_detail::append_wrapped(into.wrapped, cell.text, width);
    std::string_view rest = into.wrapped;
    while (true) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        into.lines.emplace_back(line, visible_width(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// With `rows_ruled`, a rule between the rows of the body too: where cells
// wrap, it shows which lines belong together.
void write_grid(const std::vector<TableRow>& rows, const std::vector<std::size_t>& widths,
                const std::uint8_t* alignments, bool rows_ruled, Renderer& r) {
    const std::size_t columns = widths.size();
    const auto rule_line = [&](std::string_view left, std::string_view middle, std::string_view right) {
        r.sgr(dim_style);
        r.out.append(left);
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0) r.out.append(middle);
            for (std::size_t i = 0; i < widths[c] + 2 * cell_padding; ++i) r.out.append("─");
        }
        r.out.append(right);
        r.reset();
    };
    const auto bar = [&] { r.styled("│", dim_style); };

    std::vector<CellLines> cells(columns);
    rule_line("┌", "┬", "┐");
    for (std::size_t i = 0; i < rows.size() && !r.full(); ++i) {
        const TableRow& row = rows[i];
        if (rows_ruled && i > 0 && !rows[i - 1].header) {
            r.newline();
            rule_line("├", "┼", "┤");
        }
        std::size_t height = 1;
        for (std::size_t c = 0; c < columns; ++c) {
            wrap_cell(row.cells[c], widths[c], cells[c]);
            height = std::max(height, cells[c].lines.size());
        }
        for (std::size_t line = 0; line < height; ++line) {
            r.newline();
            for (std::size_t c = 0; c < columns; ++c) {
                bar();
                const auto [text, width] =
                    line < cells[c].lines.size() ? cells[c].lines[line] : std::pair<std::string_view, std::size_t>{};
                const std::size_t room = widths[c] - std::min(widths[c], width);
                const char alignment = alignments ? static_cast<char>(alignments[c]) : 0;
                const std::size_t before = alignment == 'r' ? room : alignment == 'c' ? room / 2 : 0;
                r.out.append(before + cell_padding, ' ').append(text).append(room - before + cell_padding, ' ');
            }
            bar();
        }
        if (row.header) {
            r.newline();
            rule_line("├", "┼", "┤");
        }
    }
    r.newline();
    rule_line("└", "┴", "┘");
}

// Too many columns for the room: every row of the body becomes a record,
// one line per column of "header: value", and the box wraps what is long.
void write_records(const std::vector<TableRow>& rows, Renderer& r) {
    const TableRow* header = !rows.empty() && rows.front().header ? &rows.front() : nullptr;
    bool first_line = true;
    const auto line = [&] {
        if (!first_line) r.newline();
        first_line = false;
    };
    if (header && rows.size() == 1) {
        for (const auto& cell : header->cells) {
            line();
            r.out.append(cell.text);
        }
        return;
    }
    for (const auto& row : rows) {
        if (r.full()) return;
        if (row.header) continue;
        if (!first_line) r.newline();
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            line();
            if (header) r.out.append(header->cells[c].text).append(": ");
            r.out.append(row.cells[c].text);
        }
    }
}

// Cells rendered on their own, then laid out with box-drawing rules in
// columns that fit the line: at their natural widths where they fit,
// narrowed with their text wrapped where not, as records where not even the
// widest words fit.
void render_table(cmark_node* table, Renderer& r) {
    const auto columns = static_cast<std::size_t>(cmark_gfm_extensions_get_table_columns(table));
    const std::uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(table);
    std::vector<TableRow> rows;
    std::vector<std::size_t> natural(columns, 0);
    for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
        TableRow cells;
        cells.header = has_type(row, "table_header");
        for (cmark_node* cell = cmark_node_first_child(row); cell && cells.cells.size() < columns;
             cell = cmark_node_next(cell)) {
            Cell rendered;
            Renderer cell_renderer{rendered.text, r.colour, r.columns, r.page_url};
            if (cells.header) cell_renderer.push_style(strong_style);
            render_tree(cell, cell_renderer);
            if (cells.header) cell_renderer.pop_style();
            // A cell is one line, and a tab in it would not take the
            // columns it takes in the box.
            std::replace_if(rendered.text.begin(), rendered.text.end(), [](char c) { return c == '\t' || c == '\n'; },
                            ' ');
            rendered.columns = visible_width(rendered.text);
            natural[cells.cells.size()] = std::max(natural[cells.cells.size()], rendered.columns);
            cells.cells.push_back(std::move(rendered));
        }
        cells.cells.resize(columns);
        rows.push_back(std::move(cells));
    }

    r.begin_block(in_tight_list(table));
    const std::size_t room = r.columns - std::min(r.columns, r.prefix_columns());
    if (table_line_columns(natural) <= room) {
        write_grid(rows, natural, alignments, false, r);
    } else if (const auto fitted = fitted_widths(rows, natural, room)) {
        write_grid(rows, *fitted, alignments, true, r);
    } else {
        write_records(rows, r);
    }
}

void render_code_block(cmark_node* node, Renderer& r) {
    std::string_view code = literal_of(node);
    if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    r.begin_block(in_tight_list(node));
    const std::string_view info = cmark_node_get_fence_info(node) ? cmark_node_get_fence_info(node) : "";
    std::size_t start = 0;
    const auto first_space = info.find(' ');
    const std::string_view language = info.substr(0, first_space);
    if (!language.empty()) {
        r.styled("▎ ", dim_style);
        r.push_style(dim_style);
        r.text(language);
        r.pop_style();
        r.newline();
    }
    while (true) {
        const std::size_t end = code.find('\n', start);
        r.styled("▎ ", dim_style);
        r.push_style(code_style);
        r.text(code.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        r.pop_style();
        if (end == std::string_view::npos || r.full()) break;
        r.newline();
        start = end + 1;
    }
}

void render_lines(std::string_view text, Renderer& r) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    r.text(text);
}

// Destinations are shown after the text, in full, unless they only repeat
// it, as autolinks do; one the HTML page would empty is not shown at all.
void write_destination(cmark_node* node, Renderer& r) {
    const std::string_view url = url_of(node);
    if (url.empty()) return;
    const bool image = cmark_node_get_type(node) == CMARK_NODE_IMAGE;
    if (names_other_scheme(url, image ? std::span<const std::string_view>(image_schemes)
                                      : std::span<const std::string_view>(link_schemes))) {
        return;
    }
    std::string address;
    append_absolute_address(address, r.page_url, url);
    const std::string text = plain_text(node);
    for (const std::string_view scheme : {"", "mailto:", "http://"}) {
        if (address.size() == scheme.size() + text.size() && address.starts_with(scheme) && address.ends_with(text)) {
            return;
        }
    }
    r.push_style(dim_style);
    r.out.append(" (");
    r.text(address);
    r.out.push_back(')');
    r.pop_style();
}

std::string list_marker(cmark_node* item) {
    cmark_node* list = cmark_node_parent(item);
    std::string marker;
    const bool task = has_type(item, "tasklist");
    if (list && cmark_node_get_list_type(list) == CMARK_ORDERED_LIST) {
        int number = cmark_node_get_list_start(list);
        for (cmark_node* sibling = cmark_node_previous(item); sibling; sibling = cmark_node_previous(sibling)) {
            ++number;
        }
        marker = std::to_string(number);
        marker.append(cmark_node_get_list_delim(list) == CMARK_PAREN_DELIM ? ") " : ". ");
    } else if (!task) {
        marker = "• ";
    }
    if (task) marker.append(cmark_gfm_extensions_get_tasklist_item_checked(item) ? "☑ " : "☐ ");
    return marker;
}

// Marker widths are all in one-column characters.
std::size_t marker_columns(std::string_view marker) {
    std::size_t columns = 0;
    for (const char c : marker) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

void enter(cmark_node* node, Renderer& r, cmark_iter* iter) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
        r.begin_block(in_tight_list(node));
        break;
    case CMARK_NODE_HEADING: {
        const int level = cmark_node_get_heading_level(node);
        r.begin_block(false);
        r.push_style(heading_styles[std::min<std::size_t>(static_cast<std::size_t>(level), heading_styles.size()) - 1]);
        r.out.append(static_cast<std::size_t>(level), '#').push_back(' ');
        break;
    }
    case CMARK_NODE_BLOCK_QUOTE:
        r.open_container(in_tight_list(node), "│ ", dim_style, {"│ ", dim_style});
        break;
    case CMARK_NODE_ITEM: {
        const std::string marker = list_marker(node);
        r.open_container(in_tight_list(node), marker, marker_style,
                         {std::string(marker_columns(marker), ' '), {}});
        break;
    }
    case CMARK_NODE_FOOTNOTE_DEFINITION: {
        // GCC 12 at -O2 and above warns that putting a literal before a
        // std::string may overlap itself (-Wrestrict, from the string's
        // _M_replace), which it cannot: the false positive of GCC bug 105329.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        const std::string marker = "[" + std::to_string(++r.footnote_number) + "] ";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        r.open_container(false, marker, marker_style, {std::string(marker.size(), ' '), {}});
        break;
    }
    case CMARK_NODE_CODE_BLOCK:
        render_code_block(node, r);
        break;
    case CMARK_NODE_HTML_BLOCK:
        r.begin_block(in_tight_list(node));
        render_lines(literal_of(node), r);
        break;
    case CMARK_NODE_THEMATIC_BREAK:
        r.begin_block(false);
        r.styled(rule, dim_style);
        break;
    case CMARK_NODE_TEXT:
    case CMARK_NODE_HTML_INLINE:
        r.text(literal_of(node));
        break;
    case CMARK_NODE_SOFTBREAK:
        r.out.push_back(' ');
        break;
    case CMARK_NODE_LINEBREAK:
        r.newline();
        break;
    case CMARK_NODE_CODE:
        r.push_style(is_math_node(node) ? math_style : code_style);
        r.text(literal_of(node));
        r.pop_style();
        break;
    case CMARK_NODE_EMPH:
        r.push_style(emphasis_style);
        break;
    case CMARK_NODE_STRONG:
        r.push_style(strong_style);
        break;
    case CMARK_NODE_LINK:
        r.push_style(link_style);
        break;
    case CMARK_NODE_IMAGE:
        // Plain ASCII: picture emoji are one column to some terminals and
        // two to others, which would push the box border out of line.
        r.out.append("[image] ");
        r.push_style(emphasis_style);
        break;
    case CMARK_NODE_FOOTNOTE_REFERENCE:
        r.push_style(marker_style);
        r.out.push_back('[');
        r.text(literal_of(node));
        r.out.push_back(']');
        r.pop_style();
        break;
    default:
        if (has_type(node, "table")) {
            render_table(node, r);
            cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        } else if (has_type(node, "strikethrough")) {
            r.push_style(strike_style);
        }
        break;
    }
}

void leave(cmark_node* node, Renderer& r) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HEADING:
    case CMARK_NODE_EMPH:
    case CMARK_NODE_STRONG:
        r.pop_style();
        break;
    case CMARK_NODE_BLOCK_QUOTE:
    case CMARK_NODE_ITEM:
    case CMARK_NODE_FOOTNOTE_DEFINITION:
        r.close_container();
        break;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE:
        r.pop_style();
        write_destination(node, r);
        break;
    default:
        if (has_type(node, "strikethrough")) r.pop_style();
        break;
    }
}

void render_tree(cmark_node* root, Renderer& renderer) {
    IterPtr iter(cmark_iter_new(root));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE && !renderer.full()) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (event == CMARK_EVENT_ENTER) {
            // Leaves get no exit event of their own.
            enter(node, renderer, iter.get());
        } else if (event == CMARK_EVENT_EXIT && node != root) {
            leave(node, renderer);
        }
    }
}

}  // namespace

namespace terminal_detail {

std::size_t section_budget(std::size_t markdown_bytes) {
    constexpr std::size_t base = std::size_t{1} << 20;
    constexpr std::size_t per_byte = 16;
    constexpr std::size_t most = std::size_t{32} << 20;
    return base + std::min(markdown_bytes, (most - base) / per_byte) * per_byte;
}

TerminalText append_terminal_text(std::string& out, std::string_view markdown, bool colour, const TextPlace& place,
                                  std::size_t most_bytes) {
    const std::size_t start = out.size();
    Renderer renderer{out, colour, place.columns, place.page_url,
                      most_bytes == unbounded ? unbounded : start + most_bytes};

    const FrontMatterSplit front_matter = split_front_matter(markdown);
    if (front_matter.found) {
        renderer.begin_block(false);
        renderer.push_style(dim_style);
        renderer.text(front_matter.block);
        renderer.pop_style();
    }

    // The document lives in an arena, as for HTML, and is gone before it
    // closes; the math extension's nodes come from it too.
    cmark_syntax_extension* const math[] = {math_extension()};
    const bool parsed = with_gfm_arena([&](cmark_mem* memory) {
        const std::optional<GfmDocument> document = parse_gfm(front_matter.rest, math, memory);
        if (!document) return false;
        render_tree(document->root.get(), renderer);
        return true;
    });
    if (!parsed) return TerminalText::unparsable;
    if (!renderer.full()) return TerminalText::whole;
    // Lines end with their styles closed: the text ends at the last whole
    // line within the budget.
    const std::size_t last_line_end = out.rfind('\n', renderer.most_bytes);
    out.resize(last_line_end == std::string::npos || last_line_end < start ? start : last_line_end);
    return TerminalText::cut;
}

}  // namespace terminal_detail

std::optional<std::string> markdown_to_terminal(std::string_view markdown, bool colour, const TextPlace& place) {
    std::string out;
    // Styles, list marks and table rules add to the text; half as much again
    // covers most documents without regrowth.
    out.reserve(markdown.size() + markdown.size() / 2);
    if (terminal_detail::append_terminal_text(out, markdown, colour, place) == terminal_detail::TerminalText::unparsable) {
        return std::nullopt;
    }
    return out;
}

}  // namespace quarn
