/*
 * Exercises the whole path from Markdown to page: first the conversion alone, then the block
 * around one record, the joining of blocks, template filling, and last the finished response.
 * Expectations are mostly whole strings compared byte for byte, so a change of white space or
 * attribute order in the HTML shows up here. Most tests run a table of cases through non-fatal
 * checks that print the failing input, so one bad case does not hide the next. The page tests
 * share a fixture that gives them a temporary server root, and each writes its own template there
 * before rendering.
 */
#include "html/html.hpp"

#include "common/request_failure.hpp"
#include "common/utf8.hpp"
#include "gfm/arena.hpp"

#include <gmock/gmock.h>
#include "support/golden.hpp"
#include "support/expect_failure.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a record from the fields the renderers read. The arguments are ordered by how often cases
// need them, so a test that sets only the title passes {} for both stamps, which leaves them
// absent rather than empty.
PageRecord make_record(std::string path,
                       std::string markdown,
                       std::optional<std::string> created = std::nullopt,
                       std::optional<std::string> updated = std::nullopt,
                       std::string title = "") {
    PageRecord record;
    record.front_matter.title = std::move(title);
    record.front_matter.date_created = std::move(created);
    record.front_matter.date_updated = std::move(updated);
    record.path = std::move(path);
    record.markdown = std::move(markdown);
    return record;
}

struct ConversionCase {
    const char* markdown;
    const char* html;
};

// Comparing the optional result directly with the expected text makes a failed conversion a
// mismatch too. The pair {"", ""} therefore demands an empty string for empty Markdown, not a
// missing result.
void expect_conversions(std::initializer_list<ConversionCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(markdown_to_html(c.markdown), c.html) << c.markdown;
}

TEST(markdown_to_html, renders_commonmark_with_the_github_extensions) {
    expect_conversions({
        {"# Title\n\nsome *em*, **strong** and `code`\n",
         "<h1>Title</h1>\n<p>some <em>em</em>, <strong>strong</strong> and <code>code</code></p>\n"},
        {"~one~ and ~~two~~\n", "<p><del>one</del> and <del>two</del></p>\n"},
        // Math is off: dollar signs are text.
        {"$a$ and $$b$$\n", "<p>$a$ and $$b$$</p>\n"},
        {"- [ ] todo\n- [x] done\n",
         "<ul>\n<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n"
         "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n</ul>\n"},
        {"| a | b |\n|---|---|\n| 1 | 2 |\n",
         "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n"
         "<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
        {"see www.example.com or me@example.org\n",
         "<p>see <a href=\"http://www.example.com\">www.example.com</a> or "
         "<a href=\"mailto:me@example.org\">me@example.org</a></p>\n"},
        {"", ""},
    });
    // Only fragments are compared here, so the rest of the footnote markup, such as the link back
    // to the text, is left open.
    const auto footnote = markdown_to_html("text[^1]\n\n[^1]: the note\n");
    ASSERT_TRUE(footnote);
    EXPECT_THAT(*footnote, HasSubstr("<a href=\"#fn-1\" id=\"fnref-1\" data-footnote-ref>1</a>"));
    EXPECT_THAT(*footnote, HasSubstr("<section class=\"footnotes\" data-footnotes>"));
    EXPECT_THAT(*footnote, HasSubstr("the note"));
}

// sanitize swaps each raw HTML node for text nodes, and the renderer then escapes them like other
// text. In the <pre> case the source splits into "<pre>", "a", "", "b" and "</pre>": the empty
// line adds no text node but keeps its soft break, which gives the two line breaks in a row. In
// the last case the soft breaks come out as "\n" and finish_html turns them back into "\r\n".
TEST(markdown_to_html, shows_raw_html_as_escaped_text) {
    expect_conversions({
        {"a <b>bold</b> word\n", "<p>a &lt;b&gt;bold&lt;/b&gt; word</p>\n"},
        {"<div>\n<script>alert(1)</script>\n</div>\n",
         "<p>&lt;div&gt;\n&lt;script&gt;alert(1)&lt;/script&gt;\n&lt;/div&gt;</p>\n"},
        // A blank line inside a <pre> block stays; the block's last line
        // break does not turn into a soft break.
        {"<pre>\na\n\nb\n</pre>\n", "<p>&lt;pre&gt;\na\n\nb\n&lt;/pre&gt;</p>\n"},
        {"> <!-- note -->\n", "<blockquote>\n<p>&lt;!-- note --&gt;</p>\n</blockquote>\n"},
        {"- item\n\n  <hr>\n", "<ul>\n<li>\n<p>item</p>\n<p>&lt;hr&gt;</p>\n</li>\n</ul>\n"},
        {"<div>\r\nx\r\n</div>\r\n", "<p>&lt;div&gt;\r\nx\r\n&lt;/div&gt;</p>\r\n"},
    });
}

// The filter looks at the URL in the parsed tree, where entities are already decoded: "&#13;" is a
// real carriage return by then and does not hide the scheme after it. Percent escapes stay
// encoded, and since "%" cannot be part of a scheme, "%6Aavascript:x" counts as relative. So do
// destinations with "/", "?" or "#" before the colon, or with a digit in front, as in "1a:b".
TEST(markdown_to_html, empties_destinations_with_other_schemes) {
    struct Case {
        const char* markdown;
        const char* html;
    };
    const Case cases[] = {
        {"[a](javascript:alert(1))", "<a href=\"\">a</a>"},
        {"[a](JavaScript:x)", "<a href=\"\">a</a>"},
        {"[a](<java\tscript:x>)", "<a href=\"\">a</a>"},
        {"[a](&#13;javascript:x)", "<a href=\"\">a</a>"},
        {"[a](&#1;&#32;vbscript:x)", "<a href=\"\">a</a>"},
        {"[a](ftp://example.com/f)", "<a href=\"\">a</a>"},
        {"[a][r]\n\n[r]: file:///etc/passwd", "<a href=\"\">a</a>"},
        {"<ftp://example.com/f>", "<a href=\"\">ftp://example.com/f</a>"},
        {"[a](https://example.com/)", "<a href=\"https://example.com/\">a</a>"},
        {"[a](HTTP://example.com/)", "<a href=\"HTTP://example.com/\">a</a>"},
        {"[a](http://example.com/)", "<a href=\"http://example.com/\">a</a>"},
        {"[a](mailto:me@example.org)", "<a href=\"mailto:me@example.org\">a</a>"},
        {"[a](irc://irc.example.net/c)", "<a href=\"irc://irc.example.net/c\">a</a>"},
        {"[a](ircs://irc.example.net/c)", "<a href=\"ircs://irc.example.net/c\">a</a>"},
        {"[a](xmpp:me@example.org)", "<a href=\"xmpp:me@example.org\">a</a>"},
        {"<https://example.com>", "<a href=\"https://example.com\">https://example.com</a>"},
        // No scheme: relative references stay as written.
        {"[a](../photos)", "<a href=\"../photos\">a</a>"},
        {"[a](#frag)", "<a href=\"#frag\">a</a>"},
        {"[a](/a:b)", "<a href=\"/a:b\">a</a>"},
        {"[a](a/b:c)", "<a href=\"a/b:c\">a</a>"},
        {"[a](?q=a:b)", "<a href=\"?q=a:b\">a</a>"},
        {"[a](1a:b)", "<a href=\"1a:b\">a</a>"},
        {"[a](%6Aavascript:x)", "<a href=\"%6Aavascript:x\">a</a>"},
        // Images allow only http and https.
        {"![i](data:image/png;base64,AAAA)", "<img src=\"\" alt=\"i\" />"},
        {"![i](mailto:me@example.org)", "<img src=\"\" alt=\"i\" />"},
        {"![i](https://example.com/p.png)", "<img src=\"https://example.com/p.png\" alt=\"i\" />"},
        {"![i](photos/p.png)", "<img src=\"photos/p.png\" alt=\"i\" />"},
    };
    // Each case renders as a single paragraph, so the wrapper is added here once; a reference
    // definition such as "[r]: ..." leaves no output of its own.
    for (const auto& c : cases) {
        EXPECT_EQ(markdown_to_html(c.markdown), std::string("<p>") + c.html + "</p>\n") << c.markdown;
    }
}

// The first ending decides for the whole output, even when later ones differ: "a\nb\r\n" comes out
// with "\n" only. Breaks inside code blocks are rewritten as well, and text without any ending
// gets "\n".
TEST(markdown_to_html, writes_the_first_line_ending_of_the_markdown) {
    expect_conversions({
        {"a\r\nb\r\n\r\n```\r\nc\r\n```\r\n", "<p>a\r\nb</p>\r\n<pre><code>c\r\n</code></pre>\r\n"},
        {"a\rb\r\r    c\r", "<p>a\rb</p>\r<pre><code>c\r</code></pre>\r"},
        {"a\nb\r\n", "<p>a\nb</p>\n"},
        {"no line ending", "<p>no line ending</p>\n"},
    });
}

// cmark-gfm drops the last bytes of a label like this one, which may end
// inside a character; the page must stay UTF-8 all the same.
TEST(markdown_to_html, stays_utf8_when_the_converter_cuts_a_character) {
    // With three bytes lost, the first label keeps C3 A9 C3, one whole character and half of the
    // next; the second keeps "a" and F0, the first byte of four. repair_utf8 has to replace what
    // is left, and the text after the label must survive.
    for (const std::string markdown : {"[^\n\xC3\xA9\xC3\xA9\xC3\xA9]: a b\n", "[^\na\xF0\x9F\x90\x80]: a b\n"}) {
        const auto html = markdown_to_html(markdown);
        ASSERT_TRUE(html);
        EXPECT_TRUE(is_valid_utf8(*html)) << *html;
        EXPECT_THAT(*html, HasSubstr("]: a b</p>"));
    }
}

// Every golden case, converted alone, gives its HTML byte for byte
// (tests/golden/README.md says how to take a deliberate change). Each case
// is a test of its own.
class golden_html : public ::testing::TestWithParam<std::filesystem::path> {};

// The expected HTML lies beside the Markdown under the same stem, so adding a case means adding
// both files.
TEST_P(golden_html, matches_its_file) {
    const std::filesystem::path& markdown_file = GetParam();
    const auto html = markdown_to_html(testing::read_golden(markdown_file));
    ASSERT_TRUE(html);
    // replace_extension changes the path in place, so it works on a copy of the constant
    // parameter.
    auto html_file = markdown_file;
    testing::expect_golden(html_file.replace_extension(".html"), *html);
}

INSTANTIATE_TEST_SUITE_P(markdown, golden_html, ::testing::ValuesIn(testing::golden_cases(QUARN_GOLDEN_MARKDOWN_DIR)),
                         [](const ::testing::TestParamInfo<std::filesystem::path>& info) {
                             // The stem becomes part of the test's name. GoogleTest accepts only
                             // ASCII letters, digits and underscores there and needs names to be
                             // unique, so golden files must be named accordingly.
                             return info.param.stem().string();
                         });

// Cases are found by listing a directory, so lost files would only make the suite above smaller
// without failing it. This floor of ten makes such a loss visible.
TEST(markdown_to_html, has_golden_cases_for_every_construct) {
    EXPECT_GE(testing::golden_cases(QUARN_GOLDEN_MARKDOWN_DIR).size(), 10u);
}

// A conversion takes its memory from an arena that grows in chunks; a
// document far larger than the first chunk, and a conversion inside another
// arena, come out as they would alone.
TEST(markdown_to_html, is_the_same_however_large_or_nested) {
    // The blank line at the end closes the paragraph, so repeating the source repeats its HTML
    // exactly. 4000 copies of these 60 bytes make 240,000 bytes of Markdown with many small nodes.
    const std::string paragraph = "Some *text* with ~~strike~~, www.example.org and a `span`.\n\n";
    const auto one = markdown_to_html(paragraph);
    ASSERT_TRUE(one);
    std::string markdown;
    std::string expected;
    for (int i = 0; i < 4000; ++i) {
        markdown += paragraph;
        expected += *one;
    }
    // Here a single literal of 300,000 bytes is needed, where the paragraphs above asked for many
    // small pieces.
    markdown += "```\n" + std::string(300000, 'x') + "\n```\n";
    expected += "<pre><code>" + std::string(300000, 'x') + "\n</code></pre>\n";
    EXPECT_EQ(markdown_to_html(markdown), expected);

    // The inner call opens an arena of its own and ignores the outer one. Its result is a
    // std::string, so it can leave both arenas.
    const auto nested = with_gfm_arena([&](cmark_mem*) { return markdown_to_html(paragraph); });
    EXPECT_EQ(nested, one);
}

// Only the last extension is cut for the id, so "trip.2024.md" gives "trip.2024". A file name that
// is not UTF-8 leaves both id and name empty, yet the block and its stamps are still written.
TEST(render_record, wraps_the_html_with_names_and_stamps) {
    struct Case {
        PageRecord record;
        const char* block;
    };
    const Case cases[] = {
        {make_record("site/notes.md", "Hi"),
         "<div id='notes' class='markdown-module'><code>notes.md</code><p>Hi</p>\n</div>"},
        // Stamps are free text, written without escaping.
        {make_record("site/trip.2024.md", "Hi", "2024-05-01 10:00", "last spring & <then>"),
         "<div id='trip.2024' class='markdown-module'><code>trip.2024.md</code><p>Hi</p>\n"
         "<p class='timestamp'>Created 2024-05-01 10:00</p>"
         "<p class='timestamp'>Modified last spring & <then></p></div>"},
        {make_record("site/changed", "Hi", std::nullopt, "2025-01-01"),
         "<div id='changed' class='markdown-module'><code>changed</code><p>Hi</p>\n"
         "<p class='timestamp'>Modified 2025-01-01</p></div>"},
        {make_record("site/\xFF.md", "Hi", "today"),
         "<div id='' class='markdown-module'><code></code><p>Hi</p>\n"
         "<p class='timestamp'>Created today</p></div>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_record(c.record), c.block) << c.record.path;
}

// The "\n" goes in front of each block but the first one written, so a skipped record leaves no
// doubled or trailing separator. The header's name is matched with its case: "Header.md" is an
// ordinary section.
TEST(render_records, joins_blocks_in_order_and_leaves_out_header_md) {
    std::vector<PageRecord> records;
    records.push_back(make_record("p/b.md", "B"));
    records.push_back(make_record("p/header.md", "# Head"));
    records.push_back(make_record("p/a.md", "A"));
    records.push_back(make_record("p/Header.md", "H"));
    EXPECT_EQ(render_records(records),
              "<div id='b' class='markdown-module'><code>b.md</code><p>B</p>\n</div>\n"
              "<div id='a' class='markdown-module'><code>a.md</code><p>A</p>\n</div>\n"
              "<div id='Header' class='markdown-module'><code>Header.md</code><p>H</p>\n</div>");

    EXPECT_EQ(render_records({}), "");
    std::vector<PageRecord> only_header;
    only_header.push_back(make_record("p/header.md", "# Head"));
    EXPECT_EQ(render_records(only_header), "");
}

TEST(fill_template, replaces_placeholders) {
    const TemplateValue values[] = {{"title", "T"}, {"header", ""}, {"html", "<b>&amp;</b>"}, {"loop", "${title}"}};
    struct Case {
        const char* text;
        const char* filled;
    };
    // In "${title}-${title}$${title}}" the lone "$" and the last "}" are plain text, giving
    // "T-T$T}". In "<${ ${title} }>" the outer placeholder already ends at the first "}", so its
    // name is the unknown "${title" and " }>" is copied. After an unclosed "${" no later one is
    // looked at, which is why "oops ${title" keeps its own.
    const Case cases[] = {
        {"no placeholders: $ {x} } $title", "no placeholders: $ {x} } $title"},
        {"${title}", "T"},
        {"<${ title }>", "< T >"},
        {"a${\ttitle\r\n}b", "a\tT\r\nb"},
        {"${title}-${title}$${title}}", "T-T$T}"},
        // Empty or unknown values take their white space with them.
        {"<${ header }>", "<>"},
        {"<${ footer }>", "<>"},
        {"<${   }>", "<>"},
        {"<${}>", "<>"},
        {"<${a title}>", "<>"},
        {"<${ ${title} }>", "< }>"},
        // Values go in as they are and are not filled again.
        {"${html}", "<b>&amp;</b>"},
        {"${loop}", "${title}"},
        // An unclosed "${" is dropped and the rest copied.
        {"x ${title", "x title"},
        {"${title} then ${oops ${title", "T then oops ${title"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_template(c.text, values), c.filled) << c.text;
}

// Gives each test a fresh server root with the template's directory but no page.html, so a test
// that renders without calling write_template meets a missing template.
class render_page_test : public ::testing::Test {
protected:
    testing::TempDir root_dir;
    // Must stay declared after root_dir: members are initialized in that order, and this one
    // copies its path.
    const std::filesystem::path root = root_dir.path;

    void SetUp() override { std::filesystem::create_directories(template_path().parent_path()); }

    std::filesystem::path template_path() const { return root / "assets/templates/page.html"; }
    void write_template(const std::string& text) const { testing::write_file(template_path(), text); }

    // Renders against the fixture's root and checks what each successful page has in common, then
    // hands back the body for the test to compare.
    std::string body_of(std::vector<PageRecord> sections,
                        std::vector<PageRecord> modules = {},
                        std::string default_title = "blog") const {
        const Response response = render_page(std::move(sections), std::move(modules), std::move(default_title), root);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.headers.size(), 1u);
        // The size check above does not stop the function, so this guard keeps headers[0] from
        // reading an empty list.
        if (!response.headers.empty()) {
            EXPECT_EQ(response.headers[0].name, "content-type");
            EXPECT_EQ(response.headers[0].value, "text/html; charset=utf-8");
        }
        return std::get<std::string>(response.body);
    }
};

TEST_F(render_page_test, fills_title_header_content_and_sidebar) {
    // The spaces in "${ header }" surround the value in the output, while "${footer}" has no value
    // and vanishes.
    write_template("<title>${title}</title>\n<header>${ header }</header>\n<main>${content}</main>\n"
                   "<aside>${sidebar}</aside>${footer}\n");
    std::vector<PageRecord> sections;
    sections.push_back(make_record("site/blog/post.md", "Post"));
    sections.push_back(make_record("site/blog/header.md", "# my site\n\nWelcome", {}, {}, "my site"));
    // The first header.md supplies both title and header. This second one is used for neither, and
    // render_records keeps it out of the content too.
    sections.push_back(make_record("site/blog/header.md", "# second", {}, {}, "second"));
    std::vector<PageRecord> modules;
    // A header.md among the modules must not reach the title, the header or the sidebar.
    modules.push_back(make_record("site/assets/sidebar/header.md", "# not the header", {}, {}, "not the header"));
    modules.push_back(make_record("site/assets/sidebar/links.md", "Links"));

    EXPECT_EQ(body_of(std::move(sections), std::move(modules)),
              "<title>My site</title>\n"
              "<header> <h1>my site</h1>\n<p>Welcome</p>\n </header>\n"
              "<main><div id='post' class='markdown-module'><code>post.md</code><p>Post</p>\n</div></main>\n"
              "<aside><div id='links' class='markdown-module'><code>links.md</code><p>Links</p>\n</div></aside>\n");
}

TEST_F(render_page_test, takes_the_default_title_without_header_md) {
    write_template("<title>${title}</title><header>${ header }</header><main>${ content }</main>");
    // An empty header takes the spaces of its placeholder with it, so nothing stands between the
    // tags; the same holds for the content.
    EXPECT_EQ(body_of({}), "<title>Blog</title><header></header><main></main>");

    write_template("${title}");
    struct Case {
        const char* title;
        const char* shown;
    };
    // Only a first byte from "a" to "z" is raised. "über" begins with a byte outside ASCII and
    // stays as it is, and an empty title has no first byte to touch.
    const Case cases[] = {{"my site", "My site"}, {"über", "über"}, {"1st", "1st"}, {"", ""}, {"Z", "Z"}, {"a", "A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(body_of({}, {}, c.title), c.shown) << c.title;
        std::vector<PageRecord> sections;
        // A header.md decides the title even when its own is empty: the case "" must show nothing,
        // not the default "ignored".
        sections.push_back(make_record("d/header.md", "x", {}, {}, c.title));
        EXPECT_EQ(body_of(std::move(sections), {}, "ignored"), c.shown) << c.title;
    }
}

// Both renderings happen in one process against the same path, so a template cached after the
// first call would show "first" again.
TEST_F(render_page_test, reads_the_template_on_every_call) {
    write_template("first ${title}");
    EXPECT_EQ(body_of({}), "first Blog");
    write_template("second ${title}");
    EXPECT_EQ(body_of({}), "second Blog");
}

TEST_F(render_page_test, fails_when_the_template_cannot_be_read) {
    // Each cause must give the same message for the client, with the particular reason in a detail
    // that is not empty.
    auto expect_failure = [&](const char* what) {
        SCOPED_TRACE(what);
        const RequestFailure failure = testing::expect_request_failure([&] { render_page({}, {}, "blog", root); },
                                                                       "could not read page.html template");
        EXPECT_FALSE(failure.detail.empty());
    };
    expect_failure("missing");
    // E9 opens a three-byte sequence in UTF-8, but a space follows, so the file exists and can be
    // opened yet is refused as text.
    write_template("caf\xE9 ${title}");
    expect_failure("not UTF-8");
    // The file has to go first, since a directory cannot be created where a file of that name
    // stands.
    std::filesystem::remove(template_path());
    std::filesystem::create_directory(template_path());
    expect_failure("a directory");
}

}  // namespace
}  // namespace quarn
