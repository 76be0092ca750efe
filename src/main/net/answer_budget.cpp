#include "main/net/answer_budget.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <utility>

namespace quarn {

namespace asio = boost::asio;

namespace {

// Once woken, cancelling comes too late: the coroutine resumes and looks
// again.
template <typename Token>
auto async_wait_for_room(AnswerBudget& budget, Token&& token) {
    return async_wait_in_line(budget.mutex, budget.waiting, budget.tickets_given,
                              [&budget] { return budget.held < budget.capacity; }, std::forward<Token>(token));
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
    std::deque<GateWaiter> woken;
    {
        const std::lock_guard lock(budget.mutex);
        budget.held -= std::min(bytes, budget.held);
        if (budget.held < budget.capacity) woken.swap(budget.waiting);
    }
    for (auto& waiter : woken) resume_waiter(std::move(waiter));
}

asio::awaitable<void> wait_for_answer_room(AnswerBudget& budget) {
    // Woken with the others, a waiter may find the room taken again.
    while (!answer_budget_has_room(budget)) co_await async_wait_for_room(budget, asio::use_awaitable);
}

}  // namespace quarn
