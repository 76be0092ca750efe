#include "main/net/answer_budget.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quarn {

namespace asio = boost::asio;

namespace {

void resume(GateWaiter waiter, boost::system::error_code ec) {
    // Resumed on the waiter's own executor (its strand), never here.
    asio::post(waiter.executor, [resume = std::move(waiter.resume), ec]() mutable { std::move(resume)(ec); });
}

// Queues the waiter, unless room came back since the caller looked: the
// check and the queueing happen under one lock, so that no release in
// between is missed.
template <typename Token>
auto async_wait_for_room(AnswerBudget& budget, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [&budget](auto handler) {
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::unique_lock lock(budget.mutex);
            if (budget.held < budget.capacity) {
                lock.unlock();
                // Completing inside the initiation would resume the coroutine
                // before it has finished suspending.
                resume({0, executor, std::move(handler)}, {});
                return;
            }
            const std::uint64_t ticket = ++budget.tickets_given;
            auto slot = asio::get_associated_cancellation_slot(handler);
            budget.waiting.push_back({ticket, executor, std::move(handler)});
            lock.unlock();
            if (!slot.is_connected()) return;
            slot.assign([&budget, ticket](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                std::unique_lock lock(budget.mutex);
                const auto waiter = std::find_if(budget.waiting.begin(), budget.waiting.end(),
                                                 [ticket](const GateWaiter& w) { return w.ticket == ticket; });
                // Already woken: the coroutine resumes and looks again.
                if (waiter == budget.waiting.end()) return;
                GateWaiter leaving = std::move(*waiter);
                budget.waiting.erase(waiter);
                lock.unlock();
                resume(std::move(leaving), asio::error::operation_aborted);
            });
        },
        token);
}

}  // namespace

bool answer_budget_has_room(AnswerBudget& budget) {
    const std::lock_guard lock(budget.mutex);
    return budget.held < budget.capacity;
}

void hold_answer_bytes(AnswerBudget& budget, std::size_t bytes) {
    const std::lock_guard lock(budget.mutex);
    budget.held += bytes;
}

void release_answer_bytes(AnswerBudget& budget, std::size_t bytes) {
    std::vector<GateWaiter> woken;
    {
        const std::lock_guard lock(budget.mutex);
        budget.held -= std::min(bytes, budget.held);
        if (budget.held < budget.capacity) woken.swap(budget.waiting);
    }
    for (auto& waiter : woken) resume(std::move(waiter), {});
}

asio::awaitable<void> wait_for_answer_room(AnswerBudget& budget) {
    // Woken with the others, a waiter may find the room taken again.
    while (!answer_budget_has_room(budget)) co_await async_wait_for_room(budget, asio::use_awaitable);
}

}  // namespace quarn
