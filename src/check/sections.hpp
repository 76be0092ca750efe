// One section or sidebar module, read as the page reader reads it.
#pragma once

#include "check/finding.hpp"
#include "check/links.hpp"

#include <string>

namespace quarn::check {

// What the page reader would do with the file at `path`: left out (not a
// regular file, not UTF-8, a picture, too large) or shown wrongly (front
// matter that is almost quarn's, a TOML error, no title, tables or text too
// costly to convert); and, with `links`, where its links lead from that page.
void check_section(const std::string& path, const LinkContext* links, Findings& findings);

// The line of the file that the first line of the page reader's Markdown
// stands for: after a front matter, the Markdown begins "# {title}", a blank
// line, then the body from where it begins in the file.
std::uint32_t first_markdown_line(std::string_view file_text);

// A picture, a font or anything else with a type of its own that only the
// asset route can serve.
bool belongs_under_assets(std::string_view file_name);

}  // namespace quarn::check
