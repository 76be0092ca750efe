// Measuring and framing styled terminal text, and the process-wide colour
// switch.
#include "curl/terminal.hpp"
#include "curl/display_width.hpp"
#include "curl/terminal_internal.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace quarn {
namespace terminal_detail {

std::size_t escape_length(std::string_view text, std::size_t at) {
    const std::size_t size = text.size();
    std::size_t i = at + 1;
    if (i >= size) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char kind = byte(i);
    if (kind == '[') {
        for (++i; i < size; ++i) {
            const unsigned char c = byte(i);
            if (c >= 0x40 && c <= 0x7E) return i + 1 - at;
            if (c < 0x20 || c > 0x3F) return 0;  // not a parameter or intermediate byte
        }
        return 0;
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        for (++i; i < size; ++i) {
            const unsigned char c = byte(i);
            if (c == '\a' && kind == ']') return i + 1 - at;
            if (c == escape) return i + 1 < size && text[i + 1] == '\\' ? i + 2 - at : 0;
            if (c == '\n') return 0;
        }
        return 0;
    }
    for (; i < size; ++i) {
        const unsigned char c = byte(i);
        if (c >= 0x30 && c <= 0x7E) return i + 1 - at;
        if (c < 0x20 || c > 0x2F) return 0;
    }
    return 0;
}

bool is_sgr(std::string_view sequence) {
    return sequence.size() >= 3 && sequence[1] == '[' && sequence.back() == 'm';
}

}  // namespace terminal_detail

namespace {

using terminal_detail::escape;
using terminal_detail::escape_length;

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD, one column
constexpr std::size_t tab_stop = 4;
constexpr std::int32_t max_box_width = 10000;

// C0 and C1 controls and DEL would move the cursor or start sequences of
// their own; they are shown as U+FFFD instead.
bool is_control(char32_t value) { return value < 0x20 || value == 0x7F || (value >= 0x80 && value < 0xA0); }

// Printable ASCII other than the space: one column each, and the bulk of
// every page.
bool is_ascii_letter(char c) { return c > ' ' && c < '\x7f'; }

// Word wrapping of one box. Escape sequences are copied where they stand and
// take no room; an SGR style still open at the end of a line is closed before
// the padding and the border and opened again after the next left border.
struct BoxWriter {
    std::string& out;
    std::size_t text_columns;  // w - 4
    std::size_t box_width;     // w

    std::string line;          // text of the current line
    std::size_t column = 0;    // its width on screen
    std::string pending;       // spaces (and escapes among them) not yet known to be needed
    std::size_t pending_columns = 0;
    std::string style;         // SGR sequences in force since the last reset
    std::string word;
    std::size_t word_columns = 0;
    std::string line_style;    // style in force when the current line began

    void top_or_bottom(std::string_view left, std::string_view right) {
        out.append(left);
        for (std::size_t i = 0; i < box_width; ++i) out.append("─");
        out.append(right);
    }

    void note_escape(std::string_view sequence) {
        if (!terminal_detail::is_sgr(sequence)) return;
        const std::string_view params = sequence.substr(2, sequence.size() - 3);
        if (params.empty() || params == "0" || params == "00") {
            style.clear();
        } else if (params.front() == '0' && (params.size() == 1 || params[1] == ';')) {
            style.assign(sequence);
        } else {
            style.append(sequence);
        }
    }

    // Everything reaches the line through here, so that the style is known
    // exactly at each line break.
    void put(std::string_view text) {
        line.append(text);
        for (std::size_t i = text.find(escape); i != std::string_view::npos; i = text.find(escape, i + 1)) {
            note_escape(text.substr(i, escape_length(text, i)));
        }
    }

    void end_line() {
        out.append("│  ");
        out.append(line_style);
        out.append(line);
        if (!style.empty()) out.append(reset);
        out.append(text_columns - std::min(column, text_columns), ' ');
        out.append("  │\n");
        line.clear();
        column = 0;
        line_style = style;
    }

    // Spaces waiting at a line break are dropped; escapes among them stay.
    void drop_pending() {
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i] == escape) {
                const std::size_t length = escape_length(pending, i);
                put(std::string_view(pending).substr(i, length));
                i += length;
            } else {
                ++i;
            }
        }
        pending.clear();
        pending_columns = 0;
    }

    void append_char_by_char(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == escape) {
                const std::size_t length = escape_length(text, i);
                put(text.substr(i, length));
                i += length;
                continue;
            }
            const DecodedChar point = decode_utf8(text, i);
            std::size_t width = static_cast<std::size_t>(display_width(point.code_point));
            std::string_view bytes = text.substr(i, point.length);
            if (width > text_columns) {  // a wide character in a one-column box
                bytes = replacement;
                width = 1;
            }
            if (column + width > text_columns) end_line();
            line.append(bytes);
            column += width;
            i += point.length;
        }
    }

    void flush_word() {
        if (word.empty()) return;
        if (column == 0 && pending_columns > 0) {
            // Indentation at the start of a line is kept as far as it fits.
            const std::size_t keep = std::min(pending_columns, text_columns);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < pending.size();) {
                if (pending[i] == escape) {
                    const std::size_t length = escape_length(pending, i);
                    put(std::string_view(pending).substr(i, length));
                    i += length;
                } else {
                    if (kept < keep) line.push_back(' ');
                    ++kept;
                    ++i;
                }
            }
            column = std::min(pending_columns, text_columns);
            pending.clear();
            pending_columns = 0;
        }
        if (column + pending_columns + word_columns <= text_columns) {
            put(pending);
            column += pending_columns;
            pending.clear();
            pending_columns = 0;
            put(word);
            column += word_columns;
        } else {
            // The word needs the space before it, so it starts a new line
            // (and is broken there if even a whole line is too short).
            drop_pending();
            if (column > 0) end_line();
            append_char_by_char(word);
        }
        word.clear();
        word_columns = 0;
    }

    void add_space(std::size_t columns) {
        flush_word();
        pending.append(columns, ' ');
        pending_columns += columns;
    }

    void end_source_line() {
        flush_word();
        drop_pending();
        end_line();
    }

    void write(std::string_view text) {
        line_style.clear();
        for (std::size_t i = 0; i < text.size();) {
            const char c = text[i];
            if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                end_source_line();
                i += c == '\r' ? 2 : 1;
                continue;
            }
            if (c == ' ') {
                add_space(1);
                ++i;
                continue;
            }
            if (c == '\t') {
                const std::size_t at = column + pending_columns + word_columns;
                add_space(tab_stop - at % tab_stop);
                ++i;
                continue;
            }
            if (c == escape) {
                const std::size_t length = escape_length(text, i);
                if (length > 0) {
                    const std::string_view sequence = text.substr(i, length);
                    (word.empty() && pending_columns > 0 ? pending : word).append(sequence);
                    i += length;
                    continue;
                }
            }
            if (is_ascii_letter(c)) {
                std::size_t end = i + 1;
                while (end < text.size() && is_ascii_letter(text[end])) ++end;
                word.append(text, i, end - i);
                word_columns += end - i;
                i = end;
                continue;
            }
            const DecodedChar point = decode_utf8(text, i);
            if (is_control(point.code_point) || !point.valid) {
                word.append(replacement);
                ++word_columns;
            } else {
                word.append(text, i, point.length);
                word_columns += static_cast<std::size_t>(display_width(point.code_point));
            }
            i += point.length;
        }
        end_source_line();
    }
};

// With no room for text inside the padding every line is blank; the box
// keeps one line per line of text and stays w + 2 columns wide.
void write_blank_lines(std::string& out, std::string_view text, std::size_t box_width) {
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') ++lines;
    }
    for (std::size_t i = 0; i < lines; ++i) {
        out.append("│").append(box_width, ' ').append("│\n");
    }
}

bool env_is(const char* name, std::string_view value) {
    const char* set = std::getenv(name);
    return set && value == set;
}

bool decide_colour() {
    if (std::getenv("CLICOLOR_FORCE") && !env_is("CLICOLOR_FORCE", "0")) return true;
    if (std::getenv("NO_COLOR")) return false;
    return !env_is("CLICOLOR", "0") && ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace

std::string frame_in_box(std::string_view text, std::int32_t box_width) {
    const auto width = static_cast<std::size_t>(std::clamp(box_width, std::int32_t{0}, max_box_width));
    std::string out;
    out.reserve(text.size() + text.size() / 4 + 8 * (width + 8));
    BoxWriter writer{out, width > 4 ? width - 4 : 0, width};
    writer.top_or_bottom("╭", "╮\n");
    if (width > 4) {
        writer.write(text);
    } else {
        write_blank_lines(out, text, width);
    }
    writer.top_or_bottom("╰", "╯");
    return out;
}

std::size_t visible_width(std::string_view line) {
    // Every row of a two-column page is measured: the text between escapes
    // is measured where it stands, without a stripped copy.
    std::size_t columns = 0;
    bool pieces_valid = true;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t found = std::min(line.find(escape, i), line.size());
        const std::string_view piece = line.substr(i, found - i);
        pieces_valid = pieces_valid && is_valid_utf8(piece);
        if (pieces_valid) columns += display_width(piece);
        if (found == line.size()) break;
        const std::size_t length = escape_length(line, found);
        // A sequence that never ends swallows the rest, as on a terminal.
        i = length == 0 ? line.size() : found + length;
    }
    if (pieces_valid) return columns;
    // A character may still be whole once the escapes inside it are gone.
    std::string stripped;
    for (i = 0; i < line.size();) {
        const std::size_t found = std::min(line.find(escape, i), line.size());
        stripped.append(line, i, found - i);
        if (found == line.size()) break;
        const std::size_t length = escape_length(line, found);
        i = length == 0 ? line.size() : found + length;
    }
    if (!is_valid_utf8(stripped)) throw RequestFailure{"could not strip ansi from text", "invalid UTF-8"};
    return display_width(stripped);
}

bool terminal_colour_enabled() {
    static const bool enabled = decide_colour();
    return enabled;
}

}  // namespace quarn
