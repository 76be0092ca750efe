// Clients for the end-to-end tests: libcurl for real HTTP/1.1 and HTTP/2
// exchanges, and a raw socket for bytes no well-behaved client would send.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::e2e {

struct FetchOptions {
    bool http2 = false;  // HTTP/2 with prior knowledge
    std::string method = "GET";
    std::optional<std::string> user_agent = "Mozilla/5.0 (X11; Linux x86_64) test";
    std::vector<std::string> headers;  // "Name: value"
    bool path_as_is = false;           // keep "/../" and "//" as written
    std::optional<std::string> body;
};

struct FetchResult {
    int curl_code = 0;  // CURLcode: 0 when an answer arrived
    long status = 0;
    long http_version = 0;  // 11 or 20
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value, or the empty text when it was not sent.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

FetchResult fetch(const std::string& url, const FetchOptions& options = {});

// Several requests on one connection: the number of connections libcurl
// had to open for all of them.
long connections_for(const std::vector<std::string>& urls, bool http2);

// Sends `bytes` on a fresh connection and returns what comes back until the
// server closes the connection or `wait` passes without a byte.
std::string raw_exchange(unsigned short port, std::string_view bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// A connection opened and kept for a test; closed when it goes.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(unsigned short port);
    ~RawConnection();
    void send(std::string_view bytes) const;
    // Everything readable until the peer closes (true) or `wait` passes (false).
    bool read_until_closed(std::string& into, std::chrono::milliseconds wait) const;
    // Reads until `text` has arrived (true) or `wait` passes or the peer closes.
    bool read_until(std::string& into, std::string_view text, std::chrono::milliseconds wait) const;
};

// Runs a command line and returns its standard output.
std::string run_command(const std::string& command);

}  // namespace quarn::e2e
