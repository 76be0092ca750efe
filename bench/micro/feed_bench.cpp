// The feed of the generated site: built whole, built in steps, and answered
// with 304 for a reader that holds it already.
#include "bench_site.hpp"

#include "feed/feed_internal.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <time.h>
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

// This thread's processor time: a step's own cost, without the time the
// system gave other processes in the middle of it (on a shared machine that
// is often whole milliseconds).
std::chrono::nanoseconds thread_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The build in steps, each step timed: how long a thread that builds a feed
// keeps other work waiting. The argument is the step time in microseconds;
// zero gives one unit of work per step (the walk's unit, a section read, or
// an entry), the longest of which bounds every step time. Steps are timed
// in processor time, and in wall time for comparison (which includes
// preemption).
void BM_feed_steps(benchmark::State& state) {
    const ServerConfig config = feed_config();
    mute_stdout_once();
    using clock = std::chrono::steady_clock;
    std::vector<std::chrono::nanoseconds> steps;
    clock::duration longest_wall{};
    for (auto _ : state) {
        FeedBuild build = start_feed(config);
        build.step_time = std::chrono::microseconds(state.range(0));
        for (;;) {
            const clock::time_point wall_begin = clock::now();
            const std::chrono::nanoseconds begin = thread_time();
            std::optional<Response> answer = continue_feed(build);
            steps.push_back(thread_time() - begin);
            longest_wall = std::max(longest_wall, clock::now() - wall_begin);
            if (answer) {
                benchmark::DoNotOptimize(*answer);
                break;
            }
        }
    }
    std::sort(steps.begin(), steps.end());
    std::chrono::nanoseconds total{};
    for (const auto step : steps) total += step;
    using micros = std::chrono::duration<double, std::micro>;
    // On a shared machine the very longest step often holds time the
    // hypervisor took from this processor: the 99th and 99.9th percentiles
    // show the steps' own spread.
    const auto percentile = [&](double p) {
        return micros(steps[static_cast<std::size_t>(p * static_cast<double>(steps.size() - 1))]).count();
    };
    state.counters["longest_step_us"] = micros(steps.back()).count();
    state.counters["p999_step_us"] = percentile(0.999);
    state.counters["p99_step_us"] = percentile(0.99);
    state.counters["mean_step_us"] = micros(total).count() / static_cast<double>(steps.size());
    state.counters["longest_wall_us"] = micros(longest_wall).count();
    state.counters["steps"] = static_cast<double>(steps.size()) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_feed_steps)->Arg(0)->Arg(feed_step_time.count())->Unit(benchmark::kMillisecond);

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
