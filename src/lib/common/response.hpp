// The protocol-neutral answer to one request. Routes and renderers build it;
// the HTTP/1.1 and HTTP/2 layers turn it into bytes.
#pragma once

#include "common/unique_fd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn {

struct Header {
    std::string name;  // lower case, as HTTP/2 requires
    std::string value;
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

// An answer that is its status alone: no body (a 304, a redirect, a refused
// precondition or range), or with `plain_text` a short text body of type
// "text/plain; charset=utf-8" (the refusals of the routes and of the
// protocol layers). Callers add the headers that the status needs.
inline Response status_response(unsigned status, std::optional<std::string> plain_text = std::nullopt) {
    if (plain_text) return text_response(status, "text/plain; charset=utf-8", std::move(*plain_text));
    Response response;
    response.status = status;
    return response;
}

inline std::uint64_t body_length(const Response& response) {
    if (const auto* text = std::get_if<std::string>(&response.body)) return text->size();
    return std::get<FileBody>(response.body).length;
}

}  // namespace quarn
