// Template filling: the page template and the sidebar modules are the site
// author's text, and the values (titles, paths, visitor counts) partly come
// from requests. The input is the template, then after a NUL byte the values
// of "title", "content" and "x y" separated by NUL bytes.
#include "fuzz_check.hpp"

#include "html/html.hpp"

#include <array>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = quarn::fuzz::as_text(data, size);
    const auto next_part = [&rest] {
        const auto nul = rest.find('\0');
        const std::string_view part = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
        return part;
    };
    const std::string_view text = next_part();
    const std::array<std::string_view, 3> names = {"title", "content", "x y"};
    std::vector<quarn::TemplateValue> values;
    for (const auto name : names) values.push_back({name, next_part()});

    const std::string filled = quarn::fill_template(text, values);
    // Values are copied once, never filled again, and only placeholders go.
    std::size_t value_bytes = 0;
    for (const auto& value : values) value_bytes += value.value.size();
    const std::size_t placeholders = [&] {
        std::size_t count = 0;
        for (auto at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) ++count;
        return count;
    }();
    FUZZ_CHECK(filled.size() <= text.size() + placeholders * value_bytes);
    if (text.find("${") == std::string_view::npos) FUZZ_CHECK(filled == text);

    // With no values every placeholder is dropped, so no value text can appear.
    const std::string empty = quarn::fill_template(text, std::span<const quarn::TemplateValue>{});
    FUZZ_CHECK(empty.size() <= text.size());
    return 0;
}
