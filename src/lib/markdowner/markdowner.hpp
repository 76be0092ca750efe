// A page of the site is a directory; every file in it is a section written in
// Markdown, optionally opened by a TOML front matter block:
//
//     ---toml
//     title = "about me"
//     date_created = "2024-05-01"
//     index = 1
//     ---
//
//     Hello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct FrontMatter {
    std::string title;
    std::optional<std::string> date_created;  // free text, never parsed here
    std::optional<std::string> date_updated;
    std::optional<std::uint64_t> index;       // smaller first; none counts as 999
};

struct PageRecord {
    FrontMatter front_matter;
    std::filesystem::path path;
    std::string markdown;  // "# {title}\n\n{body}", or the whole file without front matter
};

struct ParsedFrontMatter {
    FrontMatter front_matter;
    std::string_view body;  // points into the text given to parse_front_matter
};

// Splits off and decodes the front matter of a file's text. On failure
// returns nothing and, when `error` is given, stores why: "Missing
// frontmatter", "Frontmatter not at beginning of data" or the TOML reader's
// message; and, when `error_line` is given, the line of the file the TOML
// reader stopped at.
std::optional<ParsedFrontMatter> parse_front_matter(std::string_view text, std::string* error = nullptr,
                                                    std::optional<std::uint32_t>* error_line = nullptr);

// The largest file that is read as a section or sidebar module. A larger
// one is left out as an unreadable file is, with a line on standard error
// naming it: rendering takes memory and time in proportion to the text,
// and a log or a data file pasted into a page directory can be any size.
inline constexpr std::size_t max_section_bytes = std::size_t{2} << 20;

// One file as a section; absent when it cannot be read as UTF-8 text, with
// the reason in `error` (not_utf8_error() for bytes that are not UTF-8,
// std::errc::file_too_large for more than max_section_bytes).
std::optional<PageRecord> read_page_record(const std::filesystem::path& path, std::error_code& error);
std::optional<PageRecord> read_page_record(const std::filesystem::path& path);

// All sections of a directory in section order. Throws RequestFailure
// "could not read target directory" when the directory cannot be listed.
std::vector<PageRecord> read_page_dir(const std::filesystem::path& directory);

// Whether a section is its page's header: the file named exactly
// "header.md", letter case included. The page takes its title and header
// from it, and neither renderer shows it among the sections or modules.
bool is_page_header(const std::filesystem::path& path);
inline bool is_page_header(const PageRecord& record) { return is_page_header(record.path); }

// Section order: index, then the later date_updated, then (only when neither
// has date_updated) the later date_created. Sorting with it must be stable.
bool section_before(const PageRecord& a, const PageRecord& b);

}  // namespace quarn
