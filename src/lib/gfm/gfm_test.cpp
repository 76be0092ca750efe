#include "gfm/arena.hpp"
#include "gfm/gfm_parse.hpp"

#include "support/golden.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

std::string repeat(std::string_view unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text.append(unit);
    return text;
}

// What a parse made: whether any table, and its text as a reader sees it,
// line breaks as "\n" and paragraphs ending in "\n\n".
struct ParsedShape {
    bool table = false;
    bool only_paragraphs_of_text = true;  // and nothing else but soft breaks
    std::string text;
};

ParsedShape shape_of(const GfmDocument& document) {
    ParsedShape shape;
    const CmarkIterPtr iter(cmark_iter_new(document.root.get()));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        cmark_node* const node = cmark_iter_get_node(iter.get());
        const auto type = cmark_node_get_type(node);
        if (event == CMARK_EVENT_EXIT) {
            if (type == CMARK_NODE_PARAGRAPH) shape.text.append("\n\n");
            continue;
        }
        if (std::string_view(cmark_node_get_type_string(node)) == "table") shape.table = true;
        if (type != CMARK_NODE_DOCUMENT && type != CMARK_NODE_PARAGRAPH && type != CMARK_NODE_TEXT &&
            type != CMARK_NODE_SOFTBREAK) {
            shape.only_paragraphs_of_text = false;
        }
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) shape.text.append(cmark_node_get_literal(node));
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) shape.text.push_back('\n');
    }
    return shape;
}

ParsedShape parse_shape(std::string_view markdown) {
    return with_gfm_arena([&](cmark_mem* memory) {
        const auto document = parse_gfm(markdown, {}, memory);
        EXPECT_TRUE(document);
        return document ? shape_of(*document) : ParsedShape{};
    });
}

// The words of a text, in order: runs of letters and digits.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word.push_back(c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Texts on which this cmark-gfm's parse costs the square of their size, or
// more, each at a size past its limit but far from the size that would
// show in the time of a test: each is read so that nothing costs more than
// its size, and no word of it is lost.
TEST(parse_gfm, reads_texts_that_would_cost_more_than_their_size_without_what_costs) {
    enum class Expect { tables_as_text, plain_text };
    struct Case {
        const char* name;
        std::string markdown;
        Expect expect;
    };
    std::string indented_items;  // each item nested in the one above it
    for (int depth = 0; depth < 500; ++depth) indented_items += std::string(2 * depth, ' ') + "- item\n";
    std::string numbered_rows;  // one-cell rows that each hold a word of their own
    for (int row = 0; row < 3000; ++row) numbered_rows += "r" + std::to_string(row) + "\n";
    const std::vector<Case> cases = {
        // 3,000 columns over 3,000 one-cell rows: 9 million cells from 30 KB.
        {"wide table of short rows", "|" + repeat("a|", 3000) + "\n|" + repeat("-|", 3000) + "\n" + numbered_rows,
         Expect::tables_as_text},
        // A header and one row of 5,000 cells: the row's cells are a list
        // walked to its end for each cell added.
        {"table row of many cells", "|a|\n|-|\nfirst " + repeat("b|", 5000) + " last\n", Expect::tables_as_text},
        {"header of many cells", "start " + repeat("|", 5000) + "\n" + repeat("|-", 5000) + "\nend\n",
         Expect::tables_as_text},
        // Every line that may be a delimiter row reads the paragraph above
        // it again, in a block quote and a list item too.
        {"delimiter rows in a paragraph", "first\n" + repeat("|\n|-\n", 400) + "last\n", Expect::plain_text},
        {"delimiter rows in a block quote", "> first\n" + repeat("> |\n> |-\n", 400) + "> last\n",
         Expect::plain_text},
        {"delimiter rows in a list item", "- first\n" + repeat("  |\n  :-\n", 400) + "  last\n",
         Expect::plain_text},
        {"delimiter rows after carriage returns", "first\r" + repeat("|\r|-\r", 400) + "last\r",
         Expect::plain_text},
        {"text and delimiter rows", repeat("word\n-|-\n", 300), Expect::plain_text},
        // Image openers left open under links that close.
        {"image, link, image, link", repeat("![[]()", 2000), Expect::plain_text},
        {"image openers around links", repeat("![a [b](c) ", 2000), Expect::plain_text},
        {"image openers around reference links", "[a]: /x\n\n" + repeat("![[a]", 2000), Expect::plain_text},
        // Lines that continue a paragraph lazily under many containers.
        {"lazy lines under block quotes", repeat(">", 500) + " first\n" + repeat("line\n", 2500), Expect::plain_text},
        {"lazy lines under list items", repeat("- ", 500) + "first\n" + repeat("line\n", 2500), Expect::plain_text},
        {"lazy lines under indented items", indented_items + repeat("line\n", 2500), Expect::plain_text},
        {"containers nested deep", repeat("> ", 1500) + "deep", Expect::plain_text},
        // The autolink extension counts again for every ")" or "@".
        {"link of many closing parentheses", "see http://a" + std::string(9000, ')') + " end", Expect::plain_text},
        {"www link of many closing parentheses", "see www.a" + std::string(9000, ')') + " end", Expect::plain_text},
        {"word of many at signs", "see " + repeat("a@", 6000) + " end", Expect::plain_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedShape shape = parse_shape(c.markdown);
        EXPECT_FALSE(shape.table);
        EXPECT_TRUE(words_of(shape.text) == words_of(c.markdown));
        if (c.expect == Expect::plain_text) {
            EXPECT_TRUE(shape.only_paragraphs_of_text);
            // The first paragraph's lines as written, one space between two.
            std::string lines = c.markdown;
            std::replace(lines.begin(), lines.end(), '\r', '\n');
            lines = lines.substr(0, lines.find("\n\n"));
            while (lines.ends_with('\n')) lines.pop_back();
            std::replace(lines.begin(), lines.end(), '\n', ' ');
            EXPECT_TRUE(shape.text.starts_with(lines + "\n\n")) << shape.text.substr(0, 80);
        } else {
            // Everything else is still parsed: emphasis and lists stay.
            EXPECT_FALSE(parse_shape(c.markdown + "\n\n*emphasis*\n").only_paragraphs_of_text);
        }
    }
}

// The cell limit counts columns times rows over all the tables of a text,
// the header row included and the delimiter row not.
TEST(parse_gfm, keeps_tables_up_to_the_cell_limit) {
    constexpr std::size_t columns = 100;
    static_assert(max_table_cells % columns == 0);
    const std::string header = "|" + repeat("h|", columns) + "\n|" + repeat("-|", columns) + "\n";
    const auto table_of_rows = [&](std::size_t rows) { return header + repeat("|" + repeat("c|", columns) + "\n", rows - 1); };
    const std::size_t rows = max_table_cells / columns;
    EXPECT_TRUE(parse_shape(table_of_rows(rows)).table);
    EXPECT_FALSE(parse_shape(table_of_rows(rows + 1)).table);
    // Two tables share the limit; short rows count as wide as their header.
    EXPECT_TRUE(parse_shape(table_of_rows(rows / 2) + "\n" + table_of_rows(rows / 2)).table);
    EXPECT_FALSE(parse_shape(table_of_rows(rows / 2) + "\n" + table_of_rows(rows / 2) + "x\n").table);
    EXPECT_FALSE(parse_shape(header + repeat("x\n", rows)).table);
}

// A text in plain paragraphs is still what a reader would see: its lines
// as a paragraph shows them, blank lines between paragraphs, and a NUL as
// U+FFFD, as cmark-gfm parses it.
TEST(parse_gfm, gives_costly_text_as_paragraphs_of_its_lines) {
    const std::string costly = repeat("![[]()", 2000);
    using namespace std::string_literals;
    const ParsedShape shape = parse_shape("first *line*\r\nsecond\n  \n\nthird\0line\n"s + costly);
    EXPECT_TRUE(shape.only_paragraphs_of_text);
    // Compared as a whole only when it matches, so that a failure does not
    // print the long line twice.
    EXPECT_TRUE(shape.text == "first *line* second\n\nthird\xEF\xBF\xBDline " + costly + "\n\n")
        << shape.text.substr(0, 80);
}

TEST(parse_gfm, fails_when_an_extension_cannot_be_attached) {
    const std::array<cmark_syntax_extension*, 1> missing{nullptr};
    EXPECT_FALSE(parse_gfm("text", missing));
    EXPECT_TRUE(parse_gfm("text"));
}

}  // namespace
}  // namespace quarn
