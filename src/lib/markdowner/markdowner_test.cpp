/*
 * Exercises the Markdown section reader from the inside out: first the front matter parser on
 * strings in memory, then reading single files and whole directories on disk, and finally the
 * header-name check and the ordering rule by themselves. Most tests walk a table of cases and use
 * SCOPED_TRACE to name the case that failed. The disk tests share a fixture that owns a temporary
 * directory, and they build real files, subdirectories and named pipes in it before calling the
 * reader. The order rule is checked twice, once through a directory listing and once directly on
 * pairs of records.
 */
#include "markdowner/markdowner.hpp"

#include "common/request_failure.hpp"
#include "common/response.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quarn {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// ---------------------------------------------------------------------------
// parse_front_matter

TEST(parse_front_matter, decodes_fields_and_trims_the_body) {
    // One accepted input with what must come out of it. The optional fields use nullopt for a key
    // that the block does not give, which is different from a key holding an empty string.
    struct Case {
        const char* what;
        string text;
        string title;
        optional<string> created;
        optional<string> updated;
        optional<std::uint64_t> index;
        string body;
    };
    // The string literals are split where a hex escape would otherwise swallow the following
    // letters: in "\x80" "body" the b is a valid hex digit and would join the escape. The
    // multi-delimiter case shows the search stopping early: the block ends at the first "\n---\n",
    // so both later "---" lines stay in the body.
    const Case cases[] = {
        {"the about page",
         "---toml\ntitle = \"about me\"\ndate_created = \"2024-05-01\"\nindex = 1\n---\n\nHello.\n",
         "about me", "2024-05-01", nullopt, 1, "Hello.\n"},
        {"every field, other keys ignored",
         "---toml\ntitle = \"t\"\ndraft = true\ndate_updated = \"2024-06-02\"\ntags = [\"a\", 1]\n"
         "date_created = \"2024-05-01\"\nindex = 0\n[extra]\nx = 1\n---\nbody",
         "t", "2024-05-01", "2024-06-02", 0, "body"},
        {"largest index", "---toml\ntitle = \"t\"\nindex = 9223372036854775807\n---\nx", "t", nullopt,
         nullopt, 9223372036854775807ULL, "x"},
        {"TOML escapes are decoded", "---toml\ntitle = 'a \"quoted\" one'\ndate_created = \"caf\\u00e9\"\n---\nx",
         "a \"quoted\" one", "caf\xC3\xA9", nullopt, nullopt, "x"},
        {"only the first closing delimiter counts",
         "---toml\ntitle = \"t\"\n---\none\n---\ntwo\n---\n", "t", nullopt, nullopt, nullopt,
         "one\n---\ntwo\n---\n"},
        {"nothing after the block", "---toml\ntitle = \"t\"\n---\n", "t", nullopt, nullopt, nullopt, ""},
        {"only white space after the block", "---toml\ntitle = \"t\"\n---\n \t\n\n", "t", nullopt, nullopt,
         nullopt, ""},
        {"every kind of Unicode white space is trimmed",
         "---toml\ntitle = \"t\"\n---\n\n\r\n\t\v\f \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
         "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80" "body  \n",
         "t", nullopt, nullopt, nullopt, "body  \n"},
        {"zero-width space is not white space", "---toml\ntitle = \"t\"\n---\n \xE2\x80\x8Bx", "t", nullopt,
         nullopt, nullopt, "\xE2\x80\x8Bx"},
        {"Mongolian vowel separator is not white space", "---toml\ntitle = \"t\"\n---\n\xE1\xA0\x8Ex", "t",
         nullopt, nullopt, nullopt, "\xE1\xA0\x8Ex"},
        {"a lone lead byte is kept", "---toml\ntitle = \"t\"\n---\n\xC2", "t", nullopt, nullopt, nullopt,
         "\xC2"},
        // The TOML reader once ran into undefined behaviour when a line began
        // with one of these letters.
        {"Unicode bare keys are other keys", "---toml\n\xC3\xA9t\xC3\xA9 = 1\ntitle = \"t\"\n\xD0\xB4 = 2\n---\nx",
         "t", nullopt, nullopt, nullopt, "x"},
    };
    // ASSERT_TRUE leaves the whole test function, so a case that fails to parse also stops the
    // cases after it. The EXPECT checks let the loop go on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        string error;
        const auto parsed = parse_front_matter(c.text, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->front_matter.title, c.title);
        EXPECT_EQ(parsed->front_matter.date_created, c.created);
        EXPECT_EQ(parsed->front_matter.date_updated, c.updated);
        EXPECT_EQ(parsed->front_matter.index, c.index);
        EXPECT_EQ(parsed->body, c.body);
        // The body is a view of the caller's text, not of a copy.
        EXPECT_EQ(parsed->body.data() + parsed->body.size(), c.text.data() + c.text.size());
    }
}

// Each text must be refused, either with one of the two fixed messages exactly or with some other
// non-empty message. Both delimiters are searched before the position of the opening one is
// checked, so a text lacking either reports the first message even if its opening is also
// misplaced.
TEST(parse_front_matter, rejects_with_the_reason) {
    const string missing = "Missing frontmatter";
    const string not_first = "Frontmatter not at beginning of data";
    const string reader = "";  // any message of the TOML reader
    // A text that must be refused, with the exact message expected, or an empty string where only
    // the kind of message is fixed.
    struct Case {
        const char* what;
        string text;
        string error;
    };
    // In the empty block the opening is at byte 0 and the closing match starts at byte 7, on the
    // line feed that ends the opening line. The TOML text is therefore empty, which is valid TOML,
    // and the refusal comes from the missing title. With a line feed before the block, the opening
    // is found at byte 1 instead of 0, which gives the second fixed message.
    const Case cases[] = {
        {"empty file", "", missing},
        {"plain Markdown", "# Hello\n\ntext\n", missing},
        {"closed at the very end without a line feed", "---toml\ntitle = \"t\"\n---", missing},
        {"never closed", "---toml\ntitle = \"t\"\n", missing},
        {"carriage-return line ends", "---toml\r\ntitle = \"t\"\r\n---\r\n\r\nbody\r\n", missing},
        {"opening line with a trailing space", "---toml \ntitle = \"t\"\n---\nbody", missing},
        {"opening word in capitals", "---TOML\ntitle = \"t\"\n---\nbody", missing},
        {"thematic break but no opening", "intro\n---\nmore", missing},
        {"empty line before the block", "\n---toml\ntitle = \"t\"\n---\nbody", not_first},
        {"block further down", "# Note\n\n---toml\ntitle = \"t\"\n---\nbody", not_first},
        {"empty block", "---toml\n---\nbody", reader},
        {"no title", "---toml\nindex = 1\n---\nbody", reader},
        {"negative index", "---toml\ntitle = \"t\"\nindex = -1\n---\nbody", reader},
        {"fractional index", "---toml\ntitle = \"t\"\nindex = 1.5\n---\nbody", reader},
        {"index as text", "---toml\ntitle = \"t\"\nindex = \"1\"\n---\nbody", reader},
        {"title not a string", "---toml\ntitle = 5\n---\nbody", reader},
        {"bare creation date", "---toml\ntitle = \"t\"\ndate_created = 2024-05-01\n---\nbody", reader},
        {"bare update date-time", "---toml\ntitle = \"t\"\ndate_updated = 2024-05-01T10:00:00Z\n---\nbody", reader},
        {"date as an array", "---toml\ntitle = \"t\"\ndate_updated = [\"2024\"]\n---\nbody", reader},
        {"TOML syntax error", "---toml\ntitle = \"t\"\nthis is not toml\n---\nbody", reader},
        {"key given twice", "---toml\ntitle = \"t\"\ntitle = \"u\"\n---\nbody", reader},
        {"closing line inside a multi-line string cuts the TOML short",
         "---toml\ntitle = \"\"\"one\n---\ntwo\"\"\"\n---\nbody", reader},
        // These once failed an assertion inside the TOML reader (aborting
        // builds without NDEBUG) before it reported the error.
        {"table header cut by a line break", "---toml\ntitle = \"t\"\n[\n---\nbody", reader},
        {"table header without a key", "---toml\ntitle = \"t\"\n[=]\n---\nbody", reader},
        {"table header holding a comment", "---toml\ntitle = \"t\"\n[#]\n---\nbody", reader},
        {"table header with a leading dot", "---toml\ntitle = \"t\"\n[.b]\n---\nbody", reader},
        {"a letter that is no key character after a key", "---toml\ntitle \xC2\xA1= \"t\"\n---\nbody", reader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        string error;
        EXPECT_FALSE(parse_front_matter(c.text, &error));
        // An empty expectation accepts the wording of the TOML parser as well as that of the field
        // checks, such as the one for a negative index. Ruling out the two fixed messages proves
        // that both delimiters were accepted and that the refusal came from the block's content.
        if (c.error.empty()) {
            EXPECT_FALSE(error.empty());
            EXPECT_NE(error, missing);
            EXPECT_NE(error, not_first);
        } else {
            EXPECT_EQ(error, c.error);
        }
        // Leaves out the error pointer, so each failure path also runs with a null pointer and
        // must not write through it.
        EXPECT_FALSE(parse_front_matter(c.text));  // no error wanted
    }
}

// ---------------------------------------------------------------------------
// Reading files and directories

class markdowner_files : public ::testing::Test {
protected:
    // Must stay declared before `dir`: members are initialised in declaration order, and `dir`
    // copies its path from here.
    quarn::testing::TempDir temp;
    const std::filesystem::path dir = temp.path;
    std::filesystem::path write(const std::filesystem::path& name, const string& content) {
        const auto path = dir / name;
        quarn::testing::write_file(path, content);
        return path;
    }
    // Reduces records to their file names, keeping the order in which they were returned, so that
    // tests can compare order as well as content. It also checks that each path is the listed
    // directory joined with a bare name.
    std::vector<string> names(const std::vector<PageRecord>& records) const {
        std::vector<string> result;
        for (const auto& record : records) {
            EXPECT_EQ(record.path.parent_path(), dir);
            result.push_back(record.path.filename().string());
        }
        return result;
    }
};

// The length is given because the data holds zero bytes; built from the pointer alone, the string
// would end after the first 8 of its 18 bytes. The lead byte 0x89 cannot start a UTF-8 character,
// so the text is invalid from its first byte.
const string not_utf8 = string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\xFE", 18);

TEST_F(markdowner_files, record_with_front_matter) {
    // The blank lines after the block are trimmed and exactly one is put back between heading and
    // body. The later "---" is a thematic break in the body and must survive.
    const auto path = write("about.md",
                            "---toml\ntitle = \"about me\"\ndate_created = \"2024-05-01\"\n"
                            "date_updated = \"2024-06-01\"\nindex = 1\n---\n\n\nHello.\n\n---\n\nBye.\n");
    const auto record = read_page_record(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, path);
    EXPECT_EQ(record->front_matter.title, "about me");
    EXPECT_EQ(record->front_matter.date_created, "2024-05-01");
    EXPECT_EQ(record->front_matter.date_updated, "2024-06-01");
    EXPECT_EQ(record->front_matter.index, 1u);
    EXPECT_EQ(record->markdown, "# about me\n\nHello.\n\n---\n\nBye.\n");

    // The path is kept exactly as given, not normalised.
    const auto dotted = dir / "." / "about.md";
    // Compares the stored characters, since comparing paths as such goes element by element and
    // would not notice a difference such as a doubled separator.
    EXPECT_EQ(read_page_record(dotted)->path.native(), dotted.native());
}

TEST_F(markdowner_files, record_without_valid_front_matter_keeps_the_whole_text) {
    struct Case {
        string name;
        string content;
        string title;
    };
    // The archive case has a valid title and date, but index = -1 makes decoding fail after both
    // were taken over. Nothing of that half-filled result may leak into the record, so the title
    // is the file stem and the date stays absent. For "bad\xFF.md" the stem is not UTF-8, so the
    // title is empty although the file's text is still accepted.
    const Case cases[] = {
        {"notes.txt", "just some notes\n", "notes"},
        {"archive.tar.gz", "---toml\ntitle = \"x\"\ndate_created = \"2024\"\nindex = -1\n---\nbody\n",
         "archive.tar"},
        {"lead.md", "\n---toml\ntitle = \"x\"\n---\nbody\n", "lead"},
        {"crlf.md", "---toml\r\ntitle = \"x\"\r\n---\r\nbody\r\n", "crlf"},
        {"empty-block.md", "---toml\n---\nbody", "empty-block"},
        {"unclosed.md", "---toml\ntitle = \"x\"\n---", "unclosed"},
        {"README", "", "README"},
        {".profile", "text", ".profile"},
        {"caf\xC3\xA9.md", "text", "caf\xC3\xA9"},
        {"bad\xFF.md", "text", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write(c.name, c.content);
        const auto record = read_page_record(path);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->path, path);
        EXPECT_EQ(record->front_matter.title, c.title);
        EXPECT_EQ(record->front_matter.date_created, nullopt);
        EXPECT_EQ(record->front_matter.date_updated, nullopt);
        EXPECT_EQ(record->front_matter.index, nullopt);
        EXPECT_EQ(record->markdown, c.content);
    }
}

TEST_F(markdowner_files, record_absent_when_not_utf8_text) {
    write("picture.png", not_utf8);
    std::filesystem::create_directory(dir / "sub");
    // Opening a pipe for reading normally blocks until a writer appears, and there is none here,
    // so a reader that simply opened it would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    for (const char* name : {"picture.png", "sub", "pipe", "missing.md", "missing/feed.md"}) {
        EXPECT_FALSE(read_page_record(dir / name)) << name;
    }
}

// A section is read only up to its limit: a larger file is refused before
// it is read, a sparse 50 GB one as much as one a byte too long.
TEST_F(markdowner_files, record_absent_when_larger_than_a_section_may_be) {
    // The limit itself is still allowed: 2 << 20 is 2097152 bytes, and only the file of 2097153
    // bytes below is refused.
    const string at_limit(max_section_bytes, 'a');
    EXPECT_TRUE(read_page_record(write("at_limit.txt", at_limit)));

    std::error_code error;
    EXPECT_FALSE(read_page_record(write("over.txt", at_limit + "a"), error));
    EXPECT_EQ(error, std::errc::file_too_large);

    const auto sparse = write("sparse.log", "");
    // Sets the length without writing the data. The operand is widened first because 50 << 30 does
    // not fit in a 32-bit int.
    std::filesystem::resize_file(sparse, std::uintmax_t{50} << 30);
    // Without this, the value left by the previous file would satisfy the next check even if the
    // call set nothing.
    error.clear();
    EXPECT_FALSE(read_page_record(sparse, error));
    EXPECT_EQ(error, std::errc::file_too_large);

    // Through the directory reader an oversized file costs only its own section: the two large
    // files are missing from the result and no exception is thrown.
    const std::vector<PageRecord> records = read_page_dir(dir);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path.filename(), "at_limit.txt");
}

TEST_F(markdowner_files, directory_without_sections_is_empty) {
    EXPECT_TRUE(read_page_dir(dir).empty());

    // Covers each reason for leaving an entry out: hidden names, subdirectories whether hidden or
    // not, and content that is not UTF-8. The text file inside "sub" shows that the listing does
    // not descend.
    write(".visits", "3");
    write(".visitors.json", "{}");
    std::filesystem::create_directories(dir / "sub");
    write("sub/inner.md", "text");
    std::filesystem::create_directories(dir / ".git");
    write("photo.jpg", not_utf8);
    EXPECT_TRUE(read_page_dir(dir).empty());
}

TEST_F(markdowner_files, directory_keeps_text_files_of_any_name) {
    write("header.md", "---toml\ntitle = \"Blog\"\n---\nWelcome");
    write("notes.txt", "plain");
    write("picture.png", not_utf8);
    write(".visits", "12");
    write("\xFF.md", "name is not UTF-8");
    write(".\xFF", "not UTF-8 either, so not hidden");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

    const auto records = read_page_dir(dir);
    const auto got = names(records);
    // Compared as a set because no record here has an index or a date, so they all tie and keep
    // the listing order, which the file system decides. The size check that follows catches a
    // record returned twice, which the set would hide.
    EXPECT_EQ(std::set<string>(got.begin(), got.end()),
              (std::set<string>{"header.md", "notes.txt", "\xFF.md", ".\xFF"}));
    EXPECT_EQ(got.size(), 4u);
    for (const auto& record : records) {
        if (record.path.filename() == "header.md") {
            EXPECT_EQ(record.front_matter.title, "Blog");
            EXPECT_EQ(record.markdown, "# Blog\n\nWelcome");
        } else if (record.path.filename() == "notes.txt") {
            EXPECT_EQ(record.front_matter.title, "notes");
        } else {
            EXPECT_EQ(record.front_matter.title, "");
        }
    }
}

TEST_F(markdowner_files, directory_in_section_order) {
    // Writes a section whose title is its file name. The `toml` lines must end with a line feed,
    // or the closing "---" would not start a line of its own and the block would never close.
    const auto section = [&](const char* name, const char* toml) {
        write(name, string("---toml\ntitle = \"") + name + "\"\n" + toml + "---\nbody");
    };
    section("a.md", "index = 2\n");
    write("b.md", "no front matter");
    section("c.md", "index = 1\n");
    section("d.md", "index = 1000\n");
    section("e.md", "date_updated = \"2024-01-02\"\n");
    section("f.md", "date_created = \"2025-01-01\"\n");
    section("g.md", "index = 1\ndate_created = \"2024-03-01\"\n");
    // Index 1 comes first, where g.md leads c.md because it alone has a creation date, then a.md
    // with index 2. The sections e, f and b all count as 999: e.md wins by having an update date,
    // although the creation date of f.md is later, and b.md has no date at all. Index 1000 puts
    // d.md last.
    EXPECT_EQ(names(read_page_dir(dir)),
              (std::vector<string>{"g.md", "c.md", "a.md", "e.md", "f.md", "b.md", "d.md"}));
}

TEST_F(markdowner_files, equal_sections_keep_listing_order) {
    // Sections that the order cannot tell apart, of three kinds that all
    // count as equal: no front matter, index 999, and no index at all.
    for (int i = 0; i < 48; ++i) {
        const string number = std::to_string(i);
        const string name = "s" + number;
        if (i % 3 == 0) write(name, "plain " + number);
        if (i % 3 == 1) write(name, "---toml\ntitle = \"t\"\nindex = 999\n---\nx");
        if (i % 3 == 2) write(name, "---toml\ntitle = \"t\"\n---\nx");
    }
    // Takes the expected order from a second listing of the same directory, which relies on an
    // unchanged directory being listed in the same order both times.
    std::vector<string> listing;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) listing.push_back(entry.path().filename());
    EXPECT_EQ(names(read_page_dir(dir)), listing);
}

TEST_F(markdowner_files, unlistable_directory_fails_the_request) {
    write("file.md", "text");
    // One path does not exist and the other is a regular file; neither can be opened as a
    // directory, and both must end in the same message, with the system's reason in `detail`.
    for (const auto& path : {dir / "missing", dir / "file.md"}) {
        SCOPED_TRACE(path);
        try {
            read_page_dir(path);
            ADD_FAILURE() << "no failure";
        } catch (const RequestFailure& failure) {
            EXPECT_EQ(failure.message, "could not read target directory");
            EXPECT_FALSE(failure.detail.empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Section order

TEST(is_page_header, only_the_file_named_exactly_header_md) {
    // Only the last component counts, so a file below a directory named "header.md" is no header.
    // A trailing slash is ignored, although std::filesystem gives "root/header.md/" an empty
    // filename().
    const std::pair<const char*, bool> cases[] = {
        {"root/blog/header.md", true},
        {"header.md", true},
        {"root/header.md/", true},
        {"root/Header.md", false},
        {"root/header.MD", false},
        {"root/header.txt", false},
        {"root/header", false},
        {"root/header.md.bak", false},
        {"root/my-header.md", false},
        {"root/header.md/intro.md", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_page_header(std::filesystem::path(path)), expected) << path;
}

TEST(section_before, rules_in_turn) {
    // Where `a` must stand relative to `b`; `equal` means that neither goes before the other.
    enum Order { before, after, equal };
    // Leaves path and markdown empty, since the order reads nothing but the front matter.
    const auto record = [](FrontMatter front_matter) {
        PageRecord result;
        result.front_matter = std::move(front_matter);
        return result;
    };
    struct Case {
        const char* what;
        PageRecord a;
        PageRecord b;
        Order order;
    };
    // Dates are compared as text: "2024-01-02" and "2024-01-10" first differ at '0' against '1',
    // so the second is greater and goes first. In the unsigned case 0xC3 is 195 and 'z' is 122, so
    // the accented letter counts as later; with signed bytes it would be negative and lose.
    const Case cases[] = {
        {"smaller index first", record({.index = 0}), record({.index = 1}), before},
        {"index beats no index", record({.index = 1}), record({}), before},
        {"no index counts as 999", record({.index = 999}), record({}), equal},
        {"index 1000 after no index", record({.index = 1000}), record({}), after},
        {"index decides before dates", record({.date_created = "2020", .index = 1}),
         record({.date_updated = "2030", .index = 2}), before},
        {"update date beats a later creation date", record({.date_updated = "2024-01-02"}),
         record({.date_created = "2025-01-01"}), before},
        {"later update first", record({.date_updated = "2024-01-02"}), record({.date_updated = "2024-01-10"}),
         after},
        {"equal updates ignore creation dates", record({.date_created = "2020", .date_updated = "2024"}),
         record({.date_created = "2030", .date_updated = "2024"}), equal},
        {"later creation first", record({.date_created = "2024-05-01"}), record({.date_created = "2024-04-30"}),
         before},
        {"creation date beats none", record({.date_created = "2024"}), record({}), before},
        {"a proper prefix is smaller", record({.date_updated = "2024-01-02T10:00"}),
         record({.date_updated = "2024-01-02"}), before},
        {"bytes compare unsigned", record({.date_created = "\xC3\xA9"}), record({.date_created = "z"}), before},
        {"nothing to tell apart", record({.title = "a"}), record({.title = "b"}), equal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Asking in both directions tells a tie from a defeat, as both give false for (a, b). It
        // also checks that two records never each claim to go before the other, which
        // std::stable_sort requires of its comparison.
        EXPECT_EQ(section_before(c.a, c.b), c.order == before);
        EXPECT_EQ(section_before(c.b, c.a), c.order == after);
    }
}

}  // namespace
}  // namespace quarn
