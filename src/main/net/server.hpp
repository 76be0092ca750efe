// The listener: one port, HTTP/1.1 and HTTP/2 with prior knowledge.
#pragma once

#include "main/net/answer_budget.hpp"
#include "main/net/open_connections.hpp"
#include "main/net/protocol.hpp"
#include "main/net/step_gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace quarn {

// Accepts connections for ever, each served by a coroutine of its own (on a
// strand when more than one thread runs the loop). Accept failures are
// retried: at once when the failed connection was refused, reset or aborted,
// after a second otherwise (such as when file descriptors run out). Answers
// in steps are made at most step_gate_capacity(worker_threads) at once, and
// answers wait unmade while those held in memory fill
// `limits.process_answer_budget`. Past `most_connections` open at once (by
// default the high-water mark of the process's descriptor limit, read at
// start) the connections that wait longest for their clients are closed to
// make room (open_connections.hpp).
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                const RequestHandler& handler, ConnectionLimits limits,
                                                unsigned worker_threads,
                                                std::optional<std::size_t> most_connections = std::nullopt);

// Serves one accepted connection to its end, as accept_connections does for
// each: the protocol its first bytes name, under the connection's watchdog.
// Counted in `open` once admit_connection has let it in. The gate, the
// budget and the list of open connections are shared by every connection,
// each of which keeps them alive, so that a connection's place, answers and
// entry are given back to a gate, a budget and a list that still exist
// whatever order the coroutines end in.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const RequestHandler& handler,
                                              const ConnectionLimits& limits, std::shared_ptr<StepGate> gate,
                                              std::shared_ptr<AnswerBudget> budget,
                                              std::shared_ptr<OpenConnections> open);

}  // namespace quarn
