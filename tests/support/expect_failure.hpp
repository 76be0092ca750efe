// Checks that a call fails its request (throws RequestFailure) with a given
// message, as fmt's EXPECT_THROW_MSG does for exceptions.
#pragma once

#include "common/request_failure.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <string_view>

namespace quarn::testing {

// Runs `call`, which must throw a RequestFailure with `message`; a test
// failure at the caller's line otherwise. Returns the failure, for a look at
// its detail (empty when there was none).
template <typename Call>
RequestFailure expect_request_failure(Call&& call, std::string_view message,
                                      std::source_location where = std::source_location::current()) {
    try {
        call();
    } catch (const RequestFailure& failure) {
        if (failure.message != message) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "failed with \"" << failure.message << "\" (" << failure.detail << "), not \"" << message << "\"";
        }
        return failure;
    }
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no failure, expected \"" << message << "\"";
    return {};
}

}  // namespace quarn::testing
