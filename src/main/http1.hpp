// HTTP/1.1 with Boost.Beast: keep-alive, pipelined requests answered in
// order, bounded heads, discarded bodies, time-outs.
#pragma once

#include "main/connection.hpp"
#include "main/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <string_view>

namespace quarn {

// Serves requests on a connection until either side closes it. `buffer`
// holds whatever was already read from the connection.
boost::asio::awaitable<void> serve_http1(Connection& connection, boost::beast::flat_buffer& buffer,
                                         const RequestHandler& handler, const ConnectionLimits& limits);

// The same protocol driven from memory: parses every request in `input`,
// answers each, and returns the bytes that would have been sent. Stops where
// the connection would close or the input runs out.
std::string serve_http1_bytes(std::string_view input, const RequestHandler& handler,
                              const ConnectionLimits& limits = {});

}  // namespace quarn
