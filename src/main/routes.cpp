#include "main/routes.hpp"

#include "common/paths.hpp"
#include "main/dispatch.hpp"
#include "main/query.hpp"
#include "main/static_files.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

namespace quarn {
namespace {

struct Target {
    std::string_view path;
    std::string_view query;
    std::optional<std::string_view> authority;
};

// Origin form ("/a?b") or absolute form ("http://host/a?b"); anything else
// (the "*" of OPTIONS) is taken as a path that leads nowhere.
std::optional<Target> split_target(std::string_view target) {
    Target result;
    if (!target.starts_with('/') && target != "*") {
        // Boost.URL's grammar is strict; the absolute form is rare enough
        // (proxies) that refusing raw bytes there costs nobody.
        const auto uri = boost::urls::parse_absolute_uri(target);
        if (!uri || !uri->has_authority()) return std::nullopt;
        result.authority = uri->encoded_authority();
        result.path = uri->encoded_path().empty() ? std::string_view("/") : std::string_view(uri->encoded_path());
        result.query = uri->encoded_query();
        return result;
    }
    const auto question = target.find('?');
    result.path = target.substr(0, question);
    if (question != std::string_view::npos) result.query = target.substr(question + 1);
    return result;
}

bool is_valid_authority(std::string_view authority) {
    const auto parsed = boost::urls::parse_authority(authority);
    return parsed && !parsed->has_userinfo() && !parsed->encoded_host().empty();
}

Response refusal(std::string message) { return status_response(400, std::move(message)); }

// A header value usable as text: visible ASCII, space and tab only. These
// values go as they stand into the request log lines and the site's
// bookkeeping files, which people read on terminals: an escape or a carriage
// return there could restyle the reader's screen or overwrite a line.
bool is_valid_header_text(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return false;
    }
    return true;
}

}  // namespace

Routes make_routes(ServerConfig config) {
    Routes routes;
    routes.asset_directory = config.server_root / "assets";
    routes.favicon = config.server_root / "assets/img/favicon.ico";
    routes.robots = config.server_root / "assets/robots.txt";
    routes.config = std::move(config);
    return routes;
}

std::optional<Response> serve_static(const Routes& routes, std::string_view path, const HttpRequest& request) {
    // The first path segment decides; a file that cannot be served declines
    // and the request moves on to the next route.
    const auto [first_segment, rest] = split_first_segment(path.substr(path.starts_with('/') ? 1 : 0));
    if (first_segment == "assets") {
        if (const auto file = map_asset_path(routes.asset_directory, rest)) return serve_file(*file, request);
    } else if (first_segment == "favicon.ico") {
        return serve_file(routes.favicon.native(), request);
    } else if (first_segment == "robots.txt") {
        return serve_file(routes.robots.native(), request);
    }
    return std::nullopt;
}

Answer answer_request(const Routes& routes, const HttpRequest& request) {
    const auto target = split_target(request.target);
    if (!target) return refusal("Invalid request target");

    if (auto response = serve_static(routes, target->path, request)) return std::move(*response);

    // The page route.
    std::string accept_lines;  // where Accept lives when it came in several lines
    PageRequest page;
    page.path = target->path;

    const auto user_agent = find_header(request, "user-agent");
    if (!user_agent) return refusal("Missing request header \"user-agent\"");
    if (!is_valid_header_text(*user_agent)) return refusal("Invalid request header \"user-agent\"");
    page.user_agent = *user_agent;

    const auto query = parse_page_query(target->query);
    if (!query) return refusal("Invalid query string");
    page.width = query->width;

    // A request may name its host twice (an absolute target or HTTP/2's
    // :authority, and a Host header). A proxy may route by one while the
    // visit counter checks the other against server_domain, so two names
    // that disagree are refused rather than one of them trusted.
    const auto target_authority = target->authority ? target->authority : request.authority;
    const auto host_header = find_header(request, "host");
    if (target_authority && !is_valid_authority(*target_authority)) return refusal("Invalid request authority");
    if (host_header && !is_valid_authority(*host_header)) return refusal("Invalid request header \"host\"");
    if (target_authority && host_header && !boost::beast::iequals(*target_authority, *host_header)) {
        return refusal("The \"host\" header does not match the request target");
    }
    page.host = target_authority ? target_authority : host_header;

    if (const auto forwarded_for = find_header(request, "x-forwarded-for")) {
        if (!is_valid_header_text(*forwarded_for)) return refusal("Invalid request header \"x-forwarded-for\"");
        page.forwarded_for = forwarded_for;
    }

    page.if_none_match = find_header(request, "if-none-match");
    page.accept = find_list_header(request, "accept", accept_lines);
    // Shared, not copied: nothing downstream writes to the configuration, and
    // the routes outlive every request.
    page.config = &routes.config;
    return dispatch_page(page);
}

}  // namespace quarn
