#include "main/net/http1.hpp"

#include "main/net/http1_engine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Bytes the client sent are read in pieces of this size at most.
constexpr std::size_t read_size = 4096;

// Makes an answer in steps, going to the back of the event loop's queue
// after each step, so that one thread making it still serves its other
// connections about every step's time. The steps before the first that
// needs the gate run without it (a feed's walk, which may end in a 304);
// from that step on the place is held to the end. A step that is not
// ready waits for what it needs without the thread. Nothing when a step
// fails, or when the client leaves: it is looked at after every step and
// watched while the request waits at the gate, so that an answer nobody
// waits for is not made on.
//
// The client is waiting for the server, not the other way round: the time
// spent waiting for the gate and making the answer is not held against it,
// and the send time-out starts once the answer is ready to go. The costly
// part, behind the gate, begins only once the process has room for more
// answers held in memory.
asio::awaitable<std::optional<Response>> make_in_steps(Connection& connection, ResponseSteps steps, StepGate& gate,
                                                       AnswerBudget& budget) {
    clear_deadline(connection);
    std::optional<GatePlace> place;
    std::optional<AnswerInMaking> making;
    for (;;) {
        if (!place && next_step_needs_gate(steps)) {
            auto entered = co_await (enter_gate(gate) || until_client_leaves(connection));
            if (entered.index() != 0) co_return std::nullopt;
            place.emplace(std::move(std::get<0>(entered)));
            making.emplace(co_await begin_making_answer(budget));
            if (look_at_client(connection) == ClientSide::gone) co_return std::nullopt;
        }
        // Waiting for what the step needs gives the client time to leave.
        if (steps.ready && co_await until_ready(steps) && look_at_client(connection) == ClientSide::gone) {
            co_return std::nullopt;
        }
        StepOutcome outcome = run_step(steps);
        if (outcome.failed) co_return std::nullopt;
        if (outcome.response) {
            if (const auto* text = std::get_if<std::string>(&outcome.response->body); text && making) {
                note_answer_made(budget, text->size());
            }
            co_return std::move(outcome.response);
        }
        co_await asio::post(connection.socket.get_executor(), asio::use_awaitable);
        if (look_at_client(connection) == ClientSide::gone) co_return std::nullopt;
    }
}

// What the accept loop may close when descriptors run short: a connection
// waiting for a request, not one reading a body it has to drop.
ConnectionWait wait_of(Http1Wait wait) {
    switch (wait) {
    case Http1Wait::next_request: return ConnectionWait::idle;
    case Http1Wait::rest_of_head: return ConnectionWait::head;
    case Http1Wait::body: return ConnectionWait::working;
    }
    return ConnectionWait::working;
}

}  // namespace

// GCC 12 takes the sized operator delete that Asio's coroutine frames
// declare for one that does not match their operator new, and warns about
// this frame in a release build; the two do match. Splitting the answer to
// one request into a coroutine of its own quiets it too, at the cost of a
// frame allocated for every request.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> serve_http1(Connection& connection, beast::flat_buffer& buffer,
                                  const RequestHandler& handler, const ConnectionLimits& limits, StepGate& gate,
                                  AnswerBudget& budget) {
    Http1Engine engine = make_http1_engine(limits, std::move(buffer));
    error_code ec;
    // Reused for every write: the head and the body parts that leave together.
    std::vector<asio::const_buffer> pieces;
    const auto add = [&](std::string_view bytes) {
        if (!bytes.empty()) pieces.emplace_back(bytes.data(), bytes.size());
    };

    for (;;) {
        Http1Step step = http1_next(engine);
        if (const auto* read = std::get_if<Http1Read>(&step)) {
            mark_wait(connection, wait_of(read->wait));
            if (read->restart_clock) set_deadline(connection, http1_wait_limit(read->wait, limits));
            const std::size_t got = co_await read_some(connection, http1_read_space(engine, read_size), ec);
            if (ec) co_return;  // the client left, or the watchdog ended the connection
            http1_received(engine, got);
        } else if (const auto* write = std::get_if<Http1Write>(&step)) {
            pieces.clear();
            add(write->bytes);
            co_await write_all(connection, pieces, limits.send_timeout, ec);
            if (ec) co_return;
            if (write->close_after) break;
        } else {
            auto& request = std::get<Http1Request>(step);
            mark_wait(connection, ConnectionWait::working);
            // No answer is made while the answers the process holds in
            // memory fill its budget; the client waits for the server.
            if (!answer_budget_has_room(budget)) {
                clear_deadline(connection);
                co_await wait_for_answer_room(budget);
                mark_turn(connection);
            }
            set_deadline(connection, limits.send_timeout);
            auto handled = start_handler(handler, request.request);
            if (!handled) break;  // abandoned: closing tells the client
            std::optional<Response> response;
            if (auto* steps = std::get_if<ResponseSteps>(&*handled)) {
                response = co_await make_in_steps(connection, std::move(*steps), gate, budget);
                if (!response) break;
                set_deadline(connection, limits.send_timeout);
                mark_turn(connection);
            } else {
                response = std::move(std::get<Response>(*handled));
            }

            // A body made in memory counts until it has been written.
            const auto* text = std::get_if<std::string>(&response->body);
            const HeldAnswer held(budget, text ? text->size() : 0);
            const Http1Answer answer = http1_answer(engine, std::move(*response));
            if (answer.copy_file_in_kernel) {
                const FileBody& file = *answer.file;
                co_await send_file(connection, answer.head, file.file.fd, file.offset, file.length,
                                   limits.send_timeout, ec);
                if (ec) co_return;
            } else {
                pieces.clear();
                add(answer.head);
                add(answer.text);
                // The head leaves with the text, or with the first part of
                // the file; the rest of the file follows a part at a time.
                for (;;) {
                    if (answer.file) {
                        const auto part = http1_next_file_part(engine);
                        if (!part) co_return;
                        add(*part);
                    }
                    if (pieces.empty()) break;
                    co_await write_all(connection, pieces, limits.send_timeout, ec);
                    if (ec) co_return;
                    pieces.clear();
                    if (!answer.file) break;
                }
            }
            if (answer.close_after) break;
        }
    }
    // The server ends the connection; the client may still be sending.
    co_await close_lingering(connection);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string serve_http1_bytes(std::span<const std::string_view> arrivals, const RequestHandler& handler,
                              const ConnectionLimits& limits) {
    Http1Engine engine = make_http1_engine(limits);
    std::string output;
    // Each arrival is what one read from the socket would return.
    std::size_t next_arrival = 0;
    for (;;) {
        Http1Step step = http1_next(engine);
        if (std::holds_alternative<Http1Read>(step)) {
            while (next_arrival < arrivals.size() && arrivals[next_arrival].empty()) ++next_arrival;
            // The client sends nothing more: the connection would wait, then time out.
            if (next_arrival == arrivals.size()) return output;
            const std::string_view piece = arrivals[next_arrival++];
            const auto space = http1_read_space(engine, piece.size());
            piece.copy(static_cast<char*>(space.data()), piece.size());
            http1_received(engine, piece.size());
        } else if (const auto* write = std::get_if<Http1Write>(&step)) {
            output += write->bytes;
            if (write->close_after) return output;
        } else {
            auto response = run_handler(handler, std::get<Http1Request>(step).request);
            if (!response) return output;
            const Http1Answer answer = http1_answer(engine, std::move(*response));
            output += answer.head;
            output += answer.text;
            while (answer.file) {
                const auto part = http1_next_file_part(engine);
                if (!part) return output;
                if (part->empty()) break;
                output += *part;
            }
            if (answer.close_after) return output;
        }
    }
}

std::string serve_http1_bytes(std::string_view input, const RequestHandler& handler, const ConnectionLimits& limits) {
    return serve_http1_bytes(std::span(&input, 1), handler, limits);
}

}  // namespace quarn
