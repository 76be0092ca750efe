// The functions every page request runs, one benchmark each, on the bench
// page of the generated site; BM_page_html is the whole browser page as the
// page route makes it, without the HTTP layer, to set beside BM_page_floor.
#include "bench_site.hpp"

#include "common/log_text.hpp"
#include "curl/terminal.hpp"
#include "html/html.hpp"
#include "main/dispatch.hpp"
#include "markdowner/markdowner.hpp"
#include "page_visits/page_visits.hpp"
#include "page_visits/visit_files.hpp"
#include "sidebar/sidebar.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace quarn::bench {
namespace {

constexpr std::string_view browser_agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
constexpr std::string_view bench_domain = "bench.example";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The page route writes two log lines per request; the benchmarks measure
// the work, not the terminal they run in. Every thread of a benchmark holds
// one of these: the first to come mutes standard output and the last to go
// restores it. (Threads that each saved and restored it themselves would
// restore one another's /dev/null, and the results printed afterwards would
// vanish.)
class MutedStdout {
public:
    MutedStdout() {
        const std::lock_guard guard(mutex);
        if (holders++ > 0) return;
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~MutedStdout() {
        const std::lock_guard guard(mutex);
        if (--holders > 0) return;
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    MutedStdout(const MutedStdout&) = delete;
    MutedStdout& operator=(const MutedStdout&) = delete;

private:
    static inline std::mutex mutex;
    static inline int holders = 0;
    static inline int saved = -1;
};

void BM_read_page_dir(benchmark::State& state) {
    const BenchSite& site = bench_site();
    std::size_t sections = 0;
    for (auto _ : state) {
        auto records = read_page_dir(site.page_directory);
        sections = records.size();
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["sections"] = static_cast<double>(sections);
}
BENCHMARK(BM_read_page_dir)->Unit(benchmark::kMicrosecond);

// The section of the bench page whose size is closest to 5 KB.
std::string five_kilobyte_section() {
    const auto records = read_page_dir(bench_site().page_directory);
    std::string best;
    for (const auto& record : records) {
        const auto distance = [](std::size_t size) { return size > 5120 ? size - 5120 : 5120 - size; };
        if (best.empty() || distance(record.markdown.size()) < distance(best.size())) best = record.markdown;
    }
    return best;
}

void BM_markdown_to_html(benchmark::State& state) {
    const std::string markdown = five_kilobyte_section();
    for (auto _ : state) {
        auto html = markdown_to_html(markdown);
        benchmark::DoNotOptimize(html);
    }
    state.counters["bytes"] = static_cast<double>(markdown.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
BENCHMARK(BM_markdown_to_html)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2)->UseRealTime();

void BM_draw_sitemap(benchmark::State& state) {
    const BenchSite& site = bench_site();
    for (auto _ : state) {
        auto tree = draw_sitemap(site.root);
        benchmark::DoNotOptimize(tree.data());
    }
}
BENCHMARK(BM_draw_sitemap)->Unit(benchmark::kMicrosecond);

void BM_fill_template(benchmark::State& state) {
    const BenchSite& site = bench_site();
    const std::string page_template = read_all(site.root / "assets/templates/page.html");
    const auto sections = read_page_dir(site.page_directory);
    const std::string content = render_records(sections);
    const std::string sidebar = render_records(build_sidebar(site.root, sections, site.page_path, 7));
    for (auto _ : state) {
        auto page = fill_template(page_template,
                                  {{"title", "Bench"}, {"header", "<h1>Bench</h1>"}, {"sidebar", sidebar}, {"content", content}});
        benchmark::DoNotOptimize(page.data());
    }
}
BENCHMARK(BM_fill_template)->Unit(benchmark::kMicrosecond);

void BM_frame_in_box(benchmark::State& state) {
    const auto text = markdown_to_terminal(five_kilobyte_section(), true);
    if (!text) {
        state.SkipWithError("the section did not render");
        return;
    }
    for (auto _ : state) {
        auto boxed = frame_in_box(*text, 100);
        benchmark::DoNotOptimize(boxed.data());
    }
}
BENCHMARK(BM_frame_in_box)->Unit(benchmark::kMicrosecond);

void BM_render_terminal_page(benchmark::State& state) {
    const BenchSite& site = bench_site();
    const auto sections = read_page_dir(site.page_directory);
    const auto modules = build_sidebar(site.root, sections, site.page_path, 7);
    for (auto _ : state) {
        auto response = render_terminal_page(sections, modules, 140, bench_domain, site.page_path);
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_render_terminal_page)->Unit(benchmark::kMicrosecond);

// Every visit is counted: the injected clock moves on by more than the
// revisit window at each call, and the addresses go round the 1,000 stored
// visitors, so each call rewrites both files of a list that keeps its size.
std::atomic<std::int64_t> fake_seconds{1'800'000'000};
std::chrono::system_clock::time_point advancing_clock() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(fake_seconds.fetch_add(601)));
}

void BM_count_visit(benchmark::State& state) {
    const std::filesystem::path directory = scratch_copy_of_site() / "count-visit-bench";
    std::filesystem::create_directories(directory);
    std::vector<Visitor> visitors;
    for (int i = 0; i < 1000; ++i) {
        visitors.push_back(Visitor{"198.51.100." + std::to_string(i), VisitTime{1'700'000'000, 0}, 1});
    }
    save_visits(directory, visitors, 1000);
    const MutedStdout muted;
    std::size_t next = 0;
    std::int32_t count = 0;
    for (auto _ : state) {
        const std::string& address = visitors[next++ % visitors.size()].address;
        count = count_visit(directory, "count-visit-bench", browser_agent, address, bench_domain, bench_domain,
                            advancing_clock);
        benchmark::DoNotOptimize(count);
    }
    if (count <= 1000) state.SkipWithError("the visits were not counted");
}
BENCHMARK(BM_count_visit)->Unit(benchmark::kMicrosecond);

void BM_page_html(benchmark::State& state) {
    const BenchSite& site = bench_site();
    ServerConfig config;
    config.server_root = site.root;
    config.server_domain = std::string(bench_domain);
    const MutedStdout muted;
    int status = 0;
    for (auto _ : state) {
        PageRequest request;
        request.path = site.page_path;
        request.user_agent = browser_agent;
        request.host = bench_domain;
        request.forwarded_for = "203.0.113.7";
        request.config = &config;
        Response response = whole_response(dispatch_page(request));
        status = response.status;
        benchmark::DoNotOptimize(response);
    }
    if (status != 200) state.SkipWithError("the bench page was not served");
    state.SetItemsProcessed(state.iterations());
}
// At one and two threads: what a second core adds is what the page path
// keeps serial. Read the results from --benchmark_out, since the threads
// take turns at muting standard output.
BENCHMARK(BM_page_html)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2)->UseRealTime();

// The same page for curl at a width that sets the sidebar beside the
// content: the terminal page's cost, to set beside BM_page_html.
void BM_page_terminal(benchmark::State& state) {
    const BenchSite& site = bench_site();
    ServerConfig config;
    config.server_root = site.root;
    config.server_domain = std::string(bench_domain);
    const MutedStdout muted;
    int status = 0;
    for (auto _ : state) {
        PageRequest request;
        request.path = site.page_path;
        request.user_agent = "curl/8.5.0";
        request.width = 140;
        request.host = bench_domain;
        request.forwarded_for = "203.0.113.7";
        request.config = &config;
        Response response = whole_response(dispatch_page(request));
        status = response.status;
        benchmark::DoNotOptimize(response);
    }
    if (status != 200) state.SkipWithError("the bench page was not served");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_page_terminal)->Unit(benchmark::kMicrosecond);

// The first request line as the page route builds it, its path, user agent
// and forwarded address escaped for the log: text as browsers send it, with
// nothing to escape, which the check must pass at little more than a copy.
void BM_request_log_line(benchmark::State& state) {
    const BenchSite& site = bench_site();
    const std::string_view forwarded_for = "203.0.113.7";
    for (auto _ : state) {
        std::string line = "\u250C";
        line.reserve(32 + site.page_path.size() + browser_agent.size() + forwarded_for.size());
        append_quoted_log_text(line, site.page_path);
        line += " requested by ";
        append_log_text(line, browser_agent);
        line += " from ";
        append_log_text(line, forwarded_for);
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_log_line)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace quarn::bench
