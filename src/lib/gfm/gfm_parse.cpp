#include "gfm/gfm_parse.hpp"
#include "gfm/costly_input.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <array>
#include <cstdint>
#include <string>

#include <dlfcn.h>

namespace quarn {
namespace {

constexpr std::array<const char*, 5> extension_names = {"table", "strikethrough", "autolink", "tasklist",
                                                         "tagfilter"};
constexpr std::size_t table_extension = 0;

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

bool attach(cmark_parser* parser, std::span<cmark_syntax_extension* const> extensions,
            const cmark_syntax_extension* left_out = nullptr) {
    for (auto* extension : extensions) {
        if (left_out && extension == left_out) continue;
        if (!extension || !cmark_parser_attach_syntax_extension(parser, extension)) return false;
    }
    return true;
}

bool append(cmark_node* parent, cmark_node* child) {
    if (child && cmark_node_append_child(parent, child)) return true;
    cmark_node_free(child);
    return false;
}

// A line appended to the text of a text node: cmark-gfm's literals end at
// the first NUL, which its parser would have made U+FFFD.
void append_line(std::string& literal, std::string_view line) {
    for (std::size_t start = 0;;) {
        const std::size_t nul = line.find('\0', start);
        literal.append(line, start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        if (nul == std::string_view::npos) return;
        literal.append("\xEF\xBF\xBD");
        start = nul + 1;
    }
}

// The text as paragraphs of plain text, one for each run of lines that are
// not blank: what a parse would make of it if none of its characters were
// special. A paragraph is one text node, its lines joined by a space, as a
// reader sees a soft line break in either renderer, so that a text of many
// short lines is not twice as many nodes.
cmark_node* plain_text_document(std::string_view markdown, cmark_mem* memory) {
    CmarkNodePtr document(cmark_node_new_with_mem(CMARK_NODE_DOCUMENT, memory));
    if (!document) return nullptr;
    std::string literal;
    const auto end_paragraph = [&] {
        if (literal.empty()) return true;
        cmark_node* const paragraph = cmark_node_new_with_mem(CMARK_NODE_PARAGRAPH, memory);
        if (!append(document.get(), paragraph)) return false;
        cmark_node* const text = cmark_node_new_with_mem(CMARK_NODE_TEXT, memory);
        const bool made = text && cmark_node_set_literal(text, literal.c_str()) && append(paragraph, text);
        literal.clear();
        return made;
    };
    bool failed = false;
    gfm_detail::for_each_line(markdown, [&](std::string_view line) {
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            failed = failed || !end_paragraph();
            return;
        }
        if (!literal.empty()) literal.push_back(' ');
        append_line(literal, line);
    });
    failed = failed || !end_paragraph();
    return failed ? nullptr : document.release();
}

cmark_node* match_nothing(cmark_syntax_extension*, cmark_parser*, cmark_node*, unsigned char,
                          cmark_inline_parser*) {
    return nullptr;
}

// cmark-gfm 0.29 keeps the table of characters that stop its inline scanner
// in one array for the whole process, and cmark_parser_finish calls
// cmark_manage_extensions_special_characters to switch its extensions'
// characters ('~' for strikethrough, ':' and 'w' for autolinks, '$' for the
// terminal's math) on as the inline phase begins and off as it ends. A
// parse ending on one thread would switch strikethrough and autolinks off
// under a parse running on another, which then leaves "~~text~~" and bare
// URLs as plain text (cmark-gfm pull request 176).
//
// Instead the table holds, from the first parse on, every character any
// parse here asks for, and nothing switches it again. The program defines
// cmark_manage_extensions_special_characters itself: the library calls it
// through its procedure linkage table, so the dynamic linker binds those
// calls to this definition, which only makes sure the table was filled. The
// library's own function, found past this one with RTLD_NEXT, fills it once.
// A character that is special but matched by no attached extension only
// splits a text node in two, which renders the same. The definition has to
// stay in the file of parse_gfm: every program that parses links this
// member for parse_gfm and gets the definition with it, whereas a member of
// the static library that nothing refers to would not be linked, and the
// calls would go back to the library's own function.
using ManageSpecialCharacters = void (*)(cmark_parser*, int);

bool fill_special_characters() {
    const auto real = reinterpret_cast<ManageSpecialCharacters>(
        ::dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters"));
    if (!real) return false;
    const Extensions& extensions = core_extensions();
    if (!extensions.found) return false;

    // The characters of extensions that callers bring, through a stand-in
    // extension that only declares them.
    cmark_mem* const memory = cmark_get_default_mem_allocator();
    cmark_syntax_extension* const extra = cmark_syntax_extension_new("quarn_extra_special_characters");
    if (!extra) return false;
    cmark_syntax_extension_set_match_inline_func(extra, match_nothing);
    cmark_llist* characters = nullptr;
    for (const char c : extra_special_characters) {
        characters = cmark_llist_append(memory, characters,
                                        reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<unsigned char>(c))));
    }
    cmark_syntax_extension_set_special_inline_chars(extra, characters);

    bool attached = false;
    {
        const CmarkParserPtr parser(cmark_parser_new(gfm_options));
        const std::array<cmark_syntax_extension*, 1> extras{extra};
        attached = parser && attach(parser.get(), extensions.list) && attach(parser.get(), extras);
        if (attached) real(parser.get(), 1);
    }
    cmark_syntax_extension_free(memory, extra);
    return attached;
}

bool special_characters_filled() {
    static const bool filled = fill_special_characters();
    return filled;
}

}  // namespace

std::optional<GfmDocument> parse_gfm(std::string_view markdown, std::span<cmark_syntax_extension* const> extra,
                                     cmark_mem* memory) {
    const Extensions& extensions = core_extensions();
    if (!extensions.found || !special_characters_filled()) return std::nullopt;

    const gfm_detail::GfmReading reading = gfm_detail::reading_for(markdown);
    const cmark_syntax_extension* const left_out =
        reading == gfm_detail::GfmReading::as_written ? nullptr : extensions.list[table_extension];

    GfmDocument document;
    document.parser.reset(memory ? cmark_parser_new_with_mem(gfm_options, memory) : cmark_parser_new(gfm_options));
    if (!document.parser || !attach(document.parser.get(), extensions.list, left_out) ||
        !attach(document.parser.get(), extra)) {
        return std::nullopt;
    }
    if (reading == gfm_detail::GfmReading::plain_text) {
        document.root.reset(plain_text_document(markdown, memory ? memory : cmark_get_default_mem_allocator()));
    } else {
        cmark_parser_feed(document.parser.get(), markdown.data(), markdown.size());
        document.root.reset(cmark_parser_finish(document.parser.get()));
    }
    if (!document.root) return std::nullopt;
    return document;
}

}  // namespace quarn

// Takes the library's calls at the start and end of every inline phase (see
// fill_special_characters): the table already holds every character, so
// there is nothing to switch.
extern "C" void cmark_manage_extensions_special_characters(cmark_parser*, int) {
    (void)quarn::special_characters_filled();
}
