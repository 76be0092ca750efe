// Where Boost's assertions go in builds that keep them (the sanitizer and
// fuzzing builds): they end the process as assert() does, with one exception.
//
// Beast up to Boost 1.85 asserts that a final chunk seen again after
// need_more comes with at least five bytes ("0\r\n" plus the blank line).
// A client may send "0\r\n", then "\r", then "\n"; the parser handles that
// soundly (it asks for more again), only the assertion is too strict. Boost
// 1.86 relaxed it; until then it is let through here, and only it.

#include <boost/assert.hpp>
#include <boost/version.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool is_beast_final_chunk_assertion(std::string_view expression, std::string_view file) {
    return BOOST_VERSION < 108600 && expression == "n >= 5" &&
           file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void fail(const char* expression, const char* message, const char* function, const char* file,
                       long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.%s%s\n", file, line, function, expression,
                 message ? " " : "", message ? message : "");
    std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(const char* expression, const char* function, const char* file, long line) {
    if (is_beast_final_chunk_assertion(expression, file)) return;
    fail(expression, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expression, const char* message, const char* function, const char* file,
                          long line) {
    fail(expression, message, function, file, line);
}

}  // namespace boost
