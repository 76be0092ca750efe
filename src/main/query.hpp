// The query string of page requests: URL-encoded form pairs, of which only
// `width` is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The widest terminal page that is laid out. A wider `width` gets the page
// of this width: every line of a page is padded out to its width, so a few
// bytes of query could otherwise ask for megabytes of spaces per line.
inline constexpr std::int32_t max_page_width = 1000;

struct PageQuery {
    std::optional<std::int32_t> width;  // at most max_page_width
};

// Decodes "a=b&width=80". Nothing when a pair does not percent-decode or
// `width` is given twice or is not a signed 32-bit decimal integer. A width
// above max_page_width is taken as max_page_width; smaller ones, negative
// ones included, are kept as they are.
std::optional<PageQuery> parse_page_query(std::string_view query);

// Form decoding of one key or value: "+" is a space, "%XX" a byte. Nothing
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> form_decode(std::string_view text);

}  // namespace quarn
