// The terminal renderer: Markdown to styled text, boxes, and the widths of
// what a terminal shows. The first byte picks the width (as the `width` of a
// request may be anything from -2^31 to 2^31-1), the second the colour and
// whether a width was given; the rest is the Markdown.
#include "fuzz_check.hpp"

#include "curl/terminal.hpp"

#include "common/request_failure.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

std::int32_t width_from(std::uint8_t byte) {
    switch (byte) {
    case 0: return std::numeric_limits<std::int32_t>::min();
    case 1: return std::numeric_limits<std::int32_t>::max();
    case 2: return std::numeric_limits<std::int32_t>::min() + 3;
    case 3: return 20000;
    default: return static_cast<std::int32_t>(byte) - 20;
    }
}

// Every line of a box, borders included, is as wide as the box says.
void check_box(std::string_view box, std::int32_t box_width) {
    const std::size_t expected = static_cast<std::size_t>(std::clamp(box_width, 0, 10000)) + 2;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (true) {
        const auto end = box.find('\n', start);
        const std::string_view line = box.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        FUZZ_CHECK(quarn::visible_width(line) == expected);
        ++lines;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    FUZZ_CHECK(lines >= 2);
}

quarn::PageRecord record(const char* name, std::string_view markdown) {
    quarn::PageRecord page;
    page.path = name;
    page.markdown = std::string(markdown);
    return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::int32_t width = width_from(data[0]);
    const bool colour = (data[1] & 1) != 0;
    const bool width_given = (data[1] & 2) != 0;
    std::string_view text = quarn::fuzz::as_text(data + 2, size - 2);
    // A box costs its width in every line: wide boxes are tried on short
    // texts only, about 64 thousand cells in all (800 bytes at 80 columns),
    // so that one input takes a few milliseconds and the fuzzer mutates
    // rather than waits. How the cost grows with the text is measured apart
    // from fuzzing; the Markdown-to-HTML target takes long texts whole.
    constexpr std::size_t cells_per_input = 64 * 1024;
    const auto columns_tried = static_cast<std::size_t>(std::clamp(width, 1, 10000));
    if (text.size() * columns_tried > cells_per_input) text = text.substr(0, cells_per_input / columns_tried);

    try {
        (void)quarn::visible_width(text);
    } catch (const quarn::RequestFailure&) {
    }

    check_box(quarn::frame_in_box(text, width), width);

    // The columns a box of `width` holds for its text; tables are laid out
    // to fit them.
    const std::size_t columns = static_cast<std::size_t>(std::max(std::min(width, 10000), 4) - 4);
    if (const auto styled = quarn::markdown_to_terminal(text, colour, {columns, "http://fuzz.example/fuzz/"})) {
        check_box(quarn::frame_in_box(*styled, width), width);
        // A table's rules (and so its rows) fit the box, prefixes and all,
        // so that the box never tears them; unless the author drew some.
        if (text.find("\xE2\x94") == std::string_view::npos) {
            std::size_t start = 0;
            while (start <= styled->size()) {
                const std::size_t end = std::min(styled->find('\n', start), styled->size());
                const std::string_view line = std::string_view(*styled).substr(start, end - start);
                // What cmark-gfm cut in two is repaired only later, on the page.
                const bool rule = line.find("┌") != std::string_view::npos || line.find("├") != std::string_view::npos ||
                                  line.find("└") != std::string_view::npos;
                if (rule && quarn::is_valid_utf8(line)) {
                    FUZZ_CHECK(quarn::visible_width(line) <= columns);
                }
                start = end + 1;
            }
        }
        if (!colour) FUZZ_CHECK(styled->find('\x1b') == std::string::npos || text.find('\x1b') != std::string_view::npos);
    }

    try {
        const std::vector<quarn::PageRecord> sections = {record("header.md", text), record("fuzz.md", text)};
        const std::vector<quarn::PageRecord> modules = {record("module.md", text)};
        const auto page = quarn::render_terminal_page(sections, modules, width_given ? std::optional(width) : std::nullopt,
                                                      "fuzz.example", "/fuzz");
        FUZZ_CHECK(page.status == 200);
    } catch (const quarn::RequestFailure&) {
    }
    return 0;
}
