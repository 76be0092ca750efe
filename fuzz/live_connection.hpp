// The server's own connection over a real socket: a fuzz target's input is
// sent on a loopback TCP connection that is served exactly as the listener
// serves one it has accepted (the protocol chosen by the first bytes, the
// loops, the watchdog, the answers in steps, the lingering close), and what
// comes back is collected for the target's checks. Everything runs on one
// thread, the client's side beside the server's in the same event loop.
#pragma once

#include "main/net/protocol.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quarn::fuzz {

// What the client does once it has sent the input.
enum class ClientEnd {
    closes_sending,  // shuts its sending side: it has said all it will
    stays,           // keeps the connection open until the server ends it
};

struct LiveExchange {
    std::string received;  // every byte the server sent, until it ended the connection
    // From connecting until both sides were done: no time-out can have
    // ended the connection sooner than its own limit.
    std::chrono::steady_clock::duration took{};
};

// `limits` with the time-outs of a client that sends nothing more cut to a
// few milliseconds, so that an input that leaves the server waiting costs
// that much, not seconds. Those that can end a connection while an answer
// is being sent (the send limit, and HTTP/2's for a connection without
// streams) are left longer, at `send_timeout`: the harness always reads, so
// an exchange that took less than that was never cut.
ConnectionLimits with_short_waits(ConnectionLimits limits);

// Connects, sends `input` while reading whatever comes back, ends its side
// as `end` says, and reads until the server has ended the connection.
// A connection that ends by an exception escaping the server is a property
// violation.
LiveExchange exchange_live(std::string_view input, ClientEnd end, const RequestHandler& handler,
                           const ConnectionLimits& limits);

}  // namespace quarn::fuzz
