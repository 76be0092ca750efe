/*
 * Words the reasons parse_decimal gives, and takes a bounded run of digits off the front of a
 * text, moving the caller's view only on success.
 */
#include "common/decimal.hpp"

#include <algorithm>

namespace quarn {

std::string_view decimal_error_text(DecimalError error) {
    switch (error) {
        case DecimalError::empty:
            return "cannot parse integer from empty string";
        case DecimalError::invalid_digit:
            break;
        case DecimalError::too_large:
            return "number too large to fit in target type";
        case DecimalError::too_small:
            return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

std::optional<unsigned> take_decimal_digits(std::string_view& text, std::size_t max_digits) {
    const char* const begin = text.data();
    unsigned value = 0;
    // With max_digits 0 the range is empty, so from_chars finds no digit and the result is absent.
    const auto [stop, error] = std::from_chars(begin, begin + std::min(text.size(), max_digits), value);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - begin));
    return value;
}

}  // namespace quarn
