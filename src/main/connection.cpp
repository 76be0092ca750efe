#include "main/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void set_deadline(Connection& connection, Clock::duration limit) {
    connection.deadline = Clock::now() + limit;
    // A later deadline is seen when the watchdog next wakes; an earlier one
    // has to wake it now.
    if (connection.deadline < connection.watchdog_wakes) connection.watchdog.cancel();
}

asio::awaitable<void> watch_deadline(Connection& connection) {
    for (;;) {
        if (Clock::now() >= connection.deadline) co_return;
        connection.watchdog_wakes = connection.deadline;
        connection.watchdog.expires_at(connection.deadline);
        boost::system::error_code ec;
        co_await connection.watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Woken by set_deadline, the watchdog goes back to sleep; cancelled
        // because the connection is over, it stops.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace quarn
