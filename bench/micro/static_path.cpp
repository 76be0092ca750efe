// The static-file path of one HTTP/1.1 request from memory, as the live loop
// takes it up to the socket: the request parsed by the engine, the route
// answering from disk, the head formatted. The file's bytes are not read: a
// range this size leaves by sendfile. Reports the heap allocations of each
// request beside its time ("allocs/request"), counted by a replacement of
// the global operator new that this benchmark binary carries.
#include "bench_site.hpp"

#include "main/net/http1_engine.hpp"
#include "main/routes.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations{0};

void* counted_allocation(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* counted_aligned_allocation(std::size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return counted_aligned_allocation(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted_aligned_allocation(size, alignment);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace quarn::bench {
namespace {

// What wrk sends for the stylesheet in `make bench`.
constexpr std::string_view stylesheet_request =
    "GET /assets/css/site.css HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n";

void BM_static_request(benchmark::State& state) {
    ServerConfig config;
    config.server_root = bench_site().root;
    const Routes routes = make_routes(config);
    Http1Engine engine = make_http1_engine({});
    std::uint64_t before = 0;
    std::uint64_t counted = 0;
    for (auto _ : state) {
        before = allocations.load(std::memory_order_relaxed);
        const auto space = http1_read_space(engine, stylesheet_request.size());
        stylesheet_request.copy(static_cast<char*>(space.data()), stylesheet_request.size());
        http1_received(engine, stylesheet_request.size());
        Http1Step step = http1_next(engine);
        auto* request = std::get_if<Http1Request>(&step);
        if (!request) {
            state.SkipWithError("the request was not parsed whole");
            break;
        }
        Answer answer = answer_request(routes, request->request);
        auto* response = std::get_if<Response>(&answer);
        if (!response || response->status != 200 || !std::holds_alternative<FileBody>(response->body)) {
            state.SkipWithError("the stylesheet was not answered from its file");
            break;
        }
        const Http1Answer out = http1_answer(engine, std::move(*response));
        benchmark::DoNotOptimize(out.head.data());
        // The answer's file is closed once the engine is asked for the next
        // request, as it would after sending it.
        step = http1_next(engine);
        if (!std::holds_alternative<Http1Read>(step)) {
            state.SkipWithError("the connection did not wait for the next request");
            break;
        }
        counted += allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs/request"] =
        benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_static_request);

}  // namespace
}  // namespace quarn::bench
