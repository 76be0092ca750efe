// Every request that no asset route served: maps the path onto a page
// directory, refuses what must not be served, and renders the page.
#pragma once

#include "common/response.hpp"
#include "main/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct PageRequest {
    std::string path;  // as received: leading "/", no query, not percent-decoded
    std::string user_agent;
    std::optional<std::int32_t> width;
    std::optional<std::string> host;
    std::optional<std::string> forwarded_for;
    ServerConfig config;
};

// Plain blocking code, run on the worker thread of the request. Never answers
// with an error status of its own: anything that is not a servable page
// directory is redirected to "/". Throws RequestFailure when the page cannot
// be produced.
Response dispatch_page(PageRequest request);

}  // namespace quarn
