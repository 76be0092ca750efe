#include "sidebar/sidebar.hpp"

#include "common/directory.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "html/html.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace quarn {
namespace {

namespace fs = std::filesystem;

// One generator per thread: requests draw at the same time without a lock.
std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

PageRecord with_picture(PageRecord module, std::string_view file_path, std::string_view file_name) {
    module.markdown = fill_template(module.markdown, {{"file_path", file_path}, {"file_name", file_name}});
    return module;
}

// Without a picture the module keeps its text with the placeholders
// emptied, and the page around it is still served.
PageRecord without_picture(PageRecord module) { return with_picture(std::move(module), {}, {}); }

}  // namespace

PageRecord picture_module(PageRecord module, std::string_view folder, const fs::path& server_root) {
    // The entry's path below the server root, built as the folder is: no
    // need to take the root off the front of each path afterwards.
    std::string relative = "assets/img/random/";
    relative += folder;
    std::string directory = server_root.native();
    directory.append("/").append(relative);

    // Reservoir sampling with room for one: the k-th entry takes the place
    // of the choice so far with probability 1/k, which leaves each of n
    // entries chosen with probability 1/n, without holding the listing.
    std::string chosen;
    std::uint64_t seen = 0;
    const ListingOutcome listed = for_each_entry(directory.c_str(), [&](std::string_view name, EntryType) {
        ++seen;
        if (std::uniform_int_distribution<std::uint64_t>(0, seen - 1)(generator()) == 0) chosen = name;
        return true;
    });
    if (!listed.opened) {
        report_failure("where the fuck are your rat pictures?", listed.error.message());
        return without_picture(std::move(module));
    }
    if (listed.error) {
        // The listing broke off: the entries left unread could not have been
        // drawn, so no draw is made at all.
        report_failure("umm what is this?", listed.error.message());
        return without_picture(std::move(module));
    }
    if (seen == 0) {
        report_failure("where is my rat", {});
        return without_picture(std::move(module));
    }

    std::string file_path = "/";
    if (is_valid_utf8(chosen)) file_path.append(relative).append("/").append(chosen);
    std::string file_name = utf8_or_empty(file_stem_of(chosen));
    for (char& c : file_name) {
        if (c == '_') c = ' ';
    }

    return with_picture(std::move(module), file_path, file_name);
}

}  // namespace quarn
