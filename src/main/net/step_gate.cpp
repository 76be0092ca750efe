#include "main/net/step_gate.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quarn {

namespace asio = boost::asio;

unsigned step_gate_capacity(unsigned worker_threads) { return worker_threads > 1 ? worker_threads - 1 : 1; }

namespace {

bool try_enter(StepGate& gate) {
    const std::lock_guard lock(gate.mutex);
    if (gate.inside >= gate.capacity) return false;
    ++gate.inside;
    return true;
}

// Queues the waiter, unless a place came free since try_enter looked: the
// check and the queueing happen under one lock, so that no place given back
// in between is missed.
template <typename Token>
auto async_wait_for_place(StepGate& gate, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [&gate](auto handler) {
            std::unique_lock lock(gate.mutex);
            if (gate.inside < gate.capacity) {
                ++gate.inside;
                lock.unlock();
                // Completing inside the initiation would resume the coroutine
                // before it has finished suspending.
                const asio::any_io_executor executor = asio::get_associated_executor(handler);
                asio::post(executor, [waiter = std::move(handler)]() mutable { std::move(waiter)(); });
                return;
            }
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            gate.waiting.push_back({executor, std::move(handler)});
        },
        token);
}

}  // namespace

GatePlace::~GatePlace() {
    if (!gate) return;
    std::unique_lock lock(gate->mutex);
    if (gate->waiting.empty()) {
        --gate->inside;
        return;
    }
    // The place passes to the first waiter without leaving the count, so that
    // a newcomer cannot take it first.
    auto next = std::move(gate->waiting.front());
    gate->waiting.pop_front();
    lock.unlock();
    // Resumed on the waiter's own executor (its strand), never here.
    asio::post(next.executor, [waiter = std::move(next.resume)]() mutable { std::move(waiter)(); });
}

asio::awaitable<GatePlace> enter_gate(StepGate& gate) {
    if (!try_enter(gate)) co_await async_wait_for_place(gate, asio::use_awaitable);
    co_return GatePlace(gate);
}

}  // namespace quarn
