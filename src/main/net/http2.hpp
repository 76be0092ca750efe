// HTTP/2 with prior knowledge over plain TCP on a connection, and the same
// from memory: both drive the one engine of http2_engine.hpp and only move
// bytes, wait, and make answers in steps.
#pragma once

#include "main/net/answer_budget.hpp"
#include "main/net/connection.hpp"
#include "main/net/http2_engine.hpp"
#include "main/net/protocol.hpp"
#include "main/net/step_gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <string_view>

namespace quarn {

// Serves a connection whose first bytes (at least the preface) are in `buffer`.
// Answers in steps are made behind `gate`, one at a time per connection,
// while the connection's other streams go on being answered. The answers
// made in memory and not yet sent count against `budget` as well as the
// connection's own; while either is spent, or while flow control lets
// nothing leave for a stream, its answer waits unmade.
boost::asio::awaitable<void> serve_http2(Connection& connection, boost::beast::flat_buffer& buffer,
                                         const RequestHandler& handler, const ConnectionLimits& limits,
                                         StepGate& gate, AnswerBudget& budget);

// The same protocol driven from memory: feeds `input` and returns every byte
// the server would send in reply. Answers in steps are made back to back.
std::string serve_http2_bytes(std::string_view input, const RequestHandler& handler,
                              const ConnectionLimits& limits = {});

}  // namespace quarn
