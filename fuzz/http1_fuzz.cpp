// HTTP/1.1 as it arrives on a connection: bytes in, bytes out, with the real
// routes over a small site.
#include "fuzz_check.hpp"
#include "fixture_site.hpp"

#include "main/http1.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)quarn::fuzz::fixture_handler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string out = quarn::serve_http1_bytes(quarn::fuzz::as_text(data, size), quarn::fuzz::fixture_handler());
    FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 "));
    quarn::fuzz::reset_fixture_site();
    return 0;
}
