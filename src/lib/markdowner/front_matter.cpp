#include "markdowner/markdowner.hpp"

#include "common/toml.hpp"

#include <utility>

namespace quarn {
namespace {

constexpr std::string_view opening_delimiter = "---toml\n";
constexpr std::string_view closing_delimiter = "\n---\n";

// Length of the Unicode white-space character (the White_Space property)
// that starts `text`, or 0 when `text` does not start with one. Matching the
// encoded bytes directly avoids decoding, and stays safe on text that is not
// UTF-8 at all: nothing but an exact match is ever skipped.
std::size_t leading_space_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t size = text.size();
    if (size == 0) return 0;
    const unsigned char first = byte(0);
    if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
    if (first == 0xC2 && size >= 2) {
        const unsigned char second = byte(1);
        return second == 0x85 || second == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    }
    if (size < 3) return 0;
    const unsigned char second = byte(1);
    const unsigned char third = byte(2);
    if (first == 0xE1) return second == 0x9A && third == 0x80 ? 3 : 0;  // U+1680
    if (first == 0xE3) return second == 0x80 && third == 0x80 ? 3 : 0;  // U+3000
    if (first != 0xE2) return 0;
    if (second == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
        return 0;
    }
    return second == 0x81 && third == 0x9F ? 3 : 0;  // U+205F
}

std::string_view trim_leading_space(std::string_view text) {
    while (const std::size_t length = leading_space_length(text)) text.remove_prefix(length);
    return text;
}

bool fail(std::string* error, std::string_view why) {
    if (error) error->assign(why);
    return false;
}

// Fills `front_matter` from the decoded table, taking its strings over
// rather than copying them: the table is thrown away afterwards.
bool decode(toml::table& table, FrontMatter& front_matter, std::string* error) {
    toml::node* const title = table.get("title");
    if (!title) return fail(error, "missing field `title`");
    auto* const title_text = title->as_string();
    if (!title_text) return fail(error, "`title`: expected a string");
    front_matter.title = std::move(title_text->get());

    const auto take_date = [&](std::string_view key, std::optional<std::string>& field) {
        toml::node* const node = table.get(key);
        if (!node) return true;
        auto* const text = node->as_string();
        if (!text) {
            // A bare TOML date lands here too: dates are the author's own
            // text and are only ever taken as written, in quotes.
            if (error) *error = "`" + std::string(key) + "`: expected a string";
            return false;
        }
        field = std::move(text->get());
        return true;
    };
    if (!take_date("date_created", front_matter.date_created)) return false;
    if (!take_date("date_updated", front_matter.date_updated)) return false;

    if (toml::node* const index = table.get("index")) {
        auto* const number = index->as_integer();
        if (!number) return fail(error, "`index`: expected an integer");
        if (number->get() < 0) return fail(error, "`index`: expected a non-negative integer");
        front_matter.index = static_cast<std::uint64_t>(number->get());
    }
    return true;
}

}  // namespace

std::optional<ParsedFrontMatter> parse_front_matter(std::string_view text, std::string* error,
                                                    std::optional<std::uint32_t>* error_line) {
    const auto opening = text.find(opening_delimiter);
    const auto closing = text.find(closing_delimiter);
    if (opening == std::string_view::npos || closing == std::string_view::npos) {
        fail(error, "Missing frontmatter");
        return std::nullopt;
    }
    if (opening != 0) {
        fail(error, "Frontmatter not at beginning of data");
        return std::nullopt;
    }

    // With the opening delimiter at byte 0 the first possible closing
    // delimiter starts at byte 7, sharing the opening line's line feed; the
    // TOML text is then empty.
    const std::size_t toml_start = opening_delimiter.size();
    const std::string_view toml_text =
        closing < toml_start ? std::string_view() : text.substr(toml_start, closing - toml_start);

    toml::parse_result result = toml::parse(toml_text);
    if (!result) {
        fail(error, result.error().description());
        // The TOML text begins on the file's second line.
        if (error_line && result.error().source().begin) *error_line = result.error().source().begin.line + 1;
        return std::nullopt;
    }
    ParsedFrontMatter parsed;
    if (!decode(result.table(), parsed.front_matter, error)) return std::nullopt;
    parsed.body = trim_leading_space(text.substr(closing + closing_delimiter.size()));
    return parsed;
}

}  // namespace quarn
