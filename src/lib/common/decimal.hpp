// Decimal integers as the site's files and clients write them: ASCII digits,
// any number of leading zeros, and a leading sign only where the caller
// allows one.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace quarn {

enum class LeadingSign { refused, allowed };  // allowed: one "+" or "-"

enum class DecimalError { empty, invalid_digit, too_large, too_small };

// The whole of `text` as a decimal T: absent (with the reason in `why` when
// given) for an empty text, any byte that is not a digit (a sign where it
// is refused, or a second sign, among them), or a value outside T.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text, LeadingSign sign = LeadingSign::refused,
                               DecimalError* why = nullptr) {
    const auto fail = [why](DecimalError error) -> std::optional<T> {
        if (why) *why = error;
        return std::nullopt;
    };
    if (text.empty()) return fail(DecimalError::empty);
    bool negative = false;
    if (sign == LeadingSign::allowed && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude is read unsigned, so that from_chars takes no sign of
    // its own and the most negative value still fits.
    using Magnitude = std::make_unsigned_t<T>;
    Magnitude magnitude = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, magnitude);
    if (error == std::errc::invalid_argument) return fail(DecimalError::invalid_digit);
    if (error == std::errc::result_out_of_range) {
        return fail(negative ? DecimalError::too_small : DecimalError::too_large);
    }
    if (stop != end) return fail(DecimalError::invalid_digit);
    if (negative) {
        if constexpr (std::is_unsigned_v<T>) {
            if (magnitude != 0) return fail(DecimalError::too_small);
            return T{0};
        } else {
            const auto most_negative = static_cast<Magnitude>(std::numeric_limits<T>::max()) + 1;
            if (magnitude > most_negative) return fail(DecimalError::too_small);
            // Negated in unsigned arithmetic, which wraps instead of overflowing.
            return static_cast<T>(static_cast<Magnitude>(Magnitude{0} - magnitude));
        }
    }
    if (magnitude > static_cast<Magnitude>(std::numeric_limits<T>::max())) return fail(DecimalError::too_large);
    return static_cast<T>(magnitude);
}

// How a bookkeeping file's log line words the reason: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to
// fit in target type" or "number too small to fit in target type".
std::string_view decimal_error_text(DecimalError error);

// Takes 1 to `max_digits` digits from the front of `text`, for numbers of a
// fixed width inside a longer text (the fields of a date). Absent, with
// `text` untouched, when it does not begin with a digit.
std::optional<unsigned> take_decimal_digits(std::string_view& text, std::size_t max_digits);

}  // namespace quarn
