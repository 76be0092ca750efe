// The small site that the route table and most end-to-end tests are served
// from: sections in every order and form, a hidden file, a regular file at
// the top, directories that are pages and directories that are refused, and
// the asset tree with its index, favicon and robots file.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::testing {

inline constexpr std::string_view test_template =
    "<!doctype html><title>${title}</title><header>${ header }</header>"
    "<main>${content}</main><aside>${sidebar}</aside>${footer}";

inline void write_test_site(const std::filesystem::path& root) {
    write_file(root / "header.md", "---toml\ntitle = \"my site\"\n---\n\nWelcome *here*.\n");
    write_file(root / "b.md", "---toml\ntitle = \"Second\"\nindex = 2\n---\nSecond body.\n");
    write_file(root / "a.md",
               "---toml\ntitle = \"First\"\nindex = 1\ndate_created = \"2024-05-01\"\n"
               "date_updated = \"yesterday at noon\"\n---\n\n\nFirst body.\n");
    write_file(root / "plain.txt",
               "no front matter <b>bold</b>\n\n[ftp](ftp://example.org/x) [rel](../photos) "
               "![img](data:image/png;base64,AAAA) [js](javascript:alert(1)) [web](https://example.org/)\n\n"
               "| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n\n$x$\n");
    write_file(root / "picture.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    write_file(root / ".hidden.md", "hidden section");
    write_file(root / "config.toml", "a regular file in the site");
    write_file(root / "blog/post.md", "---toml\ntitle = \"A post\"\n---\nPost body.\n");
    write_file(root / "blog/.visits", "3");
    write_file(root / "notes.old/x.md", "x");
    write_file(root / ".github/readme.md", "github");
    write_file(root / ".git/x.md", "git");
    write_file(root / "my%20page/x.md", "percent");
    write_file(root / "assets/templates/page.html", test_template);
    std::filesystem::create_directories(root / "assets/sidebar");  // no modules: an empty sidebar
    write_file(root / "assets/css/site.css", "body { color: black; }\n");
    write_file(root / "assets/sub/index.html", "<p>sub index</p>");
    write_file(root / "assets/img/favicon.ico", std::string("\0\0\1\0", 4));
    write_file(root / "assets/robots.txt", "User-agent: *\n");
}

}  // namespace quarn::testing
