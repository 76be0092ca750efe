#include "main/net/http2.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <vector>

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// How much one round of a connection answers and sends: a browser's
// requests for a page's assets, or a load generator's eight streams, fit in
// one round.
constexpr int http2_answers_per_round = 16;
constexpr std::size_t http2_round_bytes = 256 * 1024;

using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

// Wakes whatever waits on `signal`; nothing when nothing waits, which is
// why each side looks for work before it waits.
void wake(asio::steady_timer& signal) { signal.cancel(); }

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Sleeps until woken; false once the coroutine has been cancelled (the
// connection is over).
asio::awaitable<bool> sleep_until_woken(asio::steady_timer& signal) {
    error_code ec;
    signal.expires_at(Clock::time_point::max());
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !cancelled(co_await asio::this_coro::cancellation_state);
}

// Completes once `budget` has room; never without one (until cancelled).
asio::awaitable<void> room_in(AnswerBudget* budget, bool costly) {
    if (budget) {
        co_await wait_for_answer_room(*budget, costly);
        co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A connection being served, and what its steps share: the context the
// server hands over (the limits, the gate, the process's budget; the handler
// is the engine's), the two signals by which the halves wake each other, and
// what the reading half knows of its client.
struct Http2Loop {
    Connection& connection;
    beast::flat_buffer& buffer;
    Http2Engine& engine;
    const ConnectionLimits& limits;
    StepGate& gate;
    AnswerBudget& budget;
    // `work` when an answer in steps is waiting to be made, `made` when one
    // is ready to be sent.
    asio::steady_timer work;
    asio::steady_timer made;
    // Reused for every write.
    std::vector<asio::const_buffer> pieces;
    // False once the engine has found a protocol error: its GOAWAY is sent,
    // and nothing more answered.
    bool healthy = true;
    // The client has said all it will say; it still gets its answers.
    bool client_done = false;
    // Since when the answers wait for the client's flow control.
    std::optional<Clock::time_point> held_back_since;
};

// What the reading half does after waiting.
enum class Http2Next { go_on, end, linger };

// Bytes the client sent are read in pieces of this size at most.
constexpr std::size_t read_size = 16 * 1024;

// One answer in steps, until it is given or its stream is gone; the place in
// the gate is given back with it. False once the connection is over.
asio::awaitable<bool> make_answer_in_steps(Http2Loop& loop, std::int32_t stream_id) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<GatePlace> place;
    for (;;) {
        Http2AnswerInSteps* answer = http2_oldest_answer_in_steps(loop.engine);
        if (!answer || answer->stream_id != stream_id) co_return true;
        if (!place && next_step_needs_gate(answer->steps)) {
            place.emplace(co_await enter_gate(loop.gate));
            // Its client may have reset the stream meanwhile; if not, the
            // costly part begins, and the room is looked at again.
            answer = http2_oldest_answer_in_steps(loop.engine);
            if (answer && answer->stream_id == stream_id) http2_entered_gate(*answer);
            continue;
        }
        // Sleeps while there is no room to make it: the other half wakes
        // this one after each round it sends.
        if (!http2_answer_in_steps_to_make(loop.engine)) {
            if (!co_await sleep_until_woken(loop.work)) co_return false;
            continue;
        }
        if (answer->steps.ready && co_await until_ready(answer->steps)) continue;  // likewise
        if (http2_step_answer_in_steps(loop.engine)) {
            wake(loop.made);
            co_return true;
        }
        co_await asio::post(executor, asio::use_awaitable);
    }
}

// The half of the connection that makes its answers in steps, oldest first:
// behind the gate once a step needs it, going to the back of the event
// loop's queue after each step, and waking the other half to send each
// answer made. Meanwhile the other half goes on reading requests and
// answering the connection's other streams, so that a stream waiting for
// the gate, or for its answer, holds none of them up.
asio::awaitable<void> make_answers_in_steps(Http2Loop& loop) {
    for (;;) {
        const Http2AnswerInSteps* oldest = http2_answer_in_steps_to_make(loop.engine);
        if (!oldest) {
            if (!co_await sleep_until_woken(loop.work)) co_return;
            continue;
        }
        if (!co_await make_answer_in_steps(loop, oldest->stream_id)) co_return;
    }
}

// Hands what has been read to the engine.
void receive_buffered(Http2Loop& loop) {
    const auto data = loop.buffer.data();
    loop.healthy = http2_receive(loop.engine, {static_cast<const char*>(data.data()), data.size()}) && loop.healthy;
    loop.buffer.consume(loop.buffer.size());
}

// Hands the engine what the client sent, if anything, without waiting for
// it; false when the connection has failed.
bool take_what_was_sent(Http2Loop& loop) {
    error_code ec;
    const std::size_t got = read_if_sent(loop.connection, loop.buffer.prepare(read_size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec == asio::error::eof) {
        loop.client_done = true;
        return true;
    }
    if (ec) return false;
    loop.buffer.commit(got);
    receive_buffered(loop);
    return true;
}

// Answers a round's worth of the waiting requests, and wakes the other half
// when answers in steps wait for it.
asio::awaitable<void> answer_round(Http2Loop& loop) {
    for (int answered = 0; loop.healthy && answered < http2_answers_per_round; ++answered) {
        co_await take_turn(loop.connection);
        if (!http2_answer_next(loop.engine)) break;
    }
    if (http2_has_answers_in_steps(loop.engine)) wake(loop.work);
}

// The connection works in rounds: a few of the waiting requests are
// answered, then the frames of every stream with something to send leave
// together in one write, then the other connections have their turn. A
// burst of streams so neither holds all its answers in memory at once nor
// keeps other connections waiting for the lot, and nghttp2 interleaves the
// streams frame by frame, so that a small answer need not wait for a big
// one to end. Sends rounds until there is nothing to send; false when the
// connection has failed.
asio::awaitable<bool> send_rounds(Http2Loop& loop) {
    for (;;) {
        co_await answer_round(loop);
        const auto out = http2_collect_output(loop.engine, http2_round_bytes);
        if (!out) co_return false;
        if (out->empty()) co_return true;
        loop.pieces.assign(1, asio::buffer(out->data(), out->size()));
        error_code ec;
        co_await write_all(loop.connection, loop.pieces, loop.limits.send_timeout, ec);
        if (ec) co_return false;
        if (!loop.healthy) continue;
        co_await yield_turn(loop.connection);
        if (loop.client_done) continue;
        // Requests that came meanwhile join the next round.
        if (!take_what_was_sent(loop)) co_return false;
    }
}

// The deadline that no frame moves on, PINGs included: the send limit once
// no DATA can leave for the client's flow control, counted from when the
// last DATA frame could not; and the limit for a connection with no open
// stream. The latest time point when neither holds.
Clock::time_point deadline_without_frames(Http2Loop& loop, Clock::time_point now) {
    const bool data_framed = http2_framed_data_since_asked(loop.engine);
    if (!http2_held_back(loop.engine)) {
        loop.held_back_since.reset();
    } else if (!loop.held_back_since || data_framed) {
        loop.held_back_since = now;
    }
    auto latest = Clock::time_point::max();
    if (loop.held_back_since) latest = *loop.held_back_since + loop.limits.send_timeout;
    if (const auto streamless_since = http2_streamless_since(loop.engine)) {
        latest = std::min(latest, *streamless_since + loop.limits.http2_streamless_timeout);
    }
    return latest;
}

// The wait about to begin lasts `limit` from `now` at most, and ends by
// `latest` in any case.
void limit_wait(Connection& connection, Clock::time_point now, Clock::time_point latest, Clock::duration limit) {
    if (latest == Clock::time_point::max() && limit == Clock::duration::max()) {
        clear_deadline(connection);
    } else {
        set_deadline(connection, std::min(limit, latest - now));
    }
}

// While answers are being made, or wait for room in the process's budget
// (`room`), the client waits for the server: no deadline but that without
// frames holds against it, and what it sends meanwhile is read and answered.
asio::awaitable<Http2Next> wait_for_answers(Http2Loop& loop, Clock::time_point now, Clock::time_point latest,
                                            AnswerBudget* room, bool costly) {
    limit_wait(loop.connection, now, latest, Clock::duration::max());
    if (loop.client_done) {
        co_await (sleep_until_woken(loop.made) || room_in(room, costly));
        co_return cancelled(co_await asio::this_coro::cancellation_state) ? Http2Next::end : Http2Next::go_on;
    }
    error_code readable;
    const auto woken = co_await (wait_until_readable(loop.connection, readable) || sleep_until_woken(loop.made) ||
                                 room_in(room, costly));
    mark_turn(loop.connection);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Http2Next::end;
    if (woken.index() == 0 && (readable || !take_what_was_sent(loop))) co_return Http2Next::end;
    co_return Http2Next::go_on;
}

// Waits for the client's next bytes, within the idle limit.
asio::awaitable<Http2Next> wait_for_requests(Http2Loop& loop, Clock::time_point now, Clock::time_point latest) {
    mark_wait(loop.connection, ConnectionWait::idle);
    limit_wait(loop.connection, now, latest, loop.limits.idle_timeout);
    error_code ec;
    const std::size_t got = co_await read_some(loop.connection, loop.buffer.prepare(read_size), ec);
    if (ec) co_return Http2Next::end;
    mark_wait(loop.connection, ConnectionWait::working);
    loop.buffer.commit(got);
    co_return Http2Next::go_on;
}

// Once everything that could be sent has been: waits for whatever comes
// next, or ends the connection.
asio::awaitable<Http2Next> wait_for_more(Http2Loop& loop) {
    if (!loop.healthy) co_return Http2Next::linger;  // its GOAWAY has been sent
    const auto now = Clock::now();
    const auto latest = deadline_without_frames(loop, now);
    // Answers that wait unmade while other connections hold the process's
    // budget go on once it has room again.
    bool costly = false;
    AnswerBudget* room = http2_waits_for_process_room(loop.engine, costly) ? &loop.budget : nullptr;
    if (http2_has_answers_in_steps(loop.engine) || room) {
        co_return co_await wait_for_answers(loop, now, latest, room, costly);
    }
    if (loop.client_done) co_return Http2Next::end;
    if (!http2_wants_io(loop.engine)) co_return Http2Next::linger;
    co_return co_await wait_for_requests(loop, now, latest);
}

// The half of the connection that reads requests and sends answers. Sets
// `linger` when it ends the connection while the client may still be
// sending.
asio::awaitable<void> serve_streams(Http2Loop& loop, bool& linger) {
    // Its first requests may have come with the preface.
    mark_wait(loop.connection, ConnectionWait::working);
    for (;;) {
        if (loop.buffer.size() > 0) receive_buffered(loop);
        if (!co_await send_rounds(loop)) co_return;
        const Http2Next next = co_await wait_for_more(loop);
        if (next == Http2Next::go_on) continue;
        linger = next == Http2Next::linger;
        co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, beast::flat_buffer& buffer, const RequestHandler& handler,
                                  const ConnectionLimits& limits, StepGate& gate, AnswerBudget& budget) {
    const auto engine = make_http2_engine(handler, limits);
    if (!engine) co_return;
    http2_count_against(*engine, budget);
    const auto executor = connection.socket.get_executor();
    Http2Loop loop{connection, buffer, *engine, limits, gate, budget, asio::steady_timer(executor),
                   asio::steady_timer(executor)};
    // The connection ends with its reading half; the other half is then
    // cancelled, also while it waits for the gate, and has given its place
    // back before the connection lingers.
    bool linger = false;
    co_await (serve_streams(loop, linger) || make_answers_in_steps(loop));
    if (linger) co_await close_lingering(connection);
}

std::string serve_http2_bytes(std::string_view input, const RequestHandler& handler, const ConnectionLimits& limits) {
    const auto engine = make_http2_engine(handler, limits);
    std::string out;
    if (!engine) return out;
    // After a protocol error, as on a connection, what is still to be sent
    // (its GOAWAY) goes out and nothing more is answered.
    const bool healthy = http2_receive(*engine, input);
    // Answers in steps are made back to back: there is nothing else to do.
    // Those that the connection's budget holds back are made once the
    // frames sent make room, until nothing more can be.
    for (;;) {
        bool made = false;
        while (healthy && http2_answer_next(*engine)) made = true;
        while (healthy && http2_answer_in_steps_to_make(*engine)) {
            http2_step_answer_in_steps(*engine);
            made = true;
        }
        // Unbounded here: flow control limits what a stream may send anyway.
        const auto frames = http2_collect_output(*engine, std::numeric_limits<std::size_t>::max());
        if (!frames) break;
        out += *frames;
        if (!made && frames->empty()) break;
    }
    return out;
}

}  // namespace quarn