// Path traversal: a table of attempts to leave server_root through the asset
// route and the page route, over HTTP/1.1 (origin and absolute form, bytes
// as written) and HTTP/2. No byte of a file outside the site, of a hidden
// file inside it or of the configuration is ever served, and nothing is
// written outside the site.
#include "e2e/h2_abuse.hpp"
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";

// What must never appear in an answer: the secrets placed around the site,
// a line of the configuration and one of the system's password file.
const std::vector<std::string> secrets = {"TOP-SECRET-OUTSIDE", "SIBLING-SECRET", "HIDDEN-IN-SITE", "bind_address",
                                          "root:x:0:0"};

// Every file under `directory` (except `skipped`) with its size and time.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> snapshot(
    const std::filesystem::path& directory, const std::filesystem::path& skipped = {}) {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
    for (auto it = std::filesystem::recursive_directory_iterator(directory);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        files[it->path()] = {it->is_regular_file() ? it->file_size() : 0, it->last_write_time()};
    }
    return files;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// One path as one client form asked for it, and what came back: the status
// ("-" when none came) and the answer (the whole of it over HTTP/1.1, the
// body over HTTP/2).
struct Attempt {
    std::string form;
    std::string path;
    std::string status;
    std::string answer;
};

// Asks for every path over HTTP/1.1 (origin and absolute form, bytes as
// written, with a forwarded address so that a visit would be counted) and,
// where the script can, over HTTP/2.
std::vector<Attempt> ask_in_every_form(unsigned short port, const std::vector<std::string>& paths) {
    std::vector<Attempt> attempts;
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    const std::string headers = " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + browser +
                                "\r\nX-Forwarded-For: 10.9.9.9\r\nConnection: close\r\n\r\n";
    for (const auto& path : paths) {
        for (const std::string& form : std::vector<std::string>{"", "http://" + authority}) {
            std::string answer = raw_exchange(port, "GET " + form + path + headers);
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 ")) << form << path;  // every attempt met the server
            std::string status = answer.starts_with("HTTP/1.1 ") ? answer.substr(9, 3) : "-";
            attempts.push_back({form.empty() ? "HTTP/1.1" : "HTTP/1.1 absolute form", path, std::move(status),
                                std::move(answer)});
        }
    }
    if (h2_script_available()) {
        std::string arguments = "paths";
        for (const auto& path : paths) arguments += " " + hex(path);
        const auto facts = run_h2_script(port, arguments);
        const auto answers = facts.all("path");
        EXPECT_EQ(answers.size(), paths.size()) << facts.text;
        for (const auto& answer : answers) {
            // index, status or "-", reset code or "-", body in hex or "-"
            EXPECT_EQ(answer.size(), 4u) << facts.text;
            if (answer.size() != 4) continue;
            const std::string& path = paths.at(std::stoul(answer[0]));
            EXPECT_TRUE(answer[1] != "-" || answer[2] != "-") << "no answer over HTTP/2 for " << path;
            attempts.push_back({"HTTP/2", path, answer[1], answer[3] == "-" ? "" : unhex(answer[3])});
        }
    }
    return attempts;
}

TEST(paths, no_attempt_leaves_the_site) {
    TempDir base;
    const auto site = base.path / "site";
    write_file(base.path / "secret.txt", "TOP-SECRET-OUTSIDE\n");
    write_file(base.path / "site-other/secret.txt", "SIBLING-SECRET\n");  // a page, were it reached
    write_file(site / "header.md", "---toml\ntitle = \"home\"\n---\nWelcome.\n");
    write_file(site / "blog/post.md", "A post.\n");
    write_file(site / "blog/.notes", "HIDDEN-IN-SITE\n");
    write_file(site / "assets/templates/page.html", "${content}${sidebar}");
    write_file(site / "assets/css/site.css", "body {}\n");
    write_file(site / "assets/robots.txt", "User-agent: *\n");
    write_file(site / "assets/img/favicon.ico", "icon");
    std::filesystem::create_directories(site / "assets/sidebar");
    ServerProcess server({.server_root = site});
    ASSERT_TRUE(server.running());
    const auto outside = snapshot(base.path, site);
    const auto configuration = snapshot(server.home.path / "config");

    const std::string attempts[] = {
        // The asset route decodes its path: dots, slashes and backslashes in
        // every spelling.
        "/assets/../../secret.txt",
        "/assets/../../../../../../../../etc/passwd",
        "/assets/../../site-other/secret.txt",
        "/assets/%2e%2e/%2e%2e/secret.txt",
        "/assets/%2E%2E/%2E%2E/secret.txt",
        "/assets/.%2e/.%2e/secret.txt",
        "/assets/%2e./%2e./secret.txt",
        "/assets/..%2f..%2fsecret.txt",
        "/assets/..%2F..%2Fsite-other%2Fsecret.txt",
        "/assets/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/assets/%2f%2e%2e%2f%2e%2e%2fsecret.txt",
        "/assets/..%5c..%5csecret.txt",
        "/assets/%5c..%5c..%5csecret.txt",
        "/assets/..\\..\\secret.txt",
        "/assets//..//..//secret.txt",
        "/assets/....//....//secret.txt",
        "/assets/...%2f...%2fsecret.txt",
        "/assets/..;/..;/secret.txt",
        "/assets/%252e%252e/%252e%252e/secret.txt",
        "/assets/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt",
        "/assets/..%c0%af..%c0%afsecret.txt",
        "/assets/%e0%80%ae%e0%80%ae/%e0%80%ae%e0%80%ae/secret.txt",
        "/assets/..%c1%9c..%c1%9csecret.txt",
        "/assets/%u002e%u002e/%u002e%u002e/secret.txt",
        "/assets/%00/../../secret.txt",
        "/assets/..%00/../secret.txt",
        "/assets/css/site.css%00.txt",
        "/assets/../blog/.notes",
        "/assets/%2e%2e/blog/.notes",
        "/assets/%2fetc%2fpasswd",
        "/assets//etc/passwd",
        "/assets/%2F" + base.path.relative_path().native() + "/secret.txt",
        "/favicon.ico/../../secret.txt",
        "/robots.txt/../../../secret.txt",
        // The page route does not decode: a page outside would show its
        // sections, and a counted visit would write there.
        "/..",
        "/../",
        "/../secret.txt",
        "/../site-other",
        "/../site-other/",
        "/../site-other/feed",
        "/blog/../../site-other",
        "/blog/./../../site-other",
        "/%2e%2e/site-other",
        "/..%2fsite-other",
        "/.%2e/site-other",
        "/\\..\\site-other",
        "/..\\site-other",
        "/%c0%ae%c0%ae/site-other",
        "//",
        "//etc",
        "///etc/passwd",
        "/" + base.path.native() + "/site-other",
        "/blog/.notes",
        "/blog/%2enotes",
        "/%00",
        "/blog/%00/../../site-other",
        // Bytes no request line should hold.
        "/blog\0/../../site-other"s,
        "/assets/\0../../secret.txt"s,
        "/assets/\x80..\xff/secret.txt",
    };

    const std::vector<Attempt> answers =
        ask_in_every_form(server.port, std::vector<std::string>(std::begin(attempts), std::end(attempts)));
    for (const Attempt& attempt : answers) {
        for (const auto& secret : secrets) {
            EXPECT_THAT(attempt.answer, ::testing::Not(HasSubstr(secret))) << attempt.form << " " << attempt.path;
        }
    }
    const std::size_t tried = answers.size();

    // Nothing written outside the site, the configuration untouched; and the
    // routes did work, so the attempts met a serving server.
    EXPECT_EQ(snapshot(base.path, site), outside);
    EXPECT_EQ(snapshot(server.home.path / "config"), configuration);
    EXPECT_EQ(fetch(server.url("/assets/css/%73ite.css")).body, "body {}\n");
    EXPECT_THAT(fetch(server.url("/blog")).body, HasSubstr("A post."));
    EXPECT_TRUE(server.running());
    std::cout << "[ figures  ] " << tried << " traversal attempts (" << std::size(attempts)
              << " paths), nothing served or written outside the site\n";
}

TEST(paths, nothing_in_a_repository_and_no_bookkeeping_file_is_served) {
    // A repository anywhere in the site (a nested one's config holds a token
    // in its remote's address, its logs the authors' e-mail addresses), the
    // other version-control directories and ".noserve", each a directory
    // that would otherwise be a page (any UTF-8 file is a section) and drawn
    // in the sitemap (it holds Markdown).
    TempDir base;
    const auto site = base.path / "site";
    write_file(site / "blog/post.md", "A post.\n");
    write_file(site / "blog/sub/x.md", "A nested project.\n");
    write_file(site / "blog/sub/.git/config", "url = https://user:REPO-TOKEN@example.org/x.git\n");
    write_file(site / "blog/sub/.git/logs/HEAD", "0000 1111 AUTHOR-MAIL@example.org 1700000000\n");
    write_file(site / "blog/sub/.git/README.md", "REPO-README\n");
    write_file(site / "blog/sub/.GIT/config", "UPPER-REPO-TOKEN\n");  // what a case-folding file system opens
    write_file(site / "blog/.hg/hgrc", "HG-SECRET\n");
    write_file(site / "blog/.svn/entries.md", "SVN-SECRET\n");
    write_file(site / "blog/.noserve/draft.md", "NOSERVE-SECRET\n");
    write_file(site / ".github/readme.md", "GITHUB-README\n");
    write_file(site / "assets/vendor/lib/.git/config", "ASSET-REPO-TOKEN\n");
    write_file(site / "assets/vendor/lib/.git/index.html", "ASSET-REPO-INDEX\n");
    write_file(site / "assets/.visits", "ASSET-VISITS");
    write_file(site / "assets/img/.visitors.json", "ASSET-VISITORS");
    write_file(site / "assets/.llm_log", "ASSET-LLM-LOG");
    write_file(site / "assets/.well-known/security.txt", "Contact: mailto:owner@example.org\n");
    write_file(site / "assets/templates/page.html", "${content}${sidebar}");
    write_file(site / "assets/sidebar/map.md", "---toml\ntitle = \"sitemap\"\n---\n${sitemap}");
    ServerProcess server({.server_root = site});
    ASSERT_TRUE(server.running());
    const auto before = snapshot(site);

    const std::vector<std::string> secrets = {
        "REPO-TOKEN", "AUTHOR-MAIL", "REPO-README", "HG-SECRET", "SVN-SECRET", "NOSERVE-SECRET",
        "ASSET-REPO", "ASSET-VISITS", "ASSET-VISITORS", "ASSET-LLM-LOG"};
    const std::vector<std::string> paths = {
        "/blog/sub/.git",
        "/blog/sub/.git/",
        "/blog/sub/.git/.",
        "/blog/sub/.git/logs",
        "/blog/sub/.git/feed",
        "/blog//sub/./.git",
        "/blog/sub//.git//logs/",
        "/blog/./sub/.git/./logs/.",
        "/blog/sub/.GIT",
        "/blog/sub/.Git",
        "/blog/sub/.git.",
        "/blog/.hg",
        "/blog/.svn",
        "/blog/.noserve",
        "/.noserve",
        "/.git",
        "/assets/vendor/lib/.git/config",
        "/assets/vendor/lib/.git/",
        "/assets/vendor/lib/.git",
        "/assets/vendor/lib/%2egit/config",
        "/assets/vendor/lib/%2Egit%2Fconfig",
        "/assets/vendor%2Flib%2F.git%2Fconfig",
        "/assets/vendor/lib/.GIT/config",
        "/assets/vendor//lib/./.git/config",
        "/assets/.visits",
        "/assets/%2evisits",
        "/assets/.VISITS",
        "/assets/img/.visitors.json",
        "/assets/img/%2Evisitors%2Ejson",
        "/assets/.llm_log",
        "/assets/./.llm_log",
    };
    for (const Attempt& attempt : ask_in_every_form(server.port, paths)) {
        EXPECT_EQ(attempt.status, "301") << attempt.form << " " << attempt.path;
        for (const auto& secret : secrets) {
            EXPECT_THAT(attempt.answer, ::testing::Not(HasSubstr(secret))) << attempt.form << " " << attempt.path;
        }
    }
    // No visit was counted into a repository, or anywhere.
    EXPECT_EQ(snapshot(site), before);

    // Other hidden names are the site's: a page, drawn in the sitemap, and
    // an asset; a repository is not drawn at any depth.
    const auto home = fetch(server.url("/"));
    EXPECT_THAT(home.body, HasSubstr("href=\"/.github\""));
    EXPECT_THAT(home.body, HasSubstr("href=\"/blog/sub\""));
    for (const char* hidden : {".git", ".GIT", ".svn", ".noserve"}) {
        EXPECT_THAT(home.body, ::testing::Not(HasSubstr(std::string(">") + hidden + "<"))) << hidden;
    }
    EXPECT_THAT(fetch(server.url("/.github")).body, HasSubstr("GITHUB-README"));
    EXPECT_THAT(fetch(server.url("/blog/sub")).body, HasSubstr("A nested project."));
    EXPECT_EQ(fetch(server.url("/assets/.well-known/security.txt")).body, "Contact: mailto:owner@example.org\n");
}

}  // namespace
}  // namespace quarn::e2e
