// Dates as HTTP writes and reads them (Date, Last-Modified, If-Modified-Since).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// IMF-fixdate, as in "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t time);

// Accepts the three date forms HTTP recipients must accept.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The value of the Date header for now; formatted once per second per thread.
const std::string& current_http_date();

}  // namespace quarn
