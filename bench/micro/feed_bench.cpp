// The feed of the generated site: built whole, and answered with 304 for a
// reader that holds it already.
#include "bench_site.hpp"

#include "feed/feed.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace quarn::bench {
namespace {

// The feed writes a line per entry; the benchmark measures the work, not
// the terminal. Kept for the whole process, so that benchmarks on several
// threads do not put standard output back under each other.
void mute_stdout_once() {
    static const bool muted = [] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        return true;
    }();
    (void)muted;
}

ServerConfig feed_config() {
    ServerConfig config;
    config.server_root = bench_site().root;
    config.server_domain = "bench.example";
    return config;
}

void BM_feed(benchmark::State& state) {
    const ServerConfig config = feed_config();
    mute_stdout_once();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Response response = build_feed(config);
        bytes = body_length(response);
        benchmark::DoNotOptimize(response);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_feed)->Unit(benchmark::kMillisecond);

void BM_feed_not_modified(benchmark::State& state) {
    const ServerConfig config = feed_config();
    mute_stdout_once();
    std::string tag;
    for (const auto& header : build_feed(config).headers) {
        if (header.name == "etag") tag = header.value;
    }
    if (tag.empty()) {
        state.SkipWithError("the feed has no validator (a file changed within the last second)");
        return;
    }
    unsigned status = 0;
    for (auto _ : state) {
        Response response = build_feed(config, tag);
        status = response.status;
        benchmark::DoNotOptimize(response);
    }
    if (status != 304) state.SkipWithError("the validator did not match");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_feed_not_modified)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::bench
