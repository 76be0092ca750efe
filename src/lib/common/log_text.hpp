// Outside text (paths, user agents, forwarded addresses, feed metadata) as
// the log lines carry it. Standard output ends up in a journal read on a
// terminal, and a terminal obeys the controls it is sent: C0 (ESC among
// them), DEL and C1 (U+009B alone starts a CSI sequence). Every byte of such
// a control, and every byte of what is not UTF-8, is written as `\xHH`
// (upper-case hex digits); every other character is left as it is.
//
// A `\` of the text is written `\x5C`, so that in a logged text every `\`
// starts an escape: a user agent that sends the six characters `\x1B` reads
// back as `\x5Cx1B`, never as the ESC another one sent.
//
// In a quoted text (the path of a request's first line) `"` and `\` are
// written `\"` and `\\`, as such a quoted string always reads, and the
// controls as `\xHH`.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Appends `text` to `out` escaped as above. Text with nothing to escape is
// one append.
void append_log_text(std::string& out, std::string_view text);

// Appends `text` to `out` between double quotes, escaped as a quoted text.
void append_quoted_log_text(std::string& out, std::string_view text);

// `text` escaped as above, as a string of its own.
std::string escape_log_text(std::string_view text);

}  // namespace quarn
