#include "main/net/http1_engine.hpp"

#include "common/fd_io.hpp"
#include "main/net/http_date.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace quarn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::string_view continue_interim = "HTTP/1.1 100 Continue\r\n\r\n";

// File bodies are read and sent a part at a time, never loaded whole.
constexpr std::size_t max_file_part = 32 * 1024;

// The longest header name or value an answer may carry. A longer one is a
// fault in the server's own answer, not something to send: the connection
// fails and says why.
constexpr std::size_t max_header_field = 65533;

// The refusal for a request that could not be read.
unsigned status_for_parse_error(const error_code& error) {
    if (error == http::error::header_limit) return 431;
    if (error == http::error::body_limit) return 413;
    return 400;
}

// Whether the body's end cannot be known for certain: a transfer coding other
// than a single "chunked" at the end, or any transfer coding in HTTP/1.0,
// which has none. A proxy in front could find that end elsewhere and pass on
// part of the body as a request of its own, so the request is refused (400)
// and the connection closed, as HTTP/1.1 requires.
bool has_unreliable_framing(const RequestReader& parser) {
    if (!parser.has_transfer_encoding) return false;
    return parser.version < 11 || parser.transfer_codings == 0 || parser.chunked_codings != 1 || !parser.chunked();
}

// The status line, the handler's headers in its order and as it named them,
// then the framing headers that belong to this layer. A Response never
// carries Date, Connection or Content-Length itself. Measured first and
// then copied in, so that the reused buffer grows at most once.
void format_head(std::string& out, const Response& response, std::uint64_t length, bool keep_alive) {
    constexpr std::string_view close_line = "Connection: close\r\n";
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    const std::string& date = current_http_date();
    const bool has_length = !status_has_no_body(response.status);
    char digits[20];
    const auto digits_end = std::to_chars(std::begin(digits), std::end(digits), length).ptr;
    const std::string_view length_text(digits, static_cast<std::size_t>(digits_end - digits));

    std::size_t size = std::string_view("HTTP/1.1 200 \r\n").size() + reason.size();
    for (const auto& header : response.headers) {
        if (header.name.size() > max_header_field) throw std::length_error("field name too large");
        if (header.value.size() > max_header_field) throw std::length_error("field value too large");
        size += header.name.size() + header.value.size() + 4;
    }
    size += std::string_view("Date: \r\n").size() + date.size();
    if (!keep_alive) size += close_line.size();
    if (has_length) size += std::string_view("Content-Length: \r\n").size() + length_text.size();
    size += 2;

    out.resize(size);
    char* at = out.data();
    const auto put = [&at](std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    put("HTTP/1.1 ");
    *at++ = static_cast<char>('0' + response.status / 100 % 10);
    *at++ = static_cast<char>('0' + response.status / 10 % 10);
    *at++ = static_cast<char>('0' + response.status % 10);
    *at++ = ' ';
    put(std::string_view(reason.data(), reason.size()));
    put("\r\n");
    for (const auto& header : response.headers) {
        put(header.name);
        put(": ");
        put(header.value);
        put("\r\n");
    }
    put("Date: ");
    put(date);
    put("\r\n");
    if (!keep_alive) put(close_line);
    if (has_length) {
        put("Content-Length: ");
        put(length_text);
        put("\r\n");
    }
    put("\r\n");
    assert(at == out.data() + out.size());
}

// A refusal made by this layer: the whole answer, after which the
// connection ends.
Http1Step refuse(Http1Connection& connection, unsigned status) {
    const Response refusal = protocol_error(status);
    const auto& text = std::get<std::string>(refusal.body);
    format_head(connection.out, refusal, text.size(), false);
    connection.out += text;
    connection.closed = true;
    return Http1Write{connection.out, true};
}

// Hands the parser what has arrived that it has not seen. False when it
// stopped on an error (left in `ec`).
//
// The parser's own header limit bounds what it looks at in one call, not
// the head: it takes each whole field as it comes and forgets it, so a head
// arriving in many reads would have no limit at all. The head is counted
// here instead, and the parser is never shown a byte of it past the limit,
// so that where the reads end changes nothing: a head that ends within the
// limit is read whatever the cuts, a fault within it is found the same way,
// and once the head's bytes, taken and still buffered, pass the limit
// without an end, it is refused (431).
bool parse_buffered(Http1Connection& connection, error_code& ec) {
    if (connection.waiting_for_bytes || connection.input.size() == 0) return true;
    auto& parser = *connection.parser;
    const bool in_head = !parser.is_header_done();
    boost::asio::const_buffer shown = connection.input.data();
    if (in_head) {
        const std::size_t room = connection.limits.header_bytes - connection.head_bytes;
        if (room == 0) {
            ec = http::error::header_limit;
            return false;
        }
        if (shown.size() > room) shown = boost::asio::const_buffer(shown.data(), room);
    }
    const std::size_t used = parser.put(shown, ec);
    connection.input.consume(used);
    if (in_head) connection.head_bytes += used;
    if (ec == http::error::need_more) {
        ec = {};
        if (in_head && connection.input.size() > connection.limits.header_bytes - connection.head_bytes) {
            ec = http::error::header_limit;
            return false;
        }
        connection.waiting_for_bytes = true;
    }
    return !ec;
}

}  // namespace

void RequestReader::on_request_impl(http::verb method, string_view method_text, string_view target,
                                    int request_version, error_code&) {
    request.method.assign(method_text.data(), method_text.size());
    request.target.assign(target.data(), target.size());
    request.headers.reserve(8);
    head_only = method == http::verb::head;
    version = request_version;
}

void RequestReader::on_field_impl(http::field name, string_view name_text, string_view value, error_code&) {
    if (name == http::field::transfer_encoding) {
        has_transfer_encoding = true;
        for (const auto& coding : http::token_list(value)) {
            ++transfer_codings;
            if (beast::iequals(coding, "chunked")) ++chunked_codings;
        }
    } else if (name == http::field::expect && !std::exchange(expect_seen, true)) {
        expects_continue = beast::iequals(value, "100-continue");
    }
    Header& header = request.headers.emplace_back();
    header.name.resize(name_text.size());
    std::transform(name_text.begin(), name_text.end(), header.name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    });
    header.value.assign(value.data(), value.size());
}

Http1Connection make_http1_connection(const ConnectionLimits& limits, beast::flat_buffer already_read) {
    return Http1Connection{.limits = limits, .input = std::move(already_read)};
}

boost::asio::mutable_buffer http1_read_space(Http1Connection& connection, std::size_t size) {
    return connection.input.prepare(size);
}

void http1_received(Http1Connection& connection, std::size_t size) {
    connection.input.commit(size);
    if (size > 0) connection.waiting_for_bytes = false;
}

std::chrono::milliseconds http1_wait_limit(Http1Wait wait, const ConnectionLimits& limits) {
    return wait == Http1Wait::rest_of_head ? limits.header_timeout : limits.idle_timeout;
}

Http1Step http1_next(Http1Connection& connection) {
    assert(!connection.closed && !connection.answering);
    // The last answer has been sent: its text or file is not kept while the
    // connection waits.
    connection.answer = {};
    connection.file_chunk.reset();
    connection.file_chunk_size = 0;
    error_code ec;
    if (!connection.parser) {
        connection.parser.emplace();
        connection.parser->header_limit(static_cast<std::uint32_t>(connection.limits.header_bytes));
        connection.parser->body_limit(connection.limits.body_bytes);
        connection.head_begun = false;
        connection.head_bytes = 0;
    }
    auto& parser = *connection.parser;

    if (!parser.is_header_done()) {
        // The head is parsed from what is buffered and read for only while
        // incomplete: waiting for a request's first bytes is idle time, and
        // once it has begun the whole head must arrive within its time-out.
        if (!parse_buffered(connection, ec)) return refuse(connection, status_for_parse_error(ec));
        if (!parser.is_header_done()) {
            if (connection.input.size() == 0) return Http1Read{Http1Wait::next_request, true};
            const bool starts_now = !std::exchange(connection.head_begun, true);
            return Http1Read{Http1Wait::rest_of_head, starts_now};
        }
        if (has_unreliable_framing(parser)) return refuse(connection, 400);
        if (!parser.is_done()) {
            parser.eager(true);
            // A client waiting for permission would otherwise stall before
            // sending the body that has to be read (and dropped) anyway.
            if (parser.expects_continue) {
                return Http1Write{continue_interim, false};
            }
        }
    }

    if (!parser.is_done()) {
        // A body is taken in parts: a part read without error is no reason
        // to stop before the end, or the rest would be parsed as the next
        // request.
        if (!parse_buffered(connection, ec)) return refuse(connection, status_for_parse_error(ec));
        if (!parser.is_done()) {
            // What the parser leaves unconsumed is a chunk's size line, its
            // extensions or the trailer: none may outgrow a head, or a line
            // that never ends would fill the memory.
            if (connection.input.size() >= connection.limits.header_bytes) return refuse(connection, 400);
            // The body is dropped as it comes; only a client that stops
            // sending it runs out of time.
            return Http1Read{Http1Wait::body, true};
        }
    }

    Http1Request request{std::move(parser.request), parser.head_only, parser.keep_alive()};
    connection.head_only = request.head_only;
    connection.keep_alive = request.keep_alive;
    connection.answering = true;
    connection.parser.reset();
    return request;
}

Http1Answer http1_answer(Http1Connection& connection, Response response) {
    assert(connection.answering);
    connection.answering = false;
    connection.answer = std::move(response);
    const auto& answer = connection.answer;
    const std::uint64_t length = body_length(answer);
    format_head(connection.out, answer, length, connection.keep_alive);

    Http1Answer out{.head = connection.out, .close_after = !connection.keep_alive};
    connection.closed = !connection.keep_alive;
    connection.file_left = 0;
    if (connection.head_only || status_has_no_body(answer.status)) return out;
    if (const auto* text = std::get_if<std::string>(&answer.body)) {
        out.text = *text;
    } else {
        const auto& file = std::get<FileBody>(answer.body);
        connection.file_position = file.offset;
        connection.file_left = file.length;
        out.file = &file;
        out.copy_file_in_kernel = file.length >= min_kernel_copied_file;
    }
    return out;
}

std::optional<std::string_view> http1_next_file_part(Http1Connection& connection) {
    if (connection.file_left == 0) return std::string_view();
    // Sized at the first part to what the range needs, up to one part: a
    // small file does not pay for a whole part.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(connection.file_left, max_file_part));
    if (connection.file_chunk_size == 0) {
        connection.file_chunk = std::make_unique_for_overwrite<char[]>(wanted);
        connection.file_chunk_size = wanted;
    }
    const auto& file = std::get<FileBody>(connection.answer.body);
    const ssize_t got = pread_retrying(file.file.fd, connection.file_chunk.get(), wanted, connection.file_position);
    // The file shrank or broke under us: the promised length can no longer
    // be kept, so the connection has to end.
    if (got <= 0) return std::nullopt;
    const auto part = static_cast<std::size_t>(got);
    connection.file_position += part;
    connection.file_left -= part;
    return std::string_view(connection.file_chunk.get(), part);
}

}  // namespace quarn
