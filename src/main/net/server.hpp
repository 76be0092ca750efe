// The listener: one port, HTTP/1.1 and HTTP/2 with prior knowledge.
#pragma once

#include "main/net/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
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

}  // namespace quarn
