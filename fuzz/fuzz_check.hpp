// What every fuzz target shares: the input as text, and a property check
// that stops the fuzzer with a report (libFuzzer keeps the input that broke
// it as a crash file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quarn::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_violated(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, condition);
    std::abort();
}

}  // namespace quarn::fuzz

// A macro so that the report names the condition and its line.
#define FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::quarn::fuzz::property_violated(#condition, __FILE__, __LINE__))
