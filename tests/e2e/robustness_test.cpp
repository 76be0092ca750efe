// Bad input never crashes the server or keeps it from serving others; start
// up and its failures.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class robustness : public SharedSiteTest<robustness> {
protected:
    static void expect_still_serving() {
        EXPECT_TRUE(server().running());
        EXPECT_EQ(fetch(server().url("/blog")).status, 200);
        EXPECT_EQ(fetch(server().url("/blog"), {.http2 = true}).status, 200);
    }
};

TEST_F(robustness, malformed_http1_gets_an_error_status) {
    struct Case {
        std::string bytes;
        const char* answer;
    };
    const Case cases[] = {
        {"NOT A REQUEST LINE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: a\x01z\r\n\r\n", "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: caf\xC3\xA9\r\n\r\n", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400"},
        {"POST / HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413"},
        // A broken HTTP/2 preface is read as HTTP/1.1, and refused there.
        {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        const std::string answer = raw_exchange(server().port, c.bytes);
        EXPECT_THAT(answer, StartsWith(c.answer)) << c.bytes.substr(0, 60);
    }
    expect_still_serving();
}

TEST_F(robustness, garbage_after_a_good_preface_ends_with_goaway) {
    const std::string answer = raw_exchange(server().port, std::string(preface) + "this is not a frame, not at all");
    // The server's SETTINGS frame, then a GOAWAY (frame type 7) before it closes.
    ASSERT_GE(answer.size(), 9u);
    EXPECT_EQ(answer[3], '\x04');
    bool goaway = false;
    for (std::size_t at = 0; at + 9 <= answer.size();) {
        const std::size_t length = (static_cast<unsigned char>(answer[at]) << 16) |
                                   (static_cast<unsigned char>(answer[at + 1]) << 8) |
                                   static_cast<unsigned char>(answer[at + 2]);
        goaway = goaway || answer[at + 3] == '\x07';
        at += 9 + length;
    }
    EXPECT_TRUE(goaway);
    expect_still_serving();
}

TEST_F(robustness, silent_clients_do_not_stop_others_and_are_dropped) {
    // Half a request, then silence; and a client that never sends a byte.
    RawConnection half(server().port);
    half.send("GET /blog HTTP/1.1\r\nHost: a\r\nUser-Ag");
    RawConnection mute(server().port);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawConnection>(server().port));

    expect_still_serving();

    // The head time-out closes the half request's connection without an answer.
    std::string answer;
    EXPECT_TRUE(half.read_until_closed(answer, std::chrono::seconds(30)));
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(mute.read_until_closed(answer, std::chrono::seconds(30)));
    expect_still_serving();
}

TEST(startup, the_start_up_line_and_a_failed_bind) {
    // Hold a port so that the server cannot have it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned short port = ntohs(address.sin_port);

    TempDir site;
    ServerProcess server({.server_root = site.path, .port = port});
    for (int i = 0; i < 500 && server.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(server.running());
    EXPECT_NE(server.exit_status, 0);
    EXPECT_EQ(server.out(), "Serving content at " + site.path.native() + " on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(server.err(), "failed to bind to address: Address already in use\n");
    ::close(holder);
}

TEST(startup, without_a_configuration_file_the_defaults_hold) {
    ServerProcess server({.write_config = false});
    EXPECT_TRUE(server.wait_for_output("Serving content at /srv/quarn/root on 127.0.0.1:3030\n")) << server.out();
}

}  // namespace
}  // namespace quarn::e2e
