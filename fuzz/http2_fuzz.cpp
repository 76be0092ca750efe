// HTTP/2 as it arrives on a connection, with the real routes over a small
// site, served twice: by the engine from memory, and by the server's own
// connection over a loopback socket. The first input byte's high bit says
// whether the live client stays connected after the input until the server
// ends the connection (its idle time-out is a few milliseconds here) or
// shuts its sending side at once (it still gets every answer); the rest is
// what the client sends. The limits are small, a 1,024-byte header list and
// a 2,048-byte body, so that short inputs reach the 431, the reset of a
// header list far past it and the body's limit.
#include "fuzz_check.hpp"
#include "fixture_site.hpp"
#include "live_connection.hpp"

#include "main/net/http2.hpp"

namespace {

quarn::ConnectionLimits fuzz_limits() {
    quarn::ConnectionLimits limits;
    limits.header_bytes = 1024;
    limits.body_bytes = 2048;
    return limits;
}

enum FrameType : unsigned char { data = 0x0, headers = 0x1, settings = 0x4, push_promise = 0x5, continuation = 0x9 };

// What the server sends is a whole number of frames, 9-byte heads whose
// lengths account for every byte, and opens with its SETTINGS. Answers go
// on streams the client opened (odd, never 0), and the server promises no
// pushes. When `may_be_cut`, the connection may have been cut, so the last
// frame may end early.
void check_frames(std::string_view out, bool may_be_cut) {
    FUZZ_CHECK(out.size() >= 9 || may_be_cut);
    FUZZ_CHECK(out.size() < 4 || out[3] == settings);
    while (!out.empty()) {
        if (out.size() < 9 && may_be_cut) return;
        FUZZ_CHECK(out.size() >= 9);
        const auto byte = [&out](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(out[at])); };
        const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        const auto type = static_cast<unsigned char>(out[3]);
        const std::uint32_t stream = ((byte(5) & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        FUZZ_CHECK(type != push_promise);
        if (type == data || type == headers || type == continuation) FUZZ_CHECK(stream % 2 == 1);
        if (out.size() < 9 + length && may_be_cut) return;
        FUZZ_CHECK(out.size() >= 9 + length);
        out.remove_prefix(9 + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)quarn::fuzz::fixture_handler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto client_end = (data[0] & 0x80) != 0 ? quarn::fuzz::ClientEnd::stays
                                                  : quarn::fuzz::ClientEnd::closes_sending;
    const std::string_view input = quarn::fuzz::as_text(data + 1, size - 1);
    // Whatever the client sends, the server's SETTINGS go out first.
    check_frames(quarn::serve_http2_bytes(input, quarn::fuzz::fixture_handler(), fuzz_limits()), false);
    quarn::fuzz::reset_fixture_site();

    // On a socket, only a connection that opens with the preface is HTTP/2.
    if (!input.starts_with(quarn::http2_preface)) return 0;
    const auto live_limits = quarn::fuzz::with_short_waits(fuzz_limits());
    const auto live = quarn::fuzz::exchange_live(input, client_end, quarn::fuzz::fixture_handler(), live_limits);
    // Only a client that lets nothing leave is cut off, after the send
    // limit; an exchange shorter than that was never cut.
    check_frames(live.received, live.took >= live_limits.send_timeout);
    quarn::fuzz::reset_fixture_site();
    return 0;
}
