// The sidebar of every page: module order, the table of contents, the
// sitemap drawing and the random pictures.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Indents the sitemap drawing. HTML collapses runs of ordinary spaces but not this character, so
// the expected lines must be built with it too.
const std::string figure_space = "\u2007";

// A site whose root is called my-site, with a tree that exercises every rule
// of the sitemap, and one module of each kind.
void write_sidebar_site(const std::filesystem::path& root) {
    write_file(root / "header.md", "---toml\ntitle = \"home\"\n---\nhello");
    write_file(root / "intro.md", "---toml\ntitle = \"Intro\"\nindex = 1\n---\nintro");
    write_file(root / "notes.md", "---toml\ntitle = \"Notes\"\nindex = 2\n---\nnotes");
    write_file(root / "blog/post.md", "post");
    write_file(root / "blog/2024/x.md", "x");
    write_file(root / "blog/2024/deeper/no-markdown.txt", "not drawn: no .md entry");
    write_file(root / ".hidden-dir/x.md", "hidden directories are drawn");
    write_file(root / "secret/x.md", "kept out of the map");
    // An empty file is enough to mark a directory. It hides the directory itself and what lies
    // below it, even though both hold Markdown.
    write_file(root / "secret/.secret", "");
    write_file(root / "secret/below/x.md", "below a secret");
    // The directory nomd has no Markdown file of its own, so it is left out, and its child goes
    // with it although the child would qualify.
    write_file(root / "nomd/sub/x.md", "under a directory without markdown");
    write_file(root / "assets/x.md", "never drawn");

    write_file(root / "assets/templates/page.html", "<aside>${sidebar}</aside><main>${content}</main>");
    write_file(root / "assets/sidebar/map.md",
               "---toml\ntitle = \"sitemap\"\nindex = 1\n---\nat [${ location }] count ${visit_count}\n\n"
               "${content}\n\n${sitemap}");
    write_file(root / "assets/sidebar/rat.md", "---toml\ntitle = \"rats\"\nindex = 2\n---\n![${file_name}](${file_path})");
    // The capital S is the point of this module: the title that gets the map is matched by case,
    // so this one is treated as ordinary text.
    write_file(root / "assets/sidebar/plain.md",
               "---toml\ntitle = \"Sitemap\"\nindex = 3\n---\nkept as written: ${location} ${sitemap}");
    write_file(root / "assets/sidebar/button.md",
               "---toml\ntitle = \"buttons\"\nindex = 4\n---\n![${file_name}](${file_path})");
    write_file(root / "assets/sidebar/header.md", "---toml\ntitle = \"sidebar header\"\n---\nnever shown");
    // Three pictures let the test see a random choice. The single button below makes its module's
    // outcome certain, so its exact path and alt text can be checked.
    for (const char* rat : {"cute_rat.final.svg", "b.svg", "c.svg"}) write_file(root / "assets/img/random/rats" / rat, "<svg/>");
    write_file(root / "assets/img/random/buttons/only_button.svg", "<svg/>");
}

// One site and one server serve all the tests of this suite, so the tests only read from them. The
// tests that change the folders build a site of their own.
class sidebar : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> home;
    static inline std::unique_ptr<ServerProcess> server_process;
    // The name matters: the map labels its root with the directory's name, where the dash becomes
    // a space, giving "my site".
    static std::filesystem::path root() { return home->path / "my-site"; }

    static void SetUpTestSuite() {
        home = std::make_unique<TempDir>();
        write_sidebar_site(root());
        server_process = std::make_unique<ServerProcess>(ServerOptions{root()});
    }
    static void TearDownTestSuite() {
        // The server goes first, because the site it serves lies inside home.
        server_process.reset();
        home.reset();
    }
    static ServerProcess& server() { return *server_process; }

    // The directories of `parent` that the map draws, in listing order.
    static std::vector<std::string> listed(const std::filesystem::path& parent, std::set<std::string> drawn) {
        std::vector<std::string> order;
        // The order of a directory listing is unspecified and differs between file systems.
        // Reading it the same way gives the order the drawing should have, where a sorted list
        // could be wrong.
        for (const auto& entry : std::filesystem::directory_iterator(parent)) {
            if (drawn.count(entry.path().filename())) order.push_back(entry.path().filename());
        }
        return order;
    }
};

// Finds where each module starts in the page and compares the positions with the index values 1 to
// 4 given in the module files.
TEST_F(sidebar, modules_in_order_with_their_values) {
    const std::string html = fetch(server().url("/")).body;
    const auto map = html.find("<div id='map' class='markdown-module'><code>map.md</code><h1>sitemap</h1>");
    const auto rat = html.find("<div id='rat' class='markdown-module'><code>rat.md</code><h1>rats</h1>");
    const auto plain = html.find("<div id='plain' class='markdown-module'><code>plain.md</code>");
    const auto button = html.find("<div id='button' class='markdown-module'><code>button.md</code><h1>buttons</h1>");
    // The checks for presence have to stop the test: npos is the largest value, so a missing later
    // module would pass the comparisons below.
    ASSERT_NE(map, std::string::npos) << html;
    ASSERT_NE(rat, std::string::npos) << html;
    ASSERT_NE(plain, std::string::npos) << html;
    ASSERT_NE(button, std::string::npos) << html;
    EXPECT_LT(map, rat);
    EXPECT_LT(rat, plain);
    EXPECT_LT(plain, button);
    EXPECT_THAT(html, Not(HasSubstr("never shown")));

    // "Sitemap" is a plain module: its placeholders stay as written.
    EXPECT_THAT(html, HasSubstr("<p>kept as written: ${location} ${sitemap}</p>"));
    // Location with the spaces inside its braces, visit count without X-Forwarded-For.
    EXPECT_THAT(html, HasSubstr("<p>at [ / ] count -1</p>"));
    // The table of contents, header left out.
    const auto intro = html.find("<a href=\"#intro\">Intro</a>");
    const auto notes = html.find("<a href=\"#notes\">Notes</a>");
    ASSERT_NE(intro, std::string::npos);
    ASSERT_NE(notes, std::string::npos);
    // The contents list must fall between the start of the map module and the start of the next
    // one, since ${content} is used inside map.md. Its two entries follow the index of their
    // pages, 1 and 2.
    EXPECT_LT(map, intro);
    EXPECT_LT(intro, notes);
    EXPECT_LT(notes, rat);
    EXPECT_THAT(html, Not(HasSubstr("#header")));
}

TEST_F(sidebar, the_sitemap_drawing) {
    const std::string html = fetch(server().url("/blog/2024")).body;
    const std::string branch = "\u2523\u2501" + figure_space;       // ┣━
    const std::string last = "\u2517\u2501" + figure_space;         // ┗━
    const std::string through = "\u2503" + figure_space + figure_space;  // ┃
    const std::string blank = figure_space + figure_space + figure_space;

    // The root's drawn children are blog and .hidden-dir, in listing order.
    const auto order = listed(root(), {"blog", ".hidden-dir"});
    // The loop below marks the last child by its position, which is meaningful only if both were
    // found.
    ASSERT_EQ(order.size(), 2u);
    // The label and the link are separate because dashes become spaces in the label alone:
    // .hidden-dir is shown as ".hidden dir" but linked as written.
    const auto line = [](const std::string& prefix, const std::string& label, const std::string& link) {
        return "<p>" + prefix + "<a href=\"" + link + "\">" + label + "</a></p>\n";
    };
    std::string expected = line("", "my site", "/");
    // Builds the drawing for either listing order. If blog comes first it gets the branch sign,
    // and 2024 below it is indented with the vertical line, because .hidden-dir still follows. If
    // blog comes last it gets the corner, and 2024 is indented with blanks. Each of these prefixes
    // is three characters wide, which keeps the levels aligned.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool is_last = i + 1 == order.size();
        if (order[i] == "blog") {
            expected += line(is_last ? last : branch, "blog", "/blog");
            expected += line((is_last ? blank : through) + last, "2024", "/blog/2024");
        } else {
            expected += line(is_last ? last : branch, ".hidden dir", "/.hidden-dir");
        }
    }
    EXPECT_THAT(html, HasSubstr(expected)) << html;
    for (const char* never : {"href=\"/secret", "href=\"/nomd", "href=\"/assets", "deeper"}) {
        EXPECT_THAT(html, Not(HasSubstr(never)));
    }
    EXPECT_THAT(html, HasSubstr("<p>at [ /blog/2024 ] count -1</p>"));
}

// Loads the page 60 times and gathers the picture shown by each module in a set. Equality with the
// full set shows both that every rat turns up and that no picture comes from the other folder.
TEST_F(sidebar, pictures_are_drawn_from_their_own_folder_only) {
    std::set<std::string> rats, buttons;
    for (int i = 0; i < 60; ++i) {
        const std::string html = fetch(server().url("/")).body;
        const auto rat_at = html.find("<code>rat.md</code>");
        const auto button_at = html.find("<code>button.md</code>");
        ASSERT_NE(rat_at, std::string::npos);
        ASSERT_NE(button_at, std::string::npos);
        const auto src = [&](std::size_t from) {
            // The 10 is the length of the searched text, so start is the first character of the
            // address, which runs up to the next quote. Searching from the module's own heading
            // keeps the two pictures apart.
            const auto start = html.find("<img src=\"", from) + 10;
            return html.substr(start, html.find('"', start) - start);
        };
        rats.insert(src(rat_at));
        buttons.insert(src(button_at));
    }
    // Each of three rats is drawn with probability 1/3: missing one in 60 draws
    // happens about once in 10^10 runs.
    EXPECT_EQ(rats, (std::set<std::string>{"/assets/img/random/rats/cute_rat.final.svg",
                                           "/assets/img/random/rats/b.svg", "/assets/img/random/rats/c.svg"}));
    EXPECT_EQ(buttons, std::set<std::string>{"/assets/img/random/buttons/only_button.svg"});
    // The name only_button.svg becomes "only button": the extension is dropped and the underscore
    // turns into a space.
    EXPECT_THAT(fetch(server().url("/")).body, HasSubstr("alt=\"only button\""));
}

TEST(sidebar_loops, a_link_back_up_the_tree_is_left_out) {
    // Links back to a directory above drew the site again below itself at
    // every level down to the depth limit; a link to a sibling is no loop.
    TempDir home;
    const auto root = home.path / "site";
    for (const char* page : {".", "a", "b", "c", "c/deep"}) write_file(root / page / "x.md", "x");
    // The targets are relative to the directory holding the link. From a, ".." is the root, and
    // from c/deep, "../.." is the root as well, so both lead back up. The link in b leads to its
    // sibling a and must stay.
    std::filesystem::create_directory_symlink("..", root / "a/up");
    std::filesystem::create_directory_symlink("../..", root / "c/deep/top");
    std::filesystem::create_directory_symlink("../a", root / "b/to-a");
    write_file(root / "assets/templates/page.html", "${sidebar}");
    write_file(root / "assets/sidebar/map.md", "---toml\ntitle = \"sitemap\"\n---\n${sitemap}");
    ServerProcess server({root});

    // The map is drawn twice, in HTML for a browser and in a text form for curl, and the loop must
    // be cut in both.
    for (const char* agent : {"Mozilla/5.0 (X11; Linux x86_64) test", "curl/8.5.0"}) {
        const auto page = fetch(server.url("/?width=100"), {.user_agent = agent});
        EXPECT_EQ(page.status, 200) << agent;
        // Counts occurrences instead of testing for presence, since a directory drawn twice is the
        // very thing to catch.
        const auto count = [&](const std::string& text) {
            std::size_t found = 0;
            for (auto at = page.body.find(text); at != std::string::npos; at = page.body.find(text, at + 1)) ++found;
            return found;
        };
        // Each real directory once, the sibling link under its own name.
        const bool html = agent[0] == 'M';
        for (const char* link : {"/a", "/b", "/c", "/c/deep", "/b/to-a"}) {
            // The closing quote or bracket is part of the search, so that "/c" does not also count
            // "/c/deep".
            EXPECT_EQ(count(html ? "href=\"" + std::string(link) + "\"" : std::string(link) + ")"), 1u)
                << agent << " " << link << "\n" << page.body;
        }
        EXPECT_EQ(count("/up"), 0u) << agent;
        EXPECT_EQ(count("/top"), 0u) << agent;
        // A general limit on the page: a site drawn again inside itself would also show up as
        // sheer size.
        EXPECT_LT(page.body.size(), 8192u) << agent;
    }
}

// Takes folders away in two steps with different outcomes: a missing picture folder still gives a
// page, while a missing module directory gives no answer.
TEST(sidebar_failures, missing_module_or_picture_folders) {
    TempDir home;
    const auto root = home.path / "site";
    write_sidebar_site(root);
    // Only the rats folder goes, before the server starts.
    std::filesystem::remove_all(root / "assets/img/random/rats");
    ServerProcess server({root});

    // Without its picture folder the rats module is filled with nothing.
    const auto page = fetch(server.url("/"));
    EXPECT_EQ(page.status, 200);
    // The module keeps its place and heading; both placeholders become empty, which leaves an
    // image with no address and no text.
    EXPECT_THAT(page.body, HasSubstr("<code>rat.md</code><h1>rats</h1>\n<p><img src=\"\" alt=\"\" /></p>"));
    EXPECT_THAT(server.err(), HasSubstr("where the fuck are your rat pictures?"));

    // Without the module directory no page can be made.
    std::filesystem::remove_all(root / "assets/sidebar");
    // The folder was removed while the server was running, so the modules are looked up anew when
    // a page is made. curl reports that the connection ended without a single byte of answer, not
    // an error status.
    EXPECT_EQ(fetch(server.url("/")).curl_code, CURLE_GOT_NOTHING);
    EXPECT_THAT(server.err(), HasSubstr("could not read target directory: No such file or directory\n"));
}

}  // namespace
}  // namespace quarn::e2e
