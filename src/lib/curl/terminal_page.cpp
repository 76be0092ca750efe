// The terminal page: boxes for the header, the sidebar modules and the
// sections, stacked or in two columns, with the self-sizing hint and tip
// when the client did not give its width.
#include "curl/terminal.hpp"
#include "curl/terminal_internal.hpp"

#include "common/page_address.hpp"
#include "common/request_failure.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace quarn {
namespace {

// A client that gives no width gets a page that fits the usual 100-column
// terminal and a hint that fetches it again at its real width.
constexpr std::int32_t default_width = 100;
// The narrowest page that puts the sidebar beside the sections, where each
// box holds 47 columns of text; at 110 and below the columns stack.
constexpr std::int32_t two_column_width = 111;
// Every box is given the room it stands in less 4 columns: its own two
// border columns and two spare. The header (W - 4) then ends where the two
// columns with their gap end, 2 * (W / 2 - 2) + 2 = W - 2.
constexpr std::int32_t box_inset = 4;
// The tip box has a width of its own, whatever the page's: it is only sent
// to a client that did not say how wide it is.
constexpr std::int32_t tip_width = 96;
constexpr std::string_view gap = "  ";

// Appends the pieces as one word a POSIX shell (bash, dash, zsh) takes
// literally: inside single quotes nothing is special but the closing quote,
// so each "'" of the text closes the quotes, stands escaped, and opens them
// again. No glob, expansion or separator of the domain or the path can act.
void append_single_quoted(std::string& out, std::initializer_list<std::string_view> pieces) {
    out.push_back('\'');
    for (const std::string_view piece : pieces) {
        for (const char c : piece) {
            if (c == '\'') {
                out.append("'\\''");
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('\'');
}

// One section rendered into `rendered` (a scratch buffer) and framed at the
// end of `out`, within the budget of its size.
void append_section(std::string& out, std::string& rendered, std::string_view markdown, std::int32_t box_width,
                    std::string_view page_url) {
    using terminal_detail::TerminalText;
    rendered.clear();
    const TextPlace place{terminal_detail::text_columns_of_box(box_width), page_url};
    const std::size_t budget = terminal_detail::section_budget(markdown.size());
    const TerminalText text =
        terminal_detail::append_terminal_text(rendered, markdown, terminal_colour_enabled(), place, budget);
    if (text == TerminalText::unparsable) throw RequestFailure{"could not parse markdown content!", ""};
    // What cmark-gfm cut in two becomes U+FFFD before the box measures it.
    repair_utf8(rendered);
    terminal_detail::append_framed(out, rendered, box_width, {budget, text == TerminalText::cut});
}

std::string render_column(const std::vector<PageRecord>& records, std::int32_t box_width, std::string_view page_url,
                          std::string& rendered) {
    std::string column;
    bool first = true;
    for (const auto& record : records) {
        if (is_page_header(record)) continue;
        if (!first) column.push_back('\n');
        first = false;
        append_section(column, rendered, record.markdown, box_width, page_url);
    }
    return column;
}

// Lines split after each line feed: a final line feed opens no further line,
// and a carriage return before a line feed is not part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The left column is filled to its widest line in screen columns, so that
// the right column lines up even when the sidebar holds wide characters.
void append_side_by_side(std::string& page, std::string_view left, std::string_view right) {
    std::vector<std::string_view> left_lines = split_lines(left);
    std::vector<std::string_view> right_lines = split_lines(right);
    std::vector<std::size_t> left_widths;
    left_widths.reserve(left_lines.size());
    std::size_t widest = 0;
    for (const auto line : left_lines) {
        left_widths.push_back(visible_width(line));
        widest = std::max(widest, left_widths.back());
    }
    const std::size_t rows = std::max(left_lines.size(), right_lines.size());
    left_lines.resize(rows);
    left_widths.resize(rows, 0);
    right_lines.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) page.push_back('\n');
        page.append(left_lines[i]);
        page.append(widest - std::min(widest, left_widths[i]), ' ');
        page.append(gap);
        page.append(right_lines[i]);
    }
}

}  // namespace

std::string render_terminal_section(std::string_view markdown, std::int32_t box_width, std::string_view page_url) {
    std::string boxed;
    std::string rendered;
    append_section(boxed, rendered, markdown, box_width, page_url);
    return boxed;
}

Response render_terminal_page(const std::vector<PageRecord>& sections, const std::vector<PageRecord>& sidebar_modules,
                              std::optional<std::int32_t> width, std::string_view server_domain,
                              std::string_view request_path) {
    const std::int32_t page_width = width.value_or(default_width);

    std::string header;
    const auto header_record = std::find_if(sections.begin(), sections.end(),
                                            [](const PageRecord& record) { return is_page_header(record); });
    // Any width below the inset gives a box without room, as every negative
    // box width does; `width` may be -2^31, which W - 4 would overflow.
    const std::int32_t header_width = page_width < box_inset ? 0 : page_width - box_inset;
    const std::string page_url = page_address(server_domain, request_path);
    if (header_record != sections.end()) {
        header = render_terminal_section(header_record->markdown, header_width, page_url);
    }

    const std::int32_t box_width = page_width / 2 - box_inset;
    // One scratch buffer renders every section in turn; most sections fit
    // in this much, so it seldom grows.
    constexpr std::size_t section_buffer_bytes = 16 * 1024;
    std::string rendered;
    rendered.reserve(section_buffer_bytes);
    const std::string left = render_column(sidebar_modules, box_width, page_url, rendered);
    const std::string right = render_column(sections, box_width, page_url, rendered);

    // Side by side, the shorter column is filled out with blank rows padded
    // to the left column's width, so the body may come to about twice the
    // two columns; the hint line and the tip box come to about a kilobyte.
    constexpr std::size_t body_growth = 2;
    constexpr std::size_t hint_and_tip_bytes = 4096;
    std::string page;
    page.reserve(header.size() + body_growth * (left.size() + right.size()) + hint_and_tip_bytes);
    if (!width) {
        // Only the width is left to the shell, in double quotes, so that what
        // tput prints is never split or globbed.
        page.append("curl -s ");
        append_single_quoted(page, {server_domain, request_path, "?width="});
        page.append("\"$(tput cols)\";exit 0\n");
    }
    page.append(header).push_back('\n');
    if (page_width >= two_column_width) {
        append_side_by_side(page, left, right);
    } else {
        page.append(left).push_back('\n');
        page.append(right).push_back('\n');
    }
    page.push_back('\n');
    if (!width) {
        std::string tip = "Did you know‽\n"
                          "If you (dangerously) pipe this output to your shell, it autosizes! more interactivity is "
                          "planned in the future\n"
                          "ex: `curl -s ";
        append_single_quoted(tip, {server_domain, request_path});
        tip.append(" | bash`");
        page.append(frame_in_box(tip, tip_width));
    }
    page.push_back('\n');
    return text_response(200, "text/plain; charset=utf-8", std::move(page));
}

}  // namespace quarn
