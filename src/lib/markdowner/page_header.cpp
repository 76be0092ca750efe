/*
 * Tells a page's header from its other sections by file name alone.
 */
#include "markdowner/markdowner.hpp"

#include "common/paths.hpp"

namespace quarn {

bool is_page_header(const std::filesystem::path& path) {
    return file_name_of(path.native()) == std::string_view("header.md");
}

}  // namespace quarn
