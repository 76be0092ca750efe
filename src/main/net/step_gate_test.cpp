// The gate in front of answers made in steps: how many are inside at once,
// the order waiters come in, and that no place given back is lost, on one
// thread and on two with a strand per coroutine (as connections run).
#include "main/net/step_gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarn {
namespace {

namespace asio = boost::asio;

TEST(step_gate, leaves_one_worker_free_but_always_lets_one_in) {
    EXPECT_EQ(step_gate_capacity(0), 1u);
    EXPECT_EQ(step_gate_capacity(1), 1u);
    EXPECT_EQ(step_gate_capacity(2), 1u);
    EXPECT_EQ(step_gate_capacity(4), 3u);
}

// What the coroutines saw, shared between threads.
struct Record {
    std::atomic<unsigned> inside{0};
    std::atomic<unsigned> most_inside{0};
    std::atomic<unsigned> finished{0};
    std::mutex mutex;
    std::vector<int> entry_order;
};

// Enters the gate `rounds` times; each time stays inside for `turns` trips
// through the event loop, as an answer in steps does.
asio::awaitable<void> visit(StepGate& gate, Record& record, int id, int rounds, int turns) {
    const auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < rounds; ++round) {
        const GatePlace place = co_await enter_gate(gate);
        const unsigned now_inside = ++record.inside;
        unsigned most = record.most_inside.load();
        while (now_inside > most && !record.most_inside.compare_exchange_weak(most, now_inside)) {
        }
        {
            const std::lock_guard lock(record.mutex);
            record.entry_order.push_back(id);
        }
        for (int turn = 0; turn < turns; ++turn) co_await asio::post(executor, asio::use_awaitable);
        --record.inside;
    }
    ++record.finished;
}

TEST(step_gate, lets_waiters_in_one_thread_in_arrival_order) {
    for (const unsigned capacity : {1u, 2u}) {
        asio::io_context context(1);
        StepGate gate(capacity);
        Record record;
        constexpr int visitors = 6;
        for (int id = 0; id < visitors; ++id) {
            asio::co_spawn(context, visit(gate, record, id, 1, 3), asio::detached);
        }
        context.run();
        EXPECT_EQ(record.finished, unsigned{visitors});
        EXPECT_EQ(record.most_inside, capacity);
        EXPECT_EQ(record.entry_order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(gate.inside, 0u);
        EXPECT_TRUE(gate.waiting.empty());
    }
}

TEST(step_gate, a_place_handed_on_is_not_taken_by_a_newcomer) {
    asio::io_context context(1);
    StepGate gate(1);
    Record record;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            std::optional<GatePlace> first;
            first.emplace(co_await enter_gate(gate));
            asio::co_spawn(context, visit(gate, record, 1, 1, 0), asio::detached);
            co_await asio::post(context, asio::use_awaitable);  // 1 is waiting now
            EXPECT_EQ(gate.waiting.size(), 1u);
            // The place goes to 1, which has not resumed yet when 2 arrives.
            first.reset();
            co_await visit(gate, record, 2, 1, 0);
        },
        asio::detached);
    context.run();
    EXPECT_EQ(record.entry_order, (std::vector<int>{1, 2}));
    EXPECT_EQ(record.most_inside, 1u);
}

// The place of a gate of one, taken by a coroutine polled on `context`.
std::optional<GatePlace> take_the_place(asio::io_context& context, StepGate& gate) {
    std::optional<GatePlace> held;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { held.emplace(co_await enter_gate(gate)); }, asio::detached);
    context.poll();
    return held;
}

// Waiters leave from the front, the middle and the back of the queue, one
// after the other: each leaves at once and takes no place, and the others
// keep both their order and their own way of leaving.
TEST(step_gate, waiters_cancelled_anywhere_in_the_queue_leave_it_and_take_no_place) {
    asio::io_context context(1);
    StepGate gate(1);
    std::optional<GatePlace> held = take_the_place(context, gate);
    ASSERT_TRUE(held);

    Record record;
    constexpr int waiters = 6;
    std::vector<asio::cancellation_signal> cancel(waiters);
    std::vector<int> ended(waiters, 0);
    for (int id = 0; id < waiters; ++id) {
        asio::co_spawn(context, visit(gate, record, id, 1, 0),
                       asio::bind_cancellation_slot(cancel[id].slot(), [&ended, id](std::exception_ptr) { ++ended[id]; }));
    }
    context.restart();
    context.poll();
    ASSERT_EQ(gate.waiting.size(), std::size_t{waiters});
    // The middle, the front, the back, then the middle of what is left.
    for (const int id : {2, 0, 5, 3}) {
        cancel[id].emit(asio::cancellation_type::terminal);
        context.restart();
        context.poll();
        EXPECT_EQ(ended[id], 1) << id;
    }
    EXPECT_EQ(gate.waiting.size(), 2u);

    held.reset();
    context.restart();
    context.poll();
    EXPECT_EQ(record.entry_order, (std::vector<int>{1, 4}));
    EXPECT_EQ(gate.inside, 0u);
    EXPECT_TRUE(gate.waiting.empty());
}

// A coroutine cancelled while it waits (its connection is over) leaves the
// queue at once: it takes no place, and the next waiter gets the one given
// back.
TEST(step_gate, a_waiter_cancelled_in_the_queue_leaves_it_and_takes_no_place) {
    // Polled, not run: while a coroutine bound to a cancellation signal
    // waits in the queue, run() does not return.
    asio::io_context context(1);
    StepGate gate(1);
    std::optional<GatePlace> held = take_the_place(context, gate);
    ASSERT_TRUE(held);

    Record record;
    asio::cancellation_signal cancel;
    std::exception_ptr leaver_failure;
    bool leaver_ended = false;
    asio::co_spawn(context, visit(gate, record, 1, 1, 0),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) {
                       leaver_ended = true;
                       leaver_failure = failure;
                   }));
    asio::co_spawn(context, visit(gate, record, 2, 1, 0), asio::detached);
    context.restart();
    context.poll();
    ASSERT_EQ(gate.waiting.size(), 2u);

    cancel.emit(asio::cancellation_type::terminal);
    context.restart();
    context.poll();
    EXPECT_TRUE(leaver_ended);
    EXPECT_TRUE(leaver_failure);
    EXPECT_EQ(gate.waiting.size(), 1u);
    EXPECT_EQ(gate.inside, 1u);

    held.reset();
    context.restart();
    context.poll();
    EXPECT_EQ(record.entry_order, (std::vector<int>{2}));
    EXPECT_EQ(gate.inside, 0u);
    EXPECT_TRUE(gate.waiting.empty());
}

// With several threads, a waiter queues while places are given back on the
// other thread: every coroutine must still get in, as often as it asked, and
// never more than the capacity at once. A lost wake-up leaves the loop
// without work and a coroutine unfinished.
TEST(step_gate, loses_no_place_given_back_on_another_thread) {
    for (const unsigned capacity : {1u, 2u}) {
        asio::io_context context(2);
        StepGate gate(capacity);
        Record record;
        constexpr int visitors = 40;
        constexpr int rounds = 50;
        for (int id = 0; id < visitors; ++id) {
            asio::co_spawn(asio::make_strand(context), visit(gate, record, id, rounds, id % 3), asio::detached);
        }
        std::thread second([&] { context.run(); });
        context.run();
        second.join();
        EXPECT_EQ(record.finished, unsigned{visitors});
        EXPECT_EQ(record.entry_order.size(), std::size_t{visitors * rounds});
        EXPECT_LE(record.most_inside, capacity);
        EXPECT_EQ(gate.inside, 0u);
        EXPECT_TRUE(gate.waiting.empty());
    }
}

}  // namespace
}  // namespace quarn
