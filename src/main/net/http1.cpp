#include "main/net/http1.hpp"

#include "common/output.hpp"
#include "main/net/http_date.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <memory>
#include <span>
#include <unistd.h>
#include <vector>

namespace quarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Request bodies are never used: they are counted against the limit and
// dropped as they arrive.
struct DiscardBody {
    struct value_type {};

    struct reader {
        template <bool is_request, class Fields>
        reader(http::header<is_request, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

// The body of a Response: its text, or a byte range of its file read in
// chunks with pread so that nothing is loaded whole.
struct ResponseBody {
    using value_type = std::variant<std::string, FileBody>;

    static std::uint64_t size(const value_type& body) {
        if (const auto* text = std::get_if<std::string>(&body)) return text->size();
        return std::get<FileBody>(body).length;
    }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool is_request, class Fields>
        writer(const http::header<is_request, Fields>&, const value_type& body) : body_(body) {}

        void init(error_code& ec) {
            ec = {};
            if (const auto* file = std::get_if<FileBody>(&body_)) {
                position_ = file->offset;
                remaining_ = file->length;
            }
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            ec = {};
            if (const auto* text = std::get_if<std::string>(&body_)) {
                return std::make_pair(asio::const_buffer(text->data(), text->size()), false);
            }
            if (remaining_ == 0) return boost::none;
            const auto& file = std::get<FileBody>(body_);
            // Sized to what the file needs, up to one chunk: a text body or a
            // small file does not pay for a full chunk.
            if (!chunk_) {
                chunk_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, max_chunk));
                chunk_ = std::make_unique_for_overwrite<char[]>(chunk_size_);
            }
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_size_));
            ssize_t got;
            do {
                got = ::pread(file.file.fd, chunk_.get(), wanted, static_cast<off_t>(position_));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                // The file shrank or broke under us: the promised length can
                // no longer be kept, so the connection has to end.
                ec = got == 0 ? make_error_code(boost::system::errc::io_error)
                              : error_code(errno, boost::system::system_category());
                return boost::none;
            }
            position_ += static_cast<std::uint64_t>(got);
            remaining_ -= static_cast<std::uint64_t>(got);
            return std::make_pair(asio::const_buffer(chunk_.get(), static_cast<std::size_t>(got)), remaining_ > 0);
        }

    private:
        const value_type& body_;
        std::uint64_t position_ = 0;
        std::uint64_t remaining_ = 0;
        static constexpr std::size_t max_chunk = 32 * 1024;
        std::unique_ptr<char[]> chunk_;
        std::size_t chunk_size_ = 0;
    };
};

using RequestParser = http::request_parser<DiscardBody>;
using ResponseMessage = http::response<ResponseBody>;

void configure(RequestParser& parser, const ConnectionLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
}

HttpRequest to_request(const http::request_header<>& head) {
    HttpRequest request;
    request.method = head.method_string();
    request.target = head.target();
    request.headers.reserve(8);
    for (const auto& field : head) {
        std::string name(field.name_string());
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        request.headers.push_back({std::move(name), std::string(field.value())});
    }
    return request;
}

// A protocol-level answer to a request that could not be read. Nothing when
// the connection should just close (the client left, or sent nothing whole).
std::optional<unsigned> status_for_read_error(const error_code& error) {
    if (error == http::error::header_limit) return 431;
    if (error == http::error::body_limit) return 413;
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == beast::error::timeout || error.category() != make_error_code(http::error::bad_target).category()) {
        return std::nullopt;
    }
    return 400;
}

ResponseMessage to_message(Response&& response, bool keep_alive, bool head_only, std::uint64_t& length) {
    ResponseMessage message;
    message.result(response.status);
    message.version(11);
    for (auto& header : response.headers) message.insert(header.name, header.value);
    message.set(http::field::date, current_http_date());
    message.keep_alive(keep_alive);
    length = body_length(response);
    message.body() = std::move(response.body);
    if (!status_has_no_body(response.status)) message.content_length(length);
    if (head_only || status_has_no_body(response.status)) length = 0;
    return message;
}

bool is_head(const http::request_header<>& head) { return head.method() == http::verb::head; }

// Whether the body's end cannot be known for certain: a transfer coding other
// than a single "chunked" at the end, or any transfer coding in HTTP/1.0,
// which has none. A proxy in front could find that end elsewhere and pass on
// part of the body as a request of its own, so the request is refused (400)
// and the connection closed, as HTTP/1.1 requires.
bool has_unreliable_framing(const RequestParser& parser) {
    const auto& head = parser.get();
    bool present = false;
    std::size_t codings = 0;
    std::size_t chunked = 0;
    for (const auto& field : head) {
        if (field.name() != http::field::transfer_encoding) continue;
        present = true;
        for (const auto& coding : http::token_list(field.value())) {
            ++codings;
            if (beast::iequals(coding, "chunked")) ++chunked;
        }
    }
    if (!present) return false;
    return head.version() < 11 || codings == 0 || chunked != 1 || !parser.chunked();
}

}  // namespace

asio::awaitable<void> serve_http1(Connection& connection, beast::flat_buffer& buffer,
                                  const RequestHandler& handler, const ConnectionLimits& limits) {
    const auto on_error = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
    error_code ec;
    // Reused for every response: the pieces of the head and of the body
    // that one write sends.
    std::vector<asio::const_buffer> pieces;

    const auto send = [&](ResponseMessage& message, std::uint64_t length) -> asio::awaitable<bool> {
        http::serializer<false, ResponseBody> serializer(message);
        if (length == 0) serializer.split(true);
        while (!(length == 0 ? serializer.is_header_done() : serializer.is_done())) {
            pieces.clear();
            std::size_t total = 0;
            serializer.next(ec, [&](error_code&, const auto& buffers) {
                for (const auto& piece : beast::buffers_range_ref(buffers)) {
                    pieces.push_back(piece);
                    total += piece.size();
                }
            });
            if (ec) co_return false;
            co_await write_all(connection, pieces, limits.send_timeout, ec);
            if (ec) co_return false;
            serializer.consume(total);
        }
        co_return true;
    };
    const auto refuse = [&](unsigned status) -> asio::awaitable<void> {
        std::uint64_t length = 0;
        ResponseMessage message = to_message(protocol_error(status), false, false, length);
        co_await send(message, length);
        connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    };
    // Feeds the buffered bytes to the parser: true when it needs more.
    const auto parse_buffered = [&](RequestParser& parser) {
        if (buffer.size() == 0) return true;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            return true;
        }
        return false;
    };
    const auto read_more = [&]() -> asio::awaitable<bool> {
        const std::size_t got = co_await read_some(connection, buffer.prepare(4096), ec);
        if (ec) co_return false;  // the client left, or the watchdog ended the connection
        buffer.commit(got);
        co_return true;
    };

    for (;;) {
        RequestParser parser;
        configure(parser, limits);

        // The head is parsed from what is buffered and read for only while
        // incomplete: waiting for a request's first bytes is idle time, and
        // once it has begun the whole head must arrive within its time-out.
        bool head_begun = false;
        while (!parser.is_header_done()) {
            if (!parse_buffered(parser)) break;
            if (buffer.size() == 0) {
                set_deadline(connection, limits.idle_timeout);
            } else if (!head_begun) {
                set_deadline(connection, limits.header_timeout);
                head_begun = true;
            }
            if (!co_await read_more()) co_return;
        }
        if (ec) {
            if (const auto status = status_for_read_error(ec)) co_await refuse(*status);
            co_return;
        }
        if (has_unreliable_framing(parser)) {
            co_await refuse(400);
            co_return;
        }

        if (!parser.is_done()) {
            // A client waiting for permission would otherwise stall before
            // sending the body that has to be read (and dropped) anyway.
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on(http::status::continue_, 11);
                set_deadline(connection, limits.send_timeout);
                co_await http::async_write(connection.socket, go_on, on_error(ec));
                if (ec) co_return;
            }
            // The body is dropped as it comes; only a client that stops
            // sending it runs out of time.
            set_deadline(connection, limits.idle_timeout);
            parser.eager(true);
            while (!parser.is_done()) {
                // A body is taken in parts: a part read without error is no
                // reason to stop before the end, or the rest would be parsed
                // as the next request.
                parse_buffered(parser);
                if (ec || parser.is_done()) break;
                // What the parser leaves unconsumed is a chunk's size line,
                // its extensions or the trailer: none may outgrow a head, or
                // a line that never ends would fill the memory.
                if (buffer.size() >= limits.header_bytes) {
                    co_await refuse(400);
                    co_return;
                }
                if (!co_await read_more()) co_return;
                set_deadline(connection, limits.idle_timeout);
            }
            if (ec) {
                if (const auto status = status_for_read_error(ec)) co_await refuse(*status);
                co_return;
            }
        }

        const auto& head = parser.get();
        const bool keep_alive = head.keep_alive();
        set_deadline(connection, limits.send_timeout);
        auto response = run_handler(handler, to_request(head));
        if (!response) co_return;  // abandoned: closing tells the client

        std::uint64_t length = 0;
        ResponseMessage message = to_message(std::move(*response), keep_alive, is_head(head), length);
        if (!co_await send(message, length)) co_return;
        if (!keep_alive) {
            connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

std::string serve_http1_bytes(std::span<const std::string_view> arrivals, const RequestHandler& handler,
                              const ConnectionLimits& limits) {
    std::string output;
    // Sends the head, and the body unless `length` is 0.
    const auto send = [&]<class Body>(http::response<Body>& message, std::uint64_t length) {
        http::serializer<false, Body> serializer(message);
        if (length == 0) serializer.split(true);
        error_code ec;
        while (!(length == 0 ? serializer.is_header_done() : serializer.is_done())) {
            serializer.next(ec, [&](error_code&, const auto& buffers) {
                std::size_t consumed = 0;
                for (const auto& piece : beast::buffers_range_ref(buffers)) {
                    output.append(static_cast<const char*>(piece.data()), piece.size());
                    consumed += piece.size();
                }
                serializer.consume(consumed);
            });
            if (ec) return false;
        }
        return true;
    };
    const auto refuse = [&](unsigned status) {
        std::uint64_t length = 0;
        ResponseMessage message = to_message(protocol_error(status), false, false, length);
        send(message, length);
    };

    // What has arrived and is not parsed yet, and the arrivals still to come:
    // each one is what a read from the socket would return.
    std::string buffer;
    std::size_t next_arrival = 0;
    const auto read_more = [&] {
        while (next_arrival < arrivals.size()) {
            const std::string_view piece = arrivals[next_arrival++];
            if (piece.empty()) continue;
            buffer.append(piece);
            return true;
        }
        return false;
    };
    error_code ec;
    // The parser is handed only bytes it has not seen: after need_more it is
    // given nothing until more have arrived, as the live loop does.
    const auto parse_buffered = [&](RequestParser& parser) {
        if (buffer.empty()) return true;
        const std::size_t used = parser.put(asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (ec == http::error::need_more) {
            ec = {};
            return true;
        }
        return false;
    };

    for (;;) {
        RequestParser parser;
        configure(parser, limits);
        while (!parser.is_header_done()) {
            if (!parse_buffered(parser)) break;
            if (!read_more()) return output;  // the input ended before a whole head
        }
        if (ec) {
            if (const auto status = status_for_read_error(ec)) refuse(*status);
            return output;
        }
        if (has_unreliable_framing(parser)) {
            refuse(400);
            return output;
        }
        if (!parser.is_done()) {
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on(http::status::continue_, 11);
                send(go_on, 0);
            }
            parser.eager(true);
            while (!parser.is_done()) {
                parse_buffered(parser);
                if (ec || parser.is_done()) break;
                if (buffer.size() >= limits.header_bytes) {
                    refuse(400);
                    return output;
                }
                if (!read_more()) return output;  // the input ended inside the body
            }
            if (ec) {
                if (const auto status = status_for_read_error(ec)) refuse(*status);
                return output;
            }
        }

        const auto& head = parser.get();
        const bool keep_alive = head.keep_alive();
        auto response = run_handler(handler, to_request(head));
        if (!response) return output;
        std::uint64_t length = 0;
        ResponseMessage message = to_message(std::move(*response), keep_alive, is_head(head), length);
        if (!send(message, length) || !keep_alive) return output;
    }
}

std::string serve_http1_bytes(std::string_view input, const RequestHandler& handler, const ConnectionLimits& limits) {
    return serve_http1_bytes(std::span(&input, 1), handler, limits);
}

}  // namespace quarn
