// HTTP/1.1 as it arrives on a connection: the one engine the server runs,
// bytes in, bytes out, with the real routes over a small site. The first
// input byte says how the rest arrives: 0 all at once, n in reads of n bytes
// each, so that requests, bodies and chunk lines are also cut where a socket
// may cut them. However it arrives, a first head longer than the limit is
// never answered, only refused.
#include "fuzz_check.hpp"
#include "fixture_site.hpp"

#include "main/net/http1.hpp"

#include <vector>

namespace {

// Heads and chunk lines may hold far less than the server allows, so that
// short inputs reach the limits on both.
quarn::ConnectionLimits fuzz_limits() {
    quarn::ConnectionLimits limits;
    limits.header_bytes = 1024;
    return limits;
}

// Whether the first request's head, from its first byte to the blank line
// that ends it, is longer than `limit`. A head that was read ended at the
// first blank line: no request line or field may hold a line break.
bool first_head_over(std::string_view input, std::size_t limit) {
    const std::size_t end = input.find("\r\n\r\n");
    return (end == std::string_view::npos ? input.size() : end + 4) > limit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)quarn::fuzz::fixture_handler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = data[0];
    std::string_view input = quarn::fuzz::as_text(data + 1, size - 1);
    const bool head_over_limit = first_head_over(input, fuzz_limits().header_bytes);
    std::vector<std::string_view> arrivals;
    if (read_size == 0) {
        arrivals.push_back(input);
    } else {
        for (; !input.empty(); input.remove_prefix(std::min(read_size, input.size()))) {
            arrivals.push_back(input.substr(0, read_size));
        }
    }
    const std::string out = quarn::serve_http1_bytes(arrivals, quarn::fuzz::fixture_handler(), fuzz_limits());
    FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 "));
    // Refused by the protocol as too long, or as malformed before the limit
    // was reached: one answer, and the connection ends.
    FUZZ_CHECK(!head_over_limit ||
               ((out.starts_with("HTTP/1.1 431 ") || out.starts_with("HTTP/1.1 400 ")) &&
                out.find("HTTP/1.1 ", 1) == std::string::npos));
    quarn::fuzz::reset_fixture_site();
    return 0;
}
