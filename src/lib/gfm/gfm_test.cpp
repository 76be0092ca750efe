#include "gfm/arena.hpp"
#include "gfm/gfm_parse.hpp"

#include "support/golden.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cmark-gfm-extension_api.h>
#include <dlfcn.h>

namespace quarn {
namespace {

using ::testing::HasSubstr;

// Dollar spans as the terminal's math finds them, cut down to what these
// tests need: a "$" opens a span that the next "$" of the line closes, and
// the span becomes a code span. It makes "$" special to the inline scanner
// in the parses that attach it, as the terminal renderer's math does.
cmark_node* match_dollar_span(cmark_syntax_extension*, cmark_parser*, cmark_node*, unsigned char character,
                              cmark_inline_parser* inline_parser) {
    if (character != '$') return nullptr;
    const int start = cmark_inline_parser_get_offset(inline_parser);
    std::string content;
    for (int i = start + 1;; ++i) {
        const unsigned char c = cmark_inline_parser_peek_at(inline_parser, i);
        if (c == 0 || c == '\n') return nullptr;
        if (c != '$') {
            content.push_back(static_cast<char>(c));
            continue;
        }
        if (content.empty()) return nullptr;
        cmark_node* const node = cmark_node_new_with_mem(CMARK_NODE_CODE, gfm_arena_memory());
        if (!node) return nullptr;
        if (!cmark_node_set_literal(node, content.c_str())) {
            cmark_node_free(node);
            return nullptr;
        }
        cmark_inline_parser_set_offset(inline_parser, i + 1);
        return node;
    }
}

cmark_syntax_extension* dollar_spans() {
    static cmark_syntax_extension* const extension = [] {
        cmark_syntax_extension* const made = cmark_syntax_extension_new("test_dollar_spans");
        cmark_syntax_extension_set_match_inline_func(made, match_dollar_span);
        cmark_syntax_extension_set_special_inline_chars(
            made, cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                     reinterpret_cast<void*>(static_cast<std::uintptr_t>('$'))));
        return made;
    }();
    return extension;
}

// The parse rendered by cmark-gfm's own HTML renderer, in an arena as the
// site's renderers parse.
std::optional<std::string> parse_to_html(std::string_view markdown, bool with_dollar_spans) {
    const std::array<cmark_syntax_extension*, 1> extra{dollar_spans()};
    return with_gfm_arena([&](cmark_mem* memory) -> std::optional<std::string> {
        const auto document = parse_gfm(markdown, with_dollar_spans ? std::span(extra) : std::span(extra).first(0), memory);
        if (!document) return std::nullopt;
        const char* const html = cmark_render_html_with_mem(
            document->root.get(), gfm_options, cmark_parser_get_syntax_extensions(document->parser.get()), memory);
        if (!html) return std::nullopt;
        return std::string(html);
    });
}

// Documents rich in strikethrough, autolinks, tables, footnotes, task lists
// and "$". They hold no raw HTML and no destination that the HTML page
// empties, so cmark-gfm's own renderer gives the HTML page's golden text.
constexpr std::array<std::string_view, 4> rich_cases = {"dollars", "footnotes", "strike_and_links", "tables"};

// cmark-gfm switches the characters of its inline extensions in a table
// shared by the whole process, on as a parse's inline phase begins and off
// as it ends; parses on other threads must not lose strikethrough,
// autolinks, tables, footnotes, task lists or dollar spans because of it.
// Half the threads attach an extension of their own for "$", as terminal
// pages do, so parses with different extensions overlap too.
TEST(parse_gfm, gives_the_golden_html_on_many_threads_at_once) {
    struct Case {
        std::string name;
        std::string markdown;
        std::string html;               // golden, the plain parse
        std::string html_with_dollars;  // the parse with dollar spans, done alone
    };
    std::vector<Case> cases;
    for (const auto name : rich_cases) {
        const std::filesystem::path base = std::filesystem::path(QUARN_GOLDEN_DIR) / "markdown" / name;
        Case c{std::string(name), testing::read_golden(base.string() + ".md"), testing::read_golden(base.string() + ".html"), {}};
        ASSERT_THAT(c.html, HasSubstr("<del>")) << name;
        ASSERT_EQ(parse_to_html(c.markdown, false), c.html) << name << " alone";
        const auto with_dollars = parse_to_html(c.markdown, true);
        ASSERT_TRUE(with_dollars) << name;
        ASSERT_NE(*with_dollars, c.html) << name << " has no dollar span";
        c.html_with_dollars = *with_dollars;
        cases.push_back(std::move(c));
    }

    constexpr int thread_count = 8;
    constexpr int rounds = 300;
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            const bool with_dollars = t % 2 == 1;
            for (int i = 0; i < rounds; ++i) {
                // Each thread starts at another document, so that different
                // documents are in their inline phases at once.
                const Case& c = cases[static_cast<std::size_t>(t + i) % cases.size()];
                if (parse_to_html(c.markdown, with_dollars) != (with_dollars ? c.html_with_dollars : c.html)) {
                    ++differing;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(differing.load(), 0) << "of " << thread_count * rounds;
}

// The library's calls to switch the characters must reach the program's
// own definition, or the table is switched per parse again: the name binds
// first to a definition in this program, before the library's own.
TEST(parse_gfm, takes_the_libraries_calls_to_switch_special_characters) {
    ASSERT_TRUE(parse_gfm("x"));
    void* const bound = ::dlsym(RTLD_DEFAULT, "cmark_manage_extensions_special_characters");
    void* const libraries = ::dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters");
    EXPECT_EQ(bound, reinterpret_cast<void*>(&cmark_manage_extensions_special_characters));
    ASSERT_NE(libraries, nullptr);
    EXPECT_NE(bound, libraries);
}

TEST(parse_gfm, fails_when_an_extension_cannot_be_attached) {
    const std::array<cmark_syntax_extension*, 1> missing{nullptr};
    EXPECT_FALSE(parse_gfm("text", missing));
    EXPECT_TRUE(parse_gfm("text"));
}

}  // namespace
}  // namespace quarn
