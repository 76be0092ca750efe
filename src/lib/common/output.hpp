// Log output. Each line goes out in a single write(2), so lines of requests
// served at the same time never interleave inside a line.
#pragma once

#include <string_view>

namespace quarn {

// Writes one line to standard output. Throws RequestFailure when standard
// output can no longer be written: the request that tried fails.
void write_stdout_line(std::string_view line);

// "<message>: <detail>" or "<message>" on standard error.
void report_failure(std::string_view message, std::string_view detail);

}  // namespace quarn
