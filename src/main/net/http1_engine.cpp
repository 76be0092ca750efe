#include "main/net/http1_engine.hpp"

#include "common/fd_io.hpp"
#include "main/net/http_date.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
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

// The longest method the server knows ("UNSUBSCRIBE"). A longer one is
// none that it implements (501), known as soon as that much has come.
constexpr std::size_t longest_known_method = 11;

// Whether `start`, the beginning of a request line, has a method longer
// than any known.
bool has_too_long_method(std::string_view start) {
    const std::string_view method = start.substr(0, longest_known_method + 1);
    return method.size() > longest_known_method && method.find(' ') == std::string_view::npos;
}

// The refusal for a head that has passed its limit without ending. While
// its request line has not ended, the fault is the method's (501) or the
// target's (414), and only the fields' after that (431).
unsigned status_for_head_limit(const Http1Connection& connection) {
    if (!connection.parser->request.method.empty()) return 431;
    // The parser may wait for the head's end before it takes even the
    // request line: until it has, the line is at the start of the buffer,
    // and has ended if it did within the limit.
    const auto buffered = connection.input.data();
    const std::string_view start(static_cast<const char*>(buffered.data()),
                                 std::min(buffered.size(), connection.limits.header_bytes));
    if (start.find('\n') != std::string_view::npos) return 431;
    return has_too_long_method(start) ? 501 : 414;
}

// The refusal for a request that could not be read.
unsigned status_for_parse_error(const Http1Connection& connection, const error_code& error) {
    if (error == http::error::header_limit) return status_for_head_limit(connection);
    if (error == http::error::body_limit) return 413;
    if (connection.parser->method_too_long) return 501;
    return 400;
}

// Whether a field's value was folded onto further lines (obs-fold, a line
// that begins with a space or a tab): one parser joins such a line to the
// field above, another takes it for a field of its own, so that it can hide
// a field from a proxy. The parser joins a folded value in a buffer of its
// own, or, when the value's first line is empty, takes it from the line
// below: either way the value is not what follows its name on one line of
// the bytes being parsed, which end at `input_end`.
bool is_folded(std::string_view name, std::string_view value, const char* input_end) {
    const char* line_rest = name.data() + name.size() + 1;  // past the colon
    const std::less_equal<const char*> not_after;
    if (!not_after(line_rest, value.data()) || !not_after(value.data() + value.size(), input_end)) {
        return true;
    }
    // Only the spaces before the value, mostly one.
    return std::find(line_rest, value.data(), '\n') != value.data();
}

// Whether the body's end cannot be known for certain: a transfer coding other
// than a single "chunked" at the end, or any transfer coding in HTTP/1.0,
// which has none. A proxy in front could find that end elsewhere and pass on
// part of the body as a request of its own, so the request is refused (400)
// and the connection closed, as HTTP/1.1 requires.
bool has_unreliable_framing(const RequestReader& parser) {
    if (!parser.has_transfer_encoding) return false;
    return parser.malformed_transfer_encoding || parser.version < 11 || parser.transfer_codings == 0 ||
           parser.chunked_codings != 1 || !parser.chunked();
}

// The pieces of an answer's head, in order: the status line, the
// handler's headers in its order and as it named them, then the framing
// headers that belong to this layer. A Response never carries Date,
// Connection or Content-Length itself.
struct HeadParts {
    const Response& response;
    std::string_view status_code;  // and the space after it
    std::string_view reason;
    std::string_view date;         // read once: the second may turn between the walks
    std::string_view length_text;  // empty for a status without a body
    bool keep_alive;
};

// Hands `take` each piece of the head in turn. The head is measured and then
// copied by walking the same pieces twice, so the two cannot disagree.
template <typename Take>
void walk_head(const HeadParts& head, Take&& take) {
    take("HTTP/1.1 ");
    take(head.status_code);
    take(head.reason);
    take("\r\n");
    for (const auto& header : head.response.headers) {
        take(header.name);
        take(": ");
        take(header.value);
        take("\r\n");
    }
    take("Date: ");
    take(head.date);
    take("\r\n");
    if (!head.keep_alive) take("Connection: close\r\n");
    if (!head.length_text.empty()) {
        take("Content-Length: ");
        take(head.length_text);
        take("\r\n");
    }
    take("\r\n");
}

// The head into `out`, which is reused from one answer to the next and so
// grows at most once.
void format_head(std::string& out, const Response& response, std::uint64_t length, bool keep_alive) {
    for (const auto& header : response.headers) {
        if (header.name.size() > max_header_field) throw std::length_error("field name too large");
        if (header.value.size() > max_header_field) throw std::length_error("field value too large");
    }
    const char status_code[4] = {static_cast<char>('0' + response.status / 100 % 10),
                                 static_cast<char>('0' + response.status / 10 % 10),
                                 static_cast<char>('0' + response.status % 10), ' '};
    char digits[20];
    const auto digits_end = std::to_chars(std::begin(digits), std::end(digits), length).ptr;
    const HeadParts head{
        .response = response,
        .status_code = std::string_view(status_code, 4),
        .reason = reason_phrase(response.status),
        .date = current_http_date(),
        .length_text = status_has_no_body(response.status)
                           ? std::string_view()
                           : std::string_view(digits, static_cast<std::size_t>(digits_end - digits)),
        .keep_alive = keep_alive,
    };
    std::size_t size = 0;
    walk_head(head, [&size](std::string_view piece) { size += piece.size(); });
    out.resize(size);
    char* at = out.data();
    walk_head(head, [&at](std::string_view piece) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    });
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

// Hands the parser what has arrived that it has not seen. Gives the status
// to refuse the request with, or 0 while there is nothing to refuse.
//
// The parser's own header limit bounds what it looks at in one call, not
// the head: it takes each whole field as it comes and forgets it, so a head
// arriving in many reads would have no limit at all. The head is counted
// here instead, and the parser is never shown a byte of it past the limit,
// so that where the reads end changes nothing: a head that ends within the
// limit is read whatever the cuts, a fault within it is found the same way,
// and once the head's bytes, taken and still buffered, pass the limit
// without an end, it is refused (431, or 414 or 501 for its request line).
unsigned parse_buffered(Http1Connection& connection) {
    if (connection.waiting_for_bytes || connection.input.size() == 0) return 0;
    auto& parser = *connection.parser;
    const bool in_head = !parser.is_header_done();
    boost::asio::const_buffer shown = connection.input.data();
    if (in_head) {
        const std::size_t room = connection.limits.header_bytes - connection.head_bytes;
        if (room == 0) return status_for_head_limit(connection);
        if (shown.size() > room) shown = boost::asio::const_buffer(shown.data(), room);
    }
    error_code ec;
    parser.input_end = static_cast<const char*>(shown.data()) + shown.size();
    const std::size_t used = parser.put(shown, ec);
    connection.input.consume(used);
    if (in_head) connection.head_bytes += used;
    if (ec == http::error::need_more) {
        if (in_head && connection.input.size() > connection.limits.header_bytes - connection.head_bytes) {
            return status_for_head_limit(connection);
        }
        if (in_head && parser.request.method.empty()) {
            const auto buffered = connection.input.data();
            if (has_too_long_method({static_cast<const char*>(buffered.data()), buffered.size()})) return 501;
        }
        connection.waiting_for_bytes = true;
        return 0;
    }
    return ec ? status_for_parse_error(connection, ec) : 0;
}

}  // namespace

void RequestReader::on_request_impl(http::verb method, string_view method_text, string_view target,
                                    int request_version, error_code& ec) {
    if (method_text.size() > longest_known_method) {
        method_too_long = true;
        ec = http::error::bad_method;
        return;
    }
    request.method.assign(method_text.data(), method_text.size());
    request.target.assign(target.data(), target.size());
    request.headers.reserve(8);
    head_only = method == http::verb::head;
    version = request_version;
}

void RequestReader::on_field_impl(http::field name, string_view name_text, string_view value, error_code& ec) {
    // A trailer's fields are not the request's: they could name a host or
    // an address that the head did not.
    if (is_header_done()) return;
    if (is_folded(name_text, value, input_end)) {
        ec = http::error::bad_value;
        return;
    }
    if (name == http::field::transfer_encoding) {
        has_transfer_encoding = true;
        // Read whole: a list that stops at junk or at a coding's parameters
        // ("chunked;a=b") is no framing to trust.
        const http::opt_token_list codings(value);
        auto coding = codings.begin();
        for (; coding != codings.end(); ++coding) {
            ++transfer_codings;
            if (beast::iequals(*coding, "chunked")) ++chunked_codings;
        }
        malformed_transfer_encoding = malformed_transfer_encoding || coding.error();
    } else if (name == http::field::host) {
        ++host_fields;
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
        if (const unsigned status = parse_buffered(connection)) return refuse(connection, status);
        if (!parser.is_header_done()) {
            if (connection.input.size() == 0) return Http1Read{Http1Wait::next_request, true};
            const bool starts_now = !std::exchange(connection.head_begun, true);
            return Http1Read{Http1Wait::rest_of_head, starts_now};
        }
        if (has_unreliable_framing(parser)) return refuse(connection, 400);
        // Two hosts: a proxy may route by one while the page is counted
        // for the other.
        if (parser.host_fields > 1) return refuse(connection, 400);
        if (!parser.is_done()) {
            parser.eager(true);
            // A client waiting for permission would otherwise stall before
            // sending the body that has to be read (and dropped) anyway. An
            // HTTP/1.0 client knows no interim answers: it sends its body
            // unasked.
            if (parser.expects_continue && parser.version >= 11) {
                return Http1Write{continue_interim, false};
            }
        }
    }

    if (!parser.is_done()) {
        // A body is taken in parts: a part read without error is no reason
        // to stop before the end, or the rest would be parsed as the next
        // request.
        if (const unsigned status = parse_buffered(connection)) return refuse(connection, status);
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
