// HTTP/1.1 as it arrives on a connection, with the real routes over a small
// site, served twice: by the engine from memory, with the input cut into
// reads where a socket may cut it, and by the server's own connection over
// a loopback socket. The first input byte says how: its low seven bits give
// the size of each read from memory (0: all at once), its high bit whether
// the live client stays connected after the input until the server ends the
// connection (its idle time-out is a few milliseconds here) or shuts its
// sending side at once.
//
// Both must send well-framed answers: one status line each, one
// Content-Length wherever a body may come, exactly that many body bytes,
// and nothing after a refusal. A first head longer than the limit is never
// answered, only refused. The live connection answers what the engine
// answers: the same statuses in the same order, or the first of them when
// its client has left (answers in steps are not made for a client that is
// gone).
#include "fuzz_check.hpp"
#include "fixture_site.hpp"
#include "live_connection.hpp"

#include "main/net/http1.hpp"
#include "main/net/http2_engine.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <charconv>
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

bool is_refusal(unsigned status) {
    return status == 400 || status == 413 || status == 414 || status == 431 || status == 501;
}

// The fixture's routes, noting for each request they are asked to answer
// whether it was a HEAD, in order.
quarn::RequestHandler recording_handler(std::vector<bool>& head_only) {
    return [&head_only](const quarn::HttpRequest& request) {
        head_only.push_back(request.method == "HEAD");
        return quarn::fuzz::fixture_handler()(request);
    };
}

// What one answer's head says of its framing.
struct AnswerHead {
    unsigned status = 0;
    std::size_t content_lengths = 0;
    std::uint64_t content_length = 0;
    bool closes = false;
};

AnswerHead read_head(std::string_view head) {
    AnswerHead read;
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") && head.size() >= 13 && head[12] == ' ');
    const auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, read.status);
    FUZZ_CHECK(error == std::errc() && end == head.data() + 12 && read.status >= 100);
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
        const std::size_t line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        const std::size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        FUZZ_CHECK(!boost::beast::iequals(name, "transfer-encoding"));
        if (boost::beast::iequals(name, "content-length")) {
            ++read.content_lengths;
            const auto [at, failed] = std::from_chars(value.data(), value.data() + value.size(), read.content_length);
            FUZZ_CHECK(failed == std::errc() && at == value.data() + value.size());
        }
        if (boost::beast::iequals(name, "connection") && boost::beast::iequals(value, "close")) read.closes = true;
    }
    return read;
}

// Splits what the server sent into its answers and checks their framing;
// gives their statuses in order, interim ones included. `head_only` says,
// in order, whether each request the routes answered was a HEAD: its answer
// has no body bytes. An answer past them is a refusal the protocol made
// itself, always with its body. When `may_be_cut`, the connection may have
// been cut, so the last answer may end early.
std::vector<unsigned> check_answers(std::string_view out, const std::vector<bool>& head_only, bool may_be_cut) {
    std::vector<unsigned> statuses;
    std::size_t answered = 0;
    bool ended = false;
    while (!out.empty()) {
        FUZZ_CHECK(!ended);
        const std::size_t head_end = out.find("\r\n\r\n");
        if (head_end == std::string_view::npos && may_be_cut) break;
        FUZZ_CHECK(head_end != std::string_view::npos);
        const AnswerHead head = read_head(out.substr(0, head_end + 2));
        out.remove_prefix(head_end + 4);
        statuses.push_back(head.status);
        if (head.status < 200) {  // 100 Continue: the answer still to come
            FUZZ_CHECK(head.status == 100 && head.content_lengths == 0);
            continue;
        }
        const bool by_the_routes = answered < head_only.size();
        const bool body_left_out = by_the_routes && head_only[answered];
        ++answered;
        if (!by_the_routes) {
            FUZZ_CHECK(is_refusal(head.status) && head.closes);
        }
        if (quarn::status_has_no_body(head.status)) {
            FUZZ_CHECK(head.content_lengths == 0);
            continue;
        }
        FUZZ_CHECK(head.content_lengths == 1);
        const std::uint64_t body = body_left_out ? 0 : head.content_length;
        if (out.size() < body && may_be_cut) break;
        FUZZ_CHECK(out.size() >= body);
        out.remove_prefix(static_cast<std::size_t>(body));
        ended = head.closes;
    }
    return statuses;
}

std::vector<std::string_view> cut_into_reads(std::string_view input, std::size_t read_size) {
    std::vector<std::string_view> arrivals;
    if (read_size == 0) {
        arrivals.push_back(input);
        return arrivals;
    }
    for (; !input.empty(); input.remove_prefix(std::min(read_size, input.size()))) {
        arrivals.push_back(input.substr(0, read_size));
    }
    return arrivals;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)quarn::fuzz::fixture_handler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = data[0] & 0x7F;
    const auto client_end = (data[0] & 0x80) != 0 ? quarn::fuzz::ClientEnd::stays
                                                  : quarn::fuzz::ClientEnd::closes_sending;
    const std::string_view input = quarn::fuzz::as_text(data + 1, size - 1);
    const bool head_over_limit = first_head_over(input, fuzz_limits().header_bytes);

    std::vector<bool> head_only;
    const auto arrivals = cut_into_reads(input, read_size);
    const std::string out = quarn::serve_http1_bytes(arrivals, recording_handler(head_only), fuzz_limits());
    const std::vector<unsigned> statuses = check_answers(out, head_only, false);
    // Refused by the protocol as too long (its fields, its target or its
    // method), or as malformed before the limit was reached: one answer,
    // and the connection ends.
    FUZZ_CHECK(!head_over_limit || (statuses.size() == 1 && is_refusal(statuses[0])));
    quarn::fuzz::reset_fixture_site();

    // On a socket, a connection that opens with the HTTP/2 preface (or
    // what may still become it) is not HTTP/1.1.
    const std::string_view preface = quarn::http2_preface;
    if (preface.starts_with(input.substr(0, preface.size()))) return 0;
    std::vector<bool> live_head_only;
    const auto live_limits = quarn::fuzz::with_short_waits(fuzz_limits());
    const auto live =
        quarn::fuzz::exchange_live(input, client_end, recording_handler(live_head_only), live_limits);
    // Only a client that stops reading is cut off while an answer is being
    // sent, after the send limit; this one always reads, so an exchange
    // shorter than that was never cut.
    const bool may_be_cut = live.took >= live_limits.send_timeout;
    const std::vector<unsigned> live_statuses = check_answers(live.received, live_head_only, may_be_cut);
    FUZZ_CHECK(live_statuses.size() <= statuses.size() &&
               std::equal(live_statuses.begin(), live_statuses.end(), statuses.begin()));
    if (client_end == quarn::fuzz::ClientEnd::stays && !may_be_cut) FUZZ_CHECK(live_statuses == statuses);
    quarn::fuzz::reset_fixture_site();
    return 0;
}
