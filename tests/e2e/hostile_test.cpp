// Hostile clients against the real binary: connections held open and then
// cut, a client that dribbles its head, malformed and smuggling requests,
// endless bodies, a client that never reads, and HTTP/2 abuse frame by
// frame. After each, a fresh client is served.
#include "e2e/h2_abuse.hpp"
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "support/malformed_http1.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view empty_settings{"\0\0\0\4\0\0\0\0\0", 9};

// The sockets a process has open.
int open_sockets(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).native().starts_with("socket:")) ++count;
    }
    return count;
}

// Whether the server has closed (or reset) this connection.
bool closed_by_peer(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The CPU time a process has used so far, user and system.
double cpu_milliseconds(pid_t pid) {
    const std::string text = quarn::testing::read_whole("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which may hold spaces, in brackets.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int skipped = 0; skipped < 11; ++skipped) fields >> field;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class hostile : public SharedSiteTest<hostile> {
protected:
    static void expect_still_serving() {
        ASSERT_TRUE(server().running());
        EXPECT_EQ(fetch(server().url("/blog")).status, 200);
        EXPECT_EQ(fetch(server().url("/blog"), {.http2 = true}).status, 200);
    }
};

// A slowloris: the head arrives a byte at a time and never ends. Activity
// must not extend the time a head has to arrive.
struct Dribbler {
    std::unique_ptr<RawConnection> connection;
    std::thread thread;
    bool closed = false;
    std::size_t bytes = 0;
    std::string answer;

    explicit Dribbler(unsigned short port) : connection(std::make_unique<RawConnection>(port)) {
        thread = std::thread([this] {
            const std::string head = "GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: dribbler\r\nX-Slow: ";
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < give_up) {
                const char byte = bytes < head.size() ? head[bytes] : 'a';
                if (::send(connection->fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
                ++bytes;
                if (connection->read_until_closed(answer, 100ms)) break;
            }
            closed = closed_by_peer(connection->fd) || connection->read_until_closed(answer, 0ms);
        });
    }
    ~Dribbler() {
        if (thread.joinable()) thread.join();
    }
};

TEST_F(hostile, held_connections_and_a_dribbler_do_not_stop_others) {
    // 300 connections that go quiet: no byte, half a head, an HTTP/2
    // session that never asks for anything.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 300; ++i) {
        auto connection = std::make_unique<RawConnection>(server().port);
        if (i % 3 == 1) connection->send("GET /blog HTTP/1.1\r\nHost: a\r\n");
        if (i % 3 == 2) connection->send(std::string(preface) + std::string(empty_settings));
        idle.push_back(std::move(connection));
    }
    Dribbler dribbler(server().port);

    // Held: the server has accepted them all, and still serves others.
    const auto accepted = std::chrono::steady_clock::now() + 5s;
    while (open_sockets(server().pid) < 301 && std::chrono::steady_clock::now() < accepted) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(open_sockets(server().pid), 301);
    for (int round = 0; round < 3; ++round) expect_still_serving();
    int dropped = 0;
    for (const auto& connection : idle) dropped += closed_by_peer(connection->fd);
    EXPECT_EQ(dropped, 0);

    // The dribbler kept sending, yet its head ran out of time.
    dribbler.thread.join();
    EXPECT_TRUE(dribbler.closed) << dribbler.bytes << " bytes sent";
    EXPECT_GT(dribbler.bytes, 20u);
    EXPECT_THAT(dribbler.answer, Not(HasSubstr(" 200 ")));
    EXPECT_THAT(server().out(), Not(HasSubstr("requested by dribbler")));

    // So did every silent HTTP/1.1 client's, with no answer: the one that
    // never sent a byte and the ones that stopped halfway through a head.
    // (The HTTP/2 sessions have the longer idle time.)
    for (std::size_t i = 0; i < idle.size(); i += 3) {
        for (const std::size_t at : {i, i + 1}) {
            std::string answer;
            EXPECT_TRUE(idle[at]->read_until_closed(answer, 30s)) << at;
            EXPECT_EQ(answer, "") << at;
        }
    }
    expect_still_serving();
}

TEST_F(hostile, malformed_http1_is_refused_and_the_connection_closed) {
    // Each input is followed by a request that must never be answered:
    // whatever the server made of the input, it may not take these bytes as
    // the next request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\nUser-Agent: smuggler\r\n\r\n";
    for (const auto& c : testing::malformed_http1_inputs()) {
        const std::string shown = c.bytes.substr(0, 100);
        RawConnection connection(server().port);
        connection.send(c.refused_by_route ? c.bytes : c.bytes + smuggled);
        std::string answer;
        const bool closed = connection.read_until_closed(answer, c.refused_by_route ? 1s : 5s);
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + std::string(c.status) + "\r\n")) << shown;
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << shown << "\n" << answer;
        EXPECT_EQ(closed, !c.refused_by_route) << shown;
    }
    EXPECT_THAT(server().out(), Not(HasSubstr("requested by smuggler")));
    expect_still_serving();
}

TEST_F(hostile, a_body_that_arrives_in_parts_is_never_taken_for_requests) {
    // The body holds a request of its own; it arrives in three parts.
    const std::string inside = "GET /smuggled HTTP/1.1\r\nHost: a\r\nUser-Agent: smuggler\r\n\r\n";
    const std::string chunked = "1000\r\n" + inside + std::string(0x1000 - inside.size(), ' ') + "\r\n0\r\n\r\n";
    const std::string plain = inside + inside + inside;
    struct Case {
        std::string head;
        std::string body;
    };
    const Case cases[] = {
        {"Transfer-Encoding: chunked\r\n", chunked},
        {"Content-Length: " + std::to_string(plain.size()) + "\r\n", plain},
    };
    for (const auto& c : cases) {
        RawConnection connection(server().port);
        connection.send("POST /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: poster\r\n" + c.head + "\r\n");
        const std::size_t third = c.body.size() / 3;
        for (std::size_t at = 0; at < c.body.size(); at += third) {
            connection.send(c.body.substr(at, third));
            std::this_thread::sleep_for(100ms);
        }
        std::string answer;
        EXPECT_TRUE(connection.read_until(answer, "</aside>", 5s)) << answer;
        EXPECT_FALSE(connection.read_until_closed(answer, 500ms));  // still open, nothing more
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.head << answer;
    }
    EXPECT_THAT(server().out(), Not(HasSubstr("requested by smuggler")));
}

// Sends `head`, then `chunk` again and again until the server stops taking
// it or `limit` bytes have gone; returns the bytes sent.
std::size_t send_endlessly(const RawConnection& connection, const std::string& head, const std::string& chunk,
                           std::size_t limit) {
    const timeval timeout{5, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connection.send(head);
    std::size_t sent = 0;
    while (sent < limit) {
        const ssize_t got = ::send(connection.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (got <= 0) break;
        sent += static_cast<std::size_t>(got);
    }
    return sent;
}

TEST_F(hostile, endless_bodies_end_at_the_limit) {
    constexpr std::size_t limit = 64 << 20;
    const std::string head = "POST /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: uploader\r\n";
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    struct Case {
        std::string head;
        std::string chunk;
    };
    const Case cases[] = {
        {head + "Transfer-Encoding: chunked\r\n\r\n", chunk},
        {head + "Content-Length: 2000000000\r\n\r\n", std::string(0x4000, 'x')},
        {head + "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n", std::string(0x4000, 'x')},
    };
    for (const auto& c : cases) {
        RawConnection connection(server().port);
        const std::size_t sent = send_endlessly(connection, c.head, c.chunk, limit);
        std::string answer;
        // Either the refusal arrives, or the connection is reset under a
        // client still sending; it is never kept reading for ever.
        EXPECT_TRUE(connection.read_until_closed(answer, 10s)) << c.head;
        EXPECT_LT(sent, limit) << c.head;
        if (answer.starts_with("HTTP/1.1 100")) answer.erase(0, answer.find("\r\n\r\n") + 4);
        if (!answer.empty()) {
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 413")) << c.head;
        }
    }
    EXPECT_THAT(server().out(), Not(HasSubstr("requested by uploader")));

    if (h2_script_available()) {
        const auto facts = run_h2_script(server().port, "endless_body");
        // The answer went out at once; the stream is then stopped, without
        // error and without a claim that it was never processed.
        EXPECT_EQ(facts.all("reset"), (std::vector<std::vector<std::string>>{{"1", "0"}})) << facts.text;
        EXPECT_LT(facts.number("body_bytes"), 8 << 20) << facts.text;
        EXPECT_EQ(facts.number("marker"), 200) << facts.text;
    }
    expect_still_serving();
}

constexpr std::size_t linger_file_size = 200 * 1024;

// The status lines of the answers that arrived whole (a head and its
// Content-Length of body), in order, up to the first that did not.
std::vector<std::string> whole_answers(std::string_view received) {
    std::vector<std::string> statuses;
    for (;;) {
        const auto head_end = received.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return statuses;
        const std::string_view head = received.substr(0, head_end + 4);
        const auto length_at = head.find("Content-Length: ");
        if (length_at == std::string_view::npos) return statuses;
        const std::size_t length = std::stoul(std::string(head.substr(length_at + 16)));
        if (received.size() < head.size() + length) return statuses;
        statuses.emplace_back(head.substr(0, head.find("\r\n")));
        received.remove_prefix(head.size() + length);
    }
}

TEST_F(hostile, answers_before_a_refusal_arrive_whole_though_the_client_sends_on) {
    // Pipelined requests, one the server refuses, and more bytes behind it:
    // the server closes with those unread. The client reads only later, so
    // whatever a reset would throw away is still waiting in its kernel.
    // The answers are more than the client's kernel takes in while it does
    // not read: the rest waits in the server's, where a reset drops it.
    write_file(shared->site.path / "assets/linger.bin", std::string(linger_file_size, 'l'));
    RawConnection connection(server().port);
    const std::string asset = "GET /assets/linger.bin HTTP/1.1\r\nHost: a\r\nUser-Agent: pipeline\r\n\r\n";
    connection.send(asset + asset + asset + "garbage\r\n\r\n" + std::string(256 * 1024, 'x'));
    std::this_thread::sleep_for(500ms);
    std::string received;
    EXPECT_TRUE(connection.read_until_closed(received, 5s));
    EXPECT_EQ(whole_answers(received), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                                   "HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"}))
        << received.size() << " bytes received";
    expect_still_serving();
}

TEST_F(hostile, a_closed_connection_takes_in_at_most_a_mebibyte_more) {
    // After its refusal the server goes on reading what the client sends,
    // so that it is not answered with a reset, but only so much of it.
    RawConnection connection(server().port);
    const int small = 64 * 1024;
    ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    connection.send("garbage\r\n\r\n");
    std::string received;
    EXPECT_TRUE(connection.read_until_closed(received, 5s));
    EXPECT_EQ(whole_answers(received), std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
    constexpr std::size_t limit = 64 << 20;
    const std::size_t sent = send_endlessly(connection, "", std::string(64 * 1024, 'x'), limit);
    EXPECT_GE(sent, std::size_t{1} << 20);
    EXPECT_LT(sent, limit);
    std::cout << "[ figures  ] " << sent << " bytes sent after the refusal before the connection was closed\n";
    expect_still_serving();
}

TEST_F(hostile, a_client_that_never_reads_is_pushed_back) {
    write_file(shared->site.path / "assets/big.bin", std::string(1 << 20, 'b'));
    RawConnection hog(server().port);
    ::fcntl(hog.fd, F_SETFL, O_NONBLOCK);
    const std::string requests = [] {
        std::string many;
        for (int i = 0; i < 1000; ++i) many += "GET /assets/big.bin HTTP/1.1\r\nHost: a\r\n\r\n";
        return many;
    }();
    constexpr std::size_t limit = 512 << 20;
    std::size_t sent = 0;
    bool pushed_back = false;
    while (sent < limit && !pushed_back) {
        const ssize_t got = ::send(hog.fd, requests.data(), requests.size(), MSG_NOSIGNAL);
        if (got > 0) {
            sent += static_cast<std::size_t>(got);
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd writable{hog.fd, POLLOUT, 0};
        pushed_back = ::poll(&writable, 1, 2000) == 0;
    }
    // The server stopped reading once its answers could not be sent: what it
    // holds for this client is bounded by the socket buffers.
    EXPECT_TRUE(pushed_back) << sent << " bytes sent";
    std::cout << "[ figures  ] a client that never reads was stopped after " << sent << " bytes of requests\n";
    expect_still_serving();
}

TEST_F(hostile, http2_abuse_is_bounded) {
    if (!h2_script_available()) GTEST_SKIP() << "/usr/bin/python3 has no h2 module (python3-h2)";
    constexpr long protocol_error = 1, flow_control_error = 3, frame_size_error = 6, compression_error = 9,
                   enhance_your_calm = 11, any = -1;
    struct Abuse {
        const char* scenario;
        bool connection_ends;
        long goaway;  // the error code it must carry, when the connection ends with one
    };
    const Abuse abuses[] = {
        {"rapid_reset", true, any},
        {"settings_flood", true, any},
        {"settings_entries", true, enhance_your_calm},
        {"endless_headers", true, any},
        {"empty_continuations", true, any},
        {"ping_flood", false, any},
        {"hpack_over_limit", false, any},
        {"hpack_bomb", false, any},
        {"hpack_bomb_full", false, any},
        {"hpack_bomb_twice", true, enhance_your_calm},
        {"too_many_streams", false, any},
        {"priority_flood", false, any},
        {"empty_data_flood", false, any},
        {"h2_framing", false, any},
        {"invalid:data_on_stream_zero", true, protocol_error},
        {"invalid:headers_on_even_stream", true, protocol_error},
        {"invalid:window_update_zero", true, protocol_error},
        {"invalid:oversized_frame", true, frame_size_error},
        {"invalid:short_ping", true, frame_size_error},
        {"invalid:enable_push_2", true, protocol_error},
        {"invalid:window_too_large", true, flow_control_error},
        {"invalid:bad_hpack_index", true, compression_error},
        {"invalid:continuation_alone", true, protocol_error},
        {"invalid:goaway_on_a_stream", true, protocol_error},
        {"invalid:settings_bad_length", true, frame_size_error},
        {"invalid:rst_on_idle_stream", true, protocol_error},
        {"invalid:window_overflow", true, flow_control_error},
        {"goaway_after_answers", true, protocol_error},
    };
    write_file(shared->site.path / "assets/linger.bin", std::string(linger_file_size, 'l'));
    long frames = 0;
    for (const auto& abuse : abuses) {
        const double cpu_before = cpu_milliseconds(server().pid);
        const auto facts = run_h2_script(server().port, abuse.scenario);
        const double cpu_spent = cpu_milliseconds(server().pid) - cpu_before;
        const std::string name = abuse.scenario;
        frames += facts.number("sent_frames");
        if (abuse.connection_ends) {
            EXPECT_EQ(facts.number("closed"), 1) << name << "\n" << facts.text;
            EXPECT_EQ(facts.number("marker"), -1) << name << "\n" << facts.text;
            if (abuse.goaway != any) {
                EXPECT_EQ(facts.number("goaway"), abuse.goaway) << name << "\n" << facts.text;
            }
        } else {
            EXPECT_EQ(facts.number("goaway"), -1) << name << "\n" << facts.text;
        }
        if (name == "rapid_reset") {
            // nghttp2's reset rate limit ended the connection long before
            // the 3000 cancelled requests had all been answered.
            const auto handled = count_of(server().out(), "requested by Mozilla/5.0 (X11; Linux x86_64) h2-abuse/rapid_reset");
            EXPECT_LT(handled, 2000u);
            std::cout << "[ figures  ] rapid reset: " << handled << " of 3000 cancelled requests handled\n";
        } else if (name == "ping_flood") {
            EXPECT_EQ(facts.number("ping_acks"), 200000) << facts.text;
            EXPECT_EQ(facts.number("marker"), 200) << facts.text;
        } else if (name == "hpack_over_limit") {
            EXPECT_EQ(facts.all("status")[0], (std::vector<std::string>{"1", "431"})) << facts.text;
            EXPECT_EQ(facts.number("marker"), 200) << facts.text;
        } else if (name.starts_with("hpack_bomb") && !abuse.connection_ends) {
            // Far past the limit: reset at once, neither answered nor
            // decoded into header values any further.
            EXPECT_EQ(facts.all("reset"), (std::vector<std::vector<std::string>>{{"1", "11"}})) << facts.text;
            EXPECT_EQ(facts.all("status"), (std::vector<std::vector<std::string>>{{"3", "200"}})) << facts.text;
            std::cout << "[ figures  ] " << name << ": " << facts.number("sent_frames") << " frames, " << cpu_spent
                      << " ms of server CPU with the marker request\n";
        } else if (name == "too_many_streams") {
            // 100 streams at a time; the rest are refused, never queued.
            EXPECT_EQ(facts.all("status").size(), 100u) << facts.text;
            const auto resets = facts.all("reset");
            EXPECT_EQ(resets.size(), 51u) << facts.text;
            for (const auto& reset : resets) EXPECT_EQ(reset[1], "7") << facts.text;
        } else if (name == "h2_framing") {
            auto resets = facts.all("reset");
            std::sort(resets.begin(), resets.end());
            EXPECT_EQ(resets, (std::vector<std::vector<std::string>>{
                                  {"1", "1"}, {"3", "1"}, {"5", "1"}, {"7", "1"}, {"9", "1"}}))
                << facts.text;
            // Stream 1's head was sound and may have been answered before
            // its body broke the framing; the others never were.
            auto statuses = facts.all("status");
            std::erase(statuses, std::vector<std::string>{"1", "200"});
            EXPECT_EQ(statuses, (std::vector<std::vector<std::string>>{{"11", "200"}})) << facts.text;
        } else if (name == "goaway_after_answers") {
            EXPECT_EQ(facts.all("status"), (std::vector<std::vector<std::string>>{
                                               {"1", "200"}, {"3", "200"}, {"5", "200"}}))
                << facts.text;
            const std::string whole = std::to_string(linger_file_size);
            EXPECT_EQ(facts.all("body_length"), (std::vector<std::vector<std::string>>{
                                                    {"1", whole}, {"3", whole}, {"5", whole}}))
                << facts.text;
        } else if (!abuse.connection_ends) {
            EXPECT_EQ(facts.number("marker"), 200) << name << "\n" << facts.text;
        }
        expect_still_serving();
    }
    std::cout << "[ figures  ] HTTP/2 abuse: " << std::size(abuses) << " scenarios, " << frames << " frames sent\n";
}

// The attack on flow control against the real server: a site whose feed is
// a megabyte, asked for a hundred times on one connection whose stream
// windows stay shut, with a PING now and then. The connection's budget of
// answers held leaves room for a few feeds, not a hundred.
TEST(hostile_feeds, shut_windows_hold_a_few_answers_not_a_hundred) {
    if (!h2_script_available()) GTEST_SKIP() << "/usr/bin/python3 has no h2 module (python3-h2)";
    TempDir site;
    write_file(site.path / "header.md", "home");
    write_file(site.path / "assets/templates/page.html", "${content}");
    std::filesystem::create_directories(site.path / "assets/sidebar");
    for (int i = 0; i < 200; ++i) {
        std::string section =
            "---toml\ntitle = \"Part " + std::to_string(i) + "\"\ndate_created = \"2024-01-01\"\n---\n";
        while (section.size() < 5000) section += "Words enough to make the feed a megabyte. ";
        write_file(site.path / "archive" / ("part" + std::to_string(1000 + i) + ".md"), section + "\n");
    }
    // Memory freed is held back for a while by the checked build, which
    // would hide what the server keeps.
    ServerProcess server(ServerOptions{.server_root = site.path,
                                       .environment = {{"ASAN_OPTIONS", "quarantine_size_mb=0"}}});
    const auto feed = fetch(server.url("/feed"), {.http2 = true});
    ASSERT_EQ(feed.status, 200) << feed.curl_code << server.err();
    ASSERT_GT(feed.body.size(), 1'000'000u);

    const auto facts = run_h2_script(server.port, "window_zero_feeds " + std::to_string(server.pid));
    const long growth_kb = facts.number("resident_growth_kb");
    ASSERT_GE(growth_kb, 0) << facts.text;
    EXPECT_LT(growth_kb, 40 * 1024) << facts.text;
    EXPECT_EQ(facts.number("goaway"), -1) << facts.text;
    std::cout << "[ figures  ] 100 feeds of " << feed.body.size() / 1024
              << " KiB behind shut windows: the server grew by " << growth_kb << " KiB at most\n";
    EXPECT_EQ(fetch(server.url("/archive"), {.http2 = true}).status, 200);
}

// A slowloris client: thousands of sockets, each with half a request head,
// and each that the server closes opened again at once.
struct Slowloris {
    unsigned short port;
    std::vector<int> sockets;
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> reopened = 0;
    std::thread thread;

    Slowloris(unsigned short server_port, std::size_t count) : port(server_port), sockets(count, -1) {
        for (int& fd : sockets) fd = open_one();
        thread = std::thread([this] { keep_open(); });
    }
    ~Slowloris() {
        stop = true;
        thread.join();
        for (const int fd : sockets) ::close(fd);
    }

    int open_one() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A connection the backlog has no room for is not waited for long.
        const timeval bound{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string_view half = "GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: slowloris\r\nX-Wait: ";
            ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        }
        return fd;
    }

    // A socket becomes readable only when the server ends it: it never
    // answers half a head.
    void keep_open() {
        std::vector<pollfd> watched(sockets.size());
        while (!stop) {
            for (std::size_t i = 0; i < sockets.size(); ++i) watched[i] = {sockets[i], POLLIN, 0};
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < sockets.size() && !stop; ++i) {
                if (watched[i].revents == 0) continue;
                ::close(sockets[i]);
                sockets[i] = open_one();
                ++reopened;
            }
        }
    }
};

TEST(hostile_alone, thousands_of_half_heads_from_one_client_leave_room_for_everyone_else) {
    // The review's attack: a server with systemd's soft limit of 1,024
    // descriptors, one client holding 4,000 sockets with half a head each.
    constexpr std::size_t server_limit = 1024;
    constexpr std::size_t attackers = 4000;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    const rlim_t needed = attackers + 512;
    if (own.rlim_cur < needed) {
        own.rlim_cur = needed;
        own.rlim_max = std::max(own.rlim_max, needed);  // root may raise it
        ::setrlimit(RLIMIT_NOFILE, &own);
        ::getrlimit(RLIMIT_NOFILE, &own);
        if (own.rlim_cur < needed) GTEST_SKIP() << "this test's client needs " << needed << " descriptors";
    }
    TempDir site;
    write_test_site(site.path);
    ServerOptions options{site.path};
    options.wrapper = {"prlimit", "--nofile=" + std::to_string(server_limit), "--"};
    ServerProcess server(options);
    ASSERT_TRUE(server.running()) << server.err();

    Slowloris attack(server.port, attackers);
    // Ordinary requests, one after another while the attack goes on. Each
    // must be answered well before any head's time (10 s) runs out: that is
    // what otherwise frees places for them.
    const std::string request = "GET /blog HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                                "ordinary\r\nConnection: close\r\n\r\n";
    std::vector<double> milliseconds;
    std::size_t most_descriptors = 0;
    for (int i = 0; i < 20; ++i) {
        const auto started = std::chrono::steady_clock::now();
        RawConnection connection(server.port);
        connection.send(request);
        std::string answer;
        const bool closed = connection.read_until_closed(answer, 5s);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        ASSERT_TRUE(closed && answer.starts_with("HTTP/1.1 200 ")) << "request " << i << ": " << answer.substr(0, 40);
        most_descriptors = std::max(most_descriptors, open_files(server.pid));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(fetch(server.url("/blog"), {.http2 = true}).status, 200);
    EXPECT_LT(most_descriptors, server_limit);
    EXPECT_GT(attack.reopened.load(), attackers - server_limit);
    std::sort(milliseconds.begin(), milliseconds.end());
    std::cout << "[ figures  ] with " << attackers << " half heads held against " << server_limit
              << " descriptors: ordinary requests answered in " << milliseconds[milliseconds.size() / 2]
              << " ms (median), " << milliseconds.back() << " ms (slowest); " << attack.reopened.load()
              << " attacking sockets closed by the server; at most " << most_descriptors << " descriptors open\n";
    ASSERT_TRUE(server.running());
}

}  // namespace
}  // namespace quarn::e2e
