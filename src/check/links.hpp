// The links and pictures of a section or module, followed as a reader's
// browser follows them from the page's address.
#pragma once

#include "check/finding.hpp"
#include "common/server_config.hpp"
#include "main/routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::check {

struct LinkContext {
    const Routes& routes;  // the server's own, for the static routes and the site
    std::string page_dir;  // the page's directory below server_root ("blog/2024"; "" for the top)
};

// Names every link and picture of `markdown` (the section as the page reader
// made it, from a file whose lines it holds from `first_line` on; none for a
// template module as filled, whose lines are no longer the file's) that leads
// to no page directory or file of this site. References are resolved from
// the page's address without a trailing slash, which the sitemap and the
// feed link to; one that works only from the address with one is named as
// such. Template modules are given as the server fills them.
void check_links(const LinkContext& context, const std::string& path, std::string_view markdown,
                 std::optional<std::uint32_t> first_line, Findings& findings);

}  // namespace quarn::check
