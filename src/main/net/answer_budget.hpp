// The memory that answers made and not yet sent may hold in the whole
// process, over HTTP/1.1 and HTTP/2 alike. A body made in memory (a page, a
// feed) counts from when it is made until it has been written; files never
// count, the kernel sends them from the page cache. A new answer is made
// only while the answers held are below the budget. The size of an answer
// is known once it is made: a cheap one made whole passes the budget by
// little, but a feed takes many steps, and several are made at once, so
// each answer in steps counts while it is made as much as the last one made
// came to (before the first is known, one is made at a time). Connections
// that find no room wait without holding a thread, and are all woken when
// room comes back, each to look again.
#pragma once

#include "main/net/step_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace quarn {

struct AnswerBudget {
    explicit AnswerBudget(std::size_t bytes) : capacity(bytes) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    std::mutex mutex;  // shared by the connections of every thread
    std::size_t capacity;
    // Answers made, and what is expected of those in steps being made.
    std::size_t held = 0;
    // Whether `held` fills the capacity, written with it under the lock: an
    // answer that is not made in steps asks this alone, without the lock,
    // on every request. A stale look only makes one answer early or one wait
    // that finds room at once.
    std::atomic<bool> full{false};
    // What the last answer in steps came to; none before the first.
    std::optional<std::size_t> expected_in_steps;
    unsigned unknown_in_steps = 0;  // being made while nothing was expected
    // Waiters for room, woken together; the tickets tell a waiter that gives
    // up which entry is its own. A list, as in the gate: a waiter leaving
    // from the middle must move no other.
    std::list<GateWaiter> waiting;
    std::uint64_t tickets_given = 0;
};

// Whether an answer may be made now; `in_steps` for the costly part of an
// answer in steps.
bool answer_budget_has_room(AnswerBudget& budget, bool in_steps = false);

// Counts `bytes` of an answer just made as held, room or not: it exists.
void hold_answer_bytes(AnswerBudget& budget, std::size_t bytes);

// The bytes are sent (or dropped): wakes every waiter once there is room.
void release_answer_bytes(AnswerBudget& budget, std::size_t bytes);

// Completes once the budget has room, as answer_budget_has_room says: at
// once when it has. A coroutine cancelled while it waits leaves the queue
// (it throws operation_aborted).
boost::asio::awaitable<void> wait_for_answer_room(AnswerBudget& budget, bool in_steps = false);

// The bytes of one answer, held from its making until it is destroyed (its
// bytes written, or the connection gone).
struct HeldAnswer {
    HeldAnswer(AnswerBudget& budget, std::size_t bytes) : budget(&budget), bytes(bytes) {
        if (bytes > 0) hold_answer_bytes(budget, bytes);
    }
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;
    ~HeldAnswer() {
        if (bytes > 0) release_answer_bytes(*budget, bytes);
    }

    AnswerBudget* budget;
    std::size_t bytes;
};

// The costly part of an answer in steps under way, counted as expected
// until it is destroyed (by then its answer is held itself).
struct AnswerInMaking {
    AnswerInMaking(AnswerBudget& budget, std::optional<std::size_t> expected)
        : budget(&budget), expected(expected) {}
    AnswerInMaking(AnswerInMaking&& other) noexcept : budget(other.budget), expected(other.expected) {
        other.budget = nullptr;
    }
    AnswerInMaking& operator=(AnswerInMaking&&) = delete;
    ~AnswerInMaking();

    AnswerBudget* budget;
    std::optional<std::size_t> expected;
};

// Begins the costly part of an answer in steps when there is room for it;
// none otherwise. Looking and counting happen under one lock.
std::optional<AnswerInMaking> start_making_answer(AnswerBudget& budget);

// Waits for room, then begins the costly part of an answer in steps.
boost::asio::awaitable<AnswerInMaking> begin_making_answer(AnswerBudget& budget);

// The answer in steps came to `bytes`: the next is expected to as well.
void note_answer_made(AnswerBudget& budget, std::size_t bytes);

}  // namespace quarn
