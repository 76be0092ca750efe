// What one HTTP/1.1 client can make the real binary hold or do: a head
// past its limit, however it is cut into packets, and feeds asked for by
// clients that then leave.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::size_t head_limit = 16 * 1024;

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A figure of /proc/<pid>/status, in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// A page request whose head is exactly `size` bytes, made up with a field;
// its user agent names the size.
std::string head_of_size(std::size_t size) {
    const std::string start =
        "GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: head-of-" + std::to_string(size) + "\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(http1_limits, a_head_over_16_kib_is_refused_however_it_arrives) {
    TempDir site;
    write_test_site(site.path);
    ServerProcess server({site.path});
    ASSERT_EQ(fetch(server.url("/blog")).status, 200);

    // Sent at once, the sizes a reviewer found answered.
    for (const std::size_t size : {head_limit - 1, head_limit, head_limit + 1, std::size_t(16959), std::size_t(20379)}) {
        RawConnection connection(server.port);
        connection.send(head_of_size(size) + "GET /blog HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        std::string answer;
        EXPECT_TRUE(connection.read_until_closed(answer, 5s)) << size;
        if (size <= head_limit) {
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << size;
        } else {
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 431 ")) << size;
            EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << size;
            EXPECT_THAT(server.out(), Not(HasSubstr("requested by head-of-" + std::to_string(size)))) << size;
        }
    }

    // Dribbled so that every packet ends a byte or two into the next field,
    // and the server has always taken every field before it: the head is
    // refused once past the limit, and the server holds no more for it.
    const long peak_before = status_kib(server.pid, "VmHWM");
    RawConnection dribbler(server.port);
    const int on = 1;
    ::setsockopt(dribbler.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval bound{5, 0};
    ::setsockopt(dribbler.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string fields;
    for (int i = 0; i < 128; ++i) fields += "X-a: b\r\n";
    constexpr std::size_t most = 8 << 20;
    std::string packet = "GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: dribbler\r\nX";
    std::size_t sent = 0;
    bool answered = false;
    for (int i = 0; sent < most && !answered; ++i) {
        const ssize_t got = ::send(dribbler.fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        if (got <= 0) break;
        sent += static_cast<std::size_t>(got);
        // The rest of the field begun, whole fields, and one or two bytes of the next.
        packet = (i % 2 ? "a: b\r\n" : "-a: b\r\n") + fields + (i % 2 ? "X" : "X-");
        pollfd readable{dribbler.fd, POLLIN, 0};
        answered = ::poll(&readable, 1, 0) > 0;
    }
    std::string answer;
    EXPECT_TRUE(dribbler.read_until_closed(answer, 5s));
    // The refusal arrives: the server reads what the client still sends
    // before it closes, so its close is no reset that takes the answer away.
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 431 "));
    // The server ended it: the client did not have to stop at its bound.
    EXPECT_LT(sent, most);
    const long peak_after = status_kib(server.pid, "VmHWM");
    EXPECT_LT(peak_after - peak_before, 32 * 1024) << "KiB more at the peak after " << sent << " bytes of head";
    std::cout << "[ figures  ] a dribbled head was cut after " << sent << " bytes; peak RSS " << peak_before
              << " KiB before, " << peak_after << " KiB after\n";
    EXPECT_THAT(server.out(), Not(HasSubstr("requested by dribbler")));
    EXPECT_EQ(fetch(server.url("/blog")).status, 200);
}

// Closes the connection with a reset, as a client that is killed may.
void reset(RawConnection& connection) {
    const linger abort{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(connection.fd);
    connection.fd = -1;
}

// Fifty clients ask for a feed that takes many steps to build and leave
// once every feed's walk is over, half with a reset and half with an orderly
// close: some builds are then under way and the others wait for their turn.
// None of them is built to its end (each whole build writes one date line
// per entry, at its end). A client that stays, asking afterwards, gets its
// feed, the only one built.
TEST(http1_limits, feeds_whose_clients_left_are_not_built) {
    TempDir site;
    write_file(site.path / "assets/templates/page.html", "${content}");
    std::filesystem::create_directories(site.path / "assets/sidebar");
    constexpr std::size_t sections = 600;
    std::string text;
    for (int paragraph = 0; paragraph < 150; ++paragraph) {
        text += "Some *text* with a [link](https://example.org/) and `code`, ~~struck~~ and more words.\n\n";
    }
    for (std::size_t i = 0; i < sections; ++i) {
        write_file(site.path / ("d" + std::to_string(i % 30)) / ("s" + std::to_string(i) + ".md"),
                   "---toml\ntitle = \"S" + std::to_string(i) + "\"\ndate_created = \"2024-01-01\"\n---\n" + text);
    }
    ServerProcess server({site.path});
    constexpr std::string_view date_line = "\n2024-01-01\n";

    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<RawConnection>(server.port));
        clients.back()->send("GET /feed HTTP/1.1\r\nHost: a\r\nUser-Agent: leaver\r\n\r\n");
    }
    // The author's line ends a build's walk.
    const auto walked = std::chrono::steady_clock::now() + 20s;
    while (count_of(server.out(), "Tester\n") < clients.size() && std::chrono::steady_clock::now() < walked) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(count_of(server.out(), "Tester\n"), clients.size()) << server.err();
    ASSERT_EQ(count_of(server.out(), date_line), 0u) << "a build ended before its client could leave";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i % 2) {
            reset(*clients[i]);
        } else {
            clients[i].reset();
        }
    }

    const auto stayed = fetch(server.url("/feed"));
    ASSERT_EQ(stayed.status, 200) << stayed.curl_code << server.err();
    ASSERT_EQ(count_of(stayed.body, "<entry>"), sections);
    const std::string out = server.out();
    EXPECT_EQ(count_of(out, date_line), sections) << count_of(out, date_line) / sections << " feeds built";
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace quarn::e2e
