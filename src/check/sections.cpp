#include "check/sections.hpp"

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "gfm/costly_input.hpp"
#include "gfm/gfm_parse.hpp"
#include "main/static_files.hpp"
#include "markdowner/markdowner.hpp"

#include <algorithm>

namespace quarn::check {
namespace {

constexpr std::string_view dropped = "quarn leaves it out of the page, the curl page and the feed";

// Line (from 1) and column (in bytes, from 1) of byte `at`.
std::pair<std::uint32_t, std::size_t> position_of(std::string_view text, std::size_t at) {
    const std::string_view before = text.substr(0, at);
    const auto line = static_cast<std::uint32_t>(1 + std::count(before.begin(), before.end(), '\n'));
    const auto line_start = before.rfind('\n');
    return {line, line_start == std::string_view::npos ? at + 1 : at - line_start};
}

std::size_t first_bad_byte(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = utf8_sequence_at(text, at);
        if (!sequence.valid) return at;
        at += sequence.length;
    }
    return text.size();
}

void check_front_matter(const std::string& path, std::string_view text, Findings& findings) {
    std::string error;
    std::optional<std::uint32_t> line;
    if (parse_front_matter(text, &error, &line)) return;
    const std::string title_instead = "quarn shows the whole file as Markdown and takes the file name for the title";
    if (text.starts_with("---toml\r\n")) {
        add(findings, path, 1, Severity::warning, "front matter with Windows line ends (CRLF)", title_instead);
    } else if (text.starts_with("---\n") || text.starts_with("---\r\n")) {
        add(findings, path, 1, Severity::warning, "front matter opened by \"---\" (YAML?); quarn's opens with \"---toml\"",
            title_instead);
    } else if (text.starts_with("+++")) {
        add(findings, path, 1, Severity::warning, "front matter opened by \"+++\"; quarn's opens with \"---toml\"",
            title_instead);
    } else if (text.starts_with("---toml\n")) {
        if (error == "Missing frontmatter") {
            add(findings, path, 1, Severity::warning, "front matter without its closing \"---\" line", title_instead);
        } else if (error == "missing field `title`") {
            add(findings, path, std::nullopt, Severity::warning, "front matter without a title", title_instead);
        } else {
            add(findings, path, line, Severity::warning, "front matter: " + error, title_instead);
        }
    } else if (error == "Frontmatter not at beginning of data") {
        const auto [at_line, column] = position_of(text, text.find("---toml\n"));
        (void)column;
        add(findings, path, at_line, Severity::warning, "\"---toml\" front matter that does not open the file",
            title_instead);
    }
}

}  // namespace

std::uint32_t first_markdown_line(std::string_view file_text) {
    const auto parsed = parse_front_matter(file_text);
    if (!parsed) return 1;
    return position_of(file_text, static_cast<std::size_t>(parsed->body.data() - file_text.data())).first - 2;
}

bool belongs_under_assets(std::string_view file_name) {
    const std::string_view type = content_type_for(file_name);
    return type.starts_with("image/") || type.starts_with("font/") || type.starts_with("audio/") ||
           type.starts_with("video/") || type == "application/pdf";
}

void check_section(const std::string& path, const LinkContext* links, Findings& findings) {
    std::error_code error;
    const auto record = read_page_record(path, error);
    const std::string_view name = file_name_of(path).value_or(std::string_view());
    if (!record && error == not_utf8_error()) {
        if (belongs_under_assets(name)) {
            add(findings, path, std::nullopt, Severity::warning,
                "a file that is no section can never be served from a page directory",
                "quarn leaves it out of the page; move it under assets/ and link it from there");
            return;
        }
        const auto bytes = read_file(path, error).value_or(std::string());
        const std::size_t bad = first_bad_byte(bytes);
        const auto [line, column] = position_of(bytes, bad);
        add(findings, path, line, Severity::warning,
            "not UTF-8 text (the first bad byte is at column " + std::to_string(column) + ", byte " +
                std::to_string(bad + 1) + ")",
            std::string(dropped));
        return;
    }
    if (!record && error == std::errc::file_too_large) {
        add(findings, path, std::nullopt, Severity::warning,
            "larger than the " + std::to_string(max_section_bytes >> 20) + " MiB a section may have",
            std::string(dropped));
        return;
    }
    if (!record) {
        add(findings, path, std::nullopt, Severity::warning, "cannot read it: " + error.message(), std::string(dropped));
        return;
    }
    // The front matter as the reader saw it, in the file's own text.
    std::uint32_t first_line = 1;
    if (const auto text = read_file(path, error)) {
        check_front_matter(path, *text, findings);
        first_line = first_markdown_line(*text);
    }
    if (links) check_links(*links, path, record->markdown, first_line, findings);

    const gfm_detail::GfmCosts costs = gfm_detail::count_gfm_costs(record->markdown);
    switch (gfm_detail::reading_for(costs)) {
        case gfm_detail::GfmReading::as_written:
            break;
        case gfm_detail::GfmReading::tables_as_text:
            add(findings, path, std::nullopt, Severity::warning,
                costs.table_cells > max_table_cells
                    ? "tables of " + std::to_string(costs.table_cells) + " cells, more than the " +
                          std::to_string(max_table_cells) + " a section may have"
                    : std::string("tables that would cost the Markdown reader more than their size"),
                "quarn shows its tables as the plain text they are written as");
            break;
        case gfm_detail::GfmReading::plain_text:
            add(findings, path, std::nullopt, Severity::warning,
                "Markdown that would cost the Markdown reader more than its size", "quarn shows it as plain text");
            break;
    }
}

}  // namespace quarn::check
