/*
 * Builds a throwaway site on disk and hands out one request handler that answers from it. The
 * first call for the handler does all the setup in order: silence standard output, make the
 * directory, register its removal, write the files, date them, then build the routes. Later calls
 * return that same handler. The site's path is shared state, which the removal at exit and the
 * reset between inputs both read.
 */
#include "fixture_site.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::fuzz {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write the fuzzing site at %s\n", path.c_str());
        std::exit(1);
    }
}

fs::path make_site_directory() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the pattern is
    // a writable string and holds the real directory name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-fuzz-site-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// Kept outside the functions because an atexit callback takes no arguments. It is empty until
// fixture_handler has run, and a reset before then finds nothing to walk.
fs::path site_root;

void remove_site() {
    // With an error code remove_all reports a failure instead of throwing, which during exit would
    // end in std::terminate.
    std::error_code ignored;
    fs::remove_all(site_root, ignored);
}

void write_site(const fs::path& root) {
    write_file(root / "header.md", "---toml\ntitle = \"fuzzed site\"\n---\n\nWelcome *here*.\n");
    write_file(root / "about.md",
               "---toml\ntitle = \"About\"\nindex = 1\ndate_created = \"2024-05-01\"\n---\n"
               "Some **text**, a [link](https://example.org/) and a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    write_file(root / "notes.txt", "no front matter, ![img](https://example.org/a.png) $x^2$\n");
    write_file(root / "blog/header.md", "---toml\ntitle = \"blog\"\n---\nPosts.\n");
    write_file(root / "blog/first-post.md", "---toml\ntitle = \"First\"\ndate_updated = \"2024-06-12\"\n---\nBody.\n");
    write_file(root / "blog/2024/x.md", "- [x] done\n- [ ] todo\n");
    write_file(root / "secret/.secret", "");
    write_file(root / "secret/x.md", "hidden from the sitemap");
    write_file(root / "assets/templates/page.html",
               "<!doctype html><title>${title}</title><header>${ header }</header>"
               "<main>${content}</main><aside>${sidebar}</aside>");
    write_file(root / "assets/sidebar/sitemap.md",
               "---toml\ntitle = \"sitemap\"\nindex = 0\n---\n${sitemap}\n\n${content}\n\n"
               "At ${location}, visit ${visit_count}.\n");
    write_file(root / "assets/sidebar/rats.md", "---toml\ntitle = \"rats\"\n---\n![${file_name}](${file_path})\n");
    write_file(root / "assets/sidebar/links.md", "Plain module with a [link](/blog).\n");
    write_file(root / "assets/img/random/rats/sleepy_rat.svg", "<svg/>");
    write_file(root / "assets/css/site.css", "body { color: black; }\n");
    write_file(root / "assets/docs/index.html", "<p>docs</p>");
    // The length is given because the bytes begin with a NUL: built from the literal alone, the
    // string would be empty.
    write_file(root / "assets/img/favicon.ico", std::string("\0\0\1\0", 4));
    write_file(root / "assets/robots.txt", "User-agent: *\n");
    // Long enough to be sent by the kernel from the file.
    write_file(root / "assets/docs/long.txt", std::string(20000, 'q') + "\n");
}

// Every file and directory of the site dated 2024-06-01: long settled, so
// that validators are given from the first input on, and the same in every
// run, so that a crash file replays as it was found.
void date_site(const fs::path& root) {
    // Access time, then modification time: midnight UTC, 19,875 days of 86,400 seconds after the
    // epoch.
    const timespec dated[2] = {{1717200000, 0}, {1717200000, 0}};
    // This must follow all the writing, which would renew the times. The walk does not yield the
    // root itself, so that is dated separately below.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ::utimensat(AT_FDCWD, entry.path().c_str(), dated, 0);
    }
    ::utimensat(AT_FDCWD, root.c_str(), dated, 0);
}

}  // namespace

const RequestHandler& fixture_handler() {
    static const RequestHandler handler = [] {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
            std::perror("/dev/null");
            std::exit(1);
        }
        ::close(null);

        site_root = make_site_directory();
        // Registered before the site is written, so that a failed write, which ends in std::exit,
        // still removes the directory.
        std::atexit(remove_site);
        write_site(site_root);
        date_site(site_root);

        ServerConfig config;
        config.server_root = site_root;
        config.server_domain = std::string(fixture_domain);
        // The closure owns the routes, so they live as long as the static handler.
        return RequestHandler([routes = make_routes(config)](const HttpRequest& request) {
            return answer_request(routes, request);
        });
    }();
    return handler;
}

void reset_fixture_site() {
    std::error_code error;
    for (fs::recursive_directory_iterator it(site_root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Prefixes, so a name with something appended, such as .visits.tmp, goes too. The first
        // does not cover .visitors.json, which differs at its seventh character.
        if (name.starts_with(".visits") || name.starts_with(".visitors.json") || name.starts_with(".llm_log")) {
            // A separate error code, so that one failed removal does not end the walk, whose
            // condition tests the other.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace quarn::fuzz
