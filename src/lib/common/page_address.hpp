// The address a reader opens for a page of the site: the feed's entry links
// and ids, the absolute links of the terminal pages, and whatever else names
// a page from outside the server all come from here, so they agree.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// "http://{server_domain}/{dir}", where `dir` is a path relative to the site
// root as written ("blog/2024", "" for the root; one leading "/" is dropped).
// Every byte of `dir` that an IRI may not hold as it stands is
// percent-encoded: space, controls (C0, DEL and the UTF-8 forms of C1), `"`,
// `<`, `>`, `[`, `\`, `]`, `^`, `` ` ``, `{`, `|`, `}`, a `%` that begins no escape,
// `#` and `?` (which would end the path), and every byte of a sequence that
// is not UTF-8. Other characters, non-ASCII ones included, stay as written.
// The domain is taken as configured.
std::string page_address(std::string_view server_domain, std::string_view dir);

// Appends the percent-encoded form of `dir` as page_address encodes it.
void append_address_path(std::string& out, std::string_view dir);

// Appends `fragment` encoded as page_address encodes a path, except that `?`
// stays as it is: a fragment may hold it, and only `#` would end it.
void append_address_fragment(std::string& out, std::string_view fragment);

// The address of one section on its page: page_address, "#", and the
// section's file stem (the id of its block on the page) encoded as a
// fragment. "blog", "post" -> "http://{server_domain}/blog#post".
std::string section_address(std::string_view server_domain, std::string_view dir, std::string_view stem);

}  // namespace quarn
