/*
 * Checks the sidebar from its parts to the whole: the table of contents, the drawn tree, the two
 * template fillers, and last build_sidebar, which joins them. Tests of the tree and the pictures
 * lay out real files in a TempDir, call the function on that root and compare the text it returns.
 * Expected trees are put together from the drawing pieces and line(), one piece per level in front
 * of each link. The file system decides the order of siblings, so a test that draws several under
 * one parent reads that order first and builds its expectation from it.
 */
#include "sidebar/sidebar.hpp"

#include "support/temp_dir.hpp"

#include "common/request_failure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;
using quarn::testing::write_file;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The drawing pieces, spelled out again so that a wrong character in the
// code shows up here.
const std::string child = "\u2523\u2501\u2007";
// Goes in front of everything below a node that has a later sibling, to carry the vertical line
// down to that sibling.
const std::string continuation = "\u2503\u2007\u2007";
const std::string last_child = "\u2517\u2501\u2007";
// Goes below a last child, where no vertical line is left to carry. These are figure spaces, so
// ordinary spaces in the drawing would compare unequal.
const std::string blank = "\u2007\u2007\u2007";

// The caller gives the label with its hyphens already turned into spaces and the link with its
// leading slash. The second newline is the empty line that follows each node.
std::string line(const std::string& label, const std::string& link) { return "[" + label + "](" + link + ")\n\n"; }

// The index keeps its default, so a test that cares about it sets it afterwards.
PageRecord record(std::string path, std::string title, std::string markdown = "") {
    PageRecord result;
    result.front_matter.title = std::move(title);
    result.path = std::move(path);
    result.markdown = std::move(markdown);
    return result;
}

// A page directory: one that holds a Markdown section.
void page(const fs::path& directory) { write_file(directory / "index.md", "hello\n"); }

// Call this only after the last entry is created: it relies on an unchanged directory being listed
// in the same order again when the sitemap is drawn. Links to directories are included, since
// is_directory() follows them.
std::vector<std::string> subdirectories_in_listing_order(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------------------
// Table of contents

TEST(table_of_contents, links_every_section_but_the_header_in_page_order) {
    // Of the six records two fall to the header rule and one to the UTF-8 rule, which leaves
    // three. Only the last extension is cut off, so archive.tar.gz gets the anchor "archive.tar".
    const std::vector<PageRecord> sections = {
        record("/site/blog/header.md", "Blog"),
        record("/site/blog/intro.md", "Intro"),
        record("/site/blog/notes.md", "Notes"),
        // Stem "header" whatever the extension: still the header.
        record("/site/blog/header.txt", "Other header"),
        // No anchor can be written for a stem that is not UTF-8.
        record("/site/blog/caf\xe9.md", ""),
        record("/site/blog/archive.tar.gz", "Old stuff"),
    };
    EXPECT_EQ(table_of_contents(sections),
              (std::vector<std::string>{"- [Intro](#intro)", "- [Notes](#notes)", "- [Old stuff](#archive.tar)"}));
    EXPECT_TRUE(table_of_contents({}).empty());
}

// ---------------------------------------------------------------------------
// Sitemap tree

TEST(draw_sitemap, draws_a_single_chain_with_hyphens_as_spaces_in_the_root_label) {
    TempDir temp;
    const fs::path root = temp / "my-site";
    page(root / "blog" / "2024");
    // "blog" needs a Markdown file of its own: without one it would not be drawn, and "2024" below
    // it would never be looked at. The root has none and is drawn all the same.
    page(root / "blog");
    EXPECT_EQ(draw_sitemap(root), line("my site", "/") + last_child + line("blog", "/blog") + blank + last_child +
                                      line("2024", "/blog/2024"));
}

TEST(draw_sitemap, draws_children_in_listing_order_with_continuation_lines) {
    TempDir temp;
    const fs::path root = temp / "site";
    page(root / "b");
    page(root / "a" / "c");
    page(root / "a");
    // Read once both directories exist; the expectation below follows whichever order comes back.
    const auto order = subdirectories_in_listing_order(root);
    ASSERT_EQ(order.size(), 2u);

    std::string expected = line("site", "/");
    // The place of "a" decides what stands before its child "c": the continuation line when "b" is
    // still to come, the blank when "a" is last.
    if (order[0] == "a") {
        expected += child + line("a", "/a") + continuation + last_child + line("c", "/a/c");
        expected += last_child + line("b", "/b");
    } else {
        expected += child + line("b", "/b");
        expected += last_child + line("a", "/a") + blank + last_child + line("c", "/a/c");
    }
    EXPECT_EQ(draw_sitemap(root), expected);
}

// The marker must count wherever the listing puts it, also after Markdown
// files: some of these are created before it and some after, and file
// systems list in creation order, its reverse, or by hash.
void secret_among_markdown(const fs::path& directory, bool marker_is_directory) {
    // With eight files on each side, creation order and its reverse both meet Markdown before the
    // marker. The directory then already counts as having Markdown when ".secret" turns up, and
    // must still be left out.
    for (int i = 0; i < 8; ++i) write_file(directory / ("before" + std::to_string(i) + ".md"), "");
    if (marker_is_directory) {
        fs::create_directories(directory / ".secret");
    } else {
        write_file(directory / ".secret", "");
    }
    for (int i = 0; i < 8; ++i) write_file(directory / ("after" + std::to_string(i) + ".md"), "");
}

// One directory layout and the tree it must give. `outside` lies beside the root, for link targets
// that must not be part of the site themselves.
struct TreeCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> build;
    std::string expected_below_root;  // what follows the root's line
};

TEST(draw_sitemap, draws_only_directories_that_qualify) {
    // No case draws two children under one parent, so listing order does not matter here and each
    // drawn node takes the last-child piece.
    const std::vector<TreeCase> cases = {
        {"hidden directories are drawn", [](const fs::path& root, const fs::path&) { page(root / ".drafts"); },
         last_child + line(".drafts", "/.drafts")},
        {"a .secret file hides a directory and all below it",
         [](const fs::path& root, const fs::path&) {
             secret_among_markdown(root / "private", false);
             page(root / "private" / "deeper");
         },
         ""},
        {"so does a .secret directory",
         [](const fs::path& root, const fs::path&) { secret_among_markdown(root / "private", true); }, ""},
        {"no Markdown entry, nothing drawn below either",
         [](const fs::path& root, const fs::path&) {
             // "2023" would qualify by itself, but its parent holds only a picture, and the
             // children of a directory that is not drawn are never tested.
             page(root / "photos" / "2023");
             write_file(root / "photos" / "cover.png", "");
         },
         ""},
        {"the extension is exactly md",
         [](const fs::path& root, const fs::path&) {
             // Each near miss sits alone in its own directory, so accepting any one of them would
             // draw that directory and show which. ".md" fails because something must stand before
             // the extension.
             write_file(root / "upper" / "NOTES.MD", "");
             write_file(root / "bare" / ".md", "");
             write_file(root / "longer" / "notes.markdown", "");
             write_file(root / "no-dot" / "md", "");
             write_file(root / "trailing" / "notes.md~", "");
         },
         ""},
        {"a directory named like a Markdown file counts as one",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "a" / "notes.md"); },
         last_child + line("a", "/a")},
        {"files are never drawn", [](const fs::path& root, const fs::path&) { write_file(root / "notes.md", ""); },
         ""},
        {"only the top-level assets is left out",
         [](const fs::path& root, const fs::path&) {
             page(root / "assets");
             page(root / "blog" / "assets");
             page(root / "blog");
         },
         last_child + line("blog", "/blog") + blank + last_child + line("assets", "/blog/assets")},
        {"hyphens become spaces in the label only, underscores stay",
         [](const fs::path& root, const fs::path&) {
             page(root / "2024-spring");
             page(root / "2024-spring" / "old_posts");
         },
         last_child + line("2024 spring", "/2024-spring") + blank + last_child +
             line("old_posts", "/2024-spring/old_posts")},
        {"symbolic links to directories are followed, under their own name",
         [](const fs::path& root, const fs::path& outside) {
             page(outside / "elsewhere");
             page(outside / "elsewhere" / "inner");
             // The drawn name and link come from the link itself, "linked", and not from its
             // target "elsewhere"; the pages below it continue that path.
             fs::create_directory_symlink(outside / "elsewhere", root / "linked");
             // stat() fails on a dangling link, which counts as "not a directory" and does not end
             // the walk.
             fs::create_directory_symlink(outside / "missing", root / "dangling");
             write_file(outside / "file.md", "");
             // Resolves to a regular file, so it is dropped although a symbolic link is at first
             // kept as a possible directory.
             fs::create_symlink(outside / "file.md", root / "file-link");
         },
         last_child + line("linked", "/linked") + blank + last_child + line("inner", "/linked/inner")},
        {"a repository or .noserve is left out at any depth, other hidden directories are drawn",
         [](const fs::path& root, const fs::path&) {
             page(root / "blog");
             // Each of these gets a Markdown file, so that only its name can keep it out. ".GIT"
             // shows that letter case makes no difference.
             for (const char* name : {".git", ".hg", ".svn", ".noserve", ".GIT"}) {
                 page(root / name);
                 page(root / "blog" / name);
             }
             // Begins with ".git" but is another name: the whole name has to match, not its
             // beginning.
             page(root / "blog" / ".github");
         },
         last_child + line("blog", "/blog") + blank + last_child + line(".github", "/blog/.github")},
        {"a name that is not UTF-8 is left out with its subtree",
         [](const fs::path& root, const fs::path&) {
             page(root / "caf\xe9");
             // "menu" has a writable name, but its link would have to pass through the parent's
             // unwritable one.
             page(root / "caf\xe9" / "menu");
         },
         ""},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one layout from leaking into the next.
        TempDir temp;
        const fs::path root = temp / "site";
        fs::create_directories(root);
        fs::create_directories(temp / "outside");
        c.build(root, temp / "outside");
        EXPECT_EQ(draw_sitemap(root), line("site", "/") + c.expected_below_root) << c.name;
    }
}

TEST(draw_sitemap, stops_twenty_levels_down) {
    TempDir temp;
    const fs::path root = temp / "site";
    fs::path directory = root;
    // The /= lengthens `directory` itself, so each round goes one level deeper: 22 levels, two
    // more than are drawn.
    for (int level = 1; level <= 22; ++level) page(directory /= "d");

    std::string expected = line("site", "/");
    std::string link;
    std::string prefix;
    // Level 1 has no prefix and level 20 has nineteen blanks. Levels 21 and 22 exist on disk but
    // must not appear, since directories at level 20 are not looked into.
    for (int level = 1; level <= 20; ++level) {
        link += "/d";
        expected += prefix + last_child + line("d", link);
        prefix += blank;
    }
    EXPECT_EQ(draw_sitemap(root), expected);
}

TEST(draw_sitemap, leaves_out_a_link_back_to_a_directory_above) {
    // Links back up the branch would draw the site again below itself, at
    // every level down to the limit: three of them once made a page of
    // 41 MB. A link elsewhere, to a sibling, is no loop and is drawn.
    TempDir temp;
    const fs::path root = temp / "site";
    // The "." makes the root a page too. Without a Markdown file there, "up" would be left out for
    // lacking one, and the loop check would go untested.
    for (const char* name : {".", "a", "b", "c", "c/deep"}) page(root / name);
    fs::create_directory_symlink("..", root / "a" / "up");
    // Leads to the directory it stands in, which is already on the branch when its own children
    // are tested.
    fs::create_directory_symlink(".", root / "c" / "deep" / "again");
    // "a" is not above "b", so this is drawn. Below it "up" is met again and leads to the root,
    // which is on that branch too, so "to-a" gets no children.
    fs::create_directory_symlink("../a", root / "b" / "to-a");

    const std::vector<std::string> order = subdirectories_in_listing_order(root);
    ASSERT_EQ(order.size(), 3u);
    std::string expected = line("site", "/");
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool last = i + 1 == order.size();
        const std::string& name = order[i];
        // What lies below a last child is set off by the blank, below the others by the
        // continuation line.
        const std::string below = last ? blank : continuation;
        expected += (last ? last_child : child) + line(name, "/" + name);
        if (name == "b") expected += below + last_child + line("to a", "/b/to-a");
        if (name == "c") expected += below + last_child + line("deep", "/c/deep");
    }
    EXPECT_EQ(draw_sitemap(root), expected);
}

TEST(draw_sitemap, root_without_a_name_gives_an_empty_first_line) {
    TempDir temp;
    page(temp / "site" / "blog");
    const std::string blog = last_child + line("blog", "/blog");
    // A trailing slash is ignored when the root's name is taken.
    EXPECT_EQ(draw_sitemap(temp / "site/"), line("site", "/") + blog);
    EXPECT_EQ(draw_sitemap(temp / "site/."), "\n" + blog);
    // Names the same directory as "site", yet the label is taken from the path as written and ".."
    // gives none. The links below still start at "/".
    EXPECT_EQ(draw_sitemap(temp / "site/blog/.."), "\n" + blog);
    // An unreadable root (here a file) still has its own line.
    write_file(temp / "file", "");
    EXPECT_EQ(draw_sitemap(temp / "file"), line("file", "/"));
}

// ---------------------------------------------------------------------------
// Sitemap module

TEST(sitemap_module, fills_tree_contents_location_and_visit_count) {
    TempDir temp;
    const fs::path root = temp / "site";
    page(root / "blog");
    PageRecord module =
        record((root / "assets/sidebar/map.md").string(), "sitemap",
               "# sitemap\n\n${sitemap}at${ location }|${ unknown }|${visit_count}\n${content}\n${sitemap");
    // A value other than the default, so that the check at the end shows the index was carried
    // over.
    module.front_matter.index = 3;

    // The module is passed as a copy, which leaves the original to compare path and title with.
    const PageRecord filled =
        sitemap_module(module, root, 42, "/blog", {"- [Intro](#intro)", "- [Notes](#notes)"});
    // Spaces inside the braces are kept around a value, hence "at /blog |", while an unknown name
    // leaves nothing at all. The unclosed "${sitemap" at the end loses its "${" and stays as plain
    // text. Contents lines are parted by an empty line.
    EXPECT_EQ(filled.markdown, "# sitemap\n\n" + line("site", "/") + last_child + line("blog", "/blog") +
                                   "at /blog ||42\n- [Intro](#intro)\n\n- [Notes](#notes)\nsitemap");
    EXPECT_EQ(filled.path, module.path);
    EXPECT_EQ(filled.front_matter.title, "sitemap");
    EXPECT_EQ(filled.front_matter.index, 3u);
}

TEST(sitemap_module, writes_the_visit_count_in_decimal) {
    TempDir temp;
    // Both ends of the range are included because the lowest value has no positive counterpart in
    // 32 bits. The text does not contain "sitemap", so no tree is drawn.
    const std::map<std::int32_t, std::string> cases = {
        {-1, "-1"}, {0, "0"}, {42, "42"}, {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
        {std::numeric_limits<std::int32_t>::max(), "2147483647"}};
    for (const auto& [count, text] : cases) {
        const PageRecord filled =
            sitemap_module(record("m.md", "sitemap", "(${visit_count})"), temp.path, count, "/", {});
        EXPECT_EQ(filled.markdown, "(" + text + ")");
    }
}

// ---------------------------------------------------------------------------
// Random picture

std::string draw(const fs::path& root, std::string_view folder = "rats") {
    // The folder argument alone selects the pictures; the record's title plays no part. The "|"
    // keeps path and name apart, both from a single draw.
    return picture_module(record("rats.md", "rats", "${file_path}|${file_name}"), folder, root).markdown;
}

TEST(picture_module, fills_path_and_name_of_the_only_entry) {
    struct Case {
        std::string entry;
        bool directory;
        std::string expected;
    };
    // A directory counts as an entry like a file. The name loses its last extension and turns
    // underscores into spaces, while the path stays as on disk. An entry that is not UTF-8 leaves
    // the path at "/" and the name empty.
    const std::vector<Case> cases = {
        {"sleepy_rat.png", false, "/assets/img/random/rats/sleepy_rat.png|sleepy rat"},
        {"cute_rat.final.png", false, "/assets/img/random/rats/cute_rat.final.png|cute rat.final"},
        {".hidden", false, "/assets/img/random/rats/.hidden|.hidden"},
        {"rat-pics_2", true, "/assets/img/random/rats/rat-pics_2|rat-pics 2"},
        {"ra\xfft_1.png", false, "/|"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path entry = temp / "assets/img/random/rats" / c.entry;
        if (c.directory) {
            fs::create_directories(entry);
        } else {
            write_file(entry, "png");
        }
        // A lone entry must win every time, so the draw is repeated to catch one that only
        // sometimes picks it.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(draw(temp.path), c.expected) << c.entry;
    }
}

TEST(picture_module, draws_each_entry_about_equally_often) {
    TempDir temp;
    const fs::path folder = temp / "assets/img/random/rats";
    write_file(folder / "a.png", "");
    write_file(folder / "b.png", "");
    fs::create_directories(folder / "c");

    std::map<std::string, int> seen;
    constexpr int draws = 6000;
    for (int i = 0; i < draws; ++i) ++seen[draw(temp.path)];
    // An entry that was never drawn would be absent from the map, and the loop below would pass
    // over it unnoticed.
    ASSERT_EQ(seen.size(), 3u);
    // 2000 each is expected with a standard deviation near 37: 1700 is eight
    // deviations off, while a draw that favours the last entry (1/2, 1/4,
    // 1/4) lands near 1500.
    for (const auto& [drawn, count] : seen) EXPECT_GT(count, 1700) << drawn;
}

TEST(picture_module, reports_a_missing_or_empty_folder_and_fills_nothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> build;
        std::string report;
    };
    // The first case creates only the sibling folder "buttons". A file in the folder's place
    // cannot be opened as a directory and gives the same report as a missing one; an empty folder
    // opens and has its own.
    const std::vector<Case> cases = {
        {"missing", [](const fs::path& root) { fs::create_directories(root / "assets/img/random/buttons"); },
         "where the fuck are your rat pictures?"},
        {"a file", [](const fs::path& root) { write_file(root / "assets/img/random/rats", "rat"); },
         "where the fuck are your rat pictures?"},
        {"empty", [](const fs::path& root) { fs::create_directories(root / "assets/img/random/rats"); },
         "where is my rat"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        c.build(temp.path);
        ::testing::internal::CaptureStderr();
        const PageRecord filled =
            picture_module(record("r.md", "rats", "<${ file_path }|${file_name}>"), "rats", temp.path);
        const std::string report = ::testing::internal::GetCapturedStderr();
        // The spaces inside "${ file_path }" vanish along with an empty value.
        EXPECT_EQ(filled.markdown, "<|>") << c.name;
        EXPECT_EQ(filled.path, "r.md");
        // Only the start is compared, because the system's own error text may follow and its
        // wording differs between platforms.
        EXPECT_THAT(report, StartsWith(c.report)) << c.name;
        EXPECT_THAT(report, EndsWith("\n")) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The whole sidebar

std::string module_file(const std::string& title, int index, const std::string& body) {
    // The index decides a module's place in the sidebar; the body starts right after the closing
    // dashes.
    return "---toml\ntitle = \"" + title + "\"\nindex = " + std::to_string(index) + "\n---\n" + body;
}

TEST(build_sidebar, keeps_module_order_and_fills_only_the_three_template_kinds) {
    TempDir temp;
    const fs::path root = temp / "site";
    const fs::path modules = root / "assets/sidebar";
    // File names run backwards against the indexes, so sorting by name would fail. This title and
    // the next differ from "sitemap" only by a capital and a trailing space, and must keep their
    // placeholders.
    write_file(modules / "z.md", module_file("Sitemap", 1, "${location}"));
    write_file(modules / "y.md", module_file("sitemap ", 2, "${location}"));
    write_file(modules / "x.md", module_file("about", 3, "${location} ${file_path}"));
    write_file(modules / "w.md", module_file("sitemap", 4, "${location} ${visit_count}\n${content}"));
    write_file(modules / "v.md", module_file("rats", 5, "${file_path}"));
    write_file(modules / "u.md", module_file("buttons", 6, "${file_path}"));
    write_file(modules / "t.md", module_file("rats", 7, "${file_name}"));
    // One picture per folder makes the random draws certain.
    write_file(root / "assets/img/random/rats/sleepy_rat.png", "");
    write_file(root / "assets/img/random/buttons/button.gif", "");

    // These sections exist only as records, not on disk. The header is there to be left out of the
    // contents.
    const std::vector<PageRecord> sections = {record((root / "header.md").string(), "Home"),
                                              record((root / "intro.md").string(), "Intro")};
    const std::vector<PageRecord> sidebar = build_sidebar(root, sections, "/", -1);

    std::vector<std::string> texts;
    for (const auto& module : sidebar) texts.push_back(module.markdown);
    // Each text starts with its title as a heading, already in place before the templates are
    // filled. The fourth module therefore contains the word "sitemap" and has the tree drawn,
    // though no placeholder shows it.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "# Sitemap\n\n${location}",
                         "# sitemap \n\n${location}",
                         "# about\n\n${location} ${file_path}",
                         "# sitemap\n\n/ -1\n- [Intro](#intro)",
                         "# rats\n\n/assets/img/random/rats/sleepy_rat.png",
                         "# buttons\n\n/assets/img/random/buttons/button.gif",
                         "# rats\n\nsleepy rat",
                     }));
    ASSERT_EQ(sidebar.size(), 7u);
    // Filling replaces the text alone: the record keeps the path and index of the file it came
    // from.
    EXPECT_EQ(sidebar[3].path, modules / "w.md");
    EXPECT_EQ(sidebar[3].front_matter.index, 4u);
}

TEST(build_sidebar, needs_a_readable_module_directory) {
    TempDir temp;
    fs::create_directories(temp / "empty/assets/sidebar");
    // No modules is a valid sidebar and gives an empty list; only a directory that cannot be
    // listed fails the request.
    EXPECT_TRUE(build_sidebar(temp / "empty", {}, "/", 0).empty());

    EXPECT_THROW(build_sidebar(temp / "missing", {}, "/", 0), RequestFailure);
    write_file(temp / "file/assets/sidebar", "not a directory");
    EXPECT_THROW(build_sidebar(temp / "file", {}, "/", 0), RequestFailure);
}

}  // namespace
}  // namespace quarn
