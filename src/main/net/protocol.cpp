/*
 * Turns what a request handler does into a value the protocol layers can test: a result, or
 * nothing once a failure has been reported. The whole-answer, first-call and single-step entry
 * points share one guard, so a throw in any of them abandons just that request. Status texts come
 * from a fixed table.
 */
#include "main/net/protocol.hpp"

#include "common/output.hpp"
#include "common/request_failure.hpp"

#include <exception>

namespace quarn {

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        // A status not listed, such as 204, gets this text too.
        default: return "Unknown";
    }
}

namespace {

// What `work` returns, or nothing when it threw: the failure is reported on
// standard error and the request abandoned.
template <typename Work>
auto reporting_failure(Work&& work) -> std::optional<decltype(work())> {
    try {
        return work();
    } catch (const RequestFailure& failure) {
        report_failure(failure.message, failure.detail);
    } catch (const std::exception& error) {
        report_failure("request failed", error.what());
    }
    return std::nullopt;
}

}  // namespace

std::optional<Response> run_handler(const RequestHandler& handler, const HttpRequest& request) {
    // whole_response runs inside the guard, so a step that throws is reported like the handler
    // itself.
    return reporting_failure([&] { return whole_response(handler(request)); });
}

std::optional<Answer> start_handler(const RequestHandler& handler, const HttpRequest& request) {
    return reporting_failure([&] { return handler(request); });
}

StepOutcome run_step(ResponseSteps& steps) {
    auto result = reporting_failure([&] { return steps.next(); });
    // Empty here means the step threw; a step that merely has more to do gives a result holding no
    // response.
    if (!result) return {std::nullopt, true};
    return {std::move(*result), false};
}

Response protocol_error(unsigned status) {
    // The phrase is a view of a literal, hence the copy: 413 passes "Content Too Large".
    return status_response(status, std::string(reason_phrase(status)));
}

}  // namespace quarn
