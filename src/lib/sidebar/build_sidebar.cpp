#include "sidebar/sidebar.hpp"

#include "common/paths.hpp"
#include "common/utf8.hpp"

#include <utility>

namespace quarn {

std::vector<std::string> table_of_contents(const std::vector<PageRecord>& page_sections) {
    std::vector<std::string> lines;
    lines.reserve(page_sections.size());
    for (const PageRecord& section : page_sections) {
        const auto stem = file_stem_of(section.path.native());
        // The anchor is the stem: a section without one, or whose stem is
        // not UTF-8, has no anchor that can be written, and is left out.
        if (!stem || !is_valid_utf8(*stem)) continue;
        // The header is shown above the page, not as one of its sections.
        if (*stem == "header") continue;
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
