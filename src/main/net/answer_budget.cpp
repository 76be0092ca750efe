#include "main/net/answer_budget.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>
#include <utility>

namespace quarn {

namespace asio = boost::asio;

namespace {

// Under the budget's lock.
// After every change of `held`, under the lock.
void note_held(AnswerBudget& budget) { budget.full.store(budget.held >= budget.capacity, std::memory_order_relaxed); }

bool has_room(const AnswerBudget& budget, bool in_steps) {
    if (budget.held >= budget.capacity) return false;
    return !in_steps || budget.expected_in_steps || budget.unknown_in_steps == 0;
}

// Once woken, cancelling comes too late: the coroutine resumes and looks
// again.
template <typename Token>
auto async_wait_for_room(AnswerBudget& budget, bool in_steps, Token&& token) {
    return async_wait_in_line(budget.mutex, budget.waiting, budget.tickets_given,
                              [&budget, in_steps] { return has_room(budget, in_steps); },
                              std::forward<Token>(token));
}

// Gives back what an answer held or was expected to, waking every waiter
// once there may be room.
void give_back(AnswerBudget& budget, std::size_t bytes, bool unknown) {
    std::list<GateWaiter> woken;
    {
        const std::lock_guard lock(budget.mutex);
        budget.held -= std::min(bytes, budget.held);
        note_held(budget);
        if (unknown) --budget.unknown_in_steps;
        if (budget.held < budget.capacity) woken.swap(budget.waiting);
    }
    for (auto& waiter : woken) resume_waiter(std::move(waiter));
}

}  // namespace

bool answer_budget_has_room(AnswerBudget& budget, bool in_steps) {
    if (!in_steps) return !budget.full.load(std::memory_order_relaxed);
    const std::lock_guard lock(budget.mutex);
    return has_room(budget, in_steps);
}

void hold_answer_bytes(AnswerBudget& budget, std::size_t bytes) {
    const std::lock_guard lock(budget.mutex);
    budget.held += bytes;
    note_held(budget);
}

void release_answer_bytes(AnswerBudget& budget, std::size_t bytes) { give_back(budget, bytes, false); }

asio::awaitable<void> wait_for_answer_room(AnswerBudget& budget, bool in_steps) {
    // Woken with the others, a waiter may find the room taken again.
    while (!answer_budget_has_room(budget, in_steps)) {
        co_await async_wait_for_room(budget, in_steps, asio::use_awaitable);
    }
}

AnswerInMaking::~AnswerInMaking() {
    if (budget) give_back(*budget, expected.value_or(0), !expected);
}

std::optional<AnswerInMaking> start_making_answer(AnswerBudget& budget) {
    const std::lock_guard lock(budget.mutex);
    if (!has_room(budget, true)) return std::nullopt;
    if (budget.expected_in_steps) {
        budget.held += *budget.expected_in_steps;
        note_held(budget);
    } else {
        ++budget.unknown_in_steps;
    }
    return AnswerInMaking(budget, budget.expected_in_steps);
}

asio::awaitable<AnswerInMaking> begin_making_answer(AnswerBudget& budget) {
    for (;;) {
        if (auto making = start_making_answer(budget)) co_return std::move(*making);
        co_await async_wait_for_room(budget, true, asio::use_awaitable);
    }
}

void note_answer_made(AnswerBudget& budget, std::size_t bytes) {
    // An empty answer says nothing of the next.
    if (bytes == 0) return;
    const std::lock_guard lock(budget.mutex);
    budget.expected_in_steps = bytes;
}

}  // namespace quarn
