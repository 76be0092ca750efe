// A client connection: its socket, and the time by which the operation it is
// waiting for must be over. One watchdog per connection sleeps towards the
// deadline and ends the connection once it has passed, so moving the deadline
// on for each request costs no timer operation; only bringing it forward
// wakes the watchdog early.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn {

// What a connection waits for, as the accept loop sees it when descriptors
// run short (open_connections.hpp): one that waits for its client may be
// closed to make room, one the server is working for never is.
enum class ConnectionWait : std::uint8_t {
    working,    // a request being answered, or its body being read
    head,       // the connection's first bytes, or a request head not yet whole
    idle,       // between requests
    lingering,  // closed for writing, taking in what the client still sends
};

struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket client)
        : socket(std::move(client)), watchdog(socket.get_executor()) {
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
    }

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer watchdog;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point watchdog_wakes = std::chrono::steady_clock::time_point::max();
    // When the connection last came to the front of the event loop's queue;
    // see take_turn.
    std::chrono::steady_clock::time_point turn_started = std::chrono::steady_clock::now();
    // While a write waits for room in the socket: what the kernel still held
    // for the client when last looked at, how long the client may go
    // without taking any of it, and when the watchdog looks again. See
    // write_all.
    bool waiting_for_room = false;
    int unacknowledged = 0;
    std::chrono::steady_clock::duration send_limit{};
    std::chrono::steady_clock::time_point next_look_at_acknowledged{};
    // The last read took less than it had room for, so the kernel most
    // likely holds nothing more: the next read waits without trying first.
    bool read_drained = false;
    // What the connection waits for and since when (set by mark_wait), read
    // by the accept loop from whatever thread it runs on.
    std::atomic<ConnectionWait> wait{ConnectionWait::head};
    std::atomic<std::chrono::steady_clock::rep> wait_began{std::chrono::steady_clock::now().time_since_epoch().count()};
    // The accept loop has chosen it to be closed for room; guarded by the
    // lock of its OpenConnections.
    bool closing_for_room = false;
};

// The connection now waits for `what`. A wait that goes on (the same as
// before) keeps its start: a head that dribbles in has waited since its
// first byte, a new connection's first head since it was accepted.
inline void mark_wait(Connection& connection, ConnectionWait what) {
    if (connection.wait.load(std::memory_order_relaxed) == what) return;
    if (what != ConnectionWait::working) {
        connection.wait_began.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                    std::memory_order_relaxed);
    }
    connection.wait.store(what, std::memory_order_relaxed);
}

// How long and how much a connection that the server closes goes on taking
// in what its client still sends (see close_lingering).
inline constexpr std::chrono::seconds linger_time{2};
inline constexpr std::size_t linger_bytes = 1024 * 1024;

// The operation about to be awaited has `limit` to finish.
void set_deadline(Connection& connection, std::chrono::steady_clock::duration limit);

// The operation about to be awaited has no deadline: the client waits for
// the server (an answer being made, or room for it), not the other way round.
void clear_deadline(Connection& connection);

// The connection has just come to the front of the event loop's queue, after
// a wait awaited beside others rather than through this file; see take_turn.
void mark_turn(Connection& connection);

// A connection whose client always has more for it (pipelined requests,
// streams opened as fast as they are answered) would otherwise keep the
// thread for itself: once it has worked for a millisecond since it last
// waited, it goes to the back of the event loop's queue.
boost::asio::awaitable<void> take_turn(Connection& connection);

// Goes to the back of the event loop's queue whatever the time worked: for a
// connection that has just sent a round of answers, so that every other
// connection with work sends its own round before this one goes on.
boost::asio::awaitable<void> yield_turn(Connection& connection);

// Reads what the kernel holds for the connection, waiting for the socket only
// when it holds nothing. Unless the last read emptied the socket, a read that
// succeeds at once completes without a round through the event loop; after
// one that did, the read goes to the event loop straight away (it tries once
// itself before it waits, and waits without re-arming the socket).
boost::asio::awaitable<std::size_t> read_some(Connection& connection, boost::asio::mutable_buffer into,
                                              boost::system::error_code& ec);

// What the kernel holds for the connection, without waiting: fails with
// asio::error::would_block (or try_again) when it holds nothing.
std::size_t read_if_sent(Connection& connection, boost::asio::mutable_buffer into, boost::system::error_code& ec);

// Completes once the socket has something to read, or the client has closed
// or reset its side; takes nothing.
boost::asio::awaitable<void> wait_until_readable(Connection& connection, boost::system::error_code& ec);

// What a look at the client's side of the connection found.
enum class ClientSide {
    quiet,      // nothing waiting to be read
    sent_more,  // bytes waiting to be read: pipelined requests, left where they are
    gone,       // reset, failed, or closed by the client
};

// Looks without waiting and without taking anything. A client that closed
// its side counts as gone, like one that reset the connection: whoever
// waits for an answer keeps the connection open, and a proxy whose own
// client gave up closes its connection to the server.
ClientSide look_at_client(Connection& connection);

// Completes once the client has gone; runs beside a wait for something else
// (the gate), which cancels it. While nothing is waiting to be read, a reset
// or a close wakes it through the socket; bytes already waiting keep the
// socket readable, so it then looks again at an interval instead.
boost::asio::awaitable<void> until_client_leaves(Connection& connection);

// Writes every byte of `pieces` (consumed as they go), waiting for the socket
// only while its send buffer is full. `limit` is how long the client may go
// without reading: it starts again with every write that sends something,
// and, while a write waits, whenever the client is seen to have acknowledged
// more of what the kernel holds for it. A client that reads slowly is served
// to the end; one that stops reading is cut off one limit after the last
// bytes it acknowledged (give or take a look's interval), however the
// kernel probes its closed window meanwhile.
boost::asio::awaitable<void> write_all(Connection& connection, std::vector<boost::asio::const_buffer>& pieces,
                                       std::chrono::steady_clock::duration limit, boost::system::error_code& ec);

// Sends `head`, then `length` bytes of the file `fd` from `offset`, copied by
// the kernel from the page cache to the socket (sendfile), under write_all's
// rule for the client that stops reading. A file that ends before the range
// does fails with asio::error::eof: the length promised cannot be kept, and
// the connection has to end.
boost::asio::awaitable<void> send_file(Connection& connection, std::string_view head, int fd, std::uint64_t offset,
                                       std::uint64_t length, std::chrono::steady_clock::duration limit,
                                       boost::system::error_code& ec);

// Ends the server's side of a connection without throwing away what it sent:
// shuts the socket for writing (the client reads every answer, then the end),
// then reads and drops what the client still sends until it closes its side
// too, for at most linger_time and linger_bytes. A socket closed with the
// client's bytes unread, or with more still coming, is answered by the kernel
// with a reset, and a reset throws away the answers not delivered yet: what
// the server's kernel still holds to send, and on many systems what the
// client's holds unread.
boost::asio::awaitable<void> close_lingering(Connection& connection);

// Completes once the deadline has passed, so that whatever is awaited on the
// connection beside it is cancelled; or when it is cancelled itself.
boost::asio::awaitable<void> watch_deadline(Connection& connection);

}  // namespace quarn
