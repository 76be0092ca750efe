#include "check/site_check.hpp"

#include "check/links.hpp"
#include "check/sections.hpp"
#include "common/directory.hpp"
#include "common/files.hpp"
#include "common/request_failure.hpp"
#include "common/unserved_names.hpp"
#include "feed/feed_internal.hpp"
#include "feed/feed_walk.hpp"
#include "main/llm_log.hpp"
#include "markdowner/markdowner.hpp"
#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"
#include "sidebar/sidebar.hpp"

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::check {
namespace {

// The top-level names that are never a page (the page route refuses them).
constexpr std::string_view unpaged_top_level[] = {"assets", ".git", ".noserve"};

bool is_hidden(std::string_view name) { return name.starts_with('.'); }

bool can_write(const struct stat& status, const ServiceUser& user) {
    if (user.uid == 0) return true;
    if (status.st_uid == user.uid) return (status.st_mode & S_IWUSR) != 0;
    if (std::find(user.groups.begin(), user.groups.end(), status.st_gid) != user.groups.end()) {
        return (status.st_mode & S_IWGRP) != 0;
    }
    return (status.st_mode & S_IWOTH) != 0;
}

std::string with_slash(const std::string& directory) {
    return directory.ends_with('/') ? directory : directory + "/";
}

// A bookkeeping file of a page directory that the server reads whole and
// rewrites whole: it must be a regular file the reader accepts.
template <typename Parse>
void check_bookkeeping(const std::string& path, std::string_view consequence, Parse parse, Findings& findings) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    std::error_code error;
    const auto text = read_text_file(path, error);
    if (!text) {
        add(findings, path, std::nullopt, Severity::warning, "cannot read it: " + error.message(),
            std::string(consequence));
        return;
    }
    std::string reason;
    if (!parse(*text, reason)) {
        add(findings, path, std::nullopt, Severity::warning, "cannot be read as quarn wrote it: " + reason,
            std::string(consequence));
    }
}

struct SiteWalk {
    const ServerConfig& config;
    const Routes& routes;
    const ServiceUser& user;
    Findings& findings;
};

// The page directory below server_root, as the page's address names it.
std::string page_dir_of(const SiteWalk& walk, const std::string& directory) {
    const std::string& root = walk.config.server_root.native();
    std::string relative = directory.size() > root.size() ? directory.substr(root.size()) : std::string();
    while (relative.starts_with('/')) relative.erase(0, 1);
    return relative;
}

void check_page_directory(const SiteWalk& walk, const std::string& directory, bool top) {
    const std::string base = with_slash(directory);
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0 && !can_write(status, walk.user)) {
        add(walk.findings, directory, std::nullopt, Severity::warning,
            "the user " + walk.user.name + " cannot write this page directory",
            "quarn counts no visits here and its pages show \"visit number 1\" for ever");
    }
    check_bookkeeping(base + ".visits", "quarn counts no visits to this page",
                      [](std::string_view text, std::string& reason) { return parse_visit_counter(text, reason).has_value(); },
                      walk.findings);
    check_bookkeeping(base + ".visitors.json", "quarn counts no visits to this page",
                      [](std::string_view text, std::string& reason) { return parse_visitors_json(text, reason).has_value(); },
                      walk.findings);

    std::vector<std::string> subdirectories;
    const ListingOutcome listed = for_each_entry(directory.c_str(), [&](std::string_view name, EntryType type) {
        if (top && std::find(std::begin(unpaged_top_level), std::end(unpaged_top_level), name) !=
                       std::end(unpaged_top_level)) {
            return true;
        }
        std::string path = base + std::string(name);
        if (type == EntryType::unknown || type == EntryType::symlink) {
            struct stat followed {};
            if (::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) type = EntryType::directory;
        }
        if (type == EntryType::directory) {
            if (!is_hidden(name)) {
                subdirectories.push_back(std::move(path));
            } else if (!top && is_unserved_directory_name(name)) {
                add(walk.findings, path, std::nullopt, Severity::warning,
                    "a directory of this name is never served, below the top as at it",
                    "quarn serves nothing in it or below it, and leaves it out of the sitemap");
            }
        } else if (!is_hidden(name)) {
            const LinkContext links{walk.routes, page_dir_of(walk, directory)};
            check_section(path, &links, walk.findings);
        }
        return true;
    });
    if (!listed.opened) {
        add(walk.findings, directory, std::nullopt, Severity::error, "cannot list it: " + listed.error.message(),
            "every request for this page fails");
        return;
    }
    for (const auto& subdirectory : subdirectories) check_page_directory(walk, subdirectory, false);
}

// The feed's own walk and readers: what would make every feed request fail.
void check_feed(const SiteWalk& walk) {
    const std::string root = walk.config.server_root.native();
    std::vector<std::string> sections;
    try {
        walk_feed_tree(walk.config.server_root, [&](const FeedWalkEntry& entry) {
            try {
                if (is_feed_section(entry)) sections.push_back(entry.path);
            } catch (const RequestFailure&) {
                add(walk.findings, entry.path, std::nullopt, Severity::error, "a file name whose extension is not UTF-8",
                    "every feed request fails");
            }
        });
    } catch (const RequestFailure& failure) {
        add(walk.findings, root, std::nullopt, Severity::error, failure.message + ": " + failure.detail,
            "every feed request fails");
        return;
    }
    for (const auto& path : sections) {
        const auto record = read_feed_section(path);
        if (!record) continue;  // the page check names it
        const std::string date = entry_date(*record);
        if (!entry_updated_time(date)) {
            add(walk.findings, path, std::nullopt, Severity::error,
                "the date \"" + date + "\" is not a calendar date (year-month-day)", "every feed request fails");
        }
    }
}

// The modules as the top page shows them, template modules filled by the
// server's own code (the sitemap's tree, a picture drawn at random), and
// their links followed from there. A module that is its file as written
// keeps the file's lines.
void check_module_links(const ServerConfig& config, const Routes& routes, Findings& findings) {
    std::vector<PageRecord> filled;
    try {
        filled = build_sidebar(config.server_root, {}, "/", -1);
    } catch (const RequestFailure&) {
        return;  // named with the listing
    }
    const LinkContext links{routes, ""};
    for (const PageRecord& module : filled) {
        const std::string& path = module.path.native();
        const auto as_written = read_page_record(module.path);
        std::error_code error;
        const auto text = read_file(module.path, error);
        const bool filled_in = !as_written || as_written->markdown != module.markdown;
        const std::optional<std::uint32_t> first_line =
            filled_in || !text ? std::nullopt : std::optional<std::uint32_t>(first_markdown_line(*text));
        check_links(links, path, module.markdown, first_line, findings);

        const std::string& title = module.front_matter.title;
        if (title == "rats" || title == "buttons") {
            const std::string folder = config.server_root.native() + "/assets/img/random/" + title;
            bool any = false;
            const ListingOutcome listed = for_each_entry(folder.c_str(), [&](std::string_view, EntryType) {
                any = true;
                return false;
            });
            if (!listed.opened || !any) {
                add(findings, folder, std::nullopt, Severity::warning,
                    listed.opened ? "no picture to draw from" : "cannot list it: " + listed.error.message(),
                    "the sidebar's " + title + " module shows no picture");
            }
        }
    }
}

}  // namespace

std::optional<ServiceUser> find_service_user(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    ServiceUser user{name, found->pw_uid, {}};
    int count = 64;
    user.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), found->pw_gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(name.c_str(), found->pw_gid, user.groups.data(), &count);
    }
    user.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return user;
}

ServiceUser current_user() {
    ServiceUser user{"", ::geteuid(), {::getegid()}};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) user.name = found->pw_name;
    else user.name = std::to_string(user.uid);
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (::getgroups(count, groups.data()) == count) user.groups.insert(user.groups.end(), groups.begin(), groups.end());
    }
    return user;
}

void check_site(const ServerConfig& config, const ServiceUser& user, Findings& findings) {
    const std::string root = config.server_root.native();
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        add(findings, root, std::nullopt, Severity::error, "server_root is not a directory",
            "quarn has no page to serve and redirects every request to /");
        return;
    }
    const Routes routes = make_routes(config);
    const SiteWalk walk{config, routes, user, findings};
    const std::string assets = with_slash(root) + "assets/";

    std::error_code error;
    const std::string template_path = assets + "templates/page.html";
    if (!read_text_file(template_path, error)) {
        add(findings, template_path, std::nullopt, Severity::error,
            "cannot read the page template: " +
                (error == not_utf8_error() ? std::string("not UTF-8 text") : error.message()),
            "every page request from a browser fails");
    }

    const std::string sidebar = assets + "sidebar";
    const ListingOutcome modules = for_each_entry(sidebar.c_str(), [&](std::string_view name, EntryType type) {
        if (type != EntryType::directory && !is_hidden(name)) check_section(sidebar + "/" + std::string(name), nullptr, findings);
        return true;
    });
    if (!modules.opened) {
        add(findings, sidebar, std::nullopt, Severity::error, "cannot list the sidebar: " + modules.error.message(),
            "every page request fails");
    } else {
        check_module_links(config, routes, findings);
    }

    check_bookkeeping(with_slash(root) + ".llm_log", "quarn cannot record crawlers",
                      [](std::string_view text, std::string& reason) { return parse_llm_log(text, reason).has_value(); },
                      findings);
    check_page_directory(walk, root, true);
    check_feed(walk);
}

}  // namespace quarn::check
