// HTTP/2 as a value, served with nghttp2: the bytes a client sent go in, and
// out come the frames to send, with the file bytes of their bodies read
// straight into place. HPACK, flow control, streams, SETTINGS, PING and
// GOAWAY are nghttp2's job; this layer turns streams into HttpRequests and
// Responses into frames, and keeps the accounts of the answers held in
// memory. The live loop (http2.hpp) and the in-memory one (tests, fuzzing)
// only move bytes, wait, and make answers in steps when told.
#pragma once

#include "main/net/answer_budget.hpp"
#include "main/net/protocol.hpp"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quarn {

// The connection preface a client opens HTTP/2 with.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2Engine;
struct Http2EngineDeleter {
    void operator()(Http2Engine* engine) const;
};
using Http2EnginePtr = std::unique_ptr<Http2Engine, Http2EngineDeleter>;

// A server session that answers requests with `handler`, which must outlive
// it; none, with the reason on standard error, when nghttp2 cannot make one
// (it is out of memory). `memory` stands in for nghttp2's allocator.
Http2EnginePtr make_http2_engine(const RequestHandler& handler, const ConnectionLimits& limits,
                                         nghttp2_mem* memory = nullptr);

// The answers made in memory and not yet sent count against `budget`, which
// must outlive the connection, as well as against the connection's own.
void http2_count_against(Http2Engine& engine, AnswerBudget& budget);

// Feeds bytes received from the client; requests complete in them wait for
// http2_answer_next. False when the connection must end (a protocol error);
// what is still to be sent (a GOAWAY) can be collected first.
bool http2_receive(Http2Engine& engine, std::string_view bytes);

// Answers the oldest waiting request; false when none is waiting, or when
// the answers held leave no room for another. An answer that comes in steps
// joins those of http2_answer_in_steps_to_make instead.
bool http2_answer_next(Http2Engine& engine);

// The frames ready to be sent, up to about `max_bytes` (a DATA frame is never
// cut), with the frames of every stream that has something to send in the
// order nghttp2 schedules them. The bytes are the connection's own and stay
// valid until the next call. None on a fatal session error, or once an
// answer could not be given at all.
std::optional<std::string_view> http2_collect_output(Http2Engine& engine, std::size_t max_bytes);

// False once both sides are done with the connection (after GOAWAY).
bool http2_wants_io(const Http2Engine& engine);

// Whether answers wait for the client's flow control: once everything that
// could be sent has been collected, a body still has bytes to send, or a
// request waits unanswered because nothing at all could leave for it.
bool http2_held_back(const Http2Engine& engine);

// Whether a DATA frame was collected since last asked.
bool http2_framed_data_since_asked(Http2Engine& engine);

// Since when no stream has been open; none while one is.
std::optional<std::chrono::steady_clock::time_point> http2_streamless_since(const Http2Engine& engine);

// An answer being made in steps, for the stream waiting for it. Made one at
// a time per connection, oldest first.
struct Http2AnswerInSteps {
    std::int32_t stream_id = 0;
    ResponseSteps steps;
    // Whether there was room to make it when it began, and again when it
    // entered the gate (`costly`), where the costly part begins and counts
    // against the process's budget as `making`.
    bool room_checked = false;
    bool costly = false;
    std::optional<AnswerInMaking> making;
};

// Whether answers in steps wait to be made (or are being made).
bool http2_has_answers_in_steps(const Http2Engine& engine);

// The oldest answer in steps whose stream is still open: those whose client
// reset the stream (or that nghttp2 closed) meanwhile are dropped unmade.
Http2AnswerInSteps* http2_oldest_answer_in_steps(Http2Engine& engine);

// The oldest answer in steps, when it may go on being made: a client that
// lets nothing leave, or has not taken what was made for it, gets no more,
// and an answer whose costly part begins needs room in the process's budget.
Http2AnswerInSteps* http2_answer_in_steps_to_make(Http2Engine& engine);

// The answer has entered the gate: its costly part begins, and the room for
// it is looked at again.
void http2_entered_gate(Http2AnswerInSteps& answer);

// Runs one step of the oldest answer in steps (one that
// http2_answer_in_steps_to_make returned); true once that answer is given to
// its stream (or the stream reset, when a step failed).
bool http2_step_answer_in_steps(Http2Engine& engine);

// Whether requests wait unmade for the process's budget alone; `costly`
// when the room waited for is that of an answer in steps entering its
// costly part.
bool http2_waits_for_process_room(const Http2Engine& engine, bool& costly);

}  // namespace quarn
