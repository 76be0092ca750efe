// A small site in a temporary directory, made once when a protocol fuzzer
// starts, with the routes that serve it. Requests that count visits or
// refuse crawlers write bookkeeping files into it; those are removed after
// every input, so that each input meets the same site and a crash file
// replays the way it was found.
#pragma once

#include "main/net/protocol.hpp"
#include "main/routes.hpp"

namespace quarn::fuzz {

inline constexpr std::string_view fixture_domain = "fuzz.example";

// Makes the site (under $TMPDIR, removed at exit) and sends standard output,
// where every request writes its log lines, to /dev/null.
const RequestHandler& fixture_handler();

// Removes .visits, .visitors.json and .llm_log from the site.
void reset_fixture_site();

}  // namespace quarn::fuzz
