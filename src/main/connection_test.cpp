// The accept loop and the connection deadlines over real loopback sockets,
// with time-outs short enough to pass while the test waits.
#include "main/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quarn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

Response hello(const HttpRequest&) { return text_response(200, "text/plain; charset=utf-8", "hello"); }

// A server on an ephemeral loopback port, run by `threads` threads until the
// fixture ends.
struct LoopbackServer {
    asio::io_context context;
    tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    RequestHandler handler = hello;
    std::vector<std::thread> threads;

    LoopbackServer(ConnectionLimits limits, unsigned thread_count) {
        asio::co_spawn(context, accept_connections(acceptor, handler, limits, thread_count), asio::detached);
        for (unsigned i = 0; i < thread_count; ++i) threads.emplace_back([this] { context.run(); });
    }
    ~LoopbackServer() {
        context.stop();
        for (auto& thread : threads) thread.join();
    }
    tcp::socket connect(asio::io_context& client) const {
        tcp::socket socket(client);
        socket.connect(acceptor.local_endpoint());
        return socket;
    }
};

// Everything the server sends until it closes the connection; gives up (and
// fails) after a bound far above every time-out used here.
std::string read_until_closed(tcp::socket& socket) {
    const timeval bound{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string received;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    return received;
}

constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n\r\n";

class connection_deadlines : public ::testing::TestWithParam<unsigned> {};

TEST_P(connection_deadlines, end_idle_and_stalled_connections_but_not_busy_ones) {
    ConnectionLimits limits;
    limits.header_timeout = 300ms;
    limits.idle_timeout = 600ms;
    limits.send_timeout = 600ms;
    const LoopbackServer server(limits, GetParam());
    asio::io_context client;

    // A head that never ends is cut off; so is a connection that is idle
    // after its answer, and one that never says anything.
    tcp::socket stalled = server.connect(client);
    asio::write(stalled, asio::buffer(request.substr(0, 20)));
    EXPECT_EQ(read_until_closed(stalled), "");

    tcp::socket idle = server.connect(client);
    asio::write(idle, asio::buffer(request));
    EXPECT_NE(read_until_closed(idle).find("hello"), std::string::npos);

    tcp::socket silent = server.connect(client);
    EXPECT_EQ(read_until_closed(silent), "");

    // A client that keeps sending well within each time-out is served for
    // longer than any one of them, across deadlines moved forward and back.
    tcp::socket busy = server.connect(client);
    const auto started = std::chrono::steady_clock::now();
    int answered = 0;
    while (std::chrono::steady_clock::now() - started < 1500ms) {
        asio::write(busy, asio::buffer(request.substr(0, 10)));
        std::this_thread::sleep_for(50ms);
        asio::write(busy, asio::buffer(request.substr(10)));
        std::string head;
        asio::read_until(busy, asio::dynamic_buffer(head), "hello");
        ++answered;
    }
    EXPECT_GT(answered, 5);
    busy.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_until_closed(busy), "");
}

TEST(connection_limits, a_chunk_line_that_never_ends_is_refused) {
    const LoopbackServer server({}, 1);
    asio::io_context client;
    tcp::socket socket = server.connect(client);
    const timeval bound{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    asio::write(socket, asio::buffer(std::string_view(
                            "POST / HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nTransfer-Encoding: chunked\r\n\r\n5;")));
    // Far more than any head may hold, sent until the server stops taking it.
    const std::string extension(64 * 1024, 'a');
    boost::system::error_code ec;
    for (int i = 0; i < 1024 && !ec; ++i) asio::write(socket, asio::buffer(extension), ec);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    // The server refused and closed: the client reads the 400, or a reset
    // when its own unread bytes were still arriving as the server closed.
    // Either way it did not go on reading (and buffering) for ever.
    if (ec == asio::error::eof) {
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer.substr(0, 100);
    } else {
        EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    }
}

INSTANTIATE_TEST_SUITE_P(threads, connection_deadlines, ::testing::Values(1u, 2u));

}  // namespace
}  // namespace quarn
