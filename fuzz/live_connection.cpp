#include "live_connection.hpp"

#include "fuzz_check.hpp"

#include "main/net/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace quarn::fuzz {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

// One event loop and one listening socket for the whole run.
struct Loopback {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

Loopback& loopback() {
    static Loopback instance;
    return instance;
}

asio::awaitable<void> send_input(tcp::socket& client, std::string_view input, ClientEnd end) {
    error_code ec;
    co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // A server that ended the connection before taking everything leaves
    // the rest unsent; that is its right.
    if (!ec && end == ClientEnd::closes_sending) client.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& received) {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        error_code ec;
        const std::size_t got =
            co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        received.append(chunk.data(), got);
        // The end of the connection, or a reset: what arrived before it is
        // all the client can read.
        if (ec) co_return;
    }
}

// Connects, then sends and reads at once, as a client must (a server's
// answers may fill the socket before it has read every request), then
// closes with a reset: everything has been read, and neither side is left
// in TIME_WAIT, which thousands of connections a second would soon fill.
// The event loop's own operations, unlike blocking calls, go on when the
// fuzzer's timer interrupts a system call.
asio::awaitable<void> run_client(tcp::socket& client, tcp::endpoint server, std::string_view input, ClientEnd end,
                                 std::string& received) {
    error_code ec;
    co_await client.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        std::fprintf(stderr, "cannot connect to the loopback listener: %s\n", ec.message().c_str());
        std::abort();
    }
    co_await (send_input(client, input, end) && receive_all(client, received));
    client.set_option(asio::socket_base::linger(true, 0), ec);
    client.close(ec);
}

// Takes the client's connection from the listener as accept_connections
// does, and serves it.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor, const RequestHandler& handler,
                                       const ConnectionLimits& limits) {
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    error_code ignored;
    accepted.set_option(tcp::no_delay(true), ignored);
    // What the listener shares between its connections, afresh for each
    // input so that none leaves anything behind for the next.
    const auto gate = std::make_shared<StepGate>(step_gate_capacity(1));
    const auto budget = std::make_shared<AnswerBudget>(limits.process_answer_budget);
    const auto open = std::make_shared<OpenConnections>(connection_high_water_of_process());
    (void)admit_connection(*open);
    co_await serve_connection(std::move(accepted), handler, limits, gate, budget, open);
}

}  // namespace

ConnectionLimits with_short_waits(ConnectionLimits limits) {
    limits.header_timeout = std::chrono::milliseconds(2);
    limits.idle_timeout = std::chrono::milliseconds(2);
    limits.send_timeout = std::chrono::milliseconds(20);
    limits.http2_streamless_timeout = limits.send_timeout;
    return limits;
}

LiveExchange exchange_live(std::string_view input, ClientEnd end, const RequestHandler& handler,
                           const ConnectionLimits& limits) {
    Loopback& net = loopback();
    LiveExchange exchange;
    const auto start = std::chrono::steady_clock::now();
    tcp::socket client(net.io);
    bool server_ended = false;
    std::exception_ptr server_failure;
    asio::co_spawn(net.io, accept_and_serve(net.acceptor, handler, limits), [&](std::exception_ptr failure) {
        server_ended = true;
        server_failure = failure;
    });
    asio::co_spawn(net.io, run_client(client, net.acceptor.local_endpoint(), input, end, exchange.received),
                   asio::detached);
    net.io.restart();
    net.io.run();
    exchange.took = std::chrono::steady_clock::now() - start;
    FUZZ_CHECK(server_ended);
    FUZZ_CHECK(!server_failure);
    return exchange;
}

}  // namespace quarn::fuzz
