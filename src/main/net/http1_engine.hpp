// HTTP/1.1 as a value: the bytes a client sent go in, and out come, one step
// at a time, the requests to answer, the bytes to send and what to wait for
// next. Keep-alive, pipelining, the head and body limits, 100-continue, the
// bodies read and dropped, and every refusal live here and only here; the
// live loop and the in-memory one (tests, fuzzing) only move bytes.
#pragma once

#include "main/net/protocol.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn {

// Beast's parser, its callbacks filling the request the routes receive
// straight away (no header container in between, names in lower case) and
// noting what framing and Expect said; bodies are never used, so they are
// counted against the limit and dropped as they arrive. One per request.
class RequestReader final : public boost::beast::http::basic_parser<true> {
public:
    HttpRequest request;
    bool head_only = false;  // HEAD
    int version = 11;
    bool has_transfer_encoding = false;
    // Across every Transfer-Encoding field.
    std::size_t transfer_codings = 0;
    std::size_t chunked_codings = 0;
    // A Transfer-Encoding value that is not wholly a list of bare codings
    // (junk, parameters, a dangling ";").
    bool malformed_transfer_encoding = false;
    std::size_t host_fields = 0;
    // The end of what the parser is being shown, which the fields it hands
    // on point into.
    const char* input_end = nullptr;
    // Whether the first Expect field asks for 100-continue.
    bool expect_seen = false;
    bool expects_continue = false;

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;
    void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                         int request_version, error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}
};

// What the connection waits for, each with its own limit.
enum class Http1Wait {
    next_request,  // nothing of a request yet: idle time
    rest_of_head,  // a head has begun: it must arrive whole within its time
    body,          // a body being dropped: only a client that stops sending it runs out of time
};

// Wait for more bytes from the client. When `restart_clock` is set the limit
// runs from now; otherwise the one already running still holds (a head's
// time counts from its first byte, however it dribbles in).
struct Http1Read {
    Http1Wait wait = Http1Wait::next_request;
    bool restart_clock = false;
};

// Send `bytes` (a 100 Continue, or a refusal) before anything else; after a
// refusal the connection ends.
struct Http1Write {
    std::string_view bytes;
    bool close_after = false;
};

// A whole request to hand to the handler; its Response goes to http1_answer.
struct Http1Request {
    HttpRequest request;
    bool head_only = false;   // HEAD: the answer's head without its body
    bool keep_alive = false;  // whether the connection stays open after the answer
};

using Http1Step = std::variant<Http1Read, Http1Write, Http1Request>;

// File ranges from this length on are better left to the kernel to copy from
// the file to the socket (sendfile) than read and written here. Measured on
// loopback, server CPU per answer: about even at 4 KB, the kernel's copy a
// quarter cheaper at 8 KB and a third at 20 KB, while at 1 KB the read and the
// one write that takes it with the head cost a fifth less.
constexpr std::uint64_t min_kernel_copied_file = 8 * 1024;

// What to send for one answer: the head, then the text body or the file
// range, whose parts come from http1_next_file_part. The head and a text
// body can leave in one write. When `copy_file_in_kernel` is set, a loop on a
// socket sends the range straight from the file after the head instead.
struct Http1Answer {
    std::string_view head;
    std::string_view text;
    const FileBody* file = nullptr;
    bool copy_file_in_kernel = false;
    bool close_after = false;
};

struct Http1Engine {
    ConnectionLimits limits;
    // Received and not yet parsed.
    boost::beast::flat_buffer input;
    // The request being read; made afresh for each one.
    std::optional<RequestReader> parser;
    bool head_begun = false;
    // How far the buffered head has been searched for its end without
    // finding one: a head that dribbles in is searched once, not again at
    // every read.
    std::size_t head_end_searched = 0;
    // The parser asked for more and has not been given any yet: it must not
    // be handed the same bytes again.
    bool waiting_for_bytes = false;
    bool answering = false;
    bool closed = false;
    bool head_only = false;
    bool keep_alive = false;
    // The head of the answer (or a whole refusal), reused from one to the next.
    std::string out;
    // The answer being sent: it owns the text or the file that the views
    // handed out point into.
    Response answer;
    std::uint64_t file_position = 0;
    std::uint64_t file_left = 0;
    std::unique_ptr<char[]> file_chunk;
    std::size_t file_chunk_size = 0;
};

// The engine of a connection whose first bytes (possibly none) are `already_read`.
Http1Engine make_http1_engine(const ConnectionLimits& limits, boost::beast::flat_buffer already_read = {});

// Room for the next read from the client, and how much of it the read filled.
boost::asio::mutable_buffer http1_read_space(Http1Engine& engine, std::size_t size);
void http1_received(Http1Engine& engine, std::size_t size);

// What comes next, from the bytes received so far. Not to be called while a
// request is being answered, nor after a write that closes.
Http1Step http1_next(Http1Engine& engine);

// Turns the handler's answer to the last Http1Request into bytes to send.
// The views stay valid until the next call on the engine.
Http1Answer http1_answer(Http1Engine& engine, Response response);

// The next part of the answer's file range, read into a buffer the
// engine keeps; empty once the range has been read whole. Nothing when
// the file no longer holds the bytes promised: the connection has to end.
std::optional<std::string_view> http1_next_file_part(Http1Engine& engine);

// How long the client has for `wait`.
std::chrono::milliseconds http1_wait_limit(Http1Wait wait, const ConnectionLimits& limits);

}  // namespace quarn
