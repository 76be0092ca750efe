/*
 * Decodes the text one character at a time under a temporary thread locale and adds up the widths.
 */
#include "support/wcwidth_columns.hpp"

#include <cwchar>

#include <locale.h>

namespace quarn::testing {

int wcwidth_columns(std::string_view utf8) {
    static const locale_t c_utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!c_utf8) return -1;
    const locale_t previous = ::uselocale(c_utf8);
    std::mbstate_t state{};
    int columns = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        wchar_t character;
        std::size_t length = std::mbrtowc(&character, utf8.data() + at, utf8.size() - at, &state);
        // -1 marks an invalid sequence, -2 one cut short by the end of the text.
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            columns = -1;
            break;
        }
        // mbrtowc returns 0 for NUL, which would leave the loop stuck at the same byte.
        if (length == 0) length = 1;  // NUL
        const int width = ::wcwidth(character);
        if (width < 0) {
            columns = -1;
            // Leaves the loop rather than the function, so the caller's locale is still restored.
            break;
        }
        columns += width;
        at += length;
    }
    ::uselocale(previous);
    return columns;
}

}  // namespace quarn::testing
