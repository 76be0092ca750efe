#include "html/gfm_parse.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <array>
#include <mutex>

namespace quarn {
namespace {

constexpr std::array<const char*, 5> extension_names = {"table", "strikethrough", "autolink", "tasklist",
                                                         "tagfilter"};

struct Extensions {
    std::array<cmark_syntax_extension*, extension_names.size()> list{};
    bool found = false;
};

Extensions load_extensions() {
    cmark_gfm_core_extensions_ensure_registered();
    Extensions extensions;
    for (std::size_t i = 0; i < extension_names.size(); ++i) {
        extensions.list[i] = cmark_find_syntax_extension(extension_names[i]);
        if (!extensions.list[i]) return extensions;
    }
    extensions.found = true;
    return extensions;
}

const Extensions& core_extensions() {
    static const Extensions extensions = load_extensions();
    return extensions;
}

// cmark-gfm 0.29 keeps the table of characters that stop its inline scanner
// in a process-wide array. Every parse switches its extensions' characters
// ('~' for strikethrough, ':' and 'w' for autolinks) on when its inline phase
// begins and off when it ends, so a parse ending on one thread switches
// strikethrough and autolinks off under a parse running on another, which
// then leaves "~~text~~" and bare URLs as plain text (cmark-gfm pull request
// 176). The extensions need their characters to match at all, so the
// switching cannot be avoided; the inline phase, which runs inside
// cmark_parser_finish, takes this lock instead. Block parsing and whatever
// the callers do with the tree still run in parallel.
std::mutex& inline_phase_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool attach(cmark_parser* parser, std::span<cmark_syntax_extension* const> extensions) {
    for (auto* extension : extensions) {
        if (!extension || !cmark_parser_attach_syntax_extension(parser, extension)) return false;
    }
    return true;
}

}  // namespace

std::optional<GfmDocument> parse_gfm(std::string_view markdown, std::span<cmark_syntax_extension* const> extra) {
    const Extensions& extensions = core_extensions();
    if (!extensions.found) return std::nullopt;

    GfmDocument document;
    document.parser.reset(cmark_parser_new(gfm_options));
    if (!document.parser || !attach(document.parser.get(), extensions.list) || !attach(document.parser.get(), extra)) {
        return std::nullopt;
    }
    cmark_parser_feed(document.parser.get(), markdown.data(), markdown.size());
    {
        const std::lock_guard lock(inline_phase_mutex());
        document.root.reset(cmark_parser_finish(document.parser.get()));
    }
    if (!document.root) return std::nullopt;
    return document;
}

}  // namespace quarn
