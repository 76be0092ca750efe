// The protocol-neutral answer to one request, and the failure that abandons
// a request. Routes and renderers build these; the HTTP/1.1 and HTTP/2 layers
// turn them into bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

namespace quarn {

struct Header {
    std::string name;  // lower case, as HTTP/2 requires
    std::string value;
};

// An owned file descriptor: closed when the owner goes away.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

// A byte range of an open file, streamed to the client rather than loaded.
struct FileBody {
    UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::variant<std::string, FileBody> body;
};

inline Response text_response(unsigned status, std::string content_type, std::string body) {
    Response response;
    response.status = status;
    response.headers.push_back({"content-type", std::move(content_type)});
    response.body = std::move(body);
    return response;
}

inline std::uint64_t body_length(const Response& response) {
    if (const auto* text = std::get_if<std::string>(&response.body)) return text->size();
    return std::get<FileBody>(response.body).length;
}

// Thrown where a request cannot be answered at all. The server writes
// "<message>: <detail>" (or just the message when there is no detail) to
// standard error and abandons that one request.
struct RequestFailure {
    std::string message;
    std::string detail;
};

}  // namespace quarn
