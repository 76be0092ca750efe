/*
 * Checks the generated site's folders once and hands the same result to every caller. The first
 * call to bench_site() loads and keeps it; scratch_copy_of_site() copies its root on its own first
 * call. A failed check ends the process with status 2, so callers need no error handling.
 */
#include "bench_site.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace quarn::bench {
namespace {

[[noreturn]] void give_up(const std::string& why) {
    std::cerr << "quarn_micro: " << why << "\n"
              << "Set QUARN_BENCH_SITE to the output folder of bench/generate_site.py (make bench does).\n";
    // Unlike abort, exit destroys static objects, so a scratch folder already made is still
    // removed.
    std::exit(2);
}

BenchSite load_bench_site() {
    const char* folder = std::getenv("QUARN_BENCH_SITE");
    if (!folder || !*folder) give_up("QUARN_BENCH_SITE is not set");
    const std::filesystem::path base(folder);
    BenchSite site;
    site.root = base / "site";
    if (!std::filesystem::is_directory(site.root)) give_up(site.root.string() + " is not a directory");
    std::ifstream page_file(base / "page.txt");
    if (!std::getline(page_file, site.page_path) || site.page_path.empty()) give_up("no page path in page.txt");
    std::string relative = site.page_path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    site.page_directory = site.root / relative;
    if (!std::filesystem::is_directory(site.page_directory)) give_up(site.page_directory.string() + " is missing");
    return site;
}

struct ScratchSite {
    std::filesystem::path path;
    ~ScratchSite() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const BenchSite& bench_site() {
    static const BenchSite site = load_bench_site();
    return site;
}

// Callers share one copy, so files written by one benchmark stay for the next.
std::filesystem::path scratch_copy_of_site() {
    static ScratchSite scratch;
    if (scratch.path.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-micro-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place.
        if (!::mkdtemp(pattern.data())) give_up("cannot make a scratch folder");
        scratch.path = pattern;
        std::filesystem::copy(bench_site().root, scratch.path / "site", std::filesystem::copy_options::recursive);
    }
    return scratch.path / "site";
}

}  // namespace quarn::bench
