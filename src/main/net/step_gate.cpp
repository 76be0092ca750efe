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

void resume_waiter(GateWaiter waiter, boost::system::error_code ec) {
    asio::post(waiter.executor, [resume = std::move(waiter.resume), ec]() mutable { std::move(resume)(ec); });
}

void withdraw_waiter(std::mutex& mutex, std::deque<GateWaiter>& waiting, std::uint64_t ticket) {
    std::unique_lock lock(mutex);
    const auto waiter =
        std::find_if(waiting.begin(), waiting.end(), [ticket](const GateWaiter& w) { return w.ticket == ticket; });
    if (waiter == waiting.end()) return;
    GateWaiter leaving = std::move(*waiter);
    waiting.erase(waiter);
    lock.unlock();
    resume_waiter(std::move(leaving), asio::error::operation_aborted);
}

namespace {

bool try_enter(StepGate& gate) {
    const std::lock_guard lock(gate.mutex);
    if (gate.inside >= gate.capacity) return false;
    ++gate.inside;
    return true;
}

// A waiter cancelled before its place comes takes no place; once the place
// is on its way, cancelling comes too late and the waiter enters (and gives
// the place back as it unwinds).
template <typename Token>
auto async_wait_for_place(StepGate& gate, Token&& token) {
    const auto take_place_if_free = [&gate] {
        if (gate.inside >= gate.capacity) return false;
        ++gate.inside;
        return true;
    };
    return async_wait_in_line(gate.mutex, gate.waiting, gate.tickets_given, take_place_if_free,
                              std::forward<Token>(token));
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
    resume_waiter(std::move(next));
}

asio::awaitable<GatePlace> enter_gate(StepGate& gate) {
    if (!try_enter(gate)) co_await async_wait_for_place(gate, asio::use_awaitable);
    co_return GatePlace(gate);
}

}  // namespace quarn
