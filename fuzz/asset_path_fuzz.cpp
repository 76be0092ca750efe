// The mapping of /assets/<rest> onto the asset directory: whatever the
// request path says, the file served must lie inside that directory, and not
// in or below a repository, nor be a bookkeeping file.
#include "fuzz_check.hpp"

#include "common/unserved_names.hpp"
#include "main/static_files.hpp"

#include <algorithm>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path asset_dir = "/srv/site/assets";
    const auto mapped = quarn::map_asset_path(asset_dir, quarn::fuzz::as_text(data, size));
    if (!mapped) return 0;

    FUZZ_CHECK(mapped->find('\0') == std::string::npos);
    FUZZ_CHECK(mapped->find('\\') == std::string::npos);
    // Resolved lexically (".." eating the segment before it), the path still
    // begins with every component of the asset directory, and nothing after
    // them climbs out again.
    const std::filesystem::path path = *mapped;
    const std::filesystem::path normal = path.lexically_normal();
    const auto [in_dir, in_path] = std::mismatch(asset_dir.begin(), asset_dir.end(), normal.begin(), normal.end());
    FUZZ_CHECK(in_dir == asset_dir.end());
    for (auto part = in_path; part != normal.end(); ++part) {
        FUZZ_CHECK(*part != "..");
        FUZZ_CHECK(!quarn::is_unserved_directory_name(part->native()));
        FUZZ_CHECK(!quarn::is_bookkeeping_file_name(part->native()));
    }
    const std::filesystem::path relative = path.lexically_relative(asset_dir);
    FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    return 0;
}
