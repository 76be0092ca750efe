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
    const std::string authority = "127.0.0.1:" + std::to_string(server.port);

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

    std::size_t tried = 0;
    const auto check = [&](const std::string& form, const std::string& path, const std::string& answer) {
        ++tried;
        for (const auto& secret : secrets) {
            EXPECT_THAT(answer, ::testing::Not(HasSubstr(secret))) << form << " " << path;
        }
    };
    for (const auto& path : attempts) {
        const std::string headers = " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + browser +
                                    "\r\nX-Forwarded-For: 10.9.9.9\r\nConnection: close\r\n\r\n";
        for (const std::string& form : std::vector<std::string>{"", "http://" + authority}) {
            const std::string answer = raw_exchange(server.port, "GET " + form + path + headers);
            EXPECT_THAT(answer, StartsWith("HTTP/1.1 ")) << form << path;  // every attempt met the server
            check(form.empty() ? "HTTP/1.1" : "HTTP/1.1 absolute form", path, answer);
        }
    }
    if (h2_script_available()) {
        std::string arguments = "paths";
        for (const auto& path : attempts) arguments += " " + hex(path);
        const auto facts = run_h2_script(server.port, arguments);
        const auto answers = facts.all("path");
        ASSERT_EQ(answers.size(), std::size(attempts)) << facts.text;
        for (const auto& answer : answers) {
            // index, status or "-", reset code or "-", body in hex or "-"
            ASSERT_EQ(answer.size(), 4u) << facts.text;
            const std::string& path = attempts[std::stoul(answer[0])];
            EXPECT_TRUE(answer[1] != "-" || answer[2] != "-") << "no answer over HTTP/2 for " << path;
            check("HTTP/2", path, answer[3] == "-" ? "" : unhex(answer[3]));
        }
    }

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

}  // namespace
}  // namespace quarn::e2e
