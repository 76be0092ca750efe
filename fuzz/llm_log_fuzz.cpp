// The reader of the site's .llm_log: written by the server, and by hand
// too, where it may also hold ["address", "user agent"] pairs; and the
// search of a log in the written form, which must agree with the reader.
#include "fuzz_check.hpp"

#include "main/llm_log.hpp"

#include <algorithm>
#include <string>

namespace {

// A text the search accepts is one the reader reads, with as many entries,
// and the address is found exactly when one of them is it.
void check_search(std::string_view text, const std::optional<std::vector<quarn::LlmEntry>>& entries,
                  std::string_view address) {
    const auto search = quarn::search_written_llm_log(text, address);
    if (!search) return;
    FUZZ_CHECK(entries && search->entries == entries->size());
    const bool stored = std::any_of(entries->begin(), entries->end(),
                                    [&](const quarn::LlmEntry& entry) { return entry.address == address; });
    FUZZ_CHECK(search->found == stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    std::string error;
    const auto entries = quarn::parse_llm_log(text, error);
    FUZZ_CHECK(entries.has_value() == quarn::parse_llm_log(text).has_value());
    const std::string some_address = entries && !entries->empty() ? entries->back().address : std::string("a");
    check_search(text, entries, some_address);
    if (!entries) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string written = quarn::write_llm_log(*entries);
    const auto again = quarn::parse_llm_log(written);
    FUZZ_CHECK(again && *again == *entries);
    FUZZ_CHECK(quarn::write_llm_log(*again) == written);
    // Whatever the reader read, its written form is what the search accepts.
    const auto search = quarn::search_written_llm_log(written, some_address);
    FUZZ_CHECK(search && search->entries == entries->size());
    check_search(written, entries, some_address);
    FUZZ_CHECK(search->found == !entries->empty());
    return 0;
}
