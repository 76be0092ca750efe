#include "main/net/http_date.hpp"

#include "main/net/request.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <time.h>

namespace quarn {

namespace {

struct CivilTime {
    std::int64_t year;
    int month;  // 1 to 12
    int day;    // 1 to 31
    int weekday;  // 0 for Sunday
    int hour, minute, second;
};

// The proleptic Gregorian calendar in UTC, by arithmetic alone: gmtime_r
// takes the time-zone lock on every call, and every file served asks for a
// date. Days are counted in eras of 400 years from 1 March of year 0.
CivilTime civil_time(std::time_t time) {
    const std::int64_t seconds = time;
    std::int64_t days = seconds / 86400;
    std::int64_t of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
        --days;
    }
    CivilTime civil{};
    civil.hour = static_cast<int>(of_day / 3600);
    civil.minute = static_cast<int>(of_day / 60 % 60);
    civil.second = static_cast<int>(of_day % 60);
    civil.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1 January 1970 was a Thursday
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    civil.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    civil.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    civil.year = year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0);
    return civil;
}

}  // namespace

// IMF-fixdate, written without strftime: its names must be English whatever
// the locale, and it is on the path of every file served.
std::string format_http_date(std::time_t time) {
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilTime parts = civil_time(time);
    // Written into place, then copied out once: 29 characters, more only for
    // a year beyond four digits.
    char text[64];
    char* end = text;
    const auto put = [&](std::string_view piece) {
        piece.copy(end, piece.size());
        end += piece.size();
    };
    const auto two_digits = [&](int value) {
        *end++ = static_cast<char>('0' + value / 10 % 10);
        *end++ = static_cast<char>('0' + value % 10);
    };
    put(days[parts.weekday]);
    put(", ");
    two_digits(parts.day);
    *end++ = ' ';
    put(months[parts.month - 1]);
    *end++ = ' ';
    if (parts.year >= 0 && parts.year <= 9999) {
        two_digits(static_cast<int>(parts.year / 100));
        two_digits(static_cast<int>(parts.year % 100));
    } else {
        end = std::to_chars(end, text + sizeof text, parts.year).ptr;
    }
    *end++ = ' ';
    two_digits(parts.hour);
    *end++ = ':';
    two_digits(parts.minute);
    *end++ = ':';
    two_digits(parts.second);
    put(" GMT");
    return std::string(text, end);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    const std::string copy(trim_whitespace(text));
    static constexpr const char* formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    for (const char* format : formats) {
        std::tm parts{};
        const char* end = ::strptime(copy.c_str(), format, &parts);
        if (end && *end == '\0') return ::timegm(&parts);
    }
    return std::nullopt;
}

const std::string& current_http_date() {
    thread_local std::time_t formatted_at = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_at) {
        text = format_http_date(now);
        formatted_at = now;
    }
    return text;
}

}  // namespace quarn
