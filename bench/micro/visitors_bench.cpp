// What counting costs on a page with many stored visitors: every eligible
// request reads and parses the whole .visitors.json, and every counted one
// rewrites it. For 1,000, 10,000 and 100,000 visitors, written as the
// server writes them:
//   BM_count_visit_known  an address inside its revisit window (read, parse)
//   BM_count_visit_new    a new address (read, parse, rewrite both files)
//   BM_page_visitors      the whole bench page as the page route makes it,
//                         without X-Forwarded-For (mode 0), from a known
//                         address inside its window (1), from a new one (2)
// A new address makes the list one entry longer; over the few hundred
// iterations of a run that changes its size by well under one per cent.
#include "bench_site.hpp"

#include "main/dispatch.hpp"
#include "page_visits/page_visits.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quarn::bench {
namespace {

constexpr std::string_view browser_agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
constexpr std::string_view bench_domain = "bench.example";

// Addresses as they come: dotted IPv4 of varied lengths.
std::string address_of(std::size_t i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

VisitTime now() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return {static_cast<std::uint64_t>(since_epoch / 1'000'000'000),
            static_cast<std::uint32_t>(since_epoch % 1'000'000'000)};
}

// Stores `count` visitors in `directory`; the last, known_address(), visited
// just now, the others a day ago.
void plant_visitors(const std::filesystem::path& directory, std::size_t count) {
    std::vector<Visitor> visitors;
    visitors.reserve(count);
    const VisitTime today = now();
    for (std::size_t i = 0; i + 1 < count; ++i) {
        visitors.push_back(Visitor{address_of(i), {today.secs_since_epoch - 86'400, 123'456'789}, 1});
    }
    visitors.push_back(Visitor{"192.0.2.1", today, 1});
    save_visits(directory, visitors, static_cast<std::int32_t>(count));
}

constexpr std::string_view known_address = "192.0.2.1";

// New addresses, none of which plant_visitors stores.
std::string new_address(std::size_t i) { return "172.16." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ":" + std::to_string(i); }

std::filesystem::path fresh_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-visitors-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

struct ScratchDirectory {
    std::filesystem::path path = fresh_directory();
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void BM_count_visit_known(benchmark::State& state) {
    const ScratchDirectory page;
    plant_visitors(page.path, static_cast<std::size_t>(state.range(0)));
    std::int32_t count = 0;
    for (auto _ : state) {
        count = count_visit(page.path, "page", browser_agent, known_address, bench_domain, bench_domain);
        benchmark::DoNotOptimize(count);
    }
    if (count != state.range(0) + 1) state.SkipWithError("the visit was not read as a known one");
}
BENCHMARK(BM_count_visit_known)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_count_visit_new(benchmark::State& state) {
    const ScratchDirectory page;
    plant_visitors(page.path, static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    std::int32_t count = 0;
    for (auto _ : state) {
        count = count_visit(page.path, "page", browser_agent, new_address(next++), bench_domain, bench_domain);
        benchmark::DoNotOptimize(count);
    }
    if (count != state.range(0) + static_cast<std::int64_t>(next)) state.SkipWithError("the visits were not counted");
}
BENCHMARK(BM_count_visit_new)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The page route writes two log lines per request; the benchmark measures
// the work, not the terminal it runs in. It runs on one thread.
struct MutedStdout {
    int saved = ::dup(STDOUT_FILENO);
    MutedStdout() {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~MutedStdout() {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
};

void BM_page_visitors(benchmark::State& state) {
    const BenchSite& site = bench_site();
    const std::filesystem::path root = scratch_copy_of_site();
    const std::filesystem::path page = root / std::filesystem::relative(site.page_directory, site.root);
    plant_visitors(page, static_cast<std::size_t>(state.range(0)));
    ServerConfig config;
    config.server_root = root;
    config.server_domain = std::string(bench_domain);
    const int mode = static_cast<int>(state.range(1));
    std::size_t next = 0;
    int status = 0;
    {
        const MutedStdout muted;
        for (auto _ : state) {
            const std::string address = mode == 2 ? new_address(next++) : std::string(known_address);
            PageRequest request;
            request.path = site.page_path;
            request.user_agent = browser_agent;
            request.host = bench_domain;
            if (mode != 0) request.forwarded_for = address;
            request.config = &config;
            Response response = whole_response(dispatch_page(request));
            status = response.status;
            benchmark::DoNotOptimize(response);
        }
    }
    if (status != 200) state.SkipWithError("the bench page was not served");
}
BENCHMARK(BM_page_visitors)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1, 2}})
    ->ArgNames({"visitors", "mode"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::bench
