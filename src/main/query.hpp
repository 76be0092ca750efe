// The query string of page requests: URL-encoded form pairs, of which only
// `width` is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct PageQuery {
    std::optional<std::int32_t> width;
};

// Decodes "a=b&width=80". Nothing when a pair does not percent-decode or
// `width` is given twice or is not a signed 32-bit decimal integer.
std::optional<PageQuery> parse_page_query(std::string_view query);

// Form decoding of one key or value: "+" is a space, "%XX" a byte. Nothing
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> form_decode(std::string_view text);

}  // namespace quarn
