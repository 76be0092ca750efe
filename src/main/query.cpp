#include "main/query.hpp"

#include "common/decimal.hpp"

#include <algorithm>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace quarn {

std::optional<std::string> form_decode(std::string_view text) {
    // Boost.URL checks only the escapes here, so bytes that clients send raw
    // ("|", "^", UTF-8) pass through as they are.
    const auto checked = boost::urls::make_pct_string_view(text);
    if (!checked) return std::nullopt;
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    std::string decoded;
    decoded.reserve(text.size());
    for (const char c : boost::urls::decode_view(*checked, options)) decoded.push_back(c);
    return decoded;
}

std::optional<PageQuery> parse_page_query(std::string_view query) {
    PageQuery result;
    bool seen_width = false;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;

        const auto equals = pair.find('=');
        const auto key = form_decode(pair.substr(0, equals));
        const auto value =
            form_decode(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        if (!key || !value) return std::nullopt;
        if (*key != "width") continue;
        if (seen_width) return std::nullopt;
        seen_width = true;
        result.width = parse_decimal<std::int32_t>(*value, LeadingSign::allowed);
        if (!result.width) return std::nullopt;
        result.width = std::min(*result.width, max_page_width);
    }
    return result;
}

}  // namespace quarn
