// HTTP/1.1 input that no request may be read from, with the status each
// gets. The same table runs through the engine in memory and, as a smoke
// run, against the real binary.
#pragma once

#include <string>
#include <vector>

namespace quarn::testing {

struct MalformedHttp1 {
    std::string bytes;
    // The status line the refusal carries, without "HTTP/1.1 " and its line
    // end; the connection then closes.
    const char* status;
    // Refused by the page route rather than the protocol: the engine hands
    // such a request on, and the connection stays open.
    bool refused_by_route = false;
};

inline const std::vector<MalformedHttp1>& malformed_http1_inputs() {
    using namespace std::string_literals;
    static const std::vector<MalformedHttp1> inputs = [] {
        const std::string post = "POST /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n";
        std::string many_headers;
        for (int i = 0; i < 3000; ++i) many_headers += "X-a: b\r\n";
        return std::vector<MalformedHttp1>{
            // Framing that two parsers may read two ways.
            {post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Content-Length: 0\r\nContent-Length: 55\r\n\r\n", "400 Bad Request"},
            {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400 Bad Request"},
            {post + "Content-Length: +5\r\n\r\nhello", "400 Bad Request"},
            {post + "Content-Length: -1\r\n\r\n", "400 Bad Request"},
            {post + "Content-Length: 0x5\r\n\r\nhello", "400 Bad Request"},
            {post + "Content-Length : 5\r\n\r\nhello", "400 Bad Request"},
            {post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: \x0b" "chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            // Values that are not wholly a list of bare codings, though a
            // list read up to its first fault would end in chunked.
            {post + "Transfer-Encoding: chunked\xff\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked x=y\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\xff, gzip\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked;\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked;a=b\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: \"chunked\"\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            {"POST /blog HTTP/1.0\r\nHost: a\r\nUser-Agent: x\r\nConnection: keep-alive\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
            // Chunks: sizes that overflow or carry junk, bare line feeds, a
            // size past the body limit, a last-chunk line with a space after
            // its size (read with the head in one go, the parser asks for
            // more after taking part of it), and a chunk line that never
            // ends, which may not grow past what a head may hold.
            {post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\nabc", "413 Content Too Large"},
            {post + "Transfer-Encoding: chunked\r\n\r\n0 \r\n", "400 Bad Request"},
            {post + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(20000, 'e'), "400 Bad Request"},
            // A body past the limit is refused from its announced length.
            {post + "Content-Length: 100000000\r\n\r\n", "413 Content Too Large"},
            // Request lines: not one at all, no version, unknown versions,
            // line ends, separators.
            {"GARBAGE\r\n\r\n", "400 Bad Request"},
            {"GET /\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1x\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/2.0\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/9.9\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/0.9\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog http/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            // A broken HTTP/2 preface is read as HTTP/1.1, and refused there.
            {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\nHost: a\nUser-Agent: x\n\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\rHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET\t/blog\tHTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET  /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\n Host: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"\r\n\r\nGET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            // Lines folded onto the field above (obs-fold), which can hide a
            // field from a proxy that reads them otherwise.
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n y\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\ty\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nX-Note:\r\n y\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {post + "X-Note: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n",
             "400 Bad Request"},
            // Two hosts, a proxy routing by one and the page counted for the
            // other.
            {"GET /blog HTTP/1.1\r\nHost: a\r\nHost: b\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nhost: a\r\nUser-Agent: x\r\nHOST: a\r\n\r\n", "400 Bad Request"},
            // A method longer than any the server knows, however short the
            // head.
            {"UNSUBSCRIBEX /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "501 Not Implemented"},
            // Refused the same wherever the reads end, though the head has
            // no "\r\n\r\n" to end it: a field line ended by a bare line
            // feed; a method cut short by a byte no method holds, or longer
            // than any known (a field line where the request line belongs).
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-\n\r\n", "400 Bad Request"},
            {"GET#/blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"X-Forwarded-For: 198.51.100.1\r\nHost: a\r\n\r\n", "501 Not Implemented"},
            // Bytes that no header name, value or target may hold.
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\0y\r\n\r\n"s, "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: a\x01z\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\x7fy\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\ry\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\n: x\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nX-\xc3\xa9: x\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /bl\x01og HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n", "400 Bad Request"},
            {"GET /bl\0og HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n\r\n"s, "400 Bad Request"},
            // Bytes HTTP allows in a value but a page request does not.
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: caf\xC3\xA9\r\n\r\n", "400 Bad Request", true},
            // Heads too large, however they are made.
            {"GET /blog HTTP/1.1\r\nHost: a\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
             "431 Request Header Fields Too Large"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
             "431 Request Header Fields Too Large"},
            // A request line that does not end within the limit: the target's
            // fault, or the method's.
            {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "414 URI Too Long"},
            {std::string(20000, 'G') + " /blog HTTP/1.1\r\nHost: a\r\n\r\n", "501 Not Implemented"},
            {"GET /blog HTTP/1.1\r\nHost: a\r\nUser-Agent: x\r\n" + many_headers + "\r\n",
             "431 Request Header Fields Too Large"},
        };
    }();
    return inputs;
}

}  // namespace quarn::testing
