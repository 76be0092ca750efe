// JSON strings as the server writes them into its bookkeeping files.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Appends `text` as a JSON string, escaped the way a standard JSON writer
// escapes (quote, backslash, control characters; everything else as UTF-8).
// Bytes that are not UTF-8 become U+FFFD, so that the file always stays
// readable JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quarn
