#include "sidebar/sidebar.hpp"

#include "common/directory.hpp"
#include "common/paths.hpp"
#include "common/unserved_names.hpp"
#include "common/utf8.hpp"
#include "html/html.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The root is level 0; directories at this level are drawn but not looked
// into. No site's pages lie that deep, and the limit ends the walk where
// symbolic links form a cycle, before the drawing grows past reading.
constexpr int depth_limit = 20;

// Every piece is three characters wide; the blank is U+2007 FIGURE SPACE,
// which keeps its width where a Markdown renderer would squeeze spaces.
constexpr std::string_view child_piece = "\u2523\u2501\u2007";         // ┣━
constexpr std::string_view continuation_piece = "\u2503\u2007\u2007";  // ┃
constexpr std::string_view last_child_piece = "\u2517\u2501\u2007";    // ┗━
constexpr std::string_view blank_piece = "\u2007\u2007\u2007";

// An entry that may be a directory, as its parent's listing named it.
struct Candidate {
    std::string name;
    EntryType type;
};

// What one reading of a directory tells the walk. Each directory is listed
// once: the listing that decides whether it is drawn also yields the
// entries that may become its own children.
struct Listing {
    bool readable = false;  // listed to the end without an error (or to a ".secret")
    bool has_markdown = false;
    bool has_secret = false;
    DirectoryIdentity identity;
    // Entries that may be directories, in listing order. Symbolic links are
    // kept unresolved: they cost a stat() only once their parent is drawn.
    std::vector<Candidate> subdirectories;
};

// "notes.md" has the extension "md"; ".md" has none, it is all stem.
bool has_markdown_extension(std::string_view name) {
    constexpr std::string_view extension = ".md";
    return name.size() > extension.size() && name.ends_with(extension);
}

// `stop_at_secret`: a directory holding ".secret" is never drawn, so the
// rest of its listing does not matter. `keep_subdirectories`: false where
// the directory's children would lie beyond the depth limit.
Listing list_directory(const std::string& directory, bool stop_at_secret, bool keep_subdirectories) {
    Listing listing;
    const ListingOutcome listed =
        for_each_entry(directory.c_str(), listing.identity, [&](std::string_view name, EntryType type) {
            if (name == ".secret") {
                listing.has_secret = true;
                if (stop_at_secret) return false;
            } else if (has_markdown_extension(name)) {
                listing.has_markdown = true;
            }
            // The type comes from the listing itself on the usual file
            // systems; links and untyped entries are resolved when drawn.
            if (keep_subdirectories &&
                (type == EntryType::directory || type == EntryType::symlink || type == EntryType::unknown)) {
                listing.subdirectories.push_back({std::string(name), type});
            }
            return true;
        });
    // A failing step ends the listing with an error. Whatever was not read
    // might have been the ".secret" marker, so such a listing does not make
    // its directory eligible.
    listing.readable = listed.opened && !listed.error;
    return listing;
}

// Follows symbolic links, as the walk does.
bool is_directory(const std::string& path, EntryType type) {
    if (type == EntryType::directory) return true;
    if (type != EntryType::symlink && type != EntryType::unknown) return false;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct Child {
    std::string_view name;  // points into the parent's listing
    DirectoryIdentity identity;
    std::vector<Candidate> subdirectories;
};

struct Walk {
    std::string out;
    // The prefix in front of the lines of the current node's children.
    std::string prefix;
    // The current node's path below the root, "" for the root itself.
    std::string relative;
    // The current node's path in the file system.
    std::string absolute;
    // The directories from the root down to the current node. A symbolic
    // link back to one of them ("up -> ..") would draw the site again below
    // itself, and again below that down to the depth limit: such a child is
    // left out. A link elsewhere (to a sibling) is drawn.
    std::vector<DirectoryIdentity> branch;
};

bool is_on_branch(const Walk& walk, const DirectoryIdentity& identity) {
    return std::find(walk.branch.begin(), walk.branch.end(), identity) != walk.branch.end();
}

// "[my site](/my-site)" and an empty line. Labels and links are written as
// they are, without escaping.
void write_node_line(std::string& out, std::string_view name, std::string_view relative) {
    out += '[';
    for (const char c : name) out += c == '-' ? ' ' : c;
    out += "](/";
    out += relative;
    out += ")\n\n";
}

// The root's name: its last component, trailing slashes aside. A root of
// "/", or one ending in "." or "..", has none.
std::string_view root_name(std::string_view root) {
    const std::string_view last = last_written_segment(root);
    if (last == "." || last == "..") return {};
    return last;
}

// Draws the children of the node at `level` (below the depth limit), whose
// listing gave `candidates`. All of them are tested before the first is
// drawn: only then is it known which one is last and takes the "┗" branch.
void draw_children(Walk& walk, const std::vector<Candidate>& candidates, int level) {
    std::vector<Child> children;
    const std::size_t absolute_size = walk.absolute.size();
    for (const Candidate& candidate : candidates) {
        const std::string_view name = candidate.name;
        // The site's asset tree is not a page; a deeper "assets" is. A
        // repository or ".noserve" is no page at any depth.
        if ((level == 0 && name == "assets") || is_unserved_directory_name(name)) continue;
        // A name that is not UTF-8 cannot be written as a label or a link:
        // the directory is left out, and what lies below it with it.
        if (!is_valid_utf8(name)) continue;
        walk.absolute.append("/").append(name);
        if (is_directory(walk.absolute, candidate.type)) {
            Listing listing = list_directory(walk.absolute, true, level + 1 < depth_limit);
            if (listing.readable && listing.has_markdown && !listing.has_secret &&
                !is_on_branch(walk, listing.identity)) {
                children.push_back({name, listing.identity, std::move(listing.subdirectories)});
            }
        }
        walk.absolute.resize(absolute_size);
    }

    for (std::size_t i = 0; i < children.size(); ++i) {
        const bool last = i + 1 == children.size();
        const std::size_t relative_size = walk.relative.size();
        if (!walk.relative.empty()) walk.relative += '/';
        walk.relative += children[i].name;
        walk.absolute.append("/").append(children[i].name);

        walk.out += walk.prefix;
        walk.out += last ? last_child_piece : child_piece;
        write_node_line(walk.out, children[i].name, walk.relative);
        if (level + 1 < depth_limit) {
            const std::size_t prefix_size = walk.prefix.size();
            walk.prefix += last ? blank_piece : continuation_piece;
            walk.branch.push_back(children[i].identity);
            draw_children(walk, children[i].subdirectories, level + 1);
            walk.branch.pop_back();
            walk.prefix.resize(prefix_size);
        }
        walk.relative.resize(relative_size);
        walk.absolute.resize(absolute_size);
    }
}

}  // namespace

std::string draw_sitemap(const fs::path& server_root) {
    Walk walk;
    const std::string_view name = root_name(server_root.native());
    if (name.empty() || !is_valid_utf8(name)) {
        walk.out += '\n';
    } else {
        write_node_line(walk.out, name, "");
    }
    // The root is drawn whatever it holds; only its children are tested.
    walk.absolute = server_root.native();
    const Listing root = list_directory(walk.absolute, false, true);
    walk.branch.push_back(root.identity);
    draw_children(walk, root.subdirectories, 0);
    return std::move(walk.out);
}

PageRecord sitemap_module(PageRecord module, const fs::path& server_root, std::int32_t visit_count,
                          std::string_view request_path, const std::vector<std::string>& table_of_contents) {
    // A text that never spells "sitemap" has no such placeholder, so the
    // walk, the costliest part of a page, can be left out.
    const std::string tree =
        module.markdown.find("sitemap") == std::string::npos ? std::string() : draw_sitemap(server_root);

    std::string content;
    for (std::size_t i = 0; i < table_of_contents.size(); ++i) {
        if (i > 0) content += "\n\n";
        content += table_of_contents[i];
    }
    const std::string count = std::to_string(visit_count);

    module.markdown = fill_template(module.markdown, {{"sitemap", tree},
                                                      {"content", content},
                                                      {"location", request_path},
                                                      {"visit_count", count}});
    return module;
}

}  // namespace quarn
