/*
 * Runs tables of texts through parse_decimal, for signed and unsigned types, and through
 * take_decimal_digits, and compares the results with the expected ones. The cases sit on the
 * edges: the largest and smallest values and their neighbours, lone and doubled signs, leading
 * zeros, and bytes that are no digits. In the loops a failed expectation prints its text and the
 * next case still runs.
 */
#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quarn {
namespace {

TEST(decimal, signed_with_a_sign_allowed) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::string_view text;
        std::optional<std::int32_t> value;
        DecimalError why;  // when absent
    };
    // "-2147483648" is read as the magnitude 2147483648, exactly the largest a minus allows, and
    // negated to min; 2147483649 is one past it. Without a minus, 2147483648 still fits 32
    // unsigned bits and is refused by the later comparison with max, while the long runs of nines
    // already overflow in from_chars.
    const Case cases[] = {
        {"0", 0, {}},
        {"+7", 7, {}},
        {"-0", 0, {}},
        {"-12", -12, {}},
        {"0000000000000000002147483647", max, {}},
        {"2147483647", max, {}},
        {"-2147483648", min, {}},
        {"", std::nullopt, DecimalError::empty},
        {"+", std::nullopt, DecimalError::invalid_digit},
        {"-", std::nullopt, DecimalError::invalid_digit},
        {"+-7", std::nullopt, DecimalError::invalid_digit},
        {"--7", std::nullopt, DecimalError::invalid_digit},
        {" 7", std::nullopt, DecimalError::invalid_digit},
        {"7 ", std::nullopt, DecimalError::invalid_digit},
        {"0x10", std::nullopt, DecimalError::invalid_digit},
        {std::string_view("7\0", 2), std::nullopt, DecimalError::invalid_digit},
        {"\xEF\xBC\x97", std::nullopt, DecimalError::invalid_digit},  // a fullwidth 7
        {"2147483648", std::nullopt, DecimalError::too_large},
        {"-2147483649", std::nullopt, DecimalError::too_small},
        {"99999999999999999999999", std::nullopt, DecimalError::too_large},
        {"-99999999999999999999999", std::nullopt, DecimalError::too_small},
        // The first fault in reading order decides: the digits overflow
        // before the letter is reached.
        {"99999999999x", std::nullopt, DecimalError::too_large},
        {"12x99999999999", std::nullopt, DecimalError::invalid_digit},
    };
    for (const auto& c : cases) {
        // Set anew for each case, so a reason left by the case before cannot pass for this one.
        auto why = static_cast<DecimalError>(-1);  // no reason at all, to see that one is given
        EXPECT_EQ((parse_decimal<std::int32_t>(c.text, LeadingSign::allowed, &why)), c.value) << '"' << c.text << '"';
        // A successful parse leaves why alone, and the {} in those rows is DecimalError::empty, so
        // comparing the two would fail.
        if (!c.value) {
            EXPECT_EQ(why, c.why) << '"' << c.text << '"';
        }
    }
}

TEST(decimal, unsigned_without_a_sign) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"000000000000000000000042", 42},
        {"18446744073709551616", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"5-", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal<std::uint64_t>(text), value) << '"' << text << '"';

    // A sign allowed on an unsigned type: only zero may be negative.
    EXPECT_EQ(parse_decimal<std::uint64_t>("-0", LeadingSign::allowed), 0u);
    EXPECT_EQ(parse_decimal<std::uint64_t>("+9", LeadingSign::allowed), 9u);
    // The digit is read before the minus is weighed: magnitude 1 is not zero, so the result is
    // absent instead of wrapping round.
    EXPECT_EQ(parse_decimal<std::uint64_t>("-1", LeadingSign::allowed), std::nullopt);
    // Signed without a sign allowed.
    EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808", LeadingSign::allowed),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_decimal<std::int64_t>("-1"), std::nullopt);
}

TEST(decimal, digits_taken_from_the_front) {
    struct Case {
        std::string_view text;
        std::size_t max_digits;
        std::optional<unsigned> value;
        std::string_view rest;
    };
    // "20245-05" with a limit of 4 gives 2024 and leaves the fifth digit in the rest, while "7-"
    // stops at the dash before its limit of 2 is used up.
    const Case cases[] = {
        {"2024-05-01", 4, 2024, "-05-01"},
        {"20245-05", 4, 2024, "5-05"},
        {"7-", 2, 7, "-"},
        {"05", 2, 5, ""},
        {"-05", 2, std::nullopt, "-05"},
        {"+5", 2, std::nullopt, "+5"},
        {"x1", 2, std::nullopt, "x1"},
        {"", 2, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The call moves the view it is given, so it gets a copy and the row keeps its text for
        // the messages.
        std::string_view text = c.text;
        EXPECT_EQ(take_decimal_digits(text, c.max_digits), c.value) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

}  // namespace
}  // namespace quarn
