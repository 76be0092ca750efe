// The generated site the micro-benchmarks read: QUARN_BENCH_SITE names the
// generator's output folder, holding site/ and page.txt (the bench page's
// URL path).
#pragma once

#include <filesystem>
#include <string>

namespace quarn::bench {

struct BenchSite {
    std::filesystem::path root;       // the server root
    std::string page_path;            // "/topic/sub/", as a browser asks for it
    std::filesystem::path page_directory;
};

// Exits the process with a message when the variable or the files are missing:
// a benchmark of nothing would print figures that mean nothing.
const BenchSite& bench_site();

// A scratch copy of the site that benchmarks may write to (visit files);
// removed at exit.
std::filesystem::path scratch_copy_of_site();

}  // namespace quarn::bench
