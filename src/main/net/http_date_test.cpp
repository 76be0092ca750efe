#include "main/net/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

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

// The calendar worked out by hand agrees with the C library's, before the
// epoch and long after it, across leap days, the 100- and 400-year rules and
// the ends of days and years.
TEST(http_dates, the_calendar_agrees_with_gmtime) {
    const auto by_library = [](std::time_t when) {
        std::tm parts{};
        ::gmtime_r(&when, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return std::string(text);
    };
    const std::time_t instants[] = {
        -1,           -86'400,       -86'401,       -2'208'988'800 /* 1900-01-01 */, 951'782'399,
        951'782'400 /* 2000-02-29 */, 951'868'799, 4'107'542'400 /* 2100-03-01 */, 4'107'455'999,
        253'402'300'799 /* 9999-12-31 23:59:59 */,
    };
    for (const std::time_t when : instants) EXPECT_EQ(format_http_date(when), by_library(when)) << when;
    // The year has four digits always, where strftime would leave "1".
    EXPECT_EQ(format_http_date(-62'135'596'800), "Mon, 01 Jan 0001 00:00:00 GMT");
    // A prime step visits every hour, weekday and day of the month many times.
    for (std::time_t when = -5'000'000'000; when < 20'000'000'000; when += 999'983) {
        ASSERT_EQ(format_http_date(when), by_library(when)) << when;
    }
}

}  // namespace
}  // namespace quarn
