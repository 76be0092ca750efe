// The memory that answers made and not yet sent may hold in the whole
// process, over HTTP/1.1 and HTTP/2 alike. A body made in memory (a page, a
// feed) counts from when it is made until it has been written; files never
// count, the kernel sends them from the page cache. A new answer is made
// only while the answers held are below the budget: the size of an answer
// is known once it is made, so the budget can be passed by the answers
// being made at that moment, at most one per worker thread. Connections
// that find no room wait without holding a thread, and are all woken when
// room comes back, each to look again.
#pragma once

#include "main/net/step_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quarn {

struct AnswerBudget {
    explicit AnswerBudget(std::size_t bytes) : capacity(bytes) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    std::mutex mutex;  // shared by the connections of every thread
    std::size_t capacity;
    std::size_t held = 0;
    // Waiters for room, woken together; the tickets tell a waiter that gives
    // up which entry is its own.
    std::deque<GateWaiter> waiting;
    std::uint64_t tickets_given = 0;
};

// Whether an answer may be made now.
bool answer_budget_has_room(AnswerBudget& budget);

// Counts `bytes` of an answer just made as held, room or not: it exists.
void hold_answer_bytes(AnswerBudget& budget, std::size_t bytes);

// The bytes are sent (or dropped): wakes every waiter once there is room.
void release_answer_bytes(AnswerBudget& budget, std::size_t bytes);

// Completes once the budget has room: at once when it has. A coroutine
// cancelled while it waits leaves the queue (it throws operation_aborted).
boost::asio::awaitable<void> wait_for_answer_room(AnswerBudget& budget);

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

}  // namespace quarn
