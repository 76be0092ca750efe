#include "main/dispatch.hpp"

#include "common/directory.hpp"
#include "common/log_text.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/request_failure.hpp"
#include "common/unserved_names.hpp"
#include "curl/terminal.hpp"
#include "feed/feed.hpp"
#include "html/html.hpp"
#include "main/crawler.hpp"
#include "markdowner/markdowner.hpp"
#include "page_visits/page_visits.hpp"
#include "sidebar/sidebar.hpp"

#include <memory>
#include <sys/stat.h>

namespace quarn {
namespace {

// What a relative path's components say about it, from one walk over them.
struct PathComponents {
    std::string_view first;
    bool has_parent = false;  // a ".." anywhere
    // A repository's directory or ".noserve" anywhere: what lies there is
    // the owner's, not the site's.
    bool has_unserved = false;
};

PathComponents read_components(std::string_view path) {
    PathComponents components;
    bool first = true;
    for_each_component(path, [&](std::string_view component) {
        if (first) components.first = component;
        first = false;
        components.has_parent = components.has_parent || component == "..";
        components.has_unserved = components.has_unserved || is_unserved_directory_name(component);
    });
    return components;
}

Response redirect_to_root() {
    Response response = status_response(301);
    response.headers.push_back({"location", "/"});
    return response;
}

}  // namespace

std::optional<PageTarget> find_page_target(const std::filesystem::path& server_root, std::string_view relative) {
    // The feed is recognised and its page directory found by the same
    // components: "blog/feed/." is blog's feed, like "blog/./feed".
    const auto last = split_last_component(relative);
    const bool feed = last && last->name == "feed";

    // A NUL byte would cut the path short in the file system's eyes.
    const PathComponents components = read_components(relative);
    if (relative.starts_with('/') || components.has_parent || components.has_unserved ||
        relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    PageTarget target{server_root / std::filesystem::path(feed ? last->parent : relative), feed};

    // Only directories are pages: files (Markdown or bookkeeping), FIFOs and
    // devices are never served by this route, and neither is anything missing.
    struct stat status {};
    if (::stat(target.directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    // The asset tree is not a page; a deeper "assets" is.
    if (components.first == "assets") return std::nullopt;
    return target;
}

Answer dispatch_page(const PageRequest& request) {
    const ServerConfig& config = *request.config;
    {
        std::string line = "\u250C";
        line.reserve(32 + request.path.size() + request.user_agent.size() +
                     (request.forwarded_for ? request.forwarded_for->size() : 0));
        append_quoted_log_text(line, request.path);
        line += " requested by ";
        append_log_text(line, request.user_agent);
        line += " from ";
        if (request.forwarded_for) append_log_text(line, *request.forwarded_for);
        write_stdout_line(line);
    }

    std::string_view relative = request.path;
    if (relative.starts_with('/')) relative.remove_prefix(1);
    auto target = find_page_target(config.server_root, relative);
    if (!target) return redirect_to_root();
    const bool feed = target->feed;
    const std::filesystem::path page_directory = std::move(target->directory);

    if (auto refusal = refuse_crawler(request.user_agent, request.forwarded_for, config.server_root)) {
        return std::move(*refusal);
    }

    const std::int32_t visit_count =
        count_visit(page_directory, relative, request.user_agent, request.forwarded_for, request.host,
                    config.server_domain);

    {
        std::string line = "\u2514serving path: ";
        line.reserve(32 + request.path.size() + request.user_agent.size());
        append_log_text(line, request.path);
        line += " to ";
        append_log_text(line, request.user_agent);
        write_stdout_line(line);
    }

    if (feed) {
        // The feed does not use the page's own sections, and a feed reader
        // polling for a 304 should not pay for reading them: only that the
        // directory can be listed matters.
        const ListingOutcome listing = for_each_entry(page_directory.c_str(), [](std::string_view, EntryType) {
            return false;
        });
        if (!listing.opened) throw RequestFailure{"could not read target directory", listing.error.message()};
        // Shared, because the steps' functions have to be copyable; only the
        // network's one copy of them ever runs. The walk, which decides the
        // validator, does not wait behind other feeds: a reader that holds
        // this feed gets its 304 without joining their queue.
        auto build = std::make_shared<FeedBuild>(
            start_feed(config, request.if_none_match, feed_media_type(request.accept)));
        return ResponseSteps{[build] { return continue_feed(*build); }, [build] { return feed_needs_gate(*build); }};
    }
    std::vector<PageRecord> sections = read_page_dir(page_directory);

    // The sections are read once and serve both the page and its table of
    // contents.
    std::vector<PageRecord> sidebar_modules =
        build_sidebar(config.server_root, sections, request.path, visit_count);

    if (request.user_agent.starts_with("curl/")) {
        return render_terminal_page(sections, sidebar_modules, request.width, config.server_domain,
                                    request.path);
    }
    std::string default_title = utf8_or_empty(file_stem_of(page_directory.native()));
    return render_page(std::move(sections), std::move(sidebar_modules), std::move(default_title), config.server_root);
}

}  // namespace quarn
