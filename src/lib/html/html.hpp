// Markdown to HTML for browsers, the section blocks that wrap each rendered
// file, template filling, and the whole HTML page.
#pragma once

#include "common/response.hpp"
#include "markdowner/markdowner.hpp"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// CommonMark with the GitHub extensions (tables, strikethrough, autolink
// literals, task lists, footnotes). Raw HTML comes out escaped as visible
// text; link and image destinations naming a protocol outside the allowed
// lists are emptied. The HTML uses the Markdown's first line ending ("\n"
// when it has none). Nothing when the converter fails. Safe to call from any
// number of threads.
std::optional<std::string> markdown_to_html(std::string_view markdown);

// "<div id='{stem}' class='markdown-module'><code>{name}</code>{html}" plus
// the Created/Modified stamps and "</div>"; nothing when conversion fails.
std::optional<std::string> render_record(const PageRecord& record);

// The section blocks of the records in order, joined by "\n", leaving out
// header.md and records whose conversion failed.
std::string render_records(const std::vector<PageRecord>& records);

struct TemplateValue {
    std::string_view name;
    std::string_view value;
};

// Fills "${name}" placeholders (white space inside the braces allowed). A
// placeholder with a non-empty value becomes its leading white space, the
// value and its trailing white space; any other placeholder becomes nothing.
// A placeholder runs to the first "}" after its "${": one holding only white
// space, or more than one word, becomes nothing too. An unclosed "${" is
// dropped and the rest copied as it is. Nothing is escaped, and values are
// not filled again.
std::string fill_template(std::string_view text, std::span<const TemplateValue> values);
inline std::string fill_template(std::string_view text, std::initializer_list<TemplateValue> values) {
    return fill_template(text, std::span<const TemplateValue>(values.begin(), values.size()));
}

// The page as a browser gets it: the site's assets/templates/page.html filled
// with title, header, sidebar and content. Throws RequestFailure "could not
// read page.html template" when the template cannot be read as UTF-8.
Response render_page(std::vector<PageRecord> sections,
                     std::vector<PageRecord> sidebar_modules,
                     std::string default_title,
                     const std::filesystem::path& server_root);

}  // namespace quarn
