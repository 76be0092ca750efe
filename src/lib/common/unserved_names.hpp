// Names in the site that are never served, wherever in the tree they stand:
// the directories of version control (a nested repository's config can hold
// a token in its remote's address, its logs its authors' e-mail addresses)
// and the owner's ".noserve", and the server's own bookkeeping files.
//
// A name is compared as the file system may see it: letter case aside (on a
// case-folding file system ".GIT" opens ".git", and "\u017F" folds to "s"),
// characters that such a file system ignores (zero-width ones) left out, and
// trailing dots and spaces dropped, as FAT does.
#pragma once

#include <string_view>

namespace quarn {

// ".git", ".hg", ".svn" or ".noserve": never a page, never in the sitemap,
// nothing below it served.
bool is_unserved_directory_name(std::string_view name);

// ".visits", ".visitors.json" or ".llm_log".
bool is_bookkeeping_file_name(std::string_view name);

}  // namespace quarn
