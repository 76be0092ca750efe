#include "main/net/http_date.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(http_dates, round_trip_and_other_forms) {
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Every weekday and month name, single digits padded, and the epoch.
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    for (std::time_t day = 0; day < 400; day += 29) {
        const std::time_t when = 1'700'000'000 + day * 86'400 + 3'661;
        EXPECT_EQ(parse_http_date(format_http_date(when)), when) << format_http_date(when);
    }
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(parse_http_date("yesterday"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace quarn
