#pragma once

#include <string>

namespace quarn {

// Thrown where a request cannot be answered at all. The server writes
// "<message>: <detail>" (or just the message when there is no detail) to
// standard error and abandons that one request.
struct RequestFailure {
    std::string message;
    std::string detail;
};

}  // namespace quarn
