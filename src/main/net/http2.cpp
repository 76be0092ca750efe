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

// The half of the connection that makes its answers in steps, oldest first:
// behind the gate once a step needs it, going to the back of the event
// loop's queue after each step, and waking the other half to send each
// answer made. Meanwhile the other half goes on reading requests and
// answering the connection's other streams, so that a stream waiting for
// the gate, or for its answer, holds none of them up.
asio::awaitable<void> make_answers_in_steps(Http2Engine& engine, StepGate& gate, asio::steady_timer& work,
                                            asio::steady_timer& made) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Sleeps as well while there is no room to make it: the other half
        // wakes this one after each round it sends.
        const Http2AnswerInSteps* oldest = http2_answer_in_steps_to_make(engine);
        if (!oldest) {
            if (!co_await sleep_until_woken(work)) co_return;
            continue;
        }
        const std::int32_t stream_id = oldest->stream_id;
        std::optional<GatePlace> place;
        // One answer, until it is given or its stream is gone; the place in
        // the gate is given back with it.
        for (;;) {
            Http2AnswerInSteps* answer = http2_oldest_answer_in_steps(engine);
            if (!answer || answer->stream_id != stream_id) break;
            if (!place && next_step_needs_gate(answer->steps)) {
                place.emplace(co_await enter_gate(gate));
                // Its client may have reset the stream meanwhile; if not, the
                // costly part begins, and the room is looked at again.
                answer = http2_oldest_answer_in_steps(engine);
                if (answer && answer->stream_id == stream_id) {
                    http2_entered_gate(*answer);
                }
                continue;
            }
            if (!http2_answer_in_steps_to_make(engine)) {
                if (!co_await sleep_until_woken(work)) co_return;
                continue;
            }
            if (answer->steps.ready && co_await until_ready(answer->steps)) continue;  // likewise
            if (http2_step_answer_in_steps(engine)) {
                wake(made);
                break;
            }
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

// The half of the connection that reads requests and sends answers. Sets
// `linger` when it ends the connection while the client may still be
// sending.
asio::awaitable<void> serve_streams(Connection& connection, beast::flat_buffer& buffer, Http2Engine& engine,
                                    const ConnectionLimits& limits, AnswerBudget& budget, asio::steady_timer& work,
                                    asio::steady_timer& made, bool& linger) {
    error_code ec;
    std::vector<asio::const_buffer> pieces;

    // Its first requests may have come with the preface.
    mark_wait(connection, ConnectionWait::working);
    bool healthy = true;
    bool client_done = false;
    std::optional<Clock::time_point> held_back_since;
    const auto receive = [&] {
        const auto data = buffer.data();
        healthy = http2_receive(engine, {static_cast<const char*>(data.data()), data.size()}) && healthy;
        buffer.consume(buffer.size());
    };
    // What the client sent, if anything, without waiting for it.
    const auto take_what_was_sent = [&]() -> bool {
        const std::size_t got = read_if_sent(connection, buffer.prepare(16 * 1024), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        // A client that has said all it will say still gets its answers.
        if (ec == asio::error::eof) {
            client_done = true;
            return true;
        }
        if (ec) return false;
        buffer.commit(got);
        receive();
        return true;
    };
    for (;;) {
        if (buffer.size() > 0) receive();
        // The connection works in rounds: a few of the waiting requests are
        // answered, then the frames of every stream with something to send
        // leave together in one write, then the other connections have
        // their turn. A burst of streams so neither holds all its answers in
        // memory at once nor keeps other connections waiting for the lot,
        // and nghttp2 interleaves the streams frame by frame, so that a small
        // answer need not wait for a big one to end.
        for (;;) {
            for (int answered = 0; healthy && answered < http2_answers_per_round; ++answered) {
                co_await take_turn(connection);
                if (!http2_answer_next(engine)) break;
            }
            if (http2_has_answers_in_steps(engine)) wake(work);
            const auto out = http2_collect_output(engine, http2_round_bytes);
            if (!out) co_return;
            if (out->empty()) break;
            pieces.assign(1, asio::buffer(out->data(), out->size()));
            co_await write_all(connection, pieces, limits.send_timeout, ec);
            if (ec) co_return;
            if (!healthy) continue;
            co_await yield_turn(connection);
            if (client_done) continue;
            // Requests that came meanwhile join the next round.
            if (!take_what_was_sent()) co_return;
        }
        if (!healthy) {  // its GOAWAY has been sent
            linger = true;
            co_return;
        }

        // Deadlines that no frame moves on, PINGs included: the send limit
        // once no DATA can leave for the client's flow control, counted
        // from when the last DATA frame could not; and the limit for a
        // connection with no open stream.
        const auto now = Clock::now();
        const bool data_framed = http2_framed_data_since_asked(engine);
        if (!http2_held_back(engine)) {
            held_back_since.reset();
        } else if (!held_back_since || data_framed) {
            held_back_since = now;
        }
        auto latest = Clock::time_point::max();
        if (held_back_since) latest = *held_back_since + limits.send_timeout;
        if (const auto streamless_since = http2_streamless_since(engine)) {
            latest = std::min(latest, *streamless_since + limits.http2_streamless_timeout);
        }
        const auto wait_at_most = [&](Clock::duration limit) {
            if (latest == Clock::time_point::max() && limit == Clock::duration::max()) {
                clear_deadline(connection);
            } else {
                set_deadline(connection, std::min(limit, latest - now));
            }
        };

        // Answers that wait unmade while other connections hold the
        // process's budget go on once it has room again.
        bool costly = false;
        AnswerBudget* room = http2_waits_for_process_room(engine, costly) ? &budget : nullptr;
        if (http2_has_answers_in_steps(engine) || room) {
            // The client waits for the server: no deadline but those holds
            // against it while answers are being made, and what it sends
            // meanwhile is read and answered.
            wait_at_most(Clock::duration::max());
            if (client_done) {
                co_await (sleep_until_woken(made) || room_in(room, costly));
                if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
                continue;
            }
            error_code readable;
            const auto woken = co_await (
                wait_until_readable(connection, readable) ||
                sleep_until_woken(made) || room_in(room, costly));
            mark_turn(connection);
            if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
            if (woken.index() == 0 && (readable || !take_what_was_sent())) co_return;
            continue;
        }
        if (client_done) co_return;
        if (!http2_wants_io(engine)) {
            linger = true;
            co_return;
        }

        mark_wait(connection, ConnectionWait::idle);
        wait_at_most(limits.idle_timeout);
        const std::size_t got = co_await read_some(connection, buffer.prepare(16 * 1024), ec);
        if (ec) co_return;
        mark_wait(connection, ConnectionWait::working);
        buffer.commit(got);
    }
}

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, beast::flat_buffer& buffer, const RequestHandler& handler,
                                  const ConnectionLimits& limits, StepGate& gate, AnswerBudget& budget) {
    const auto engine = make_http2_engine(handler, limits);
    if (!engine) co_return;
    http2_count_against(*engine, budget);
    // Each half wakes the other: `work` when an answer in steps is waiting
    // to be made, `made` when one is ready to be sent.
    asio::steady_timer work(connection.socket.get_executor());
    asio::steady_timer made(connection.socket.get_executor());
    // The connection ends with its reading half; the other half is then
    // cancelled, also while it waits for the gate, and has given its place
    // back before the connection lingers.
    bool linger = false;
    co_await (serve_streams(connection, buffer, *engine, limits, budget, work, made, linger) ||
              make_answers_in_steps(*engine, gate, work, made));
    if (linger) co_await close_lingering(connection);
}

std::string serve_http2_bytes(std::string_view input, const RequestHandler& handler, const ConnectionLimits& limits) {
    const auto engine = make_http2_engine(handler, limits);
    std::string out;
    if (!engine) return out;
    http2_receive(*engine, input);
    // Answers in steps are made back to back: there is nothing else to do.
    // Those that the connection's budget holds back are made once the
    // frames sent make room, until nothing more can be.
    for (;;) {
        bool made = false;
        while (http2_answer_next(*engine)) made = true;
        while (http2_answer_in_steps_to_make(*engine)) {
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