// The accept loop and the connection deadlines over real loopback sockets,
// with time-outs short enough to pass while the test waits.
#include "main/net/http1_engine.hpp"
#include "common/request_failure.hpp"
#include "main/net/http2.hpp"
#include "main/net/server.hpp"
#include "support/http2_client.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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
    RequestHandler handler;
    std::vector<std::thread> threads;

    LoopbackServer(ConnectionLimits limits, unsigned thread_count, RequestHandler answer = hello,
                   std::optional<std::size_t> most_connections = std::nullopt)
        : handler(std::move(answer)) {
        asio::co_spawn(context, accept_connections(acceptor, handler, limits, thread_count, most_connections),
                       asio::detached);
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

// Whether the server has ended its side: the end of the stream, or a reset.
bool ended_by_server(tcp::socket& socket) {
    char byte;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether the server has closed the socket itself, not just its side of the
// stream (as a lingering connection has): what is sent then meets a reset.
bool closed_by_server(tcp::socket& socket) {
    const char byte = 'x';
    if (::send(socket.native_handle(), &byte, 1, MSG_NOSIGNAL) != 1) return true;
    std::this_thread::sleep_for(20ms);
    char got;
    return ::recv(socket.native_handle(), &got, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// Waits (boundedly) for `ended` to hold of `socket`.
bool comes_to_pass(const std::function<bool(tcp::socket&)>& ended, tcp::socket& socket) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!ended(socket)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(connection_room, past_the_mark_the_longest_waiting_close_first_lingering_then_heads_then_idle) {
    constexpr std::size_t most = 6;
    const LoopbackServer server({}, 2, hello, most);
    asio::io_context client;
    const auto answered = [&] {
        tcp::socket socket = server.connect(client);
        asio::write(socket, asio::buffer(request));
        std::string answer;
        asio::read_until(socket, asio::dynamic_buffer(answer), "hello");
        return socket;
    };

    // Six connections, the mark: two idle after an answer, one lingering
    // after a refusal, three that stopped halfway through a head (the
    // oldest first).
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(answered());
    tcp::socket lingering = server.connect(client);
    asio::write(lingering, asio::buffer(std::string_view("garbage\r\n\r\n")));
    EXPECT_THAT(read_until_closed(lingering), ::testing::StartsWith("HTTP/1.1 400"));
    std::vector<tcp::socket> heads;
    for (int i = 0; i < 3; ++i) {
        heads.push_back(server.connect(client));
        asio::write(heads.back(), asio::buffer(request.substr(0, 20)));
        std::this_thread::sleep_for(20ms);
    }

    // Each new connection past the mark closes one: the lingering one
    // (whose own time may run out first), then the heads, then the idle
    // ones, each time the longest waiting; the new ones are all answered.
    std::vector<tcp::socket> served;
    served.push_back(answered());
    EXPECT_TRUE(comes_to_pass(closed_by_server, lingering));
    std::vector<tcp::socket*> victims;
    for (auto& head : heads) victims.push_back(&head);
    for (auto& connection : idle) victims.push_back(&connection);
    for (std::size_t i = 0; i < victims.size(); ++i) {
        SCOPED_TRACE(i);
        served.push_back(answered());
        EXPECT_TRUE(comes_to_pass(ended_by_server, *victims[i]));
        for (std::size_t later = i + 1; later < victims.size(); ++later) EXPECT_FALSE(ended_by_server(*victims[later]));
    }
    for (auto& connection : served) EXPECT_FALSE(ended_by_server(connection));
}

// Bytes that differ from their neighbours, so that a range sent from the
// wrong offset shows.
std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Answers the request target "/<file>/<offset>/<length>" with that range of
// a file in `dir`, whatever the file holds now.
RequestHandler file_range_handler(const std::filesystem::path& dir) {
    return [dir](const HttpRequest& request) {
        std::string_view target = request.target;
        target.remove_prefix(1);
        const auto first = target.find('/');
        const auto second = target.find('/', first + 1);
        Response response;
        response.status = 200;
        response.body = FileBody{UniqueFd(::open((dir / std::string(target.substr(0, first))).c_str(), O_RDONLY)),
                                 std::stoull(std::string(target.substr(first + 1, second - first - 1))),
                                 std::stoull(std::string(target.substr(second + 1)))};
        return response;
    };
}

struct ReceivedAnswer {
    std::string head;
    std::string body;
};

// The answers in what a connection received, each cut to its Content-Length
// but the answer to a HEAD (number `head_answer`), which has no body; the
// last may be short when the connection ended early.
std::vector<ReceivedAnswer> split_answers(std::string_view received,
                                          std::size_t head_answer = std::numeric_limits<std::size_t>::max()) {
    std::vector<ReceivedAnswer> answers;
    while (!received.empty()) {
        const auto head_end = received.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        ReceivedAnswer answer{std::string(received.substr(0, head_end + 4)), {}};
        received.remove_prefix(head_end + 4);
        const auto length_at = answer.head.find("Content-Length: ");
        std::size_t length = 0;
        if (length_at != std::string::npos) length = std::stoull(answer.head.substr(length_at + 16));
        if (answers.size() == head_answer) length = 0;
        const auto taken = std::min(length, received.size());
        answer.body = std::string(received.substr(0, taken));
        received.remove_prefix(taken);
        answers.push_back(std::move(answer));
    }
    return answers;
}

TEST(file_answers, ranges_big_and_small_arrive_exactly_one_after_another) {
    const testing::TempDir dir;
    const std::size_t big = 3 * 1024 * 1024 + 17;  // more than the socket buffers take at once
    const std::string content = numbered_bytes(big);
    testing::write_file(dir / "file", content);
    const LoopbackServer server({}, 1, file_range_handler(dir.path));
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // Sent by the kernel and read here, both sides of the size that decides,
    // from the start, the middle and up to the end.
    const Case cases[] = {
        {0, big},
        {1000, big - 1000},
        {12345, min_kernel_copied_file},
        {12345, min_kernel_copied_file - 1},
        {big - 10, 10},
        {0, 0},
    };
    std::string requests;
    for (const auto& c : cases) {
        requests += "GET /file/" + std::to_string(c.offset) + "/" + std::to_string(c.length) + " HTTP/1.1\r\n\r\n";
    }
    // A HEAD between them: the head alone, and the next answer right after it.
    requests += "HEAD /file/0/" + std::to_string(big) + " HTTP/1.1\r\n\r\n";
    requests += "GET /file/5/20000 HTTP/1.1\r\nConnection: close\r\n\r\n";

    asio::io_context client;
    tcp::socket socket = server.connect(client);
    asio::write(socket, asio::buffer(requests));
    const auto answers = split_answers(read_until_closed(socket), std::size(cases));
    ASSERT_EQ(answers.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_THAT(answers[i].head, ::testing::HasSubstr("Content-Length: " + std::to_string(c.length) + "\r\n"));
        EXPECT_TRUE(answers[i].body == content.substr(c.offset, c.length)) << "offset " << c.offset << ", length "
                                                                           << c.length;
    }
    EXPECT_THAT(answers[std::size(cases)].head,
                ::testing::HasSubstr("Content-Length: " + std::to_string(big) + "\r\n"));
    EXPECT_TRUE(answers.back().body == content.substr(5, 20000));
}

TEST(file_answers, a_file_shorter_than_promised_ends_the_connection_without_more_bytes) {
    const testing::TempDir dir;
    const std::size_t size = 200 * 1024;
    const std::string content = numbered_bytes(size);
    testing::write_file(dir / "file", content);
    const LoopbackServer server({}, 1, file_range_handler(dir.path));
    // As if the file had shrunk after it was looked at: the range runs past
    // its end, whether it is sent by the kernel or read here.
    const std::uint64_t offsets[] = {0, size - min_kernel_copied_file / 2, size - 100};
    for (const std::uint64_t offset : offsets) {
        asio::io_context client;
        tcp::socket socket = server.connect(client);
        const std::string range = std::to_string(offset) + "/" + std::to_string(size - offset + 4096);
        asio::write(socket, asio::buffer("GET /file/" + range + " HTTP/1.1\r\n\r\nGET /file/0/10 HTTP/1.1\r\n\r\n"));
        const std::string received = read_until_closed(socket);
        const auto answers = split_answers(received);
        ASSERT_EQ(answers.size(), 1u) << "offset " << offset;
        EXPECT_TRUE(answers[0].body == content.substr(offset)) << "offset " << offset;
        EXPECT_EQ(received.size(), answers[0].head.size() + size - offset) << "offset " << offset;
    }
}

// Slow but steady clients, with the limits for a client that stops (reading
// an answer, or sending a body) shortened.
ConnectionLimits short_send_limits() {
    ConnectionLimits limits;
    limits.idle_timeout = 400ms;
    limits.send_timeout = 400ms;
    return limits;
}

// More than the loopback socket buffers on both sides can hold, so that the
// server has to wait for the client to read: the client's window is small,
// and the kernel lets a sending socket grow to the last figure of tcp_wmem.
std::size_t big_answer_size_for_this_kernel() {
    std::size_t low = 0, initial = 0, most = 4 << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
    return std::max<std::size_t>(5 << 20, most + (1 << 20));
}
const std::size_t big_answer_size = big_answer_size_for_this_kernel();

// The same size as a file, sent from it.
const testing::TempDir big_file_dir;
const std::filesystem::path big_file = [] {
    testing::write_file(big_file_dir / "big", std::string(big_answer_size, 'f'));
    return big_file_dir / "big";
}();

Response big_answer(const HttpRequest& request) {
    if (request.method == "POST") return hello(request);
    if (request.target == "/file") {
        Response response;
        response.body = FileBody{UniqueFd(::open(big_file.c_str(), O_RDONLY)), 0, big_answer_size};
        return response;
    }
    return text_response(200, "application/octet-stream", std::string(big_answer_size, 'b'));
}

// A connection whose receive window stays small, so that what the server
// sends waits in its own buffers until the client reads.
tcp::socket connect_with_small_window(const LoopbackServer& server, asio::io_context& client) {
    tcp::socket socket(client);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    socket.connect(server.acceptor.local_endpoint());
    return socket;
}

// Reads until the server closes the connection, `per_read` bytes at a time
// with a pause between reads; once `stall_after` bytes have arrived, stops
// reading for `stall` once.
struct Pace {
    std::chrono::milliseconds pause{};
    std::size_t stall_after = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds stall{};
};

// Gives up (and fails) when the server neither sends nor closes for a bound
// far above every limit used here.
std::string read_paced(tcp::socket& socket, const Pace& pace) {
    const timeval bound{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string received;
    std::vector<char> chunk(64 * 1024);
    bool stalled = false;
    for (;;) {
        const ssize_t got = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            // The end of the answer, or the server giving up on the client.
            EXPECT_TRUE(got == 0 || errno == ECONNRESET) << std::strerror(errno);
            return received;
        }
        received.append(chunk.data(), static_cast<std::size_t>(got));
        if (!stalled && received.size() >= pace.stall_after) {
            stalled = true;
            std::this_thread::sleep_for(pace.stall);
        }
        std::this_thread::sleep_for(pace.pause);
    }
}

// The body bytes of an HTTP/1.1 answer, and of stream 1 in HTTP/2 frames.
std::size_t http1_body_bytes(std::string_view received) {
    const auto head_end = received.find("\r\n\r\n");
    return head_end == std::string_view::npos ? 0 : received.size() - head_end - 4;
}

std::size_t http2_body_bytes(std::string_view received) {
    std::size_t body = 0;
    while (received.size() >= 9) {
        const std::size_t length = (std::size_t(std::uint8_t(received[0])) << 16) |
                                   (std::size_t(std::uint8_t(received[1])) << 8) | std::uint8_t(received[2]);
        const bool data_of_stream_1 = received[3] == 0 && received.substr(5, 4) == std::string_view("\0\0\0\1", 4);
        if (received.size() < 9 + length) break;
        if (data_of_stream_1) body += length;
        received.remove_prefix(9 + length);
    }
    return body;
}

// A GET of / on stream 1, with windows so large that only TCP holds the
// answer back.
std::string http2_get() {
    using namespace std::string_literals;
    return std::string(http2_preface) +
           "\0\0\6\4\0\0\0\0\0"s + "\0\4\x7f\xff\xff\xff"s +      // SETTINGS: INITIAL_WINDOW_SIZE
           "\0\0\4\x8\0\0\0\0\0"s + "\x7f\xff\0\0"s +              // WINDOW_UPDATE of the connection
           "\0\0\6\1\5\0\0\0\1"s + "\x82\x86\x84\x41\x01x"s;        // HEADERS: GET http / x
}

TEST(send_limits, a_slow_reader_gets_the_whole_answer_and_a_stalled_one_is_cut) {
    ConnectionLimits limits = short_send_limits();
    const LoopbackServer server(limits, 1, big_answer);
    struct Case {
        const char* protocol;
        std::string request;
        std::size_t (*body_bytes)(std::string_view);
    };
    const Case cases[] = {
        {"HTTP/1.1", std::string(request), http1_body_bytes},
        {"HTTP/1.1 file", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", http1_body_bytes},
        {"HTTP/2", http2_get(), http2_body_bytes},
    };
    for (const auto& c : cases) {
        asio::io_context client;
        // Steady reading, well within the limit each time but for several
        // times the limit in all.
        tcp::socket steady = connect_with_small_window(server, client);
        asio::write(steady, asio::buffer(c.request));
        EXPECT_EQ(c.body_bytes(read_paced(steady, {.pause = 30ms})), big_answer_size) << c.protocol;

        // A reader that stops for longer than the limit.
        tcp::socket stalled = connect_with_small_window(server, client);
        asio::write(stalled, asio::buffer(c.request));
        EXPECT_LT(c.body_bytes(read_paced(stalled, {.stall_after = 1, .stall = 1500ms})), big_answer_size)
            << c.protocol;
    }
}

// The client's kernel still acknowledges the bytes that were on their way
// when its reader stopped, just after the server's write began to wait, and
// answers the probes of its closed window for as long as it lives: neither
// may count as reading. A reader that stops for less than two limits, but
// for well over one, is cut.
TEST(send_limits, a_reader_that_stops_is_cut_one_limit_after_it_last_took_bytes) {
    ConnectionLimits limits;
    limits.send_timeout = 1s;
    const LoopbackServer server(limits, 1, big_answer);
    const std::pair<const char*, std::string> cases[] = {
        {"HTTP/1.1", std::string(request)},
        {"HTTP/1.1 file", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"HTTP/2", http2_get()},
    };
    for (const auto& [protocol, head] : cases) {
        asio::io_context client;
        tcp::socket stalled = connect_with_small_window(server, client);
        asio::write(stalled, asio::buffer(head));
        const std::string received = read_paced(stalled, {.stall_after = 1, .stall = 1600ms});
        const std::size_t body = protocol == std::string_view("HTTP/2") ? http2_body_bytes(received)
                                                                          : http1_body_bytes(received);
        EXPECT_LT(body, big_answer_size) << protocol;
    }
}

TEST(send_limits, a_body_sent_slowly_is_read_to_its_end_and_one_that_stops_is_cut) {
    const LoopbackServer server(short_send_limits(), 1, big_answer);
    constexpr std::size_t part = 16 * 1024;
    constexpr int parts = 40;
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(part * parts) + "\r\n\r\n";
    asio::io_context client;

    tcp::socket steady = server.connect(client);
    asio::write(steady, asio::buffer(head));
    boost::system::error_code ec;
    for (int i = 0; i < parts && !ec; ++i) {
        std::this_thread::sleep_for(25ms);
        asio::write(steady, asio::buffer(std::string(part, 'u')), ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_THAT(read_until_closed(steady), ::testing::HasSubstr("hello"));

    tcp::socket stalled = server.connect(client);
    asio::write(stalled, asio::buffer(head + std::string(part, 'u')));
    std::this_thread::sleep_for(1500ms);
    boost::system::error_code ignored;
    asio::write(stalled, asio::buffer(std::string(part * (parts - 1), 'u')), ignored);
    EXPECT_EQ(read_paced(stalled, {}), "");
}

// Standard error, sent to a file for as long as it lives, so that what
// server threads write there can be waited for.
struct StderrFile {
    testing::TempDir dir;
    int saved = ::dup(STDERR_FILENO);

    StderrFile() {
        const int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrFile() {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    std::string text() const { return testing::read_whole(dir / "stderr"); }
    // What was written once it holds `part`, or after a bound far above any
    // wait here.
    std::string wait_for(std::string_view part) const {
        for (int i = 0; i < 1000 && text().find(part) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
        return text();
    }
};

TEST(connection_failures, an_exception_that_ends_a_connection_is_reported_once) {
    // Beast holds a header value of at most 64 KiB, and throws when asked
    // for more while the answer is put together, outside any handler.
    const LoopbackServer server({}, 1, [](const HttpRequest& request) {
        Response response = hello(request);
        if (request.target == "/long") response.headers.push_back({"x-long", std::string(70000, 'v')});
        return response;
    });
    asio::io_context client;
    const StderrFile errors;
    tcp::socket failing = server.connect(client);
    asio::write(failing, asio::buffer(std::string_view("GET /long HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_EQ(read_paced(failing, {}), "");
    const std::string report = "connection failed: field value too large\n";
    EXPECT_EQ(errors.wait_for(report), report);

    // The server goes on serving.
    tcp::socket next = server.connect(client);
    asio::write(next, asio::buffer(request));
    std::string answer;
    asio::read_until(next, asio::dynamic_buffer(answer), "hello");
    EXPECT_EQ(errors.text(), report);
}

// Answers in steps on a server with one thread: "/steps" is only done once
// "/cheap" has been answered, so it ends only if the connection making it
// gives way between steps (a loop that ran the steps back to back would
// hold the one thread until it gave up). Two of them, so that one waits at
// the gate meanwhile; both outlast the send time-out while they are made.
TEST(answers_in_steps, give_way_to_other_connections_and_are_all_answered) {
    std::atomic<bool> cheap_answered = false;
    std::atomic<int> steps_started = 0;
    ConnectionLimits limits;
    limits.send_timeout = 200ms;
    const LoopbackServer server(limits, 1, [&](const HttpRequest& request) -> Answer {
        if (request.target == "/cheap") {
            cheap_answered = true;
            return hello(request);
        }
        ++steps_started;
        auto steps_left = std::make_shared<long>(20'000'000);
        return ResponseSteps{[&cheap_answered, steps_left]() -> std::optional<Response> {
            if (cheap_answered && --*steps_left % 1000 == 0) return text_response(200, "text/plain", "made");
            if (!cheap_answered && --*steps_left == 0) return text_response(200, "text/plain", "gave up");
            return std::nullopt;
        }};
    });
    asio::io_context client;
    constexpr std::string_view steps_request = "GET /steps HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    tcp::socket first = server.connect(client);
    asio::write(first, asio::buffer(steps_request));
    tcp::socket second = server.connect(client);
    asio::write(second, asio::buffer(steps_request));
    while (steps_started < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(limits.send_timeout * 2);

    tcp::socket cheap = server.connect(client);
    asio::write(cheap, asio::buffer(std::string_view("GET /cheap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    EXPECT_THAT(read_until_closed(cheap), ::testing::EndsWith("hello"));
    EXPECT_THAT(read_until_closed(first), ::testing::EndsWith("\r\n\r\nmade"));
    EXPECT_THAT(read_until_closed(second), ::testing::EndsWith("\r\n\r\nmade"));
}

// Sends what the HTTP/2 client has to say, then reads and feeds it the
// server's frames (answering them in turn) until `done` holds; fails after a
// bound far above anything the server should take.
void exchange_until(tcp::socket& socket, testing::Client& client, const std::function<bool()>& done) {
    // Each frame leaves at once, as from a browser: a frame held back for
    // an acknowledgement would reach the server later than the test means.
    socket.set_option(tcp::no_delay(true));
    const timeval bound{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    asio::write(socket, asio::buffer(client.bytes_to_send()));
    char bytes[16 * 1024];
    while (!done()) {
        const ssize_t got = ::recv(socket.native_handle(), bytes, sizeof bytes, 0);
        if (got <= 0) {
            ADD_FAILURE() << "the server sent nothing more: " << (got == 0 ? "closed" : std::strerror(errno));
            return;
        }
        client.receive(std::string(bytes, static_cast<std::size_t>(got)));
        asio::write(socket, asio::buffer(client.bytes_to_send()));
    }
}

// Over HTTP/2 an answer in steps waits for the gate beside its connection's
// other streams, not in front of them. One thread, so the gate has one
// place, which "/hold" (an HTTP/1.1 client) keeps until told to let go.
// Meanwhile: a feed stream waits while a cheap stream of the same connection
// is answered; a feed stream whose client resets it is never made; a client
// that leaves while its feed waits takes no place; steps that need no place
// are made meanwhile; and each feed waiting is made once the place comes
// free, the gate still working afterwards.
TEST(answers_in_steps, wait_for_the_gate_over_http2_without_holding_up_other_streams) {
    std::atomic<bool> holding = false;
    std::atomic<bool> release = false;
    std::atomic<int> feeds_begun = 0;
    const LoopbackServer server({}, 1, [&](const HttpRequest& request) -> Answer {
        if (request.target == "/hold") {
            return ResponseSteps{[&]() -> std::optional<Response> {
                holding = true;
                if (!release) return std::nullopt;
                return text_response(200, "text/plain", "held");
            }};
        }
        if (request.target == "/walk") {
            // Steps that never need the gate, as a feed's walk that ends in
            // a 304.
            auto steps_left = std::make_shared<int>(3);
            return ResponseSteps{[steps_left]() -> std::optional<Response> {
                                     if (--*steps_left > 0) return std::nullopt;
                                     return text_response(200, "text/plain", "walked");
                                 },
                                 [] { return false; }};
        }
        if (request.target == "/feed") {
            auto steps_left = std::make_shared<int>(100);
            return ResponseSteps{[&feeds_begun, steps_left]() -> std::optional<Response> {
                if (*steps_left == 100) ++feeds_begun;
                if (--*steps_left > 0) return std::nullopt;
                return text_response(200, "text/plain", "made");
            }};
        }
        return hello(request);
    });
    asio::io_context io;
    tcp::socket holder = server.connect(io);
    asio::write(holder, asio::buffer(std::string_view("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    while (!holding) std::this_thread::sleep_for(1ms);

    tcp::socket socket = server.connect(io);
    testing::Client client;
    const auto feed = client.request("GET", "/feed");
    const auto cheap = client.request("GET", "/cheap");
    const auto reset = client.request("GET", "/feed");
    exchange_until(socket, client, [&] { return client.streams[cheap].closed; });
    EXPECT_EQ(client.streams[cheap].body, "hello");
    EXPECT_FALSE(client.streams[feed].closed);
    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
    asio::write(socket, asio::buffer(client.bytes_to_send()));

    // This client's feed queues at the gate behind the first; then the
    // client leaves without a word (a reset connection, not a closed one: a
    // client that only stops sending still gets its answers).
    {
        tcp::socket leaver = server.connect(io);
        testing::Client leaving;
        leaving.request("GET", "/feed");
        const auto leaving_cheap = leaving.request("GET", "/cheap");
        exchange_until(leaver, leaving, [&] { return leaving.streams[leaving_cheap].closed; });
        const int fd = leaver.release();
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    EXPECT_EQ(feeds_begun, 0);
    {
        tcp::socket walker = server.connect(io);
        testing::Client walking;
        const auto walk = walking.request("GET", "/walk");
        exchange_until(walker, walking, [&] { return walking.streams[walk].closed; });
        EXPECT_EQ(walking.streams[walk].body, "walked") << "steps that need no gate do not wait for it";
    }

    release = true;
    EXPECT_THAT(read_until_closed(holder), ::testing::EndsWith("\r\n\r\nheld"));
    exchange_until(socket, client, [&] { return client.streams[feed].closed; });
    EXPECT_EQ(client.streams[feed].headers[":status"], "200");
    EXPECT_EQ(client.streams[feed].body, "made");

    tcp::socket last = server.connect(io);
    testing::Client late;
    const auto late_feed = late.request("GET", "/feed");
    exchange_until(last, late, [&] { return late.streams[late_feed].closed; });
    EXPECT_EQ(late.streams[late_feed].body, "made");
    // The first client's feed and the last one: the reset stream's and the
    // leaver's were never begun.
    EXPECT_EQ(feeds_begun, 2);
}

// On a server with one thread the gate has one place, held here by an
// answer that ends when the test lets it (or gives up long after, so that a
// server that makes the others wait behind it fails rather than hangs).
// Answers whose first steps need no place (a feed's walk) take them
// meanwhile: one that ends there (the 304) is answered, one that fails there
// is reported and closed, and one that goes on into steps that need the
// gate waits for the place.
TEST(answers_in_steps, steps_before_the_gate_do_not_wait_behind_those_inside) {
    std::atomic<bool> holding = false;
    std::atomic<bool> released = false;
    constexpr int walk_steps = 3;
    const LoopbackServer server({}, 1, [&](const HttpRequest& request) -> Answer {
        if (request.target == "/hold") {
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            return ResponseSteps{[&, give_up]() -> std::optional<Response> {
                holding = true;
                if (released) return text_response(200, "text/plain", "held");
                if (std::chrono::steady_clock::now() > give_up) return text_response(200, "text/plain", "gave up");
                return std::nullopt;
            }};
        }
        auto taken = std::make_shared<int>(0);
        const std::string target = request.target;
        return ResponseSteps{[&released, taken, target]() -> std::optional<Response> {
                                 if (++*taken <= walk_steps) return std::nullopt;
                                 if (target == "/match") return status_response(304);
                                 if (target == "/fail") throw RequestFailure{"walk failed", target};
                                 return text_response(200, "text/plain", released ? "after" : "beside");
                             },
                             [taken, target] { return target == "/build" && *taken >= walk_steps; }};
    });
    asio::io_context client;
    const StderrFile errors;
    const auto ask = [&](std::string_view target) {
        tcp::socket socket = server.connect(client);
        const std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        return socket;
    };
    tcp::socket hold = ask("/hold");
    while (!holding) std::this_thread::sleep_for(1ms);
    tcp::socket build = ask("/build");
    tcp::socket match = ask("/match");
    tcp::socket fail = ask("/fail");

    EXPECT_THAT(read_until_closed(match), ::testing::StartsWith("HTTP/1.1 304 Not Modified\r\n"));
    EXPECT_EQ(read_until_closed(fail), "");
    EXPECT_EQ(errors.wait_for("walk failed"), "walk failed: /fail\n");
    released = true;
    EXPECT_THAT(read_until_closed(hold), ::testing::EndsWith("\r\n\r\nheld"));
    EXPECT_THAT(read_until_closed(build), ::testing::EndsWith("\r\n\r\nafter")) << "made behind the gate";
}

// A step that is not ready (it needs what another answer holds) waits
// without the thread: on a server with one thread, cheap requests over both
// protocols are answered meanwhile, a stream reset while it waits is never
// made, and once resumed, from another thread, the others are made. A
// resume that comes after its answer was given up does nothing.
TEST(answers_in_steps, a_step_that_is_not_ready_waits_without_holding_the_thread) {
    std::mutex mutex;
    bool allowed = false;
    std::vector<std::function<void()>> resumes;
    std::atomic<int> waiting = 0;
    std::atomic<int> made = 0;
    std::atomic<int> gone = 0;  // answers whose steps were given up or done
    struct Counted {
        std::atomic<int>& count;
        ~Counted() { ++count; }
    };
    const LoopbackServer server({}, 1, [&](const HttpRequest& request) -> Answer {
        if (request.target != "/wait") return hello(request);
        auto counted = std::make_shared<Counted>(gone);
        return ResponseSteps{[&, counted]() -> std::optional<Response> {
                                 ++made;
                                 return text_response(200, "text/plain", "ready");
                             },
                             [] { return false; },
                             [&](std::function<void()> resume) {
                                 const std::lock_guard lock(mutex);
                                 if (allowed) return true;
                                 resumes.push_back(std::move(resume));
                                 ++waiting;
                                 return false;
                             }};
    });
    asio::io_context io;
    tcp::socket http1 = server.connect(io);
    asio::write(http1, asio::buffer(std::string_view("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    tcp::socket socket = server.connect(io);
    testing::Client client;
    const auto waiter = client.request("GET", "/wait");
    const auto reset = client.request("GET", "/wait");
    const auto cheap = client.request("GET", "/cheap");
    exchange_until(socket, client, [&] { return client.streams[cheap].closed; });
    EXPECT_EQ(client.streams[cheap].body, "hello");
    // A connection makes one answer in steps at a time: the reset stream's
    // turn has not come.
    for (int i = 0; i < 10'000 && waiting < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting, 2);
    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
    asio::write(socket, asio::buffer(client.bytes_to_send()));
    tcp::socket other = server.connect(io);
    asio::write(other, asio::buffer(std::string_view("GET /cheap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    EXPECT_THAT(read_until_closed(other), ::testing::EndsWith("hello"));
    EXPECT_EQ(made, 0);
    // A client that leaves while its answer waits: the answer is given up
    // at once, not when it is resumed.
    {
        tcp::socket leaver = server.connect(io);
        testing::Client leaving;
        leaving.request("GET", "/wait");
        const auto leaving_cheap = leaving.request("GET", "/cheap");
        exchange_until(leaver, leaving, [&] { return leaving.streams[leaving_cheap].closed; });
        for (int i = 0; i < 10'000 && waiting < 3; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(waiting, 3);
        const int fd = leaver.release();
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    for (int i = 0; i < 10'000 && gone < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gone, 1);

    std::vector<std::function<void()>> woken;
    {
        const std::lock_guard lock(mutex);
        allowed = true;
        woken = resumes;
    }
    std::thread([&] {
        for (const auto& resume : woken) resume();
    }).join();
    EXPECT_THAT(read_until_closed(http1), ::testing::EndsWith("\r\n\r\nready"));
    exchange_until(socket, client, [&] { return client.streams[waiter].closed; });
    EXPECT_EQ(client.streams[waiter].body, "ready");
    EXPECT_EQ(made, 2) << "the reset stream's step never ran, nor the leaver's";
    socket.close();
    for (const auto& resume : woken) resume();
}

// Closes the socket with a reset rather than an orderly close.
void reset(tcp::socket& socket) {
    const int fd = socket.release();
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// Over HTTP/1.1 the server looks at the client between the steps of an
// answer and while it waits at the gate (one thread: one place): a client
// that resets the connection or closes its side is gone, and its answer is
// made no further; one that has pipelined its next request is still there.
// Each "/endless/<name>" answer counts its steps, and would go on long past
// every bound of the test.
TEST(answers_in_steps, over_http1_a_client_that_leaves_has_its_answer_made_no_further) {
    std::map<std::string, std::atomic<int>> steps_made;
    for (const char* name : {"inside", "queued_close", "queued_reset", "half_closed"}) steps_made[name] = 0;
    const LoopbackServer server({}, 1, [&](const HttpRequest& request) -> Answer {
        if (request.target.starts_with("/endless/")) {
            std::atomic<int>& made = steps_made.at(request.target.substr(9));
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            return ResponseSteps{[&made, give_up]() -> std::optional<Response> {
                ++made;
                if (std::chrono::steady_clock::now() > give_up) return text_response(200, "text/plain", "gave up");
                return std::nullopt;
            }};
        }
        if (request.target == "/short") {
            auto steps_left = std::make_shared<int>(20);
            return ResponseSteps{[steps_left]() -> std::optional<Response> {
                if (--*steps_left > 0) return std::nullopt;
                return text_response(200, "text/plain", "made");
            }};
        }
        return hello(request);
    });
    asio::io_context client;
    const auto ask = [&](std::string_view target) {
        tcp::socket socket = server.connect(client);
        const std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        return socket;
    };
    const auto wait_for_steps = [&](const char* name) {
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (steps_made.at(name) == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
        ASSERT_GT(steps_made.at(name), 0) << name;
    };

    tcp::socket inside = ask("/endless/inside");
    wait_for_steps("inside");
    // Behind it at the gate: a client whose next request is already sent,
    // which stays; then one that closes its side, whose connection the
    // server closes while the gate is still held; then one that resets.
    tcp::socket pipelined = server.connect(client);
    asio::write(pipelined, asio::buffer(std::string_view("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"
                                                         "GET /cheap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    tcp::socket queued_close = ask("/endless/queued_close");
    queued_close.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_until_closed(queued_close), "");
    tcp::socket queued_reset = ask("/endless/queued_reset");
    reset(queued_reset);

    // The answer being made stops where it is.
    reset(inside);
    const int inside_before = steps_made.at("inside");
    const std::string both = read_until_closed(pipelined);
    EXPECT_THAT(both, ::testing::HasSubstr("\r\n\r\nmade"));
    EXPECT_THAT(both, ::testing::EndsWith("\r\n\r\nhello"));
    // Counted once the reset has gone: at most a step begun just before
    // the server could see it.
    EXPECT_LE(steps_made.at("inside") - inside_before, 1);
    EXPECT_EQ(steps_made.at("queued_close"), 0);
    EXPECT_EQ(steps_made.at("queued_reset"), 0);

    tcp::socket half_closed = ask("/endless/half_closed");
    wait_for_steps("half_closed");
    half_closed.shutdown(tcp::socket::shutdown_send);
    const int half_closed_before = steps_made.at("half_closed");
    EXPECT_EQ(read_until_closed(half_closed), "");
    EXPECT_LE(steps_made.at("half_closed") - half_closed_before, 1);

    // The place is free again.
    tcp::socket last = server.connect(client);
    asio::write(last, asio::buffer(std::string_view("GET /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    EXPECT_THAT(read_until_closed(last), ::testing::EndsWith("\r\n\r\nmade"));
}

// Resident memory of this process.
std::size_t resident_bytes() {
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Plays the HTTP/2 client on `socket`, sending a PING every 100 ms, until
// the server closes the connection (true) or `bound` passes; the most this
// process held meanwhile goes to `most_resident`.
bool ping_until_closed(tcp::socket& socket, testing::Client& client, std::chrono::seconds bound,
                       std::size_t& most_resident) {
    const timeval wait{0, 100'000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto give_up = std::chrono::steady_clock::now() + bound;
    auto next_ping = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
        if (std::chrono::steady_clock::now() >= next_ping) {
            if (nghttp2_submit_ping(client.session, NGHTTP2_FLAG_NONE, nullptr) != 0) ADD_FAILURE() << "no PING";
            next_ping += 100ms;
        }
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(client.bytes_to_send()), ec);
        char bytes[16 * 1024];
        const ssize_t got = ::recv(socket.native_handle(), bytes, sizeof bytes, 0);
        most_resident = std::max(most_resident, resident_bytes());
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (got > 0) client.receive(std::string(bytes, static_cast<std::size_t>(got)));
    }
    return false;
}

// The attack on flow control: a hundred streams whose windows stay shut,
// each asking for a big answer made in steps (as the feed is), and a PING
// now and then to keep the connection looking alive. Only what the
// connection's budget leaves room for is made, and once no DATA has been
// able to leave for the send limit the connection is closed, PINGs or not.
// A client that reads gets every answer through the same small budget; one
// that opens no stream at all is closed after its own limit.
TEST(held_answers, a_client_that_lets_nothing_leave_holds_little_and_is_cut_off) {
    constexpr std::size_t answer_size = 1 << 20;
    std::atomic<int> made = 0;
    const RequestHandler feed = [&](const HttpRequest&) -> Answer {
        return ResponseSteps{[&]() -> std::optional<Response> {
            ++made;
            return text_response(200, "application/atom+xml", std::string(answer_size, 'f'));
        }};
    };
    ConnectionLimits limits;
    limits.connection_answer_budget = 256 * 1024;
    limits.send_timeout = 500ms;
    limits.http2_streamless_timeout = 500ms;
    const LoopbackServer server(limits, 1, feed);
    asio::io_context context;
    const nghttp2_settings_entry closed_windows{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};

    const std::size_t resident_before = resident_bytes();
    std::size_t most_resident = resident_before;
    testing::Client attacker;
    nghttp2_submit_settings(attacker.session, NGHTTP2_FLAG_NONE, &closed_windows, 1);
    for (int i = 0; i < 100; ++i) attacker.request("GET", "/feed");
    tcp::socket attack = server.connect(context);
    EXPECT_TRUE(ping_until_closed(attack, attacker, 10s, most_resident));
    EXPECT_EQ(made, 1);
    EXPECT_LT(most_resident - resident_before, 20u << 20);
    std::cout << "[ figures  ] 100 answers of 1 MiB behind shut windows: " << made << " made, "
              << (most_resident - resident_before) / 1024 << " KiB more held at most\n";

    // With the usual send limit: a busy machine may take longer than the
    // short one to bring the reader's window updates back.
    made = 0;
    ConnectionLimits small_budget;
    small_budget.connection_answer_budget = limits.connection_answer_budget;
    const LoopbackServer patient(small_budget, 1, feed);
    testing::Client reader;
    std::vector<std::int32_t> streams;
    for (int i = 0; i < 20; ++i) streams.push_back(reader.request("GET", "/feed"));
    tcp::socket read = patient.connect(context);
    exchange_until(read, reader, [&] {
        return std::all_of(streams.begin(), streams.end(), [&](std::int32_t id) { return reader.streams[id].closed; });
    });
    EXPECT_EQ(made, 20);
    for (const std::int32_t id : streams) EXPECT_EQ(reader.streams[id].body.size(), answer_size) << id;

    testing::Client idler;
    tcp::socket idle = server.connect(context);
    std::size_t ignored = 0;
    EXPECT_TRUE(ping_until_closed(idle, idler, 10s, ignored));
}

// Answers held by a client that does not read fill the process's budget:
// the next answers, over either protocol, wait unmade until it reads.
TEST(held_answers, answers_wait_unmade_while_the_process_budget_is_full) {
    std::atomic<int> made = 0;
    ConnectionLimits limits;
    limits.process_answer_budget = big_answer_size;
    const LoopbackServer server(limits, 1, [&](const HttpRequest& request) {
        ++made;
        return big_answer(request);
    });
    asio::io_context context;
    constexpr std::string_view get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    tcp::socket holder = connect_with_small_window(server, context);
    asio::write(holder, asio::buffer(get));
    while (made < 1) std::this_thread::sleep_for(1ms);

    tcp::socket later = server.connect(context);
    asio::write(later, asio::buffer(get));
    testing::Client h2;
    const auto stream = h2.request("GET", "/");
    tcp::socket later_h2 = server.connect(context);
    asio::write(later_h2, asio::buffer(h2.bytes_to_send()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(made, 1);

    EXPECT_EQ(http1_body_bytes(read_until_closed(holder)), big_answer_size);
    // Each waits for the other's answer to be taken, whichever is made first.
    std::thread read_later([&] { EXPECT_EQ(http1_body_bytes(read_until_closed(later)), big_answer_size); });
    exchange_until(later_h2, h2, [&] { return h2.streams[stream].closed; });
    read_later.join();
    EXPECT_EQ(h2.streams[stream].body.size(), big_answer_size);
    EXPECT_EQ(made, 3);
}

}  // namespace
}  // namespace quarn
