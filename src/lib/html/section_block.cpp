#include "html/html.hpp"

#include "common/paths.hpp"

#include <cstddef>

namespace quarn {
namespace {

constexpr std::string_view open_id = "<div id='";
constexpr std::string_view open_code = "' class='markdown-module'><code>";
constexpr std::string_view close_code = "</code>";
constexpr std::string_view open_created = "<p class='timestamp'>Created ";
constexpr std::string_view open_modified = "<p class='timestamp'>Modified ";
constexpr std::string_view close_stamp = "</p>";
constexpr std::string_view close_block = "</div>";

// The texts of one block. They go in as they are, without escaping: they
// come from the site's own file names and front matter.
struct BlockParts {
    std::string stem;
    std::string name;
    std::string_view html;
    const FrontMatter* front_matter;
};

BlockParts block_parts(const PageRecord& record, std::string_view html) {
    const std::string_view path = record.path.native();
    return {utf8_or_empty(file_stem_of(path)), utf8_or_empty(file_name_of(path)), html, &record.front_matter};
}

std::size_t block_size(const BlockParts& parts) {
    const auto& created = parts.front_matter->date_created;
    const auto& updated = parts.front_matter->date_updated;
    std::size_t size = open_id.size() + parts.stem.size() + open_code.size() + parts.name.size() +
                       close_code.size() + parts.html.size() + close_block.size();
    if (created) size += open_created.size() + created->size() + close_stamp.size();
    if (updated) size += open_modified.size() + updated->size() + close_stamp.size();
    return size;
}

void append_block(std::string& out, const BlockParts& parts) {
    const auto& created = parts.front_matter->date_created;
    const auto& updated = parts.front_matter->date_updated;
    out.append(open_id).append(parts.stem).append(open_code).append(parts.name).append(close_code);
    out.append(parts.html);
    if (created) out.append(open_created).append(*created).append(close_stamp);
    if (updated) out.append(open_modified).append(*updated).append(close_stamp);
    out.append(close_block);
}

}  // namespace

std::optional<std::string> render_record(const PageRecord& record) {
    const auto html = markdown_to_html(record.markdown);
    if (!html) return std::nullopt;
    const BlockParts parts = block_parts(record, *html);
    std::string block;
    block.reserve(block_size(parts));
    append_block(block, parts);
    return block;
}

std::string render_records(const std::vector<PageRecord>& records) {
    std::string out;
    // A guess that saves most regrowth: the HTML of a section is seldom more
    // than a quarter longer than its Markdown, and the block around it adds
    // its id, file name and time stamps.
    constexpr std::size_t block_markup_bytes = 128;
    std::size_t estimate = 0;
    for (const auto& record : records) {
        estimate += record.markdown.size() + record.markdown.size() / 4 + block_markup_bytes;
    }
    out.reserve(estimate);

    bool first = true;
    for (const auto& record : records) {
        if (is_page_header(record)) continue;
        const auto html = markdown_to_html(record.markdown);
        if (!html) continue;
        if (!first) out.push_back('\n');
        first = false;
        append_block(out, block_parts(record, *html));
    }
    return out;
}

}  // namespace quarn
