#include "main/net/http1_engine.hpp"

#include "common/fd_io.hpp"
#include "common/http_token.hpp"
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

// What `start`, the beginning of a request line, already says before the
// head has ended: a method longer than any known (501), or a byte no method
// holds where the method should be (400, as the parser would say); 0 while
// it may still begin a request.
unsigned refusal_for_method(std::string_view start) {
    const std::string_view method = start.substr(0, longest_known_method + 1);
    const auto end = std::find_if_not(method.begin(), method.end(), is_token_char);
    if (end == method.end()) return method.size() > longest_known_method ? 501 : 0;
    return *end == ' ' && end != method.begin() ? 0 : 400;
}

// The refusal for a head that has passed its limit without ending: the
// method's fault (501, or 400 for bytes no method holds) wherever the head
// was cut, since its start alone shows it; else, while the request line has
// not ended, the target's (414), and only the fields' after that (431).
unsigned status_for_head_limit(const Http1Engine& engine) {
    // The parser is shown no part of a head before it may have ended: the
    // request line is at the start of the buffer, and has ended if it did
    // within the limit.
    const auto buffered = engine.input.data();
    const std::string_view start(static_cast<const char*>(buffered.data()),
                                 std::min(buffered.size(), engine.limits.header_bytes));
    if (const unsigned refusal = refusal_for_method(start)) return refusal;
    return start.find('\n') != std::string_view::npos ? 431 : 414;
}

// The refusal for a request that could not be read.
unsigned status_for_parse_error(const Http1Engine& engine, const error_code& error) {
    if (error == http::error::header_limit) return status_for_head_limit(engine);
    if (error == http::error::body_limit) return 413;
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
Http1Step refuse(Http1Engine& engine, unsigned status) {
    const Response refusal = protocol_error(status);
    const auto& text = std::get<std::string>(refusal.body);
    format_head(engine.out, refusal, text.size(), false);
    engine.out += text;
    engine.closed = true;
    return Http1Write{engine.out, true};
}

// Whether `head`, the start of a request, holds an empty line ("\n\n" or
// "\n\r\n"): the earliest its head may have ended. Searches on from
// `searched`, where the last search stopped.
bool may_hold_end_of_head(std::string_view head, std::size_t& searched) {
    // Mostly the head is whole and nothing follows it.
    if (head.ends_with("\n\r\n") || head.ends_with("\n\n")) return true;
    for (std::size_t at = head.find('\n', searched); at != std::string_view::npos; at = head.find('\n', at + 1)) {
        const std::string_view after = head.substr(at + 1, 2);
        if (after.starts_with('\n') || after == "\r\n") return true;
    }
    // An empty line may yet begin in the last two bytes.
    searched = head.size() < 2 ? 0 : head.size() - 2;
    return false;
}

// Hands the parser what has arrived that it has not seen. Gives the status
// to refuse the request with, or 0 while there is nothing to refuse.
//
// The parser is shown a head only once it may have ended, and never a byte
// of it past the limit, so that where the reads end changes nothing: a head
// that ends within the limit is read whatever the cuts, and a fault within
// it is found the same way. Shown part of a head, the parser takes each
// whole field as it comes and forgets it, so that its own limit would bound
// one call, not the head; and once it has asked for more, it looks no
// further until the head's end has come, so that a field it would have
// refused at once (a bare line feed) is refused or not depending on where
// the reads ended. Once the buffered head passes the limit without an end,
// it is refused (431, or 414 or 501 for its request line).
unsigned parse_buffered(Http1Engine& engine) {
    if (engine.waiting_for_bytes || engine.input.size() == 0) return 0;
    auto& parser = *engine.parser;
    const bool in_head = !parser.is_header_done();
    boost::asio::const_buffer shown = engine.input.data();
    if (in_head && shown.size() > engine.limits.header_bytes) {
        shown = boost::asio::const_buffer(shown.data(), engine.limits.header_bytes);
    }
    const std::string_view head(static_cast<const char*>(shown.data()), in_head ? shown.size() : 0);
    if (in_head && !may_hold_end_of_head(head, engine.head_end_searched)) {
        if (engine.input.size() > engine.limits.header_bytes) return status_for_head_limit(engine);
        if (const unsigned refusal = refusal_for_method(head)) return refusal;
        engine.waiting_for_bytes = true;
        return 0;
    }
    error_code ec;
    parser.input_end = static_cast<const char*>(shown.data()) + shown.size();
    const std::size_t used = parser.put(shown, ec);
    engine.input.consume(used);
    if (ec == http::error::need_more) {
        // Shown a head that may have ended, the parser has either taken it
        // whole or refused it; it waits only for a body.
        if (in_head && !parser.is_header_done()) return 400;
        engine.waiting_for_bytes = true;
        return 0;
    }
    if (!ec) return 0;
    // Refused as the method would have been had the head not ended yet.
    if (const unsigned refusal = refusal_for_method(head)) return refusal;
    return status_for_parse_error(engine, ec);
}

}  // namespace

void RequestReader::on_request_impl(http::verb method, string_view method_text, string_view target,
                                    int request_version, error_code& ec) {
    // None the server implements: refused with 501 by its start.
    if (method_text.size() > longest_known_method) {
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

Http1Engine make_http1_engine(const ConnectionLimits& limits, beast::flat_buffer already_read) {
    return Http1Engine{.limits = limits, .input = std::move(already_read)};
}

boost::asio::mutable_buffer http1_read_space(Http1Engine& engine, std::size_t size) {
    return engine.input.prepare(size);
}

void http1_received(Http1Engine& engine, std::size_t size) {
    engine.input.commit(size);
    if (size > 0) engine.waiting_for_bytes = false;
}

std::chrono::milliseconds http1_wait_limit(Http1Wait wait, const ConnectionLimits& limits) {
    return wait == Http1Wait::rest_of_head ? limits.header_timeout : limits.idle_timeout;
}

Http1Step http1_next(Http1Engine& engine) {
    assert(!engine.closed && !engine.answering);
    // The last answer has been sent: its text or file is not kept while the
    // connection waits.
    engine.answer = {};
    engine.file_chunk.reset();
    engine.file_chunk_size = 0;
    if (!engine.parser) {
        engine.parser.emplace();
        engine.parser->header_limit(static_cast<std::uint32_t>(engine.limits.header_bytes));
        engine.parser->body_limit(engine.limits.body_bytes);
        engine.head_begun = false;
        engine.head_end_searched = 0;
    }
    auto& parser = *engine.parser;

    if (!parser.is_header_done()) {
        // The head is parsed from what is buffered and read for only while
        // incomplete: waiting for a request's first bytes is idle time, and
        // once it has begun the whole head must arrive within its time-out.
        if (const unsigned status = parse_buffered(engine)) return refuse(engine, status);
        if (!parser.is_header_done()) {
            if (engine.input.size() == 0) return Http1Read{Http1Wait::next_request, true};
            const bool starts_now = !std::exchange(engine.head_begun, true);
            return Http1Read{Http1Wait::rest_of_head, starts_now};
        }
        if (has_unreliable_framing(parser)) return refuse(engine, 400);
        // Two hosts: a proxy may route by one while the page is counted
        // for the other.
        if (parser.host_fields > 1) return refuse(engine, 400);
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
        if (const unsigned status = parse_buffered(engine)) return refuse(engine, status);
        if (!parser.is_done()) {
            // What the parser leaves unconsumed is a chunk's size line, its
            // extensions or the trailer: none may outgrow a head, or a line
            // that never ends would fill the memory.
            if (engine.input.size() >= engine.limits.header_bytes) return refuse(engine, 400);
            // The body is dropped as it comes; only a client that stops
            // sending it runs out of time.
            return Http1Read{Http1Wait::body, true};
        }
    }

    Http1Request request{std::move(parser.request), parser.head_only, parser.keep_alive()};
    engine.head_only = request.head_only;
    engine.keep_alive = request.keep_alive;
    engine.answering = true;
    engine.parser.reset();
    return request;
}

Http1Answer http1_answer(Http1Engine& engine, Response response) {
    assert(engine.answering);
    engine.answering = false;
    engine.answer = std::move(response);
    const auto& answer = engine.answer;
    const std::uint64_t length = body_length(answer);
    format_head(engine.out, answer, length, engine.keep_alive);

    Http1Answer out{.head = engine.out, .close_after = !engine.keep_alive};
    engine.closed = !engine.keep_alive;
    engine.file_left = 0;
    if (engine.head_only || status_has_no_body(answer.status)) return out;
    if (const auto* text = std::get_if<std::string>(&answer.body)) {
        out.text = *text;
    } else {
        const auto& file = std::get<FileBody>(answer.body);
        engine.file_position = file.offset;
        engine.file_left = file.length;
        out.file = &file;
        out.copy_file_in_kernel = file.length >= min_kernel_copied_file;
    }
    return out;
}

std::optional<std::string_view> http1_next_file_part(Http1Engine& engine) {
    if (engine.file_left == 0) return std::string_view();
    // Sized at the first part to what the range needs, up to one part: a
    // small file does not pay for a whole part.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(engine.file_left, max_file_part));
    if (engine.file_chunk_size == 0) {
        engine.file_chunk = std::make_unique_for_overwrite<char[]>(wanted);
        engine.file_chunk_size = wanted;
    }
    const auto& file = std::get<FileBody>(engine.answer.body);
    const ssize_t got = pread_retrying(file.file.fd, engine.file_chunk.get(), wanted, engine.file_position);
    // The file shrank or broke under us: the promised length can no longer
    // be kept, so the connection has to end.
    if (got <= 0) return std::nullopt;
    const auto part = static_cast<std::size_t>(got);
    engine.file_position += part;
    engine.file_left -= part;
    return std::string_view(engine.file_chunk.get(), part);
}

}  // namespace quarn
