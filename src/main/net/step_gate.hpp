// The gate in front of answers made in steps (common/answer.hpp): at most
// `capacity` of them are being made at once in the process, so that however
// many clients ask for expensive answers, some worker thread is left for
// the cheap ones. Connections beyond that wait their turn in arrival order
// without holding a thread: a waiting coroutine is suspended, and the
// connection that leaves the gate hands its place straight to the first
// waiter, whose coroutine resumes on its own executor (its strand when the
// loop runs on several threads).
#pragma once

#include "common/answer.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <list>
#include <mutex>

namespace quarn {

// A coroutine waiting for a place, and where it runs. The ticket tells a
// waiter that gives up which entry of the queue is its own.
struct GateWaiter {
    std::uint64_t ticket = 0;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> resume;
};

struct StepGate {
    explicit StepGate(unsigned places) : capacity(places) {}
    StepGate(const StepGate&) = delete;
    StepGate& operator=(const StepGate&) = delete;

    std::mutex mutex;  // the gate is shared by the connections of every thread
    unsigned capacity;
    unsigned inside = 0;
    // A list, so that a waiter leaving from the middle moves no other: an
    // Asio completion handler cannot be move-assigned (it would be wrapped
    // in another, taking over its coroutine's cancellation slot).
    std::list<GateWaiter> waiting;
    std::uint64_t tickets_given = 0;
};

// How many answers in steps may be made at once with `worker_threads`
// threads running the event loop: one fewer, so that one thread is always
// free for cheap work, but at least one.
unsigned step_gate_capacity(unsigned worker_threads);

// A place inside the gate, given back when it is destroyed (also when the
// coroutine holding it is destroyed mid-way).
struct GatePlace {
    explicit GatePlace(StepGate& entered) : gate(&entered) {}
    GatePlace(GatePlace&& other) noexcept : gate(other.gate) { other.gate = nullptr; }
    GatePlace& operator=(GatePlace&&) = delete;
    ~GatePlace();

    StepGate* gate;
};

// Completes once the caller is inside the gate: at once when there is room,
// otherwise when a place is handed on to it. A coroutine cancelled while it
// waits leaves the queue (it throws operation_aborted) and takes no place.
boost::asio::awaitable<GatePlace> enter_gate(StepGate& gate);

// Completes once the next step of `steps` may run (ResponseSteps::ready):
// at once, or when what it waits for resumes it, on the caller's executor,
// without holding a thread meanwhile. True when it had to wait, so that the
// caller looks again at what may have changed in the meantime. A coroutine
// cancelled while it waits throws operation_aborted.
boost::asio::awaitable<bool> until_ready(ResponseSteps& steps);

}  // namespace quarn
