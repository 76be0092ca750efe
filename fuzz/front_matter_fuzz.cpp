// The front matter of a section file: the site's authors write it, and a
// file may hold anything at all.
#include "fuzz_check.hpp"

#include "markdowner/markdowner.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);
    std::string error;
    const auto parsed = quarn::parse_front_matter(text, &error);
    if (!parsed) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    // Front matter opens the file, and the body is the rest of that same text.
    FUZZ_CHECK(text.starts_with("---toml\n"));
    FUZZ_CHECK(parsed->body.data() >= text.data());
    FUZZ_CHECK(parsed->body.data() + parsed->body.size() == text.data() + text.size());
    // The plain call agrees with the one that reports why.
    const auto again = quarn::parse_front_matter(text);
    FUZZ_CHECK(again && again->front_matter.title == parsed->front_matter.title &&
               again->front_matter.index == parsed->front_matter.index && again->body == parsed->body);
    return 0;
}
