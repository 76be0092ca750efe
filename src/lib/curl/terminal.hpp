// Pages for command-line clients: every section and sidebar module rendered
// from Markdown to ANSI-styled text and framed in a box with rounded
// corners, in one or two columns for the client's terminal width.
#pragma once

#include "common/response.hpp"
#include "markdowner/markdowner.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The whole terminal page: status 200, "text/plain; charset=utf-8". Without
// `width` it opens with a command line that fetches the page again at the
// terminal's width and ends with a boxed tip. Throws RequestFailure when a
// text cannot be rendered.
Response render_terminal_page(const std::vector<PageRecord>& sections, const std::vector<PageRecord>& sidebar_modules,
                              std::optional<std::int32_t> width, std::string_view server_domain,
                              std::string_view request_path);

// One Markdown text rendered for the terminal and framed at `box_width`,
// its links and pictures shown with their addresses resolved against
// `page_url`, the page's own address (page_address). Throws RequestFailure
// "could not parse markdown content!" when the text cannot be parsed.
std::string render_terminal_section(std::string_view markdown, std::int32_t box_width, std::string_view page_url);

// Where a rendered text is shown: the screen columns its box holds for each
// line (tables are laid out to fit them), and the address of its page, which
// relative links and pictures are resolved against.
struct TextPlace {
    std::size_t columns;
    std::string_view page_url;
};

// Markdown as styled terminal text, never wrapped but for the cells of
// tables too wide for `place`; no escape sequence at all when `colour` is
// off. Nothing when the text cannot be parsed.
std::optional<std::string> markdown_to_terminal(std::string_view markdown, bool colour, const TextPlace& place);

// The text word-wrapped at `box_width` - 4 screen columns, padded, and framed
// by "╭─╮", "│ │", "╰─╯"; every line of the box is box_width + 2 columns wide.
std::string frame_in_box(std::string_view text, std::int32_t box_width);

// Screen columns of a line once its escape sequences are removed (wide
// characters count two, combining marks none). Throws RequestFailure "could
// not strip ansi from text" when what is left is not UTF-8.
std::size_t visible_width(std::string_view line);

// Whether terminal pages carry colour and style, decided once per process
// from CLICOLOR_FORCE, NO_COLOR, CLICOLOR and whether standard output is a
// terminal.
bool terminal_colour_enabled();

}  // namespace quarn
