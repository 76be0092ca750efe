// The readers of the visitors file and the crawler log against the readers
// they replaced (reference_readers.cpp, on nlohmann-json): both must accept
// exactly the same texts and read the same entries from them. Which fault a
// refusal names may differ (the old readers stopped at the first fault in
// the order of the text; the new ones check the whole text as JSON first).
// The same input also goes through the fast UTF-8 check that tells a file
// that is not UTF-8 from one that is not JSON.
#include "fuzz_check.hpp"
#include "reference_readers.hpp"

#include "common/utf8.hpp"
#include "main/llm_log.hpp"
#include "page_visits/visit_files.hpp"

#include <simdjson.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    FUZZ_CHECK(quarn::is_valid_utf8(text) == simdjson::validate_utf8(text));

    std::string error, expected_error;
    const auto visitors = quarn::parse_visitors_json(text, error);
    const auto expected_visitors = quarn::reference::parse_visitors_json(text, expected_error);
    FUZZ_CHECK(visitors.has_value() == expected_visitors.has_value());
    if (visitors) FUZZ_CHECK(*visitors == *expected_visitors);
    else FUZZ_CHECK(!error.empty());

    const auto entries = quarn::parse_llm_log(text, error);
    const auto expected_entries = quarn::reference::parse_llm_log(text, expected_error);
    FUZZ_CHECK(entries.has_value() == expected_entries.has_value());
    if (entries) FUZZ_CHECK(*entries == *expected_entries);
    else FUZZ_CHECK(!error.empty());
    return 0;
}
