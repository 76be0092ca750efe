// HTTP/1.1 on a connection, and the same from memory: both drive the one
// engine of http1_engine.hpp and only move bytes and wait.
#pragma once

#include "main/net/answer_budget.hpp"
#include "main/net/connection.hpp"
#include "main/net/protocol.hpp"
#include "main/net/step_gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <span>
#include <string>
#include <string_view>

namespace quarn {

// Serves requests on a connection until either side closes it. `buffer`
// holds whatever was already read from the connection. Answers in steps are
// made inside `gate`, giving way to the event loop after every step. A body
// made in memory counts against `budget` until it is written; while the
// budget is spent, the next answer waits unmade.
boost::asio::awaitable<void> serve_http1(Connection& connection, boost::beast::flat_buffer& buffer,
                                         const RequestHandler& handler, const ConnectionLimits& limits,
                                         StepGate& gate, AnswerBudget& budget);

// The same protocol driven from memory: `arrivals` are the client's bytes as
// successive reads from the connection would return them. Answers every
// request in them and returns the bytes that would have been sent; stops
// where the connection would close, or would wait for bytes that never come.
std::string serve_http1_bytes(std::span<const std::string_view> arrivals, const RequestHandler& handler,
                              const ConnectionLimits& limits = {});

// As above, with the whole input arriving at once.
std::string serve_http1_bytes(std::string_view input, const RequestHandler& handler,
                              const ConnectionLimits& limits = {});

}  // namespace quarn
