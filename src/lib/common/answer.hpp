// What a request handler gives back: a whole response, or the steps that
// make one. Most answers are cheap and come whole. One that takes many
// milliseconds of work (the feed) comes as steps, so that the network can
// run them one at a time, give way to other connections in between and
// bound how many such answers are made at once; the work still happens on
// the thread that serves the connection.
#pragma once

#include "common/response.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quarn {

// Each call of `next` does a bounded piece of the work (about a quarter of a
// millisecond) and returns nothing while more remains, the response once
// done. It may throw RequestFailure, like a handler. After it has returned
// the response or thrown it is not called again.
//
// Often only part of the work is expensive: the feed first walks the tree
// to learn its validator, which is cheap and may be all a reader that holds
// the feed needs. `needs_gate`, asked before a step, says whether that step
// belongs to the expensive part, which the network bounds (how many such
// answers are made at once); the steps before the first that does run
// without waiting for a place. Once one step has needed a place, it is kept
// until the answer is made, and the question is not asked again. It is a
// cheap question that does not throw. Left empty, every step needs a place.
//
// A step may also need what another answer holds for a while (the lock on a
// file they share). `ready`, asked before each step, says whether the step
// may run now. When it may not, it keeps `resume` and calls it once, from
// any thread, when the step should be asked about again (it is not asked
// before); meanwhile the answer waits without holding a thread, as at the
// gate, and `resume` may come after the answer was given up. Whoever runs
// the steps must ask. Left empty, every step may run at once.
struct ResponseSteps {
    std::function<std::optional<Response>()> next;
    std::function<bool()> needs_gate;
    std::function<bool(std::function<void()> resume)> ready;
};

inline bool next_step_needs_gate(const ResponseSteps& steps) { return !steps.needs_gate || steps.needs_gate(); }

using Answer = std::variant<Response, ResponseSteps>;

// Blocks the calling thread until the next step of `steps` may run.
inline void wait_until_ready(ResponseSteps& steps) {
    if (!steps.ready) return;
    struct Signal {
        std::mutex mutex;
        std::condition_variable resumed;
        bool done = false;
    };
    for (;;) {
        auto signal = std::make_shared<Signal>();
        const bool now = steps.ready([signal] {
            const std::lock_guard lock(signal->mutex);
            signal->done = true;
            signal->resumed.notify_all();
        });
        if (now) return;
        std::unique_lock lock(signal->mutex);
        signal->resumed.wait(lock, [&] { return signal->done; });
    }
}

// The response of an answer, running its steps back to back: for whatever
// needs the whole response at once and has no event loop to give way to.
inline Response whole_response(Answer answer) {
    if (auto* response = std::get_if<Response>(&answer)) return std::move(*response);
    auto& steps = std::get<ResponseSteps>(answer);
    for (;;) {
        wait_until_ready(steps);
        if (auto response = steps.next()) return std::move(*response);
    }
}

}  // namespace quarn
