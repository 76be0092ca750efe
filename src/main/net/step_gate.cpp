#include "main/net/step_gate.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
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
// in between is missed. A waiter cancelled before its place comes takes its
// entry out of the queue; once the place is on its way, cancelling comes too
// late and the waiter enters (and gives the place back as it unwinds).
template <typename Token>
auto async_wait_for_place(StepGate& gate, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [&gate](auto handler) {
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::unique_lock lock(gate.mutex);
            if (gate.inside < gate.capacity) {
                ++gate.inside;
                lock.unlock();
                // Completing inside the initiation would resume the coroutine
                // before it has finished suspending.
                asio::post(executor, [waiter = std::move(handler)]() mutable {
                    std::move(waiter)(boost::system::error_code());
                });
                return;
            }
            const std::uint64_t ticket = ++gate.tickets_given;
            auto slot = asio::get_associated_cancellation_slot(handler);
            gate.waiting.push_back({ticket, executor, std::move(handler)});
            lock.unlock();
            if (slot.is_connected()) {
                slot.assign([&gate, ticket](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    std::unique_lock lock(gate.mutex);
                    const auto waiter = std::find_if(gate.waiting.begin(), gate.waiting.end(),
                                                     [ticket](const GateWaiter& w) { return w.ticket == ticket; });
                    if (waiter == gate.waiting.end()) return;
                    GateWaiter leaving = std::move(*waiter);
                    gate.waiting.erase(waiter);
                    lock.unlock();
                    asio::post(leaving.executor, [resume = std::move(leaving.resume)]() mutable {
                        std::move(resume)(asio::error::operation_aborted);
                    });
                });
            }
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
    asio::post(next.executor, [waiter = std::move(next.resume)]() mutable {
        std::move(waiter)(boost::system::error_code());
    });
}

asio::awaitable<GatePlace> enter_gate(StepGate& gate) {
    if (!try_enter(gate)) co_await async_wait_for_place(gate, asio::use_awaitable);
    co_return GatePlace(gate);
}

namespace {

// An answer waiting until its next step may run. It may be resumed before
// its coroutine has suspended, and after the coroutine has given up.
struct ReadyWaiter {
    std::mutex mutex;
    bool resumed = false;
    asio::any_io_executor executor;
    // Emplaced and reset, never assigned: Boost 1.81's move assignment of a
    // completion handler copies it into itself without end.
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
};

// Completes the waiting coroutine, if it still waits, on its own executor.
void complete(ReadyWaiter& waiter, std::unique_lock<std::mutex>& lock, boost::system::error_code result) {
    if (!waiter.handler) return;
    auto handler = std::move(*waiter.handler);
    waiter.handler.reset();
    const asio::any_io_executor executor = waiter.executor;
    lock.unlock();
    asio::post(executor, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
}

template <typename Token>
auto async_wait_resumed(const std::shared_ptr<ReadyWaiter>& waiter, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [waiter](auto handler) {
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(waiter->mutex);
            if (waiter->resumed) {
                lock.unlock();
                asio::post(executor, [handler = std::move(handler)]() mutable {
                    std::move(handler)(boost::system::error_code());
                });
                return;
            }
            waiter->executor = executor;
            waiter->handler.emplace(std::move(handler));
            // Connected once the handler is stored, since storing it connects
            // a slot handler of its own in the slot; and under the lock that
            // a resume takes, so that no resume can complete the coroutine
            // (whose next operation connects the slot anew) before this.
            if (slot.is_connected()) {
                slot.assign([waiter](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    std::unique_lock cancelled(waiter->mutex);
                    complete(*waiter, cancelled, asio::error::operation_aborted);
                });
            }
        },
        token);
}

}  // namespace

asio::awaitable<bool> until_ready(ResponseSteps& steps) {
    if (!steps.ready) co_return false;
    // A copy: the answer may be given up while it waits.
    const auto ready = steps.ready;
    bool waited = false;
    for (;;) {
        auto waiter = std::make_shared<ReadyWaiter>();
        const bool now = ready([waiter] {
            std::unique_lock lock(waiter->mutex);
            waiter->resumed = true;
            complete(*waiter, lock, {});
        });
        if (now) co_return waited;
        co_await async_wait_resumed(waiter, asio::use_awaitable);
        waited = true;
    }
}

}  // namespace quarn
