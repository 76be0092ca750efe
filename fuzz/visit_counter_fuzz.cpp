// The reader of a page directory's .visits counter.
#include "fuzz_check.hpp"

#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    std::string error;
    const auto counter = quarn::parse_visit_counter(text, error);
    FUZZ_CHECK(counter == quarn::parse_visit_counter(text));
    if (!counter) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    // The form the server writes reads back as the same number.
    FUZZ_CHECK(quarn::parse_visit_counter(std::to_string(*counter)) == counter);
    return 0;
}
