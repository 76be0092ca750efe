// The route table: the asset directory, the favicon and the robots file,
// then the page route for everything else.
#pragma once

#include "common/answer.hpp"
#include "main/config.hpp"
#include "common/response.hpp"
#include "main/net/request.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarn {

struct Routes {
    std::filesystem::path asset_directory;  // server_root/assets
    std::filesystem::path favicon;          // server_root/assets/img/favicon.ico
    std::filesystem::path robots;           // server_root/assets/robots.txt
    ServerConfig config;
};

Routes make_routes(ServerConfig config);

// The static routes alone: the answer of the asset directory, the favicon
// or the robots file for a path (as received, not percent-decoded), or
// nothing when none serves it and the page route would take it.
std::optional<Response> serve_static(const Routes& routes, std::string_view path, const HttpRequest& request);

// Answers one request, whatever its method. Throws RequestFailure when the
// request has to be abandoned without an answer. The feed comes as steps.
Answer answer_request(const Routes& routes, const HttpRequest& request);

}  // namespace quarn
