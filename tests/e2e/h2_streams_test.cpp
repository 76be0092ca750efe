// How the streams of one HTTP/2 connection share it, against the real
// binary with nghttp.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::e2e {
namespace {

class h2_streams : public SharedSiteTest<h2_streams> {};

TEST_F(h2_streams, a_small_answer_does_not_wait_for_a_big_one_on_the_same_connection) {
    write_file(shared->site.path / "assets/big.bin", std::string(4 * 1024 * 1024, 'b'));
    // Windows as large as HTTP/2 allows, so that only the server decides
    // the order: the big file could go out whole before the robots file.
    const std::string trace = run_command("nghttp -nv -w 30 -W 30 -H 'user-agent: Mozilla/5.0 cli' " +
                                          server().url("/assets/big.bin") + " " + server().url("/robots.txt"));
    // The robots file's 14 bytes end their stream in one DATA frame.
    const auto small_end = trace.find("recv DATA frame <length=14, flags=0x01");
    ASSERT_NE(small_end, std::string::npos) << trace.substr(0, 4000);
    std::size_t big_frames_after = 0;
    for (auto at = trace.find("recv DATA frame", small_end + 1); at != std::string::npos;
         at = trace.find("recv DATA frame", at + 1)) {
        ++big_frames_after;
    }
    EXPECT_GT(big_frames_after, 100u);
    EXPECT_EQ(trace.find("RST_STREAM"), std::string::npos);
}

}  // namespace
}  // namespace quarn::e2e
