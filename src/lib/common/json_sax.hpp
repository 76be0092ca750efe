// Running a SAX reader of nlohmann-json over a bookkeeping file's text.
// Include only where nlohmann-json is linked.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quarn {

// A reader's error as a sentence: nlohmann's message without its
// "[json.exception.parse_error.101] " tag, keeping the line and column.
inline std::string json_error_text(const nlohmann::detail::exception& problem) {
    std::string_view what = problem.what();
    if (const auto tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
        what.remove_prefix(tag_end + 2);
    }
    return std::string(what);
}

// Feeds `text` to `reader`, which keeps its own `error` text. nlohmann's
// reader takes a NUL byte for the end of the input, which would let anything
// behind one through; JSON has no place for a raw NUL, so such text is
// refused first.
template <typename Reader>
bool sax_parse_text(std::string_view text, Reader& reader, std::string& error) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        error = "NUL byte at offset " + std::to_string(nul);
        return false;
    }
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
        error = std::move(reader.error);
        return false;
    }
    return true;
}

}  // namespace quarn
