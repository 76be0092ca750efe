// HTTP/2 with prior knowledge over plain TCP, served with nghttp2: HPACK,
// flow control, streams, SETTINGS, PING and GOAWAY are nghttp2's job; this
// layer turns streams into HttpRequests and Responses into frames.
#pragma once

#include "main/net/answer_budget.hpp"
#include "main/net/connection.hpp"
#include "main/net/protocol.hpp"
#include "main/net/step_gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nghttp2/nghttp2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The connection preface a client opens HTTP/2 with.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2Connection;
struct Http2ConnectionDeleter {
    void operator()(Http2Connection* connection) const;
};
using Http2ConnectionPtr = std::unique_ptr<Http2Connection, Http2ConnectionDeleter>;

// A server session that answers requests with `handler`, which must outlive
// it; none, with the reason on standard error, when nghttp2 cannot make one
// (it is out of memory). `memory` stands in for nghttp2's allocator.
Http2ConnectionPtr make_http2_connection(const RequestHandler& handler, const ConnectionLimits& limits,
                                         nghttp2_mem* memory = nullptr);

// Feeds bytes received from the client; requests complete in them wait for
// http2_answer_next. False when the connection must end (a protocol error);
// what is still to be sent (a GOAWAY) can be collected first.
bool http2_receive(Http2Connection& connection, std::string_view bytes);

// Answers the oldest waiting request; false when none is waiting.
bool http2_answer_next(Http2Connection& connection);

// The frames ready to be sent, up to about `max_bytes` (a DATA frame is never
// cut), with the frames of every stream that has something to send in the
// order nghttp2 schedules them. The bytes are the connection's own and stay
// valid until the next call. None on a fatal session error, or once an
// answer could not be given at all.
std::optional<std::string_view> http2_collect_output(Http2Connection& connection, std::size_t max_bytes);

// False once both sides are done with the connection (after GOAWAY).
bool http2_wants_io(const Http2Connection& connection);

// Whether answers wait for the client's flow control: once everything that
// could be sent has been collected, a body still has bytes to send, or a
// request waits unanswered because nothing at all could leave for it.
bool http2_held_back(const Http2Connection& connection);

// Serves a connection whose first bytes (at least the preface) are in `buffer`.
// Answers in steps are made behind `gate`, one at a time per connection,
// while the connection's other streams go on being answered. The answers
// made in memory and not yet sent count against `budget` as well as the
// connection's own; while either is spent, or while flow control lets
// nothing leave for a stream, its answer waits unmade.
boost::asio::awaitable<void> serve_http2(Connection& client, boost::beast::flat_buffer& buffer,
                                         const RequestHandler& handler, const ConnectionLimits& limits,
                                         StepGate& gate, AnswerBudget& budget);

// The same protocol driven from memory: feeds `input` and returns every byte
// the server would send in reply. Answers in steps are made back to back.
std::string serve_http2_bytes(std::string_view input, const RequestHandler& handler,
                              const ConnectionLimits& limits = {});

}  // namespace quarn
