#include "sidebar/sidebar.hpp"

#include "common/paths.hpp"
#include "common/utf8.hpp"

#include <utility>

namespace quarn {
namespace {

// The sidebar's own, documented rule: the table of contents leaves out every
// section whose stem is "header" (header.txt as well as header.md), where the
// page and both renderers single out only the file named exactly header.md
// (is_page_header).
bool is_left_out_of_contents(std::string_view stem) { return stem == "header"; }

}  // namespace

std::vector<std::string> table_of_contents(const std::vector<PageRecord>& page_sections) {
    std::vector<std::string> lines;
    lines.reserve(page_sections.size());
    for (const PageRecord& section : page_sections) {
        const auto stem = file_stem_of(section.path.native());
        // The anchor is the stem: a section without one, or whose stem is
        // not UTF-8, has no anchor that can be written, and is left out.
        if (!stem || !is_valid_utf8(*stem)) continue;
        if (is_left_out_of_contents(*stem)) continue;
        const std::string& title = section.front_matter.title;
        std::string line;
        constexpr std::size_t link_markup_bytes = std::string_view("- [](#)").size();
        line.reserve(title.size() + stem->size() + link_markup_bytes);
        line.append("- [").append(title).append("](#").append(*stem).append(")");
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<PageRecord> build_sidebar(const std::filesystem::path& server_root,
                                      const std::vector<PageRecord>& page_sections, std::string_view request_path,
                                      std::int32_t visit_count) {
    // A module directory that cannot be listed fails the request here.
    std::vector<PageRecord> modules = read_page_dir(server_root / "assets/sidebar/");
    const std::vector<std::string> contents = table_of_contents(page_sections);

    // The title alone, byte for byte, makes a module a template: "Sitemap"
    // or "rats " are shown as written.
    for (PageRecord& module : modules) {
        const std::string& title = module.front_matter.title;
        if (title == "buttons") {
            module = picture_module(std::move(module), "buttons", server_root);
        } else if (title == "sitemap") {
            module = sitemap_module(std::move(module), server_root, visit_count, request_path, contents);
        } else if (title == "rats") {
            module = picture_module(std::move(module), "rats", server_root);
        }
    }
    return modules;
}

}  // namespace quarn
