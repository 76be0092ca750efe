#include "check/links.hpp"

#include "common/page_address.hpp"
#include "curl/link_address.hpp"
#include "gfm/gfm_parse.hpp"
#include "main/dispatch.hpp"

namespace quarn::check {
namespace {

// Whether the site answers the path (as a browser sends it, from "/") with
// something other than the redirect to "/".
bool site_serves(const Routes& routes, std::string_view path) {
    const HttpRequest request{"GET", std::string(path), std::nullopt, {}};
    if (serve_static(routes, path, request)) return true;
    std::string_view relative = path;
    if (relative.starts_with('/')) relative.remove_prefix(1);
    return find_page_target(routes.config.server_root, relative).has_value();
}

// The path of `address` when it is an address of this site, without its
// query and fragment; nothing for another site or scheme.
std::optional<std::string_view> site_path(std::string_view address, std::string_view site_root) {
    if (!address.starts_with(site_root)) return std::nullopt;
    std::string_view path = address.substr(site_root.size() - 1);  // from the "/"
    return path.substr(0, path.find_first_of("?#"));
}

}  // namespace

void check_links(const LinkContext& context, const std::string& path, std::string_view markdown,
                 std::optional<std::uint32_t> first_line, Findings& findings) {
    if (markdown.find("](") == std::string_view::npos && markdown.find("]:") == std::string_view::npos &&
        markdown.find('<') == std::string_view::npos) {
        return;  // no link of any form: nothing to parse
    }
    const auto document = parse_gfm(markdown);
    if (!document) return;
    const std::string& domain = context.routes.config.server_domain;
    const std::string site_root = page_address(domain, "");
    const std::string page_url = page_address(domain, context.page_dir);
    const std::string page_url_slash = page_url.ends_with('/') ? page_url : page_url + "/";

    const CmarkIterPtr iter(cmark_iter_new(document->root.get()));
    cmark_event_type event;
    std::string resolved;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* const node = cmark_iter_get_node(iter.get());
        const cmark_node_type type = cmark_node_get_type(node);
        if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
        const char* url = cmark_node_get_url(node);
        if (!url || !*url) continue;

        resolved.clear();
        append_absolute_address(resolved, page_url, url);
        const auto found = site_path(resolved, site_root);
        if (!found || site_serves(context.routes, *found)) continue;
        const std::string target(*found);  // `resolved` is written again below

        const int node_line = cmark_node_get_start_line(node);
        const std::optional<std::uint32_t> line =
            first_line && node_line > 0
                ? std::optional<std::uint32_t>(*first_line + static_cast<std::uint32_t>(node_line) - 1)
                : std::nullopt;
        const char* what = type == CMARK_NODE_IMAGE ? "the picture " : "the link ";
        resolved.clear();
        append_absolute_address(resolved, page_url_slash, url);
        const auto with_slash = site_path(resolved, site_root);
        if (with_slash && site_serves(context.routes, *with_slash)) {
            add(findings, path, line, Severity::warning,
                std::string(what) + url + " works only from " + page_url_slash + ", with a trailing slash",
                "from " + page_url + ", where the sitemap and the feed link, it leads to " + target +
                    ", which quarn redirects to /");
        } else {
            add(findings, path, line, Severity::warning,
                std::string(what) + url + " leads to " + target + ", no page or file of this site",
                "quarn redirects it to /");
        }
    }
}

}  // namespace quarn::check
