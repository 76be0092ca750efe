// Measuring and framing styled terminal text, and the process-wide colour
// switch.
#include "curl/terminal.hpp"
#include "curl/display_width.hpp"
#include "curl/terminal_internal.hpp"

#include "common/request_failure.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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
// Box widths are clamped here: no terminal is wider, and a width from the
// query ("?width=2000000000") must not make the server write gigabytes of
// border.
constexpr std::int32_t max_box_width = 10000;

// A box of width w draws its border outside those w columns and its padding
// inside them: "│", two spaces, the text in w - 4 columns, two spaces, "│".
// With its border the box is w + 2 columns wide. The edges draw no colour,
// so a line's style is closed before its right padding.
constexpr std::string_view border = "│";
constexpr std::size_t padding_columns = 2;
constexpr std::size_t padded_columns = 2 * padding_columns;  // the w - 4
constexpr std::string_view line_start = "│  ";
constexpr std::string_view line_end = "  │\n";
static_assert(line_start.size() == border.size() + padding_columns);
static_assert(line_end.size() == padding_columns + border.size() + 1);

// C0 and C1 controls and DEL would move the cursor or start sequences of
// their own; they are shown as U+FFFD instead.
bool is_control(char32_t value) { return value < 0x20 || value == 0x7F || (value >= 0x80 && value < 0xA0); }

// Printable ASCII other than the space: one column each, and the bulk of
// every page.
bool is_ascii_letter(char c) { return c > ' ' && c < '\x7f'; }

// The text with every control, DEL, C1 control, escape that never ends and
// ill-formed part replaced by U+FFFD (one column), so that framing never
// fails and nothing but the box moves the cursor. Nothing when the text is
// clean already, as rendered Markdown is.
std::optional<std::string> cleaned(std::string_view text) {
    const auto needs_cleaning = [&](std::size_t at, std::size_t& length) {
        const auto byte = static_cast<unsigned char>(text[at]);
        length = 1;
        if (byte >= 0x20 && byte < 0x7F) return false;
        if (byte == '\n' || byte == '\t') return false;
        if (byte == '\r') return !(at + 1 < text.size() && text[at + 1] == '\n');
        if (byte == escape) {
            length = escape_length(text, at);
            if (length > 0) return false;
            length = 1;
            return true;
        }
        if (byte < 0x80) return true;  // C0 controls and DEL
        const DecodedChar point = decode_utf8_fast(text, at);
        length = point.length;
        return !point.valid || is_control(point.code_point);
    };
    std::size_t at = 0;
    std::size_t length = 0;
    while (at < text.size()) {
        std::uint64_t chunk;
        if (text.size() - at >= sizeof chunk) {
            std::memcpy(&chunk, text.data() + at, sizeof chunk);
            if (printable_ascii8(chunk)) {
                at += sizeof chunk;
                continue;
            }
        }
        if (needs_cleaning(at, length)) break;
        at += length;
    }
    if (at == text.size()) return std::nullopt;
    std::string clean(text.substr(0, at));
    // Each U+FFFD is three bytes where one stood; a text in need of cleaning
    // seldom holds more than a few.
    constexpr std::size_t room_for_replacements = 16;
    clean.reserve(text.size() + room_for_replacements);
    for (; at < text.size(); at += length) {
        if (needs_cleaning(at, length)) {
            clean.append(replacement);
        } else {
            clean.append(text, at, length);
        }
    }
    return clean;
}

// Word wrapping of one box, over clean text (see `cleaned`). Escape
// sequences are copied where they stand and take no room; an SGR style
// still open at the end of a line is closed before the padding and the
// border and opened again after the next left border. Lines are written
// straight into the output; a word is a piece of the text until it is
// placed.
struct BoxWriter {
    std::string& out;
    std::size_t text_columns;  // w - padded_columns
    std::size_t box_width;     // w
    // What frames each line: the box's border and padding, or nothing at
    // all for text wrapped to be laid out by others (table cells), whose
    // lines are neither filled nor framed.
    std::string_view before_line = line_start;
    std::string_view after_line = line_end;
    bool fill_lines = true;
    // A box within a budget keeps its lines until they take `most_bytes` of
    // `out` from `box_start` on. Once `full`, the rest of the text line it is
    // in is laid out but not kept, and the lines after it are only counted.
    std::size_t most_bytes = terminal_detail::unbounded;
    std::size_t box_start = 0;
    bool full = false;
    std::size_t left_out = 0;    // lines of the box not kept
    std::size_t line_begin = 0;  // where the line being written starts in `out`

    bool line_open = false;    // the left border and the line's style are written
    std::size_t column = 0;    // width of the current line on screen
    // Spaces not yet known to be needed: `pending_columns` of them, and only
    // when escapes came among them, the spaces and escapes in `pending`.
    std::string pending;
    std::size_t pending_columns = 0;
    bool pending_escapes = false;
    bool pending_tabs = false;
    // Words placed on the line with the spaces between them, still to be
    // written: a piece of the text, so that a line of plain words is copied
    // in one go.
    std::string_view run;
    std::string style;         // SGR sequences in force since the last reset
    std::string_view word;
    std::size_t word_columns = 0;
    bool word_escapes = false;  // most words have none, and need no scan for them
    std::string line_style;    // style in force when the current line began

    void top_or_bottom(std::string_view left, std::string_view right) {
        constexpr std::string_view edge = "─";
        out.append(left);
        const std::size_t start = out.size();
        out.resize(start + box_width * edge.size());
        for (std::size_t at = start; at < out.size(); at += edge.size()) edge.copy(out.data() + at, edge.size());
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

    void write_run() {
        if (run.empty()) return;
        out.append(run);
        run = {};
    }

    void open_line() {
        if (line_open) return;
        line_begin = out.size();
        out.append(before_line);
        out.append(line_style);
        line_open = true;
    }

    // Everything reaches the line through here, so that the style is known
    // exactly at each line break.
    void put(std::string_view text, bool may_hold_escapes = true) {
        write_run();
        open_line();
        out.append(text);
        if (may_hold_escapes) note_escapes(text);
    }

    void note_escapes(std::string_view text) {
        for (std::size_t i = text.find(escape); i != std::string_view::npos; i = text.find(escape, i + 1)) {
            note_escape(text.substr(i, escape_length(text, i)));
        }
    }

    void end_line() {
        write_run();
        open_line();
        if (!style.empty()) out.append(reset);
        if (fill_lines) out.append(text_columns - std::min(column, text_columns), ' ');
        out.append(after_line);
        line_open = false;
        column = 0;
        line_style = style;
        if (full) {
            out.resize(line_begin);
            ++left_out;
        } else if (out.size() - box_start > most_bytes) {
            // From here on nothing frames or fills a line, and each is taken
            // back once it ends.
            full = true;
            before_line = after_line = {};
            fill_lines = false;
        }
    }

    // Spaces waiting at a line break are dropped; escapes among them stay.
    void drop_pending() {
        for (std::size_t i = 0; pending_escapes && i < pending.size();) {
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
        pending_escapes = false;
        pending_tabs = false;
    }

    // A word wider than a whole line, broken wherever the line is full.
    // What fits on a line is written in one piece.
    void append_char_by_char(std::string_view text) {
        std::size_t unwritten = 0;
        const auto write_up_to = [&](std::size_t end) {
            if (end > unwritten) put(text.substr(unwritten, end - unwritten), false);
            unwritten = end;
        };
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == escape) {
                write_up_to(i);
                const std::size_t length = escape_length(text, i);
                put(text.substr(i, length));
                i += length;
                unwritten = i;
                continue;
            }
            const DecodedChar point = decode_utf8_fast(text, i);
            const std::size_t width = static_cast<std::size_t>(display_width(point.code_point));
            if (width > text_columns) {  // a wide character in a one-column box
                write_up_to(i);
                if (column + 1 > text_columns) end_line();
                put(replacement, false);
                column += 1;
                i += point.length;
                unwritten = i;
                continue;
            }
            if (column + width > text_columns) {
                write_up_to(i);
                end_line();
            }
            column += width;
            i += point.length;
        }
        write_up_to(text.size());
    }

    void flush_word() {
        if (word.empty()) return;
        if (!pending_escapes && column > 0 && column + pending_columns + word_columns <= text_columns) {
            // The common case: the word and the spaces before it fit. Plain
            // spaces stand in the text right before the word.
            if (pending_tabs) {
                write_run();
                out.append(pending_columns, ' ');
                run = word;
            } else {
                const char* from = word.data() - pending_columns;
                if (run.data() + run.size() != from) {
                    write_run();
                    run = std::string_view(from, 0);
                }
                run = std::string_view(run.data(), static_cast<std::size_t>(word.data() + word.size() - run.data()));
            }
            if (word_escapes) note_escapes(word);
            column += pending_columns + word_columns;
            pending_columns = 0;
            pending_tabs = false;
        } else {
            place_word();
        }
        word = {};
        word_columns = 0;
        word_escapes = false;
    }

    void place_word() {
        write_run();
        if (column == 0 && pending_columns > 0) {
            if (!pending_escapes) pending.assign(pending_columns, ' ');
            // Indentation at the start of a line is kept as far as it fits.
            const std::size_t keep = std::min(pending_columns, text_columns);
            std::size_t kept = 0;
            open_line();
            for (std::size_t i = 0; i < pending.size();) {
                if (pending[i] == escape) {
                    const std::size_t length = escape_length(pending, i);
                    put(std::string_view(pending).substr(i, length));
                    i += length;
                } else {
                    if (kept < keep) out.push_back(' ');
                    ++kept;
                    ++i;
                }
            }
            column = std::min(pending_columns, text_columns);
            pending.clear();
            pending_columns = 0;
            pending_escapes = false;
            pending_tabs = false;
        }
        if (column + pending_columns + word_columns <= text_columns) {
            if (pending_escapes) {
                put(pending);
            } else {
                open_line();
                out.append(pending_columns, ' ');
            }
            column += pending_columns;
            pending.clear();
            pending_columns = 0;
            pending_escapes = false;
            pending_tabs = false;
            put(word, word_escapes);
            column += word_columns;
        } else {
            // The word needs the space before it, so it starts a new line
            // (and is broken there if even a whole line is too short).
            drop_pending();
            if (column > 0) end_line();
            append_char_by_char(word);
        }
    }

    void add_space(std::size_t columns) {
        flush_word();
        if (pending_escapes) pending.append(columns, ' ');
        pending_columns += columns;
    }

    void end_source_line() {
        flush_word();
        drop_pending();
        end_line();
    }

    // The word always runs on in the text: nothing but spaces, tabs and
    // line breaks ends it, and they flush it first.
    void extend_word(std::string_view text, std::size_t start, std::size_t end) {
        word = word.empty() ? text.substr(start, end - start)
                            : std::string_view(word.data(), static_cast<std::size_t>(text.data() + end - word.data()));
    }

    // Plain words (printable ASCII, escape sequences among them) that follow
    // on a line already begun, after plain spaces, are placed as many at a
    // time as fit: the text from the spaces before them to the end of the
    // last word that fits goes to the line as it stands. Returns where
    // placing stopped; `at` when not even one word fits, which the
    // word-by-word path then handles.
    std::size_t place_plain_words(std::string_view text, std::size_t at) {
        const std::size_t room = text_columns - std::min(column, text_columns);
        if (pending_columns >= room) return at;
        const std::size_t room_for_words = room - pending_columns;
        // Columns are bytes here, but for escape sequences, which take none
        // and push the end of the search on by their length.
        std::size_t limit = std::min(text.size(), at + room_for_words + 1);
        std::size_t escape_bytes = 0;
        std::size_t words_end = at;
        std::size_t words_columns = 0;
        bool in_word = false;  // a character since the last space: escapes alone make no word
        for (std::size_t p = at; p < limit; ++p) {
            const char byte = text[p];
            if (is_ascii_letter(byte)) {
                in_word = true;
            } else if (byte == ' ') {
                if (in_word) {
                    words_end = p;
                    words_columns = p - at - escape_bytes;
                }
                in_word = false;
            } else {
                if (byte != escape) break;
                const std::size_t length = escape_length(text, p);
                if (length == 0) break;  // not in clean text, which holds only whole sequences
                p += length - 1;
                escape_bytes += length;
                limit = std::min(text.size(), limit + length);
            }
        }
        if (words_end == at) return at;
        const char* from = text.data() + at - pending_columns;
        if (run.data() + run.size() != from) {
            write_run();
            run = std::string_view(from, 0);
        }
        run = std::string_view(run.data(), static_cast<std::size_t>(text.data() + words_end - run.data()));
        if (escape_bytes > 0) note_escapes(text.substr(at, words_end - at));
        column += pending_columns + words_columns;
        pending_columns = 0;
        return words_end;
    }

    void write(std::string_view text) {
        line_style.clear();
        for (std::size_t i = 0; i < text.size();) {
            const char c = text[i];
            if ((is_ascii_letter(c) || c == escape) && word.empty() && column > 0 && !pending_escapes && !pending_tabs) {
                const std::size_t placed = place_plain_words(text, i);
                if (placed != i) {
                    i = placed;
                    continue;
                }
            }
            if (is_ascii_letter(c)) {
                std::size_t end = i + 1;
                while (end < text.size() && is_ascii_letter(text[end])) ++end;
                extend_word(text, i, end);
                word_columns += end - i;
                i = end;
                continue;
            }
            if (c == ' ') {
                add_space(1);
                ++i;
                continue;
            }
            if (c == '\n' || c == '\r') {  // clean text has "\r" only before "\n"
                end_source_line();
                i += c == '\r' ? 2 : 1;
                if (full) {
                    // A line of the box for each line of text still to come.
                    const std::string_view rest = text.substr(i);
                    left_out += 1 + static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
                    return;
                }
                continue;
            }
            if (c == '\t') {
                const std::size_t at = column + pending_columns + word_columns;
                add_space(tab_stop - at % tab_stop);
                pending_tabs = true;
                ++i;
                continue;
            }
            if (c == escape) {
                const std::size_t length = escape_length(text, i);
                if (word.empty() && pending_columns > 0) {
                    if (!pending_escapes) pending.assign(pending_columns, ' ');
                    pending.append(text, i, length);
                    pending_escapes = true;
                } else {
                    extend_word(text, i, i + length);
                    word_escapes = true;
                }
                i += length;
                continue;
            }
            const DecodedChar point = decode_utf8_fast(text, i);
            extend_word(text, i, i + point.length);
            word_columns += static_cast<std::size_t>(display_width(point.code_point));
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
        out.append(border).append(box_width, ' ').append(border).push_back('\n');
    }
}

// Room for one framed text, so that a box seldom has to grow the page it is
// written into: the text, a quarter more for the padding, borders and style
// resets that its lines gain, and the top and bottom edges ("─" takes three
// bytes, six a column for both edges, rounded up to eight; eight more
// columns for the corners and line ends).
std::size_t framed_size_estimate(std::string_view text, std::size_t box_width) {
    constexpr std::size_t edge_bytes_per_column = 8;
    constexpr std::size_t edge_extra_columns = 8;
    return text.size() + text.size() / 4 + edge_bytes_per_column * (box_width + edge_extra_columns);
}

// The line that closes a box cut short, wrapped like its text: how many
// lines are left out (those of the text line where the budget ran out as the
// box wrapped them, each text line after it as one), or only that the rest
// is, when the text was cut before the box. The note is plain, so that it is
// the same with colour on or off; a style left open by the lines before it
// is closed by their own end.
void write_cut_note(BoxWriter& writer, bool text_cut) {
    std::string note = "[… ";
    if (text_cut) {
        note.append("the rest");
    } else {
        note.append(std::to_string(writer.left_out)).append(writer.left_out == 1 ? " more line" : " more lines");
    }
    note.append(" of this section left out: too long to show at this width]");
    writer.full = false;
    writer.most_bytes = terminal_detail::unbounded;
    writer.before_line = line_start;
    writer.after_line = line_end;
    writer.fill_lines = true;
    writer.style.clear();
    writer.write(note);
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

namespace terminal_detail {

std::size_t text_columns_of_box(std::int32_t box_width) {
    const auto width = static_cast<std::size_t>(std::clamp(box_width, std::int32_t{0}, max_box_width));
    return width > padded_columns ? width - padded_columns : 0;
}

void append_framed(std::string& out, std::string_view text, std::int32_t box_width, const BoxBudget& budget) {
    const auto width = static_cast<std::size_t>(std::clamp(box_width, std::int32_t{0}, max_box_width));
    out.reserve(out.size() + framed_size_estimate(text, width));
    BoxWriter writer{out, width > padded_columns ? width - padded_columns : 0, width};
    writer.top_or_bottom("╭", "╮\n");
    if (width > padded_columns) {
        writer.most_bytes = budget.most_bytes;
        writer.box_start = out.size();
        const std::optional<std::string> clean = cleaned(text);
        writer.write(clean ? std::string_view(*clean) : text);
        if (writer.left_out > 0 || budget.text_cut) write_cut_note(writer, budget.text_cut);
    } else {
        write_blank_lines(out, text, width);
    }
    writer.top_or_bottom("╰", "╯");
}

void append_wrapped(std::string& out, std::string_view text, std::size_t columns) {
    if (columns == 0) return;
    BoxWriter writer{out, columns, columns, "", "\n", false};
    const std::optional<std::string> clean = cleaned(text);
    writer.write(clean ? std::string_view(*clean) : text);
    out.pop_back();  // the line feed after the last line
}

}  // namespace terminal_detail

std::string frame_in_box(std::string_view text, std::int32_t box_width) {
    std::string out;
    terminal_detail::append_framed(out, text, box_width);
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
        const MeasuredText piece = measure_text(line.substr(i, found - i));
        pieces_valid = pieces_valid && piece.valid;
        columns += piece.columns;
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
