// The reader of the site's .llm_log: written by the server, and by hand
// too, where it may also hold ["address", "user agent"] pairs.
#include "fuzz_check.hpp"

#include "main/llm_log.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    std::string error;
    const auto entries = quarn::parse_llm_log(text, error);
    FUZZ_CHECK(entries.has_value() == quarn::parse_llm_log(text).has_value());
    if (!entries) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string written = quarn::write_llm_log(*entries);
    const auto again = quarn::parse_llm_log(written);
    FUZZ_CHECK(again && *again == *entries);
    FUZZ_CHECK(quarn::write_llm_log(*again) == written);
    return 0;
}
