// The C library's measure of how many columns a text takes on a terminal,
// for tests to judge the widths the server counts without it.
#pragma once

#include <string_view>

namespace quarn::testing {

// wcwidth summed over the text's characters under the C.UTF-8 locale, which
// is set for the calling thread only while it measures. -1 when the text is
// not UTF-8 or holds a character without a width there (a control, an
// unassigned code point), or when the locale is missing.
int wcwidth_columns(std::string_view utf8);

}  // namespace quarn::testing
