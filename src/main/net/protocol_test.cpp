// Both protocol layers driven from memory, with a handler that echoes what
// it was given.
#include "main/net/http1.hpp"
#include "main/net/http1_engine.hpp"
#include "main/net/http2.hpp"

#include "common/request_failure.hpp"

#include <gmock/gmock.h>
#include "support/http2_client.hpp"
#include "support/malformed_http1.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>

namespace quarn {
namespace {

using ::testing::HasSubstr;
using testing::Client;
using ::testing::Not;
using ::testing::StartsWith;

// Answers "<method> <target> ua=<user-agent>"; "/fail" fails the request.
Response echo(const HttpRequest& request) {
    // The two parts come out on standard error as "could not do it: on purpose", which the failure
    // tests compare exactly.
    if (request.target == "/fail") throw RequestFailure{"could not do it", "on purpose"};
    std::string body = request.method + " " + request.target;
    for (const auto& header : request.headers) {
        if (header.name == "user-agent") body += " ua=" + header.value;
    }
    // Only the HTTP/2 tests see this part. An HTTP/1 request with "Host: a" still gives the bare 7
    // bytes of "HEAD /x".
    if (request.authority) body += " authority=" + *request.authority;
    return text_response(200, "text/plain; charset=utf-8", body);
}

// Kept as one lasting object because an HTTP/2 connection needs its handler to outlive it. Passing
// `echo` itself to make_http2_connection would bind a temporary that dies when the call returns.
const RequestHandler echo_handler = echo;

std::size_t count_of(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    // The search resumes one character on, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST(http1, pipelined_requests_are_answered_in_order) {
    const std::string out = serve_http1_bytes(
        "GET /one HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n"
        "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "GET /three HTTP/1.1\r\nHost: a\r\n\r\n",
        echo_handler);
    // Finding "ua=x" here also shows that the header reached the handler under its lower-case
    // name, since echo compares with "user-agent".
    const auto one = out.find("GET /one ua=x");
    const auto two = out.find("POST /two");
    const auto three = out.find("GET /three");
    ASSERT_NE(one, std::string::npos) << out;
    ASSERT_NE(two, std::string::npos) << out;
    ASSERT_NE(three, std::string::npos) << out;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(count_of(out, "HTTP/1.1 200 OK\r\n"), 3u);
    // Had the five body bytes been left in the input, the third request would have begun
    // "helloGET", and echo would have shown it.
    EXPECT_THAT(out, Not(HasSubstr("hello")));  // the body was read and dropped
    EXPECT_THAT(out, HasSubstr("\r\nDate: "));
}

TEST(http1, head_gets_the_length_but_no_body) {
    const std::string out = serve_http1_bytes("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", echo_handler);
    EXPECT_THAT(out, HasSubstr("Content-Length: 7\r\n"));  // "HEAD /x"
    // Ending on the blank line proves that nothing follows the head, although the length above is
    // that of the body a GET-like answer would have.
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

TEST(http1, connection_close_and_http10_end_after_one_answer) {
    // The first input asks for the close; the second gets it from HTTP/1.0, which closes unless
    // the client asks to keep the connection.
    for (const char* request : {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
                                "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n"}) {
        const std::string out = serve_http1_bytes(request, echo_handler);
        EXPECT_THAT(out, HasSubstr("GET /a"));
        EXPECT_THAT(out, Not(HasSubstr("GET /b")));
    }
}

TEST(http1, malformed_input_is_refused_and_ends_the_connection) {
    for (const auto& c : testing::malformed_http1_inputs()) {
        const std::string shown = c.bytes.substr(0, 80);
        // Whatever the engine made of the input, it may not take these bytes
        // as the next request.
        const std::string out = serve_http1_bytes(c.bytes + "GET /after HTTP/1.1\r\n\r\n", echo_handler);
        if (c.refused_by_route) {
            EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n")) << shown;
            EXPECT_THAT(out, HasSubstr("GET /after")) << shown;
            continue;
        }
        EXPECT_THAT(out, StartsWith("HTTP/1.1 " + std::string(c.status) + "\r\n")) << shown;
        EXPECT_THAT(out, HasSubstr("\r\nConnection: close\r\n")) << shown;
        EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u) << shown;
    }
    // Half a request is not answered at all: the connection waits, then
    // times out. So is a last-chunk line that has not ended yet.
    EXPECT_EQ(serve_http1_bytes("GET / HTTP/1.1\r\nHost: a\r\n", echo_handler), "");
    EXPECT_EQ(serve_http1_bytes("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0 \r\n", echo_handler), "");
}

// The answers without their Date lines, which change with the second.
std::string without_dates(std::string out) {
    // `at` stands on the line break before the Date line, which is kept. Erasing from at + 2 for
    // the distance counted from `at` takes the line and its own line break: in "\r\nDate: X\r\nA"
    // the next break is at 9, so 9 bytes go and "\r\nA" remains.
    for (auto at = out.find("\r\nDate: "); at != std::string::npos; at = out.find("\r\nDate: ", at)) {
        out.erase(at + 2, out.find("\r\n", at + 2) - at);
    }
    return out;
}

// The input as reads of `size` bytes each.
std::vector<std::string_view> in_reads_of(std::string_view input, std::size_t size) {
    std::vector<std::string_view> reads;
    // Five bytes in reads of two give 2, 2 and 1. The minimum is needed because remove_prefix may
    // not go past the end, whereas substr shortens the last piece itself. The views point into
    // `input`, which must outlive them, and a size of 0 would never finish.
    for (; !input.empty(); input.remove_prefix(std::min(size, input.size()))) reads.push_back(input.substr(0, size));
    return reads;
}

TEST(http1, input_cut_into_reads_anywhere_gets_the_same_answers) {
    std::vector<std::string> inputs = {
        "GET /one HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n"
        "POST /two HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "POST /three HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n"
        "POST /four HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc"
        "GET /five HTTP/1.1\r\nConnection: close\r\n\r\n",
        // A body that is only the last chunk: "0\r\n", then the blank line
        // in reads of its own.
        "POST /six HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        "GET /seven HTTP/1.1\r\nConnection: close\r\n\r\n",
    };
    // The malformed inputs go through the same cuts, so a refusal may not depend on how much of
    // the bad bytes came in one read.
    for (const auto& c : testing::malformed_http1_inputs()) inputs.push_back(c.bytes + "GET /after HTTP/1.1\r\n\r\n");

    for (const auto& input : inputs) {
        const std::string whole = without_dates(serve_http1_bytes(input, echo_handler));
        // Without this, two empty outputs would compare equal and the checks below would prove
        // nothing.
        ASSERT_THAT(whole, StartsWith("HTTP/1.1 ")) << input.substr(0, 60);
        // One byte per read puts a boundary at every place at once; the loop below then tries each
        // boundary alone, where the engine has more bytes at hand on either side.
        EXPECT_EQ(without_dates(serve_http1_bytes(in_reads_of(input, 1), echo_handler)), whole)
            << input.substr(0, 60);
        // Every point where one read may end and the next begin.
        if (input.size() > 400) continue;
        // Running from 1 to size - 1 keeps both reads non-empty. Each cut replays the whole input,
        // so the work grows with the square of its length, which is why long inputs are left out.
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            const std::string_view reads[] = {std::string_view(input).substr(0, cut),
                                              std::string_view(input).substr(cut)};
            EXPECT_EQ(without_dates(serve_http1_bytes(reads, echo_handler)), whole)
                << input.substr(0, 60) << " cut at " << cut;
        }
    }
}

// A head of exactly `size` bytes, blank line included: the request line,
// then fields of `field` bytes each (the last one longer to make up the
// size); `long_target` puts the bulk into the request line instead.
std::string head_of(std::size_t size, std::size_t field, bool long_target = false) {
    const std::string start = "GET /x HTTP/1.1\r\n";
    const std::string end = "User-Agent: ua\r\n\r\n";
    std::string head;
    if (long_target) {
        head = "GET /" + std::string(size - start.size() - end.size() + 1, 't') + " HTTP/1.1\r\n";
    } else {
        head = start;
        // "X: v...v\r\n": `field` bytes.
        while (head.size() + 2 * field + end.size() <= size) head += "X: " + std::string(field - 5, 'v') + "\r\n";
        head += "Y: " + std::string(size - head.size() - end.size() - 5, 'w') + "\r\n";
    }
    head += end;
    EXPECT_EQ(head.size(), size);
    return head;
}

// The head cut so that every read but the last ends `into` bytes past the
// start of a field, so that the parser has always taken every field before
// the one that read ends in.
std::vector<std::string_view> cut_into_fields(std::string_view input, std::size_t into) {
    std::vector<std::string_view> reads;
    std::size_t from = 0;
    for (auto line = input.find("\r\n"); line != std::string_view::npos; line = input.find("\r\n", line + 2)) {
        const std::size_t at = line + 2 + into;
        if (at >= input.size()) break;
        reads.push_back(input.substr(from, at - from));
        from = at;
    }
    reads.push_back(input.substr(from));
    return reads;
}

TEST(http1, the_head_limit_holds_however_the_head_is_cut_into_reads) {
    ConnectionLimits limits;
    limits.header_bytes = 600;
    const std::string after = "GET /after HTTP/1.1\r\n\r\n";
    struct Head {
        std::size_t size;
        std::size_t field;
        bool long_target = false;
    };
    const Head heads[] = {
        {599, 20},
        {600, 20},
        {601, 20},
        {601, 8},  // many short fields
        {601, 300},
        {1200, 8},
        {600, 20, true},
        {601, 20, true},
        {20000, 10},
    };
    for (const Head& h : heads) {
        const std::string input = head_of(h.size, h.field, h.long_target) + after;
        const std::string shown = std::to_string(h.size) + " bytes in fields of " + std::to_string(h.field) +
                                  (h.long_target ? ", long target" : "");
        const bool fits = h.size <= limits.header_bytes;
        std::vector<std::vector<std::string_view>> cuts = {{input}};
        for (const std::size_t size : {1, 2, 3, 7, 64, 599, 600, 601}) cuts.push_back(in_reads_of(input, size));
        for (const std::size_t into : {0, 1, 2, 5}) cuts.push_back(cut_into_fields(input, into));
        if (h.size < 2000) {
            for (std::size_t cut = 1; cut < h.size + 1; ++cut) {
                cuts.push_back({std::string_view(input).substr(0, cut), std::string_view(input).substr(cut)});
            }
        }
        for (const auto& reads : cuts) {
            const std::string out = serve_http1_bytes(reads, echo_handler, limits);
            const std::string where = shown + ", " + std::to_string(reads.size()) + " reads, the first of " +
                                      std::to_string(reads[0].size());
            if (fits) {
                EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n")) << where;
                EXPECT_THAT(out, HasSubstr("GET /after")) << where;
            } else {
                EXPECT_THAT(out, StartsWith("HTTP/1.1 431 ")) << where;
                EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u) << where;
                EXPECT_THAT(out, HasSubstr("\r\nConnection: close\r\n")) << where;
            }
        }
    }
}

TEST(http1, a_head_that_never_ends_is_refused_once_past_the_limit) {
    // Every read ends a byte into the next field, so that the parser has
    // taken every field before: whatever it holds, the connection is refused
    // as soon as the head it has seen is over the limit.
    ConnectionLimits limits;
    Http1Engine engine = make_http1_engine(limits);
    const std::string first = "GET /x HTTP/1.1\r\nU";
    const std::string field = "ser-Agent: ua\r\nU";
    std::size_t sent = 0;
    Http1Step step = http1_next(engine);
    for (int read = 0; read < 100000 && std::holds_alternative<Http1Read>(step); ++read) {
        const std::string_view bytes = read == 0 ? first : field;
        const auto space = http1_read_space(engine, bytes.size());
        bytes.copy(static_cast<char*>(space.data()), bytes.size());
        http1_received(engine, bytes.size());
        sent += bytes.size();
        step = http1_next(engine);
    }
    ASSERT_TRUE(std::holds_alternative<Http1Write>(step)) << sent << " bytes sent";
    EXPECT_THAT(std::string(std::get<Http1Write>(step).bytes), StartsWith("HTTP/1.1 431 "));
    EXPECT_TRUE(std::get<Http1Write>(step).close_after);
    EXPECT_GT(sent, limits.header_bytes);
    EXPECT_LE(sent, limits.header_bytes + field.size());
}

TEST(http1, a_client_that_expects_100_continue_is_told_to_go_on) {
    // The input is 64 bytes, so it makes eight reads. The head is 61 bytes long, which puts its
    // end and all of "abc" in the last read: the interim answer is expected even when the body
    // arrives together with the end of the head.
    const std::string out = serve_http1_bytes(
        in_reads_of("POST /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", 8), echo_handler);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr("POST /x"));
}

TEST(http1, a_trailer_adds_no_field_to_the_request) {
    // The trailer is read and dropped with the body: it cannot give the
    // request a user agent (or a host, or an address) its head did not have.
    const std::string out = serve_http1_bytes(
        "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nUser-Agent: trailer\r\nHost: b\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n",
        echo_handler);
    EXPECT_THAT(out, HasSubstr("\r\n\r\nPOST /tHTTP/1.1 200 OK\r\n")) << out;
    EXPECT_THAT(out, HasSubstr("GET /next ua=x"));
}

TEST(http1, an_http10_client_is_never_sent_100_continue) {
    // HTTP/1.0 has no interim answers: its client sends the body unasked,
    // and the one answer is the last.
    const std::string out = serve_http1_bytes(
        in_reads_of("POST /x HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", 8), echo_handler);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr("POST /x"));
    EXPECT_EQ(count_of(out, "HTTP/1.1 "), 1u) << out;
}

// The engine's step, checked to be a read for `wait`.
void expect_read(const Http1Step& step, Http1Wait wait, bool restart_clock, const char* where) {
    const auto* read = std::get_if<Http1Read>(&step);
    // The assertion leaves only this helper, not the test that called it, but that is enough to
    // keep the null pointer from being followed. `where` names the call, since a failure is
    // reported at a line in here.
    ASSERT_NE(read, nullptr) << where;
    EXPECT_EQ(read->wait, wait) << where;
    EXPECT_EQ(read->restart_clock, restart_clock) << where;
}

TEST(http1, each_wait_runs_under_its_own_limit) {
    ConnectionLimits limits;
    limits.header_timeout = std::chrono::seconds(3);
    limits.idle_timeout = std::chrono::seconds(7);
    EXPECT_EQ(http1_wait_limit(Http1Wait::next_request, limits), limits.idle_timeout);
    EXPECT_EQ(http1_wait_limit(Http1Wait::rest_of_head, limits), limits.header_timeout);
    EXPECT_EQ(http1_wait_limit(Http1Wait::body, limits), limits.idle_timeout);

    Http1Engine engine = make_http1_engine(limits);
    const auto receive = [&](std::string_view bytes) {
        const auto space = http1_read_space(engine, bytes.size());
        bytes.copy(static_cast<char*>(space.data()), bytes.size());
        http1_received(engine, bytes.size());
        return http1_next(engine);
    };
    expect_read(http1_next(engine), Http1Wait::next_request, true, "before any byte");
    // A head's time runs from its first byte, however slowly the rest comes.
    expect_read(receive("POST /x HTTP/1.1\r\nContent-"), Http1Wait::rest_of_head, true, "head begun");
    expect_read(receive("Length: 6\r\nExpect: 100-continue\r\n"), Http1Wait::rest_of_head, false, "head goes on");
    expect_read(http1_next(engine), Http1Wait::rest_of_head, false, "asked again with nothing new");

    const Http1Step go_on = receive("\r\n");
    ASSERT_TRUE(std::holds_alternative<Http1Write>(go_on));
    EXPECT_EQ(std::get<Http1Write>(go_on).bytes, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_FALSE(std::get<Http1Write>(go_on).close_after);
    // Each part of a body gives the client its time again.
    expect_read(http1_next(engine), Http1Wait::body, true, "body expected");
    expect_read(receive("abc"), Http1Wait::body, true, "body goes on");

    Http1Step post = receive("def");
    ASSERT_TRUE(std::holds_alternative<Http1Request>(post));
    EXPECT_EQ(std::get<Http1Request>(post).request.method, "POST");
    EXPECT_TRUE(std::get<Http1Request>(post).keep_alive);
    EXPECT_FALSE(std::get<Http1Request>(post).head_only);
    const Http1Answer answer = http1_answer(engine, echo(std::get<Http1Request>(post).request));
    EXPECT_THAT(std::string(answer.head), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(answer.text, "POST /x");
    EXPECT_FALSE(answer.close_after);

    expect_read(http1_next(engine), Http1Wait::next_request, true, "after the answer");
    Http1Step head = receive("HEAD /y HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<Http1Request>(head));
    EXPECT_TRUE(std::get<Http1Request>(head).head_only);
    EXPECT_FALSE(std::get<Http1Request>(head).keep_alive);
    const Http1Answer last = http1_answer(engine, echo(std::get<Http1Request>(head).request));
    EXPECT_THAT(std::string(last.head), HasSubstr("\r\nConnection: close\r\nContent-Length: 7\r\n\r\n"));
    EXPECT_EQ(last.text, "");
    EXPECT_TRUE(last.close_after);
}

TEST(http1, a_failed_request_is_reported_and_closes_the_connection) {
    ::testing::internal::CaptureStderr();
    const std::string out =
        serve_http1_bytes("GET /fail HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n", echo_handler);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not do it: on purpose\n");
    // HTTP/1 has no way to abandon one request alone, so the failed request gets no answer and the
    // one piped behind it is dropped as well.
    EXPECT_EQ(out, "");
}

TEST(http1, file_bodies_stream_their_range) {
    const testing::TempDir dir;
    testing::write_file(dir / "big", std::string(100000, 'x') + "END");
    const RequestHandler handler = [&](const HttpRequest&) {
        Response response;
        response.status = 206;
        // The file holds 100003 bytes, and the range starts at 99998: two of the x characters,
        // then "END". A fresh descriptor is opened per request because the response takes it over.
        response.body = FileBody{UniqueFd(::open((dir / "big").c_str(), O_RDONLY)), 99998, 5};
        return response;
    };
    const std::string out = serve_http1_bytes("GET / HTTP/1.1\r\n\r\n", handler);
    EXPECT_THAT(out, HasSubstr("Content-Length: 5\r\n"));
    EXPECT_TRUE(out.ends_with("\r\n\r\nxxEND")) << out.substr(out.size() - 20);
}

TEST(http2, concurrent_streams_are_answered) {
    Client client;
    const auto first = client.request("GET", "/one?x=1", {{"user-agent", "curl/8.5.0"}});
    const auto second = client.request("HEAD", "/two");
    const auto third = client.request("GET", "/fail");
    ::testing::internal::CaptureStderr();
    client.receive(serve_http2_bytes(client.bytes_to_send(), echo_handler));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not do it: on purpose\n");

    EXPECT_EQ(client.streams[first].headers[":status"], "200");
    EXPECT_EQ(client.streams[first].body, "GET /one?x=1 ua=curl/8.5.0 authority=example.org");
    // Worked out from the echoed text: "GET /one?x=1" is 12 bytes, " ua=curl/8.5.0" is 14 and "
    // authority=example.org" is 22, which makes 48.
    EXPECT_EQ(client.streams[first].headers["content-length"], "48");
    EXPECT_FALSE(client.streams[first].headers["date"].empty());

    EXPECT_EQ(client.streams[second].headers[":status"], "200");
    // "HEAD /two" is 9 bytes and the authority part 22. The length is announced although no body
    // follows.
    EXPECT_EQ(client.streams[second].headers["content-length"], "31");
    EXPECT_EQ(client.streams[second].body, "");

    EXPECT_TRUE(client.streams[third].closed);
    EXPECT_EQ(client.streams[third].reset, NGHTTP2_INTERNAL_ERROR);
    // Unlike in HTTP/1, a failed request costs only its own stream; the connection and the other
    // two answers are unaffected.
    EXPECT_FALSE(client.goaway);
}

TEST(http2, oversized_heads_and_control_bytes_in_paths_are_refused) {
    Client client;
    // Neither header passes the default limit of 16384 bytes alone, but 12000 and 6000 together
    // do, so the limit has to apply to the sum.
    const auto big = client.request("GET", "/big", {{"x-filler", std::string(12000, 'a')}, {"x-more", std::string(6000, 'b')}});
    const auto escape = client.request("GET", "/a\x1b[31mred");
    client.receive(serve_http2_bytes(client.bytes_to_send(), echo_handler));
    EXPECT_EQ(client.streams[big].headers[":status"], "431");
    // nghttp2 may refuse such a path itself, with a stream reset.
    auto& refused = client.streams[escape];
    EXPECT_TRUE(refused.headers[":status"] == "400" || refused.reset == NGHTTP2_PROTOCOL_ERROR);
    // Whichever side refuses, the path must not be echoed back, or its escape sequence could reach
    // a terminal.
    EXPECT_EQ(refused.body.find("red"), std::string::npos);
}

TEST(http2, two_hosts_and_transfer_encoding_reset_the_stream) {
    // What HTTP/1.1 refuses with 400 nghttp2 finds malformed itself: two
    // host fields, two :authority, and Transfer-Encoding, which HTTP/2 has
    // no use for. The stream is reset before the handler sees it.
    Client client;
    const auto hosts = client.request("GET", "/a", {{"host", "example.org"}, {"host", "other.org"}});
    const auto authorities = client.request("GET", "/b", {{":authority", "other.org"}});
    const auto coding = client.request("POST", "/c", {{"transfer-encoding", "chunked"}});
    const auto plain = client.request("GET", "/d", {{"host", "example.org"}});
    client.receive(serve_http2_bytes(client.bytes_to_send(), echo_handler));
    for (const auto id : {hosts, authorities, coding}) {
        EXPECT_EQ(client.streams[id].reset, NGHTTP2_PROTOCOL_ERROR) << id;
        EXPECT_EQ(client.streams[id].body, "") << id;
    }
    EXPECT_EQ(client.streams[plain].body, "GET /d authority=example.org");
    EXPECT_FALSE(client.goaway);
}

TEST(http2, garbage_after_the_preface_ends_the_connection_with_goaway) {
    Client client;
    const std::string out =
        serve_http2_bytes(std::string(http2_preface) + "this is not a frame at all, not at all", echo_handler);
    client.receive(out);
    EXPECT_TRUE(client.goaway);
    const auto connection = make_http2_engine(echo_handler, {});
    EXPECT_FALSE(http2_receive(*connection, "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"));  // broken preface
}

TEST(http2, after_a_flood_nothing_more_is_answered_from_memory_as_on_a_connection) {
    Client client;
    const auto id = client.request("GET", "/one");
    std::string input = client.bytes_to_send();
    // More PINGs than the acknowledgements the server lets wait.
    const std::string ping("\x00\x00\x08\x06\x00\x00\x00\x00\x00" "12345678", 17);
    for (int i = 0; i < 1100; ++i) input += ping;
    const auto engine = make_http2_engine(echo_handler, {});
    EXPECT_FALSE(http2_receive(*engine, input));
    client.receive(serve_http2_bytes(input, echo_handler));
    EXPECT_EQ(client.streams[id].headers.count(":status"), 0u);
}

TEST(http2, requests_one_after_another_on_one_connection) {
    Client client;
    const auto connection = make_http2_engine(echo_handler, {});
    for (int i = 0; i < 3; ++i) {
        const auto id = client.request("GET", "/n" + std::to_string(i));
        ASSERT_TRUE(http2_receive(*connection, client.bytes_to_send()));
        EXPECT_TRUE(http2_answer_next(*connection));
        EXPECT_FALSE(http2_answer_next(*connection));
        const auto out = http2_collect_output(*connection, 1 << 20);
        ASSERT_TRUE(out);
        client.receive(std::string(*out));
        EXPECT_EQ(client.streams[id].headers[":status"], "200") << i;
        EXPECT_EQ(client.streams[id].body, "GET /n" + std::to_string(i) + " authority=example.org") << i;
        EXPECT_FALSE(client.goaway);
    }
}

TEST(http2, waiting_requests_are_answered_in_order_and_reset_ones_are_not) {
    std::vector<std::string> answered;
    const RequestHandler recording = [&](const HttpRequest& request) {
        answered.push_back(request.target);
        return echo(request);
    };
    Client client;
    const auto connection = make_http2_engine(recording, {});
    const auto first = client.request("GET", "/first");
    const auto dropped = client.request("GET", "/dropped");
    const auto last = client.request("GET", "/last");
    ASSERT_TRUE(http2_receive(*connection, client.bytes_to_send()));
    EXPECT_TRUE(answered.empty());  // nothing is made before the loop asks

    EXPECT_TRUE(http2_answer_next(*connection));
    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, dropped, NGHTTP2_CANCEL);
    ASSERT_TRUE(http2_receive(*connection, client.bytes_to_send()));
    while (http2_answer_next(*connection)) {
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"/first", "/last"}));

    const auto out = http2_collect_output(*connection, 1 << 20);
    ASSERT_TRUE(out);
    client.receive(std::string(*out));
    EXPECT_EQ(client.streams[first].body, "GET /first authority=example.org");
    EXPECT_EQ(client.streams[last].body, "GET /last authority=example.org");
    EXPECT_FALSE(client.goaway);
}

// Runs the exchange to its end the way the server does: frames collected in
// rounds of at most about `round_bytes`, the client's acknowledgements and
// window updates fed back after each. Returns the rounds in order.
std::vector<std::string> exchange_in_rounds(Client& client, Http2Engine& connection, std::size_t round_bytes) {
    std::vector<std::string> rounds;
    for (;;) {
        EXPECT_TRUE(http2_receive(connection, client.bytes_to_send()));
        while (http2_answer_next(connection)) {
        }
        const auto frames = http2_collect_output(connection, round_bytes);
        EXPECT_TRUE(frames);
        if (!frames || frames->empty()) return rounds;
        std::string out(*frames);
        // One whole DATA frame of 16 KB may go past the bound, no more.
        EXPECT_LT(out.size(), round_bytes + 16 * 1024 + 9);
        client.receive(out);
        rounds.push_back(std::move(out));
    }
}

// A client that lets the server send as much as it likes, as browsers and
// load generators do.
void open_windows(Client& client) {
    // This setting covers the windows of single streams only, at the largest size the protocol
    // allows. The window of the connection as a whole, stream 0, is raised by the separate call
    // below; leaving out either would let flow control stall big bodies.
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1};
    nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_session_set_local_window_size(client.session, NGHTTP2_FLAG_NONE, 0, (1 << 30));
}

TEST(http2, file_and_text_bodies_arrive_whole_however_the_output_is_cut) {
    const testing::TempDir dir;
    std::string file_bytes;
    for (int i = 0; file_bytes.size() < 200000; ++i) file_bytes += std::to_string(i) + ",";
    testing::write_file(dir / "big", file_bytes);
    const std::string text(70000, 't');
    const RequestHandler handler = [&](const HttpRequest& request) {
        if (request.target == "/text") return text_response(200, "text/plain", text);
        Response response;
        response.status = 206;
        response.body = FileBody{UniqueFd(::open((dir / "big").c_str(), O_RDONLY)), 7, 150000};
        return response;
    };
    // 1 << 20 takes every frame at once; 1000 stops after each DATA frame;
    // 40000 stops in the middle of the answers.
    std::string whole_output;
    for (const std::size_t round_bytes : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{40000}}) {
        Client client;
        open_windows(client);
        const auto connection = make_http2_engine(handler, {});
        const auto file = client.request("GET", "/file");
        const auto head = client.request("HEAD", "/file");
        const auto text_id = client.request("GET", "/text");
        std::string output;
        for (const auto& round : exchange_in_rounds(client, *connection, round_bytes)) output += round;
        EXPECT_EQ(client.streams[file].headers["content-length"], "150000") << round_bytes;
        EXPECT_TRUE(client.streams[file].body == file_bytes.substr(7, 150000)) << round_bytes;
        EXPECT_EQ(client.streams[file].reset, 0u) << round_bytes;
        EXPECT_EQ(client.streams[head].headers["content-length"], "150000") << round_bytes;
        EXPECT_EQ(client.streams[head].body, "") << round_bytes;
        EXPECT_TRUE(client.streams[text_id].body == text) << round_bytes;
        for (const auto id : {file, head, text_id}) EXPECT_TRUE(client.streams[id].closed) << round_bytes;
        EXPECT_FALSE(client.goaway);
        // Where the output is cut changes nothing in it.
        if (whole_output.empty()) whole_output = output;
        EXPECT_TRUE(output == whole_output) << round_bytes;
    }
}

TEST(http2, a_file_that_shrinks_resets_its_stream_and_spares_the_others) {
    const testing::TempDir dir;
    testing::write_file(dir / "short", std::string(20000, 's'));
    // Longer than the file: the file shrank after it was looked at. With
    // 30000 the rest of the body after the first frame is small enough to be
    // read ahead with it, and that read comes up short.
    for (const std::uint64_t claimed : {50000u, 30000u}) {
        const RequestHandler handler = [&](const HttpRequest& request) {
            if (request.target != "/short") return echo(request);
            Response response;
            response.body = FileBody{UniqueFd(::open((dir / "short").c_str(), O_RDONLY)), 0, claimed};
            return response;
        };
        Client client;
        open_windows(client);
        const auto connection = make_http2_engine(handler, {});
        const auto shrunk = client.request("GET", "/short");
        const auto other = client.request("GET", "/other");
        exchange_in_rounds(client, *connection, 1 << 20);
        EXPECT_EQ(client.streams[shrunk].headers[":status"], "200") << claimed;
        EXPECT_EQ(client.streams[shrunk].reset, NGHTTP2_INTERNAL_ERROR) << claimed;
        // Only whole frames of the file went out.
        EXPECT_EQ(client.streams[shrunk].body, std::string(16384, 's')) << claimed;
        EXPECT_EQ(client.streams[other].body, "GET /other authority=example.org") << claimed;
        EXPECT_FALSE(client.goaway) << claimed;
    }
}

TEST(http2, a_small_answer_is_not_held_behind_a_big_one) {
    const testing::TempDir dir;
    testing::write_file(dir / "big", std::string(2 * 1024 * 1024, 'b'));
    const RequestHandler handler = [&](const HttpRequest& request) {
        if (request.target != "/big") return echo(request);
        Response response;
        response.body = FileBody{UniqueFd(::open((dir / "big").c_str(), O_RDONLY)), 0, 2 * 1024 * 1024};
        return response;
    };
    Client client;
    open_windows(client);
    const auto connection = make_http2_engine(handler, {});
    const auto big = client.request("GET", "/big");
    const auto small = client.request("GET", "/small");
    const auto rounds = exchange_in_rounds(client, *connection, 64 * 1024);
    EXPECT_EQ(client.streams[big].body.size(), 2u * 1024 * 1024);
    EXPECT_EQ(client.streams[small].body, "GET /small authority=example.org");
    // The small answer is complete within the first round, long before the
    // big one ends.
    ASSERT_GT(rounds.size(), 10u);
    EXPECT_THAT(rounds[0], HasSubstr("GET /small authority=example.org"));
}

// Sends what the client has to send, then makes every answer the server may
// make and collects its frames, in rounds as the server does, until nothing
// more comes: for the client when `deliver`, otherwise dropped, as by a
// client that reads but never opens its windows itself.
void exchange_once(Client& client, Http2Engine& connection, bool deliver = true) {
    ASSERT_TRUE(http2_receive(connection, client.bytes_to_send()));
    for (;;) {
        bool made = false;
        while (http2_answer_next(connection)) made = true;
        const auto frames = http2_collect_output(connection, 1 << 20);
        ASSERT_TRUE(frames);
        if (!made && frames->empty()) return;
        if (deliver) client.receive(std::string(*frames));
    }
}

TEST(http2, answers_wait_unmade_while_flow_control_holds_back_what_was_made) {
    int made = 0;
    const RequestHandler handler = [&](const HttpRequest& request) {
        ++made;
        return text_response(200, "text/plain", std::string(request.target == "/big" ? 70000 : 6000, 'a'));
    };
    const nghttp2_settings_entry closed_windows{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};

    // Streams whose windows stay shut: the answers made wait within the
    // connection's budget, the rest unmade.
    ConnectionLimits limits;
    limits.connection_answer_budget = 10000;
    const auto held = make_http2_engine(handler, limits);
    Client shut;
    nghttp2_submit_settings(shut.session, NGHTTP2_FLAG_NONE, &closed_windows, 1);
    std::vector<std::int32_t> streams;
    for (int i = 0; i < 10; ++i) streams.push_back(shut.request("GET", "/"));
    exchange_once(shut, *held);
    EXPECT_EQ(made, 2);  // the second passes the budget
    EXPECT_TRUE(http2_held_back(*held));
    // What the client lets leave makes room for the next.
    nghttp2_submit_window_update(shut.session, NGHTTP2_FLAG_NONE, streams[0], 6000);
    exchange_once(shut, *held);
    EXPECT_EQ(shut.streams[streams[0]].body, std::string(6000, 'a'));
    EXPECT_EQ(made, 3);

    // Once neither a stream's window nor the connection's has room, its
    // answer is not made at all, budget or not.
    made = 0;
    const auto drained = make_http2_engine(handler, {});
    Client thirsty;
    nghttp2_submit_settings(thirsty.session, NGHTTP2_FLAG_NONE, &closed_windows, 1);
    const auto big = thirsty.request("GET", "/big");
    exchange_once(thirsty, *drained, false);
    nghttp2_submit_window_update(thirsty.session, NGHTTP2_FLAG_NONE, big, 70000);
    exchange_once(thirsty, *drained, false);  // the connection's 65535 bytes leave
    thirsty.request("GET", "/small");
    exchange_once(thirsty, *drained, false);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(http2_held_back(*drained));
    nghttp2_submit_window_update(thirsty.session, NGHTTP2_FLAG_NONE, 0, 10000);
    exchange_once(thirsty, *drained, false);
    EXPECT_EQ(made, 2);
}

// nghttp2's allocator with a budget: every allocation after the first
// `budget` fails, as when the process runs out of memory.
struct AllocationBudget {
    int budget = 0;
    int made = 0;
};

void* budgeted_malloc(std::size_t size, void* data) {
    auto& allocations = *static_cast<AllocationBudget*>(data);
    // Refused attempts are counted as well, so `made` above `budget` means that at least one
    // allocation failed. With a budget of 2 the third attempt fails and leaves `made` at 3.
    return allocations.made++ < allocations.budget ? std::malloc(size) : nullptr;
}
void budgeted_free(void* pointer, void*) { std::free(pointer); }
void* budgeted_calloc(std::size_t count, std::size_t size, void* data) {
    auto& allocations = *static_cast<AllocationBudget*>(data);
    return allocations.made++ < allocations.budget ? std::calloc(count, size) : nullptr;
}
void* budgeted_realloc(void* pointer, std::size_t size, void* data) {
    auto& allocations = *static_cast<AllocationBudget*>(data);
    // A refusal leaves the old block untouched, as realloc itself does, so its owner can still
    // free it.
    return allocations.made++ < allocations.budget ? std::realloc(pointer, size) : nullptr;
}

TEST(http2, running_out_of_memory_at_any_allocation_ends_the_connection_cleanly) {
    // Each budget fails one allocation later than the one before, until a
    // whole exchange fits in it.
    for (int budget = 0;; ++budget) {
        AllocationBudget allocations{budget};
        nghttp2_mem memory{&allocations, budgeted_malloc, budgeted_free, budgeted_calloc, budgeted_realloc};
        ::testing::internal::CaptureStderr();
        const auto connection = make_http2_engine(echo_handler, {}, &memory);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        if (!connection) {
            EXPECT_EQ(errors, "could not start an HTTP/2 session: Out of memory\n") << budget;
            continue;
        }
        Client client;
        const auto id = client.request("GET", "/page");
        bool healthy = http2_receive(*connection, client.bytes_to_send());
        while (healthy && http2_answer_next(*connection)) {
        }
        const auto out = http2_collect_output(*connection, 1 << 20);
        healthy = out && healthy;
        if (out) client.receive(std::string(*out));
        if (allocations.made <= budget) {
            // Nothing failed: the request was answered, and every allocation
            // before has been made to fail once.
            ASSERT_TRUE(healthy);
            EXPECT_EQ(client.streams[id].body, "GET /page authority=example.org");
            EXPECT_GT(budget, 2);
            break;
        }
    }
}
}  // namespace
}  // namespace quarn
