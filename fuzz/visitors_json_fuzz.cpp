// The reader of a page directory's .visitors.json: written by the server,
// but anyone with access to the site tree may edit it. The written form is
// also searched without the reader.
#include "fuzz_check.hpp"

#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include <string>

namespace {

// The search of files in the written form, which counting uses in place of
// the reader, must accept only texts that the writer writes for what the
// reader reads from them, and find the reader's first entry of an address.
void check_compact_search(std::string_view text, const std::optional<std::vector<quarn::Visitor>>& visitors) {
    std::string address = "a";
    if (visitors && !visitors->empty()) address = (*visitors)[visitors->size() / 2].address;
    const auto search = quarn::search_compact_visitors(text, address);
    if (!search) return;
    FUZZ_CHECK(visitors && quarn::write_visitors_json(*visitors) == text);
    FUZZ_CHECK(search->entries == visitors->size());
    std::size_t first = 0;
    while (first < visitors->size() && (*visitors)[first].address != address) ++first;
    FUZZ_CHECK(search->found.has_value() == (first < visitors->size()));
    if (!search->found) return;
    const quarn::CompactEntry& found = *search->found;
    const quarn::Visitor& expected = (*visitors)[first];
    FUZZ_CHECK(found.visitor.address == expected.address && found.visitor.visit_count == expected.visit_count &&
               found.visitor.recent_visit.secs_since_epoch == expected.recent_visit.secs_since_epoch &&
               found.visitor.recent_visit.nanos_since_epoch == expected.recent_visit.nanos_since_epoch);
    FUZZ_CHECK(found.begin < found.end && found.end <= text.size());
    const std::string alone = "[" + std::string(text.substr(found.begin, found.end - found.begin)) + "]";
    FUZZ_CHECK(alone == quarn::write_visitors_json({expected}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    std::string error;
    const auto visitors = quarn::parse_visitors_json(text, error);
    FUZZ_CHECK(visitors.has_value() == quarn::parse_visitors_json(text).has_value());
    check_compact_search(text, visitors);
    if (!visitors) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    // Whatever was accepted is written back in a form that reads the same.
    for (const auto& visitor : *visitors) FUZZ_CHECK(visitor.recent_visit.nanos_since_epoch <= 999'999'999);
    const std::string written = quarn::write_visitors_json(*visitors);
    const auto again = quarn::parse_visitors_json(written);
    FUZZ_CHECK(again && *again == *visitors);
    FUZZ_CHECK(quarn::write_visitors_json(*again) == written);
    return 0;
}
