#include "html/html.hpp"

#include "common/files.hpp"
#include "common/request_failure.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quarn {

Response render_page(std::vector<PageRecord> sections,
                     std::vector<PageRecord> sidebar_modules,
                     std::string default_title,
                     const std::filesystem::path& server_root) {
    // Only the page's own header.md counts; one among the sidebar modules
    // is merely left out by render_records.
    const auto header_record = std::find_if(sections.begin(), sections.end(),
                                            [](const PageRecord& record) { return is_page_header(record); });

    std::string header;
    std::string title;
    if (header_record != sections.end()) {
        header = markdown_to_html(header_record->markdown).value_or(std::string());
        // render_records skips header.md, so its title can be taken.
        title = std::move(header_record->front_matter.title);
    } else {
        title = std::move(default_title);
    }
    if (!title.empty() && title.front() >= 'a' && title.front() <= 'z') {
        title.front() = static_cast<char>(title.front() - 'a' + 'A');
    }

    const std::string content = render_records(sections);
    const std::string sidebar = render_records(sidebar_modules);

    // Read on every request so that edits to the template show at once.
    std::error_code error;
    const auto page_template = read_text_file(server_root / "assets/templates/page.html", error);
    if (!page_template) throw RequestFailure{"could not read page.html template", error.message()};

    return text_response(200,
                         "text/html; charset=utf-8",
                         fill_template(*page_template,
                                       {{"title", title}, {"header", header}, {"sidebar", sidebar}, {"content", content}}));
}

}  // namespace quarn
