// Broken HTTP/2 never crashes the server or keeps it from serving others;
// start up and its failures. (Malformed HTTP/1.1 and silent clients: see
// hostile_test.cpp.)
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quarn::e2e {
namespace {

// An HTTP/2 client opens its connection with exactly these 24 bytes and must follow them with a
// SETTINGS frame; the test sends the bytes and then breaks that second rule.
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class robustness : public SharedSiteTest<robustness> {
protected:
    // Looks at the process and then at a page over each protocol, so a server that is alive but
    // has stopped answering one of them fails as well.
    static void expect_still_serving() {
        EXPECT_TRUE(server().running());
        EXPECT_EQ(fetch(server().url("/blog")).status, 200);
        EXPECT_EQ(fetch(server().url("/blog"), {.http2 = true}).status, 200);
    }
};

TEST_F(robustness, garbage_after_a_good_preface_ends_with_goaway) {
    // Read as a frame header, the text starts with the length "thi", 0x746869 or 7628905 bytes,
    // far above the 16384 that HTTP/2 allows by default.
    const std::string answer = raw_exchange(server().port, std::string(preface) + "this is not a frame, not at all");
    // The server's SETTINGS frame, then a GOAWAY (frame type 7) before it closes.
    ASSERT_GE(answer.size(), 9u);
    EXPECT_EQ(answer[3], '\x04');
    bool goaway = false;
    // Steps from frame to frame: nine bytes of header, then the payload. An empty SETTINGS frame
    // moves at from 0 to 9; a payload cut short moves it past the end, which stops the loop.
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

TEST(startup, the_start_up_line_and_a_failed_bind) {
    // Hold a port so that the server cannot have it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The port was left at 0, so the kernel chose one at bind; getsockname writes it into address
    // in network byte order.
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned short port = ntohs(address.sin_port);

    TempDir site;
    ServerProcess server({.server_root = site.path, .port = port});
    // The constructor can return early here, because its connection attempt is answered by holder
    // and not by the server, so the exit has to be waited for separately.
    for (int i = 0; i < 500 && server.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(server.running());
    EXPECT_NE(server.exit_status, 0);
    EXPECT_EQ(server.out(), "Serving content at " + site.path.native() + " on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(server.err(), "failed to bind to address: Address already in use\n");
    ::close(holder);
}

TEST(startup, without_a_configuration_file_the_defaults_hold) {
    // The constructor does not wait without a configuration, so wait_for_output does. The line is
    // printed before the bind, as the test above shows, so port 3030 need not be free.
    ServerProcess server({.write_config = false});
    EXPECT_TRUE(server.wait_for_output("Serving content at /srv/quarn/root on 127.0.0.1:3030\n")) << server.out();
}

}  // namespace
}  // namespace quarn::e2e
