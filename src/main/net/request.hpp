// One request as both protocol layers hand it to the routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/response.hpp"

namespace quarn {

struct HttpRequest {
    std::string method;
    std::string target;                    // origin form ("/a?b") or absolute form
    std::optional<std::string> authority;  // HTTP/2 :authority
    std::vector<Header> headers;           // names in lower case
};

// The first header of that name (give it in lower case), if any.
std::optional<std::string_view> find_header(const HttpRequest& request, std::string_view lower_name);

// A header whose value is a list, which a client may split over several
// field lines: the one line as it stands, or all of them, in order, joined
// with ", " into `joined`. None when there is no such header.
std::optional<std::string_view> find_list_header(const HttpRequest& request, std::string_view lower_name,
                                                 std::string& joined);

// `text` without the spaces and tabs HTTP allows around a header value or
// the items of a list.
std::string_view trim_whitespace(std::string_view text);

}  // namespace quarn
