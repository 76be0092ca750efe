// The sidebar: the Markdown modules of assets/sidebar/, three of which are
// templates filled per request: "sitemap" with the site's tree, the page's
// table of contents, its path and its visit count; "rats" and "buttons" with
// a picture drawn at random from assets/img/random/<folder>/.
#pragma once

#include "markdowner/markdowner.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// One record per module of server_root/assets/sidebar/, in module order.
// `page_sections` are the requested page's sections, as read_page_dir gave
// them, from which the table of contents is made. Throws RequestFailure when
// the module directory cannot be read.
std::vector<PageRecord> build_sidebar(const std::filesystem::path& server_root,
                                      const std::vector<PageRecord>& page_sections, std::string_view request_path,
                                      std::int32_t visit_count);

// "- [{title}](#{stem})" for every section but the header (file stem
// "header"). A section whose stem is not UTF-8 has no writable anchor and is
// left out.
std::vector<std::string> table_of_contents(const std::vector<PageRecord>& page_sections);

// The site's tree of page directories as Markdown links drawn with
// box-drawing characters, one line (and an empty one) per directory. A
// directory is drawn when it holds an entry with the extension "md" and no
// ".secret" entry and is not the top-level assets; the walk follows
// symbolic links and stops 20 levels below the root.
std::string draw_sitemap(const std::filesystem::path& server_root);

// The module's text filled with sitemap, content (the table of contents),
// location and visit_count. The tree is drawn only when the text can name it.
PageRecord sitemap_module(PageRecord module, const std::filesystem::path& server_root, std::int32_t visit_count,
                          std::string_view request_path, const std::vector<std::string>& table_of_contents);

// The module's text filled with file_path and file_name of one entry drawn
// at random from server_root/assets/img/random/<folder>/, where `folder` is
// "rats" or "buttons". A folder that is missing, empty or breaks off while
// listed is reported on standard error and fills both with nothing.
PageRecord picture_module(PageRecord module, std::string_view folder, const std::filesystem::path& server_root);

}  // namespace quarn
