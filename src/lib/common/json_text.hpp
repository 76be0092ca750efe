// JSON strings as the server writes them into its bookkeeping files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

// Appends `text` as a JSON string, escaped the way a standard JSON writer
// escapes (quote, backslash, control characters; everything else as UTF-8).
// Bytes that are not UTF-8 become U+FFFD, so that the file always stays
// readable JSON.
void append_json_string(std::string& out, std::string_view text);

// How many bytes append_json_string appends for `text`.
std::size_t json_string_size(std::string_view text);

// `text` as it reads back from the JSON string that append_json_string
// makes of it: unchanged when it is UTF-8, else with the same U+FFFD.
std::string as_stored_in_json(std::string_view text);

}  // namespace quarn
