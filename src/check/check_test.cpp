/*
 * Tests the checker in two ways: in process, through check_site and check_config, and as a built
 * program started through the shell. The site tests write a small site that yields no findings,
 * plant one fault in a fresh copy and expect exactly one finding, so a fault that trips a second
 * rule fails as well. The configuration tests compare the checker with the server's own
 * parse_config and load_config, so that the two cannot drift apart. Findings are sorted before a
 * test reads them by index. The exit status ties the parts together: 0 for no findings, 1 for
 * warnings only, 2 once there is an error, and 3 from the program when its command line cannot be
 * used.
 */
#include "check/config_check.hpp"
#include "check/finding.hpp"
#include "check/site_check.hpp"

#include "gfm/gfm_parse.hpp"
#include "main/config.hpp"
#include "markdowner/markdowner.hpp"
#include "support/config_cases.hpp"
#include "support/temp_dir.hpp"
#include "support/test_site.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>

namespace quarn::check {
namespace {

using ::testing::HasSubstr;
using quarn::testing::write_file;

// A site that checks clean: a template, a sidebar module, a page with a
// section and a subpage.
void write_clean_site(const std::filesystem::path& root) {
    write_file(root / "header.md", "---toml\ntitle = \"Home\"\n---\nWelcome.\n");
    write_file(root / "about.md", "---toml\ntitle = \"About\"\ndate_created = \"2024-05-01\"\n---\nMe.\n");
    // Each link here has a form that must pass without a finding: relative, parent directory, an
    // anchor on the home page, a picture under assets/, a reference defined in the text, another
    // host, and mailto. A change to the link rules that rejects one of them breaks the clean-site
    // test, and every planted case with it.
    write_file(root / "blog/post.md",
               "---toml\ntitle = \"Post\"\n---\nBody with [the feed](feed), [home](..), [about](/#about) and "
               "![a logo](/assets/logo.svg \"logo\").\n\n[later]: /blog/2024\n[Later][later], "
               "[elsewhere](https://example.org/nowhere), [mail](mailto:a@b).\n");
    // From /blog/2024 the last segment is dropped before the link is resolved, so ../blog leads to
    // /blog, which exists. The file behind /robots.txt lies under assets/, not at the top of the
    // site.
    write_file(root / "blog/2024/one.md", "---toml\ntitle = \"One\"\n---\n[up](../blog) [robots](/robots.txt)\n");
    write_file(root / "assets/logo.svg", "<svg/>");
    write_file(root / "assets/robots.txt", "User-agent: *\n");
    write_file(root / "assets/templates/page.html", quarn::testing::test_template);
    write_file(root / "assets/sidebar/links.md", "---toml\ntitle = \"links\"\n---\n[home](/)\n");
    // The placeholders are part of the test: a module that still holds them has to check clean. A
    // planted case below overwrites this file to put a dead link beside ${sitemap}.
    write_file(root / "assets/sidebar/sitemap.md", "---toml\ntitle = \"sitemap\"\n---\nAt ${location}.\n\n${sitemap}\n");
    write_file(root / "assets/sidebar/rats.md", "---toml\ntitle = \"rats\"\n---\n![${file_name}](${file_path})\n");
    // The only picture in this directory. The case "no rats to draw" removes it and expects a
    // finding about the directory, so a second picture here would make that case fail.
    write_file(root / "assets/img/random/rats/one.svg", "<svg/>");
}

// The account that runs the tests, who can write everything it made.
ServiceUser owner() { return current_user(); }

Findings checked_site(const std::filesystem::path& root, const ServiceUser& user = owner()) {
    ServerConfig config;
    config.server_root = root;
    Findings findings;
    check_site(config, user, findings);
    // Tests read findings by index, so their order must not depend on the order in which the site
    // is walked.
    sort_findings(findings);
    return findings;
}

// Gives one line per finding and an empty string for none. It serves as the failure message of
// most assertions, and the clean-site test compares it with "" so that a failure prints the
// unwanted findings themselves.
std::string listed(const Findings& findings) {
    std::string text;
    for (const auto& finding : findings) text += format_finding(finding) + "\n";
    return text;
}

TEST(site_check, a_clean_site_and_the_test_site) {
    quarn::testing::TempDir dir;
    write_clean_site(dir.path);
    EXPECT_EQ(listed(checked_site(dir.path)), "");

    // The test site holds three faults on purpose, for the readers' and
    // renderers' tests: an update date that is free text (the feed cannot
    // date it), a picture next to its sections, and a relative link out of
    // the site's top. Those are all there is to say.
    quarn::testing::TempDir test_site;
    quarn::testing::write_test_site(test_site.path);
    const auto findings = checked_site(test_site.path);
    // ASSERT rather than EXPECT, because the lines below index the findings and would read past
    // the end if there were fewer than three.
    ASSERT_EQ(findings.size(), 3u) << listed(findings);
    EXPECT_EQ(findings[0].path, (test_site / "a.md").native());
    EXPECT_THAT(findings[0].problem, HasSubstr("\"yesterday at noon\" is not a calendar date"));
    EXPECT_EQ(findings[1].path, (test_site / "picture.png").native());
    EXPECT_EQ(findings[2].path, (test_site / "plain.txt").native());
    // A step above the top of the site is dropped when a link is resolved, so ../photos ends at
    // /photos.
    EXPECT_THAT(findings[2].problem, HasSubstr("../photos leads to /photos"));
}

// Each row plants one fault in an otherwise clean site and gives the place, severity and words of
// the single finding it must cause. To add a rule to the checker, add a row here, and make sure
// its plant breaks no other rule.
TEST(site_check, each_planted_problem_is_named_once_with_its_place) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
        const char* path;  // relative to the site
        std::optional<std::uint32_t> line;
        Severity severity;
        const char* says;
    };
    // Returns a function that writes the file later, when its case runs. The capture is by copy
    // because path and text are parameters of this lambda and are gone by then.
    const auto file = [](const char* path, std::string text) {
        return [=](const std::filesystem::path& root) { write_file(root / path, text); };
    };
    const Case cases[] = {
        {"Latin-1", file("blog/latin.md", "---toml\ntitle = \"Caf\xE9\"\n---\n"), "blog/latin.md", 2,
         Severity::warning, "not UTF-8 text (the first bad byte is at column 13, byte 21)"},
        {"YAML", file("blog/yaml.md", "---\ntitle: x\n---\nBody\n"), "blog/yaml.md", 1, Severity::warning, "YAML"},
        {"+++", file("blog/plus.md", "+++\ntitle = \"x\"\n+++\nBody\n"), "blog/plus.md", 1, Severity::warning, "+++"},
        {"CRLF", file("blog/crlf.md", "---toml\r\ntitle = \"x\"\r\n---\r\nBody\r\n"), "blog/crlf.md", 1,
         Severity::warning, "CRLF"},
        {"TOML error", file("blog/toml.md", "---toml\ntitle = \"x\"\nindex = = 2\n---\nBody\n"), "blog/toml.md", 3,
         Severity::warning, "front matter: "},
        {"no title", file("blog/untitled.md", "---toml\nindex = 2\n---\nBody\n"), "blog/untitled.md", std::nullopt,
         Severity::warning, "without a title"},
        {"no closing line", file("blog/open.md", "---toml\ntitle = \"x\"\nBody\n"), "blog/open.md", 1,
         Severity::warning, "closing"},
        {"late front matter", file("blog/late.md", "Intro\n---toml\ntitle = \"x\"\n---\n"), "blog/late.md", 2,
         Severity::warning, "does not open the file"},
        {"impossible date", file("blog/date.md", "---toml\ntitle = \"x\"\ndate_created = \"2024-02-30\"\n---\n"),
         "blog/date.md", std::nullopt, Severity::error, "2024-02-30"},
        {"picture next to its post", file("blog/photo.jpg", "\xFF\xD8\xFF\xE0 JFIF"), "blog/photo.jpg",
         std::nullopt, Severity::warning, "move it under assets/"},
        {"a module not UTF-8", file("assets/sidebar/bad.md", "caf\xE9"), "assets/sidebar/bad.md", 1,
         Severity::warning, "not UTF-8"},
        {"no template", [](const auto& root) { std::filesystem::remove(root / "assets/templates/page.html"); },
         "assets/templates/page.html", std::nullopt, Severity::error, "page template"},
        {"template not UTF-8", file("assets/templates/page.html", "<p>\xFF</p>"), "assets/templates/page.html",
         std::nullopt, Severity::error, "not UTF-8"},
        {"no sidebar", [](const auto& root) { std::filesystem::remove_all(root / "assets/sidebar"); },
         "assets/sidebar", std::nullopt, Severity::error, "sidebar"},
        {"a counter that is no number", file("blog/.visits", "many"), "blog/.visits", std::nullopt,
         Severity::warning, "counts no visits"},
        {"a counter that is a directory",
         [](const auto& root) { std::filesystem::create_directories(root / "blog/.visits"); }, "blog/.visits",
         std::nullopt, Severity::warning, "counts no visits"},
        {"visitors that are not JSON", file(".visitors.json", "[{"), ".visitors.json", std::nullopt,
         Severity::warning, "counts no visits"},
        {"a crawler log that is not JSON", file(".llm_log", "nonsense"), ".llm_log", std::nullopt,
         Severity::warning, "crawlers"},
        {"a section over the size limit", file("blog/huge.md", std::string(max_section_bytes + 1, 'a')),
         "blog/huge.md", std::nullopt, Severity::warning, "MiB"},
        {"a table over the cell limit",
         file("blog/table.md", "| a | b |\n|---|---|\n" + [] {
             // Two cells a row and max_table_cells / 2 + 1 rows pass the limit without counting
             // the header, for odd limits too: a limit of 10 gives 6 rows and 12 cells, a limit of
             // 11 gives 6 rows and 12 cells.
             std::string rows;
             for (std::size_t i = 0; i < max_table_cells / 2 + 1; ++i) rows += "| 1 | 2 |\n";
             return rows;
         }()),
         "blog/table.md", std::nullopt, Severity::warning, "as the plain text"},
        {"a nested repository", file("blog/.git/config", "[core]\n"), "blog/.git", std::nullopt,
         Severity::warning, "never served"},
        {"a link to no page", file("blog/links.md", "---toml\ntitle = \"x\"\n---\n\nFirst.\n\nSee [this](/nowhere).\n"),
         "blog/links.md", 7, Severity::warning, "the link /nowhere leads to /nowhere, no page"},
        {"a picture that is not there", file("about2.md", "![me](assets/me.png)\n"), "about2.md", 1,
         Severity::warning, "the picture assets/me.png leads to /assets/me.png"},
        {"a link that needs the trailing slash",
         [](const auto& root) {
             // This page makes /blog/more exist. The link "more" in blog/index.md leads there from
             // /blog/, but from /blog it leads to /more, which does not exist.
             write_file(root / "blog/more/x.md", "x\n");
             write_file(root / "blog/index.md", "[more](more)\n");
         },
         "blog/index.md", 1, Severity::warning, "works only from http://127.0.0.1:3030/blog/"},
        {"a link into a repository", file("blog/repo.md", "[cfg](/blog/.git)\n"), "blog/repo.md", 1,
         Severity::warning, "no page or file"},
        {"a module's link", file("assets/sidebar/more.md", "[gone](/gone)\n"), "assets/sidebar/more.md", 1,
         Severity::warning, "leads to /gone"},
        {"no rats to draw", [](const auto& root) { std::filesystem::remove(root / "assets/img/random/rats/one.svg"); },
         "assets/img/random/rats", std::nullopt, Severity::warning, "no picture"},
        {"a link in a template module", file("assets/sidebar/sitemap.md",
                                              "---toml\ntitle = \"sitemap\"\n---\n${sitemap}\n\n[old](/old)\n"),
         "assets/sidebar/sitemap.md", std::nullopt, Severity::warning, "the link /old leads to /old"},
        {"a page that cannot be listed",
         [](const auto& root) { ::symlink("/proc/self/fd/999999", (root / "blog/gone").c_str()); }, "blog/gone",
         std::nullopt, Severity::warning, "cannot read it"},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps one plant from adding findings to the next.
        quarn::testing::TempDir dir;
        write_clean_site(dir.path);
        c.plant(dir.path);
        const auto findings = checked_site(dir.path);
        ASSERT_EQ(findings.size(), 1u) << c.what << "\n" << listed(findings);
        EXPECT_EQ(findings[0].path, (dir / c.path).native()) << c.what;
        EXPECT_EQ(findings[0].line, c.line) << c.what << ": " << findings[0].problem;
        EXPECT_EQ(findings[0].severity, c.severity) << c.what;
        // Searches the whole formatted line and not just the problem, so the expected words may
        // stand in any part that format_finding prints.
        EXPECT_THAT(format_finding(findings[0]), HasSubstr(c.says)) << c.what;
        EXPECT_EQ(exit_status_of(findings), c.severity == Severity::error ? 2 : 1) << c.what;
    }
}

TEST(site_check, a_page_directory_the_service_cannot_write) {
    quarn::testing::TempDir dir;
    write_clean_site(dir.path);
    // Mode 0755 lets others read and enter blog but not write to it. The modes are set outright so
    // that the umask of the test run does not decide the result.
    ASSERT_EQ(::chmod((dir / "blog").c_str(), 0755), 0);
    ServiceUser stranger{"stranger", 54321, {54321}};  // neither owner nor in the group
    // The empty name is the top of the site. It and blog/2024 are opened to everyone so that blog
    // is the one page directory left to report.
    for (const char* writable : {"", "blog/2024"}) ASSERT_EQ(::chmod((dir / writable).c_str(), 0777), 0);
    const auto findings = checked_site(dir.path, stranger);
    ASSERT_EQ(findings.size(), 1u) << listed(findings);
    EXPECT_EQ(findings[0].path, (dir / "blog").native());
    EXPECT_THAT(findings[0].problem, HasSubstr("stranger cannot write"));
    EXPECT_THAT(findings[0].consequence, HasSubstr("visit number 1"));
}

class config_check : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so this is constructed before the test body and
    // destroyed after it, even when an ASSERT leaves the body early.
    quarn::testing::SavedConfigEnvironment saved;
};

// Every configuration the server refuses is refused here, with its reason
// and line, and the defaults are what the check goes on with.
TEST_F(config_check, names_why_the_server_ignores_a_file) {
    for (const auto& fault : quarn::testing::config_faults) {
        quarn::testing::TempDir dir;
        const std::string text = quarn::testing::with_replaced(std::string(quarn::testing::complete_config), fault.from, fault.to);
        write_file(dir / "config.toml", text);
        // Makes sure that the server's own parser refuses the altered text. Without this, a
        // replacement that no longer matches complete_config would test the checker on a valid
        // file.
        ASSERT_FALSE(parse_config(text)) << fault.to;
        Findings findings;
        const auto checked = check_config(dir / "config.toml", findings);
        ASSERT_EQ(findings.size(), 1u) << fault.to << "\n" << listed(findings);
        EXPECT_EQ(findings[0].path, (dir / "config.toml").native());
        EXPECT_EQ(findings[0].severity, Severity::error) << fault.to;
        EXPECT_EQ(findings[0].line, fault.line) << fault.to << ": " << findings[0].problem;
        EXPECT_THAT(findings[0].problem, HasSubstr(fault.reason)) << fault.to;
        EXPECT_THAT(findings[0].consequence, HasSubstr("built-in defaults"));
        // A refused file must leave nothing behind in the result: the root is the default one, not
        // the one written in the file.
        EXPECT_EQ(checked.config.server_root, ServerConfig{}.server_root);
    }
}

TEST_F(config_check, searches_as_the_server_does) {
    for (const auto& search : quarn::testing::config_searches) {
        quarn::testing::TempDir place;
        quarn::testing::set_up_config_search(place.path, search);
        Findings findings;
        // With no path given, check_config has to search for the file itself.
        const auto checked = check_config(std::nullopt, findings);
        // Holds for refused files too: the result names the file that was found, although the
        // defaults are then used in its place.
        EXPECT_EQ(checked.checked, (place / search.found).native()) << search.what;
        EXPECT_EQ(checked.config.listen_port, search.port) << search.what;
        // The table's port could be out of date, so the result is also compared with what the
        // server loads in the same environment.
        EXPECT_EQ(checked.config.listen_port, load_config().listen_port) << search.what;
        // A file the server ignores is an error; the one it uses checks clean.
        EXPECT_EQ(exit_status_of(findings), search.port == 3030 ? 2 : 0) << search.what << "\n" << listed(findings);
    }
}

TEST_F(config_check, unknown_keys_are_named_as_possible_typos) {
    quarn::testing::TempDir dir;
    // The position of each key decides its full name. In TOML a key belongs to the table header
    // above it, so server-root has to come first to be a top-level key, while nick at the end
    // falls into the last table and is reported as atom_config.author.nick.
    write_file(dir / "config.toml", "server-root = \"/x\"\n" + std::string(quarn::testing::complete_config) +
                                        "nick = \"a\"\n");
    Findings findings;
    check_config(dir / "config.toml", findings);
    sort_findings(findings);
    ASSERT_EQ(findings.size(), 2u) << listed(findings);
    EXPECT_EQ(findings[0].line, 1u);
    // A suggestion is made only for a key close to a known one; nick below gets none.
    EXPECT_EQ(findings[0].problem, "unknown key server-root (a typo for server_root?)");
    EXPECT_EQ(findings[1].problem, "unknown key atom_config.author.nick");
    EXPECT_EQ(exit_status_of(findings), 1);
}

struct Run {
    // The exit code, or -1 if the program could not be started through popen or did not exit
    // normally, for example when a signal ended it.
    int status;
    std::string output;  // standard output and error
};

// The program with `arguments` (shell words) and `environment` ("NAME=value
// " before the command).
Run run_check(const std::string& arguments, const std::string& environment = "") {
    // The shell splits this line, so a path with a space in the arguments would fall apart into
    // several words. Standard error is joined to standard output because popen reads only the
    // latter.
    const std::string command = environment + " " + QUARN_CHECK_BINARY + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string output;
    char chunk[4096];
    // Reads to the end of the output before pclose waits for the program; closing the pipe early
    // could end the program while it still writes.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The program on the bundled example site: its summary and nothing else,
// and status 0.
TEST(quarn_check, the_example_site_checks_clean) {
    const auto run = run_check(std::string(QUARN_SOURCE_DIR) + "/examples/site");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "quarn-check: 0 errors, 0 warnings in " + std::string(QUARN_SOURCE_DIR) + "/examples/site\n");
}

TEST(quarn_check, the_command_line) {
    quarn::testing::TempDir dir;
    write_clean_site(dir / "site");
    // complete_config names /srv/site as its root; the temporary site takes its place so that the
    // configuration and the site behind it are both clean.
    const std::string good = quarn::testing::with_replaced(std::string(quarn::testing::complete_config), "/srv/site",
                                                           (dir / "site").native());
    write_file(dir / "xdg/quarn/config.toml", good);
    write_file(dir / "bad.toml", quarn::testing::with_replaced(good, "8080", "\"8080\""));
    // HOME points to a directory that is never created, so a configuration in the tester's real
    // home cannot affect the result.
    const std::string xdg = "XDG_CONFIG_HOME=" + (dir / "xdg").native() + " HOME=" + (dir / "home").native();
    const std::string summary_of_file = "0 errors, 0 warnings in " + (dir / "xdg/quarn/config.toml").native() +
                                        " (site " + (dir / "site").native() + ")";
    struct Case {
        std::string arguments, environment;
        // The expected exit code; a negative value means that it is not compared.
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"", xdg, 0, summary_of_file},
        {"--config " + (dir / "xdg/quarn/config.toml").native(), "", 0, summary_of_file},
        {"--config " + (dir / "bad.toml").native(), "", 2,
         (dir / "bad.toml").native() + ":3: error: listen_port must be an integer, not a string"},
        {(dir / "site").native(), xdg, 0, "0 errors, 0 warnings in " + (dir / "site").native() + "\n"},
        // The service's search looks under /etc whatever the shell says (what
        // it finds there is this machine's own, so its status is not known).
        {"--service --user root", xdg, -1, "searched as the service does (XDG_CONFIG_HOME=/etc)"},
        {"--help", "", 0, "--service"},
        {"--config", "", 3, "--config needs a file"},
        {"--config " + (dir / "missing.toml").native(), "", 3, "No such file or directory"},
        {"--user no-such-user-here " + (dir / "site").native(), "", 3, "no user no-such-user-here"},
        {"--bogus", "", 3, "unknown option --bogus"},
        {(dir / "site").native() + " --config " + (dir / "bad.toml").native(), "", 3, "drop it or the option"},
        {(dir / "site").native() + " " + (dir / "site").native(), "", 3, "one site at a time"},
    };
    for (const auto& c : cases) {
        const auto run = run_check(c.arguments, c.environment);
        if (c.status >= 0) {
            EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        }
        EXPECT_THAT(run.output, HasSubstr(c.says)) << c.arguments;
        // A path followed by a colon is how a finding begins, so this says that the good file is
        // never blamed, whatever the arguments. The summary also names the file, but with a space
        // after it.
        EXPECT_THAT(run.output, ::testing::Not(HasSubstr((dir / "xdg").native() + "/quarn/config.toml:")))
            << c.arguments;
    }
}

}  // namespace
}  // namespace quarn::check
