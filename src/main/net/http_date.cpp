#include "main/net/http_date.hpp"

#include "main/net/request.hpp"

#include <ctime>
#include <time.h>

namespace quarn {

// IMF-fixdate, written without strftime: its names must be English whatever
// the locale, and it is on the path of every file served.
std::string format_http_date(std::time_t time) {
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    std::string text;
    text.reserve(29);
    const auto two_digits = [&](int value) {
        text.push_back(static_cast<char>('0' + value / 10 % 10));
        text.push_back(static_cast<char>('0' + value % 10));
    };
    text.append(days[parts.tm_wday]).append(", ");
    two_digits(parts.tm_mday);
    text.append(" ").append(months[parts.tm_mon]).append(" ");
    const long year = parts.tm_year + 1900L;
    if (year >= 0 && year <= 9999) {
        two_digits(static_cast<int>(year / 100));
        two_digits(static_cast<int>(year % 100));
    } else {
        text.append(std::to_string(year));
    }
    text.push_back(' ');
    two_digits(parts.tm_hour);
    text.push_back(':');
    two_digits(parts.tm_min);
    text.push_back(':');
    two_digits(parts.tm_sec);
    text.append(" GMT");
    return text;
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
