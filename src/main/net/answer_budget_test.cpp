// The budget of answers held in memory: what counts, when an answer in
// steps may begin, and that a waiter resumes once room comes back.
#include "main/net/answer_budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace quarn {
namespace {

namespace asio = boost::asio;

TEST(answer_budget, answers_in_steps_count_as_much_as_the_last_came_to) {
    AnswerBudget budget(100);
    // Before any is known, one at a time; whole answers may still be made.
    std::optional<AnswerInMaking> first = start_making_answer(budget);
    ASSERT_TRUE(first);
    EXPECT_FALSE(start_making_answer(budget));
    EXPECT_TRUE(answer_budget_has_room(budget));
    note_answer_made(budget, 40);
    std::optional<HeldAnswer> held;
    held.emplace(budget, 40);
    first.reset();

    // 40 held, and each answer being made counts 40: the budget is passed by
    // one expected answer at most.
    auto second = start_making_answer(budget);
    auto third = start_making_answer(budget);
    EXPECT_TRUE(second && third);
    EXPECT_FALSE(start_making_answer(budget));
    EXPECT_FALSE(answer_budget_has_room(budget));
    EXPECT_EQ(budget.held, 120u);

    // A waiter resumes once what is held has gone.
    asio::io_context context;
    bool began = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            const AnswerInMaking making = co_await begin_making_answer(budget);
            began = true;
        },
        asio::detached);
    context.poll();
    EXPECT_FALSE(began);
    held.reset();
    second.reset();
    context.poll();
    EXPECT_TRUE(began);
    third.reset();
    context.poll();
    EXPECT_EQ(budget.held, 0u);
}

}  // namespace
}  // namespace quarn
