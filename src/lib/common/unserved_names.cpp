#include "common/unserved_names.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <utf8proc.h>

namespace quarn {
namespace {

constexpr std::array<std::string_view, 4> unserved_directories{".git", ".hg", ".svn", ".noserve"};
constexpr std::array<std::string_view, 3> bookkeeping_files{".visits", ".visitors.json", ".llm_log"};

// Room for the longest of the names above: a name that folds to more is none
// of them.
constexpr std::size_t longest_name = 16;

struct Folded {
    std::array<char, longest_name> text{};
    std::size_t length = 0;
    bool fits = true;  // false: longer than any name, or not ASCII once folded

    void push(char32_t c) {
        if (c > 0x7F || length == text.size()) {
            fits = false;
            return;
        }
        text[length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view view() const { return {text.data(), length}; }
};

// The name folded as above, when it folds to ASCII that short.
Folded fold(std::string_view name) {
    Folded folded;
    for (std::size_t at = 0; at < name.size() && folded.fits;) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte < 0x80) {
            folded.push(byte);
            ++at;
            continue;
        }
        const DecodedChar decoded = decode_utf8(name, at);
        if (!decoded.valid) return Folded{.fits = false};
        utf8proc_int32_t parts[8];
        const utf8proc_ssize_t count =
            utf8proc_decompose_char(static_cast<utf8proc_int32_t>(decoded.code_point), parts, std::size(parts),
                                    static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD |
                                                                   UTF8PROC_IGNORE),
                                    nullptr);
        if (count < 0 || count > static_cast<utf8proc_ssize_t>(std::size(parts))) return Folded{.fits = false};
        for (utf8proc_ssize_t i = 0; i < count; ++i) folded.push(static_cast<char32_t>(parts[i]));
        at += decoded.length;
    }
    while (folded.length > 0 && (folded.text[folded.length - 1] == '.' || folded.text[folded.length - 1] == ' ')) {
        --folded.length;
    }
    return folded;
}

template <std::size_t count>
bool folds_to_one_of(std::string_view name, const std::array<std::string_view, count>& names) {
    // Every name begins with ".", which no other character folds to, and no
    // ASCII character is ignored: a name that begins with any other ASCII
    // character ("site.css") is settled by its first byte. Only one that
    // begins with "." or outside ASCII (where an ignorable character may
    // come first) is folded.
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name.front());
    if (first != '.' && first < 0x80) return false;
    const Folded folded = fold(name);
    return folded.fits && std::find(names.begin(), names.end(), folded.view()) != names.end();
}

}  // namespace

bool is_unserved_directory_name(std::string_view name) { return folds_to_one_of(name, unserved_directories); }

bool is_bookkeeping_file_name(std::string_view name) { return folds_to_one_of(name, bookkeeping_files); }

}  // namespace quarn
