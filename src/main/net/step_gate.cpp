#include "main/net/step_gate.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

}  // namespace quarn
