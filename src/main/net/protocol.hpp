// What the two protocol layers share: the request handler they call, the
// limits they enforce, and the headers every answer carries.
#pragma once

#include "common/response.hpp"
#include "main/net/request.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quarn {

// Answers one request. May throw RequestFailure (or anything else): the
// request is then abandoned and the failure reported on standard error.
using RequestHandler = std::function<Response(const HttpRequest&)>;

struct ConnectionLimits {
    std::size_t header_bytes = 16 * 1024;        // above: 431
    std::uint64_t body_bytes = 1024 * 1024;      // discarded unread; above: 413 and close
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);  // to receive a whole request head
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);    // between requests
    std::chrono::milliseconds send_timeout = std::chrono::seconds(60);    // for a client that stops reading
    unsigned max_concurrent_streams = 100;       // HTTP/2
};

// Calls the handler and turns every failure into an abandoned request:
// reported on standard error, nothing returned.
std::optional<Response> run_handler(const RequestHandler& handler, const HttpRequest& request);

// A plain-text refusal made by a protocol layer itself (400, 413, 431...).
Response protocol_error(unsigned status);

// Statuses that never carry a body or a Content-Length.
inline bool status_has_no_body(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

}  // namespace quarn
