#include "html/html.hpp"

#include <cstddef>

namespace quarn {
namespace {

constexpr std::string_view white_space = " \t\r\n";

std::string_view value_of(std::string_view name, std::span<const TemplateValue> values) {
    for (const auto& value : values) {
        if (value.name == name) return value.value;
    }
    return {};
}

}  // namespace

std::string fill_template(std::string_view text, std::span<const TemplateValue> values) {
    std::size_t values_size = 0;
    for (const auto& value : values) values_size += value.value.size();
    std::string out;
    out.reserve(text.size() + values_size);

    std::size_t pos = 0;
    for (;;) {
        const auto open = text.find("${", pos);
        if (open == std::string_view::npos) break;
        out.append(text, pos, open - pos);
        const auto inner_start = open + 2;
        const auto close = text.find('}', inner_start);
        if (close == std::string_view::npos) {
            // An unclosed "${" vanishes; what follows it is plain text.
            pos = inner_start;
            break;
        }
        pos = close + 1;

        // Everything up to the first "}" belongs to the placeholder, so one
        // that holds only white space, white space inside the name or another
        // "${" names nothing and is dropped like an unknown name.
        const std::string_view inner = text.substr(inner_start, close - inner_start);
        const auto name_start = inner.find_first_not_of(white_space);
        if (name_start == std::string_view::npos) continue;
        const auto name_end = inner.find_last_not_of(white_space) + 1;
        const std::string_view value = value_of(inner.substr(name_start, name_end - name_start), values);
        if (value.empty()) continue;
        out.append(inner, 0, name_start).append(value).append(inner, name_end);
    }
    out.append(text, pos);
    return out;
}

}  // namespace quarn
