// HTTP/2 as it arrives on a connection: bytes in, frames out, with the real
// routes over a small site.
#include "fuzz_check.hpp"
#include "fixture_site.hpp"

#include "main/net/http2.hpp"

namespace {

// What the server sends is a whole number of frames: 9-byte heads whose
// lengths account for every byte.
void check_frames(std::string_view out) {
    while (!out.empty()) {
        FUZZ_CHECK(out.size() >= 9);
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(out[0])) << 16) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(out[1])) << 8) |
                                   static_cast<unsigned char>(out[2]);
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
    const std::string_view input = quarn::fuzz::as_text(data, size);
    const std::string out = quarn::serve_http2_bytes(input, quarn::fuzz::fixture_handler());
    check_frames(out);
    // Whatever the client sends, the server's SETTINGS go out first.
    FUZZ_CHECK(out.size() >= 9 && out[3] == 0x4);
    quarn::fuzz::reset_fixture_site();
    return 0;
}
