// The reader of a page directory's .visitors.json: written by the server,
// but anyone with access to the site tree may edit it.
#include "fuzz_check.hpp"

#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"

#include <string>

namespace {

bool same(const std::vector<quarn::Visitor>& a, const std::vector<quarn::Visitor>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].address != b[i].address || a[i].visit_count != b[i].visit_count ||
            a[i].recent_visit.secs_since_epoch != b[i].recent_visit.secs_since_epoch ||
            a[i].recent_visit.nanos_since_epoch != b[i].recent_visit.nanos_since_epoch) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    std::string error;
    const auto visitors = quarn::parse_visitors_json(text, error);
    FUZZ_CHECK(visitors.has_value() == quarn::parse_visitors_json(text).has_value());
    if (!visitors) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    // Whatever was accepted is written back in a form that reads the same.
    for (const auto& visitor : *visitors) FUZZ_CHECK(visitor.recent_visit.nanos_since_epoch <= 999'999'999);
    const std::string written = quarn::write_visitors_json(*visitors);
    const auto again = quarn::parse_visitors_json(written);
    FUZZ_CHECK(again && same(*again, *visitors));
    FUZZ_CHECK(quarn::write_visitors_json(*again) == written);
    return 0;
}
