// What the two protocol layers share: the request handler they call, the
// limits they enforce, and the headers every answer carries.
#pragma once

#include "common/answer.hpp"
#include "main/net/request.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quarn {

// Answers one request, whole or in steps (common/answer.hpp). The handler
// and every step may throw RequestFailure (or anything else): the request
// is then abandoned and the failure reported on standard error.
using RequestHandler = std::function<Answer(const HttpRequest&)>;

struct ConnectionLimits {
    std::size_t header_bytes = 16 * 1024;        // above: 431
    std::uint64_t body_bytes = 1024 * 1024;      // discarded unread; above: 413 and close
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);  // to receive a whole request head
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);    // between requests
    // For a client that stops reading, or whose HTTP/2 flow control lets no
    // DATA frame leave, whatever other frames it sends.
    std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
    unsigned max_concurrent_streams = 100;       // HTTP/2
    // What answers made in memory and not yet sent may hold: on one HTTP/2
    // connection (besides the one answer being made), and in the whole
    // process over both protocols. Further answers wait unmade.
    std::size_t connection_answer_budget = 4 * 1024 * 1024;
    std::size_t process_answer_budget = 64 * 1024 * 1024;
    // An HTTP/2 connection with no open stream is closed after this long,
    // whatever frames (PINGs) arrive meanwhile.
    std::chrono::milliseconds http2_streamless_timeout = std::chrono::minutes(10);
};

// Calls the handler and turns every failure into an abandoned request:
// reported on standard error, nothing returned. An answer in steps is run
// to its end here, at once: for callers with nothing to give way to.
std::optional<Response> run_handler(const RequestHandler& handler, const HttpRequest& request);

// Calls the handler, leaving an answer in steps for the caller to run with
// run_step. A failure is reported and gives nothing, as for run_handler.
std::optional<Answer> start_handler(const RequestHandler& handler, const HttpRequest& request);

// One step of an answer in steps: `response` once it is done; `failed` when
// the step threw, which is reported and abandons the request.
struct StepOutcome {
    std::optional<Response> response;
    bool failed = false;
};
StepOutcome run_step(ResponseSteps& steps);

// A plain-text refusal made by a protocol layer itself (400, 413, 431...).
Response protocol_error(unsigned status);

// Statuses that never carry a body or a Content-Length.
inline bool status_has_no_body(unsigned status) {
    return status < 200 || status == 204 || status == 304;
}

}  // namespace quarn
