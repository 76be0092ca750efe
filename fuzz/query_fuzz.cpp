// The query string of page requests and the `width` in it, straight from
// the request line.
#include "fuzz_check.hpp"

#include "common/decimal.hpp"
#include "main/query.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

// An independent reading of a signed 32-bit decimal: optional sign, then at
// least one digit and nothing else.
std::optional<std::int32_t> reference_int32(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars takes a "-" but not a "+".
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);

    FUZZ_CHECK(quarn::parse_decimal<std::int32_t>(text, quarn::LeadingSign::allowed) == reference_int32(text));

    if (const auto decoded = quarn::form_decode(text)) {
        FUZZ_CHECK(decoded->size() <= text.size());
        if (text.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(*decoded == text);
    } else {
        FUZZ_CHECK(text.find('%') != std::string_view::npos);
    }

    if (const auto query = quarn::parse_page_query(text)) {
        // A query that is nothing but one `width` pair gives that number,
        // or the widest page for anything wider.
        if (text.starts_with("width=") && text.find('&') == std::string_view::npos && query->width) {
            if (const auto value = quarn::form_decode(text.substr(6))) {
                const auto number = quarn::parse_decimal<std::int32_t>(*value, quarn::LeadingSign::allowed);
                FUZZ_CHECK(number && query->width == std::min(*number, quarn::max_page_width));
            }
        }
        FUZZ_CHECK(!query->width || *query->width <= quarn::max_page_width);
    }
    return 0;
}
