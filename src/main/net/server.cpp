#include "main/net/server.hpp"

#include "common/output.hpp"
#include "main/net/connection.hpp"
#include "main/net/http1.hpp"
#include "main/net/http2.hpp"
#include "main/net/open_connections.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace quarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

std::string_view readable(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Reads until the first bytes either are the HTTP/2 preface or cannot become
// it, then hands the connection, with the bytes read so far, to its protocol.
asio::awaitable<void> serve_protocol(Connection& connection, const RequestHandler& handler,
                                     const ConnectionLimits& limits, StepGate& gate, AnswerBudget& budget) {
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
        const std::string_view seen = readable(buffer);
        const std::size_t compared = std::min(seen.size(), http2_preface.size());
        if (seen.substr(0, compared) != http2_preface.substr(0, compared)) break;
        if (compared == http2_preface.size()) break;
        const std::size_t got = co_await read_some(connection, buffer.prepare(4096), ec);
        if (ec) co_return;
        buffer.commit(got);
    }

    if (readable(buffer).starts_with(http2_preface)) {
        co_await serve_http2(connection, buffer, handler, limits, gate, budget);
    } else {
        co_await serve_http1(connection, buffer, handler, limits, gate, budget);
    }
}

// A connection ends by an exception only when something went wrong outside
// any one request (those are reported where they fail): say what it was,
// once.
void report_connection_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        report_failure("connection failed", error.what());
    } catch (...) {
        report_failure("connection failed", "an exception of unknown type");
    }
}

// The protocol, ending normally even when it fails: the watchdog beside it
// is cancelled only by an end without an exception, so a failure would
// otherwise hold the connection open until its deadline.
asio::awaitable<void> serve_protocol_reporting_failure(Connection& connection, const RequestHandler& handler,
                                                       const ConnectionLimits& limits, StepGate& gate,
                                                       AnswerBudget& budget) {
    try {
        co_await serve_protocol(connection, handler, limits, gate, budget);
    } catch (...) {
        report_connection_failure(std::current_exception());
    }
}

// Waits while the connections shut down for room still hold too many
// descriptors. They end on their next turns: the accept loop lets them have
// those, and sleeps only if that is not enough.
asio::awaitable<void> let_connections_end(OpenConnections& open) {
    const auto executor = co_await asio::this_coro::executor;
    for (int turns = 0; room_is_coming(open); ++turns) {
        if (turns < 16) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        asio::steady_timer pause(executor, std::chrono::milliseconds(1));
        error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const RequestHandler& handler,
                                       const ConnectionLimits& limits, std::shared_ptr<StepGate> gate,
                                       std::shared_ptr<AnswerBudget> budget, std::shared_ptr<OpenConnections> open) {
    Connection connection(std::move(socket));
    const ListedConnection listed(std::move(open), connection);
    set_deadline(connection, limits.header_timeout);
    // Whichever ends first cancels the other: the protocol when the client
    // leaves, the watchdog when a deadline passes.
    co_await (serve_protocol_reporting_failure(connection, handler, limits, *gate, *budget) ||
              watch_deadline(connection));
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, const RequestHandler& handler,
                                         ConnectionLimits limits, unsigned worker_threads,
                                         std::optional<std::size_t> most_connections) {
    const auto executor = co_await asio::this_coro::executor;
    const auto gate = std::make_shared<StepGate>(step_gate_capacity(worker_threads));
    const auto budget = std::make_shared<AnswerBudget>(limits.process_answer_budget);
    const auto open =
        std::make_shared<OpenConnections>(most_connections.value_or(connection_high_water_of_process()));
    // Connections waiting in the backlog are taken here one after another,
    // not each through a round of the event loop: a burst of thousands (a
    // client opening sockets as fast as they are closed) is accepted at the
    // speed of the accept call, a few dozen before others get their turn.
    // Only an empty backlog is waited for.
    error_code ec;
    acceptor.non_blocking(true, ec);
    constexpr int accepts_per_turn = 64;
    int accepted_this_turn = 0;
    std::optional<tcp::socket> socket;
    for (;;) {
        // A strand keeps a connection's handlers off each other when several
        // threads run the loop; with one thread it would only add a hop per
        // operation.
        if (!socket) {
            socket.emplace(worker_threads > 1 ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                                              : acceptor.get_executor());
        }
        acceptor.accept(*socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            accepted_this_turn = 0;
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                ec == asio::error::connection_aborted) {
                continue;
            }
            asio::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        socket->set_option(tcp::no_delay(true), ec);
        const bool room_coming = admit_connection(*open);
        const auto connection_executor = socket->get_executor();
        asio::co_spawn(connection_executor, serve_connection(std::move(*socket), handler, limits, gate, budget, open),
                       report_connection_failure);
        socket.reset();
        if (room_coming) {
            co_await let_connections_end(*open);
            accepted_this_turn = 0;
        } else if (++accepted_this_turn == accepts_per_turn) {
            accepted_this_turn = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

}  // namespace quarn
