#include "main/net/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace quarn {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

void set_deadline(Connection& connection, Clock::duration limit) {
    connection.deadline = Clock::now() + limit;
    // A later deadline is seen when the watchdog next wakes; an earlier one
    // has to wake it now.
    if (connection.deadline < connection.watchdog_wakes) connection.watchdog.cancel();
}

void clear_deadline(Connection& connection) {
    // Later than any: the watchdog sees it when it next wakes.
    connection.deadline = Clock::time_point::max();
}

void mark_turn(Connection& connection) { connection.turn_started = Clock::now(); }

asio::awaitable<void> take_turn(Connection& connection) {
    constexpr auto turn = std::chrono::milliseconds(1);
    if (Clock::now() - connection.turn_started < turn) co_return;
    co_await yield_turn(connection);
}

asio::awaitable<void> yield_turn(Connection& connection) {
    co_await asio::post(connection.socket.get_executor(), asio::use_awaitable);
    connection.turn_started = Clock::now();
}

// The asynchronous read is the socket's own: Asio tries it once and then
// leaves it queued on the socket, which the event loop watches all along, so
// nothing is registered again for each wait (a wait for readiness alone
// would re-arm the socket every time).
asio::awaitable<std::size_t> read_some(Connection& connection, asio::mutable_buffer into,
                                       boost::system::error_code& ec) {
    co_await take_turn(connection);
    if (!connection.read_drained) {
        const std::size_t got = connection.socket.read_some(into, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            connection.read_drained = got < into.size();
            co_return got;
        }
    }
    const std::size_t got =
        co_await connection.socket.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
    connection.turn_started = Clock::now();
    connection.read_drained = got < into.size();
    co_return got;
}

std::size_t read_if_sent(Connection& connection, asio::mutable_buffer into, boost::system::error_code& ec) {
    return connection.socket.read_some(into, ec);
}

asio::awaitable<void> wait_until_readable(Connection& connection, boost::system::error_code& ec) {
    co_await connection.socket.async_wait(asio::ip::tcp::socket::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
}

ClientSide look_at_client(Connection& connection) {
    char byte;
    for (;;) {
        const ssize_t got = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) return ClientSide::sent_more;
        if (got == 0) return ClientSide::gone;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ClientSide::quiet : ClientSide::gone;
    }
}

namespace {

// How long a client waiting for something else may go without a look at
// it, when a look cannot be woken by the socket (or a wake was missed).
constexpr auto client_look_interval = std::chrono::seconds(1);

}  // namespace

asio::awaitable<void> until_client_leaves(Connection& connection) {
    asio::steady_timer pause(connection.socket.get_executor());
    for (;;) {
        const ClientSide seen = look_at_client(connection);
        if (seen == ClientSide::gone) co_return;
        boost::system::error_code ec;
        pause.expires_after(client_look_interval);
        if (seen == ClientSide::quiet) {
            co_await (connection.socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                   asio::redirect_error(asio::use_awaitable, ec)) ||
                      pause.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        } else {
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

namespace {

// Bytes written to the socket that the client has not acknowledged yet (or
// that wait to be sent); nothing when the kernel does not say.
std::optional<int> unacknowledged_bytes(Connection& connection) {
    int queued = 0;
    if (::ioctl(connection.socket.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
}

// The socket only reports room once a good part of its send buffer is free,
// and the kernel grows that buffer to megabytes on a fast link: a client that
// reads steadily but slowly can leave a write waiting for longer than the
// limit. What it has acknowledged meanwhile is the progress that counts.
bool client_acknowledged_more(Connection& connection) {
    const auto queued = unacknowledged_bytes(connection);
    if (!queued || *queued >= connection.unacknowledged) return false;
    connection.unacknowledged = *queued;
    return true;
}

// How often the watchdog looks at what a waiting write's client has
// acknowledged. Only a look tells when the client last took bytes: a
// client that stopped reading still has the bytes already on their way
// acknowledged just after the write began to wait, and its kernel answers
// every probe of its closed window, so neither the wait's start nor the
// last packet from the client says when it stopped.
Clock::duration acknowledged_look_interval(Clock::duration limit) {
    return std::min<Clock::duration>(limit / 16, std::chrono::seconds(1));
}

// Waits until the socket has room again, the deadline counting from now.
asio::awaitable<void> wait_for_room(Connection& connection, Clock::duration limit, boost::system::error_code& ec) {
    set_deadline(connection, limit);
    connection.unacknowledged = unacknowledged_bytes(connection).value_or(0);
    connection.send_limit = limit;
    connection.waiting_for_room = true;
    connection.next_look_at_acknowledged = Clock::now() + acknowledged_look_interval(limit);
    if (connection.next_look_at_acknowledged < connection.watchdog_wakes) connection.watchdog.cancel();
    co_await connection.socket.async_wait(asio::ip::tcp::socket::wait_write,
                                          asio::redirect_error(asio::use_awaitable, ec));
    connection.waiting_for_room = false;
    connection.turn_started = Clock::now();
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<void> write_all(Connection& connection, std::vector<asio::const_buffer>& pieces,
                                Clock::duration limit, boost::system::error_code& ec) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        std::size_t written = connection.socket.write_some(std::span(pieces).subspan(first), ec);
        if (would_block(ec)) {
            co_await wait_for_room(connection, limit, ec);
            if (ec) co_return;
            continue;
        }
        if (ec) co_return;
        if (written > 0) set_deadline(connection, limit);
        // Drops what was written from the front of the pieces.
        while (first < pieces.size() && written >= pieces[first].size()) {
            written -= pieces[first].size();
            ++first;
        }
        if (first < pieces.size()) pieces[first] += written;
    }
}

asio::awaitable<void> send_file(Connection& connection, std::string_view head, int fd, std::uint64_t offset,
                                std::uint64_t length, Clock::duration limit, boost::system::error_code& ec) {
    // The head waits in the kernel for the file's first bytes (MSG_MORE), so
    // that both leave in full packets rather than the head alone in one.
    while (!head.empty()) {
        const std::size_t sent = connection.socket.send(asio::buffer(head), MSG_MORE, ec);
        if (would_block(ec)) {
            co_await wait_for_room(connection, limit, ec);
            if (ec) co_return;
            continue;
        }
        if (ec) co_return;
        if (sent > 0) set_deadline(connection, limit);
        head.remove_prefix(sent);
    }
    const int socket = connection.socket.native_handle();
    // One call moves at most this much, as Linux's sendfile does anyway.
    constexpr std::uint64_t most_at_once = 0x7ffff000;
    while (length > 0) {
        auto position = static_cast<off_t>(offset);
        const ssize_t sent = ::sendfile(socket, fd, &position, static_cast<std::size_t>(std::min(length, most_at_once)));
        if (sent < 0) {
            if (errno == EINTR) continue;
            ec = boost::system::error_code(errno, asio::error::get_system_category());
            if (would_block(ec)) {
                co_await wait_for_room(connection, limit, ec);
                if (ec) co_return;
                continue;
            }
            co_return;
        }
        if (sent == 0) {
            // The file is shorter than when it was looked at.
            ec = asio::error::eof;
            co_return;
        }
        set_deadline(connection, limit);
        offset += static_cast<std::uint64_t>(sent);
        length -= static_cast<std::uint64_t>(sent);
    }
    ec = {};
}

asio::awaitable<void> close_lingering(Connection& connection) {
    boost::system::error_code ec;
    connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    mark_wait(connection, ConnectionWait::lingering);
    set_deadline(connection, linger_time);
    // What is dropped needs no place of its own.
    static thread_local std::array<char, 16 * 1024> dropped;
    for (std::size_t left = linger_bytes; left > 0;) {
        const std::size_t got =
            co_await read_some(connection, asio::buffer(dropped.data(), std::min(left, dropped.size())), ec);
        if (ec) co_return;  // the client's end (or the time is up)
        left -= got;
    }
}

asio::awaitable<void> watch_deadline(Connection& connection) {
    for (;;) {
        const auto now = Clock::now();
        if (connection.waiting_for_room &&
            (now >= connection.next_look_at_acknowledged || now >= connection.deadline)) {
            // Acknowledged since the last look: the client was reading a
            // moment ago at most, and has its whole limit from now. A last
            // look before the deadline ends the connection, however the
            // looks fell.
            if (client_acknowledged_more(connection)) connection.deadline = now + connection.send_limit;
            connection.next_look_at_acknowledged = now + acknowledged_look_interval(connection.send_limit);
        }
        if (now >= connection.deadline) co_return;
        connection.watchdog_wakes = connection.waiting_for_room
                                        ? std::min(connection.deadline, connection.next_look_at_acknowledged)
                                        : connection.deadline;
        connection.watchdog.expires_at(connection.watchdog_wakes);
        boost::system::error_code ec;
        co_await connection.watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Woken by set_deadline, the watchdog goes back to sleep; cancelled
        // because the connection is over, it stops.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace quarn
