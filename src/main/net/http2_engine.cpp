#include "main/net/http2_engine.hpp"

#include "common/fd_io.hpp"
#include "common/output.hpp"
#include "main/net/answer_budget.hpp"
#include "main/net/http_date.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <unistd.h>

namespace quarn {

struct Http2Stream {
    HttpRequest request;
    std::size_t header_bytes = 0;
    std::uint64_t body_bytes = 0;
    bool too_large = false;
    bool invalid_path = false;
    // The answer, kept until its body has been sent.
    std::optional<Response> response;
    // The bytes of a body made in memory not yet framed in full, counted
    // against the budgets.
    std::size_t held = 0;
    // Where the next DATA frame's bytes begin, and how many nghttp2 has yet
    // to frame.
    std::uint64_t position = 0;
    std::uint64_t unframed = 0;
    // The end of a small file body, read with its first frame, and where in
    // the file it begins.
    std::unique_ptr<char[]> read_ahead;
    std::size_t read_ahead_size = 0;
    std::uint64_t read_ahead_from = 0;
};

struct Http2Engine {
    const RequestHandler* handler = nullptr;
    ConnectionLimits limits;
    nghttp2_session* session = nullptr;
    // Node-based: the addresses handed to nghttp2 as stream data stay valid.
    std::unordered_map<std::int32_t, Http2Stream> streams;
    // Streams whose heads are complete, in arrival order, not yet answered.
    std::deque<std::int32_t> waiting;
    // Answers being made in steps, oldest first, one at a time.
    std::deque<Http2AnswerInSteps> in_steps;
    // A stream could be neither answered nor reset: its client would wait
    // for ever, so the connection has to end.
    bool failed = false;
    // Frames collected to be sent: the first `output_used` bytes of
    // `output`, which only grows, so that file bytes are read into it
    // without clearing the room first. Collecting stops past `output_limit`.
    std::string output;
    std::size_t output_used = 0;
    std::size_t output_limit = 0;
    // The head of the answer being submitted, kept for its room.
    std::vector<nghttp2_nv> head_fields;
    // What its streams' answers made in memory hold (Http2Stream::held), and
    // the process's budget of the same; none when driven from memory.
    std::size_t held_bytes = 0;
    AnswerBudget* budget = nullptr;
    // Whether a DATA frame was collected since last asked.
    bool data_framed = false;
    // Since when no stream has been open.
    std::chrono::steady_clock::time_point streamless_since = std::chrono::steady_clock::now();
    // Header lists so far past the limit that their streams were reset.
    int huge_header_lists = 0;

    ~Http2Engine() {
        if (session) nghttp2_session_del(session);
        if (budget && held_bytes > 0) release_answer_bytes(*budget, held_bytes);
    }
};

void Http2EngineDeleter::operator()(Http2Engine* engine) const { delete engine; }

namespace {

Http2Engine& engine_of(void* user_data) { return *static_cast<Http2Engine*>(user_data); }

Http2Stream* stream_of(nghttp2_session* session, std::int32_t stream_id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

std::string_view as_view(const std::uint8_t* bytes, std::size_t length) {
    return {reinterpret_cast<const char*>(bytes), length};
}

// Raw control bytes in a path would end up in the log; HTTP/1.1 refuses them
// in the request line, so HTTP/2 does too.
bool is_valid_path(std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// Sizes the next DATA frame of a body; its bytes are not copied into
// nghttp2's frame buffer but written straight after the frame's header by
// send_body_frame.
ssize_t frame_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* data_flags,
                   nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.unframed));
    stream.unframed -= size;
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream.unframed == 0) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
}

// Room for `length` more bytes at the end of the connection's output.
char* output_room(Http2Engine& engine, std::size_t length) {
    const std::size_t needed = engine.output_used + length;
    if (engine.output.size() < needed) engine.output.resize(std::max(needed, 2 * engine.output.size()));
    return engine.output.data() + engine.output_used;
}

void append_output(Http2Engine& engine, const void* bytes, std::size_t length) {
    std::memcpy(output_room(engine, length), bytes, length);
    engine.output_used += length;
}

// The stream's body made in memory has been framed or is dropped: it no
// longer counts.
void release_held(Http2Engine& engine, Http2Stream& stream) {
    if (stream.held == 0) return;
    engine.held_bytes -= stream.held;
    if (engine.budget) release_answer_bytes(*engine.budget, stream.held);
    stream.held = 0;
}

// Reads exactly `length` bytes of the file from `offset` into `into`.
bool read_exactly(int fd, char* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t read = pread_retrying(fd, into, length, offset);
        if (read <= 0) return false;
        into += read;
        length -= static_cast<std::size_t>(read);
        offset += static_cast<std::uint64_t>(read);
    }
    return true;
}

// A file body whose bytes after its first frame are this few is read whole
// with that frame, and its later frames come from memory: a stylesheet
// costs one read, not two. Bounded, since a stream keeps them until its
// client's flow control lets them go.
constexpr std::size_t http2_read_ahead_bytes = 16 * 1024;

// Reads the stream's next `length` file bytes into `into`: from what was
// read ahead, or from the file, reading the rest of a small body ahead.
bool read_file_frame(Http2Stream& stream, const FileBody& file, char* into, std::size_t length) {
    const std::uint64_t ahead_end = stream.read_ahead_from + stream.read_ahead_size;
    if (stream.read_ahead_size > 0 && stream.position >= stream.read_ahead_from &&
        stream.position + length <= ahead_end) {
        std::memcpy(into, stream.read_ahead.get() + (stream.position - stream.read_ahead_from), length);
        return true;
    }
    const std::uint64_t rest = file.offset + file.length - (stream.position + length);
    if (rest == 0 || rest > http2_read_ahead_bytes) return read_exactly(file.file.fd, into, length, stream.position);
    // Not zeroed first: the read fills it.
    stream.read_ahead = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(rest));
    stream.read_ahead_size = static_cast<std::size_t>(rest);
    const iovec pieces[] = {{into, length}, {stream.read_ahead.get(), stream.read_ahead_size}};
    const ssize_t got = preadv_retrying(file.file.fd, pieces, 2, stream.position);
    if (got < 0) return false;
    const auto read = static_cast<std::size_t>(got);
    if (read == length + rest) {
        stream.read_ahead_from = stream.position + length;
        return true;
    }
    // Cut short (the file shrank, or the read was): this frame is completed
    // or fails on its own, and the rest is read when its turn comes.
    stream.read_ahead_size = 0;
    if (read >= length) return true;
    return read_exactly(file.file.fd, into + read, length - read, stream.position + read);
}

// Appends a whole DATA frame to the output: the header nghttp2 made, then
// the body's next bytes, read from the file straight into place. No padding
// is ever asked for (there is no padding callback), so there is none to add.
int send_body_frame(nghttp2_session*, nghttp2_frame*, const std::uint8_t* header, std::size_t length,
                    nghttp2_data_source* source, void* user_data) {
    auto& engine = engine_of(user_data);
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    constexpr std::size_t frame_header_bytes = 9;
    char* frame = output_room(engine, frame_header_bytes + length);
    std::memcpy(frame, header, frame_header_bytes);
    if (auto* text = std::get_if<std::string>(&stream.response->body)) {
        std::memcpy(frame + frame_header_bytes, text->data() + stream.position, length);
        // Framed in full: the text is not needed any more.
        if (stream.unframed == 0) {
            std::string().swap(*text);
            release_held(engine, stream);
        }
    } else {
        const auto& file = std::get<FileBody>(stream.response->body);
        // A file that shrank or broke cannot keep the promised length: the
        // frame is left out and the stream reset.
        if (!read_file_frame(stream, file, frame + frame_header_bytes, length)) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }
    engine.output_used += frame_header_bytes + length;
    engine.data_framed = true;
    stream.position += length;
    return engine.output_used >= engine.output_limit ? NGHTTP2_ERR_PAUSE : 0;
}

// Gives the stream its answer: the head now, the body as flow control
// lets it go. Without a response (the request was abandoned) the stream is
// reset.
void submit_answer(Http2Engine& engine, std::int32_t stream_id, Http2Stream& stream,
                   std::optional<Response> response) {
    const auto reset = [&] {
        if (nghttp2_submit_rst_stream(engine.session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR) != 0) {
            engine.failed = true;
        }
    };
    if (!response) {
        reset();
        return;
    }

    const std::string status = std::to_string(response->status);
    const std::uint64_t length = body_length(*response);
    const std::string length_text = std::to_string(length);
    const bool no_body = status_has_no_body(response->status);

    auto& fields = engine.head_fields;
    fields.clear();
    const auto add = [&](std::string_view name, std::string_view value) {
        fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                          value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& header : response->headers) add(header.name, header.value);
    if (!no_body) add("content-length", length_text);
    add("date", current_http_date());

    const bool send_body = !no_body && length > 0 && stream.request.method != "HEAD";
    stream.response = std::move(response);
    stream.position = 0;
    stream.unframed = 0;
    if (auto* file = std::get_if<FileBody>(&stream.response->body)) stream.position = file->offset;
    if (send_body) stream.unframed = length;
    if (send_body && std::holds_alternative<std::string>(stream.response->body)) {
        stream.held = static_cast<std::size_t>(length);
        engine.held_bytes += stream.held;
        if (engine.budget) hold_answer_bytes(*engine.budget, stream.held);
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = frame_body;
    // nghttp2 copies the header fields before this returns.
    if (nghttp2_submit_response(engine.session, stream_id, fields.data(), fields.size(),
                                send_body ? &provider : nullptr) != 0) {
        reset();
    }
}

// Answers the stream, unless the answer comes in steps: those are made
// beside the connection's other streams (see make_answers_in_steps).
void respond(Http2Engine& engine, std::int32_t stream_id, Http2Stream& stream) {
    if (stream.too_large) return submit_answer(engine, stream_id, stream, protocol_error(431));
    if (stream.invalid_path) return submit_answer(engine, stream_id, stream, protocol_error(400));
    auto answer = start_handler(*engine.handler, stream.request);
    if (!answer) return submit_answer(engine, stream_id, stream, std::nullopt);
    if (auto* steps = std::get_if<ResponseSteps>(&*answer)) {
        engine.in_steps.push_back({stream_id, std::move(*steps)});
        return;
    }
    submit_answer(engine, stream_id, stream, std::move(std::get<Response>(*answer)));
}

// Nothing at all could leave for the stream: neither its window nor the
// connection's has room. A client may open a stream's window only once it
// has the head, so one of the two is enough to make the answer.
bool windows_closed(const Http2Engine& engine, std::int32_t stream_id) {
    return nghttp2_session_get_remote_window_size(engine.session) <= 0 &&
           nghttp2_session_get_stream_remote_window_size(engine.session, stream_id) <= 0;
}

// Whether the answers held leave room for another on this connection and in
// the process.
bool has_room(const Http2Engine& engine) {
    return engine.held_bytes < engine.limits.connection_answer_budget &&
           (!engine.budget || answer_budget_has_room(*engine.budget));
}

// Whether the answer for the stream may be made now: a client that lets
// nothing leave, or has not taken what was made for it, gets no more.
bool may_make_answer(const Http2Engine& engine, std::int32_t stream_id) {
    return has_room(engine) && !windows_closed(engine, stream_id);
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& engine = engine_of(user_data);
    auto& stream = engine.streams[frame->hd.stream_id];
    // nghttp2 has just opened the stream, so this fails only if it did not:
    // a stream that cannot be found again cannot be answered, and is reset.
    if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, &stream) != 0) {
        engine.streams.erase(frame->hd.stream_id);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
}

// A header list this many times past the limit is no request but an attack:
// a table entry named again and again, a few bytes on the wire for each
// copy of it that nghttp2 would check and hand over.
constexpr std::size_t http2_huge_header_lists_past = 4;

// Resets the stream, after which nghttp2 still decodes the rest of the
// block for its table but no longer checks or hands over the values; at the
// second such list the connection ends, and nghttp2 ignores what follows.
int refuse_huge_header_list(Http2Engine& engine, std::int32_t stream_id) {
    if (++engine.huge_header_lists > 1) {
        if (nghttp2_session_terminate_session(engine.session, NGHTTP2_ENHANCE_YOUR_CALM) != 0) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    } else if (nghttp2_submit_rst_stream(engine.session, NGHTTP2_FLAG_NONE, stream_id,
                                         NGHTTP2_ENHANCE_YOUR_CALM) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
              std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length, std::uint8_t,
              void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream = stream_of(session, frame->hd.stream_id);
    if (!stream) return 0;
    auto& engine = engine_of(user_data);
    // Counted the way SETTINGS_MAX_HEADER_LIST_SIZE counts.
    stream->header_bytes += name_length + value_length + 32;
    const std::size_t limit = engine.limits.header_bytes;
    if (stream->header_bytes > http2_huge_header_lists_past * limit) {
        return refuse_huge_header_list(engine, frame->hd.stream_id);
    }
    if (stream->too_large) return 0;
    if (stream->header_bytes > limit) {
        stream->too_large = true;
        stream->request = {};
        return 0;
    }
    const std::string_view name = as_view(name_bytes, name_length);
    const std::string_view value = as_view(value_bytes, value_length);
    if (name == ":method") {
        stream->request.method = value;
    } else if (name == ":path") {
        stream->request.target = value;
        stream->invalid_path = !is_valid_path(value);
    } else if (name == ":authority") {
        stream->request.authority = std::string(value);
    } else if (!name.starts_with(':')) {
        stream->request.headers.push_back({std::string(name), std::string(value)});
    }
    return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Answerable as soon as the head is complete (bodies are never read),
    // but answered by the connection's loop, one at a time.
    if (stream_of(session, frame->hd.stream_id)) engine_of(user_data).waiting.push_back(frame->hd.stream_id);
    return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t*,
                       std::size_t length, void* user_data) {
    auto* stream = stream_of(session, stream_id);
    if (!stream) return 0;
    const std::uint64_t limit = engine_of(user_data).limits.body_bytes;
    const bool was_within = stream->body_bytes <= limit;
    stream->body_bytes += length;
    if (was_within && stream->body_bytes > limit) {
        // The answer went out when the head arrived, so the body is stopped
        // the way HTTP/2 provides for: NO_ERROR once the answer is complete,
        // CANCEL while it is still being sent. REFUSED_STREAM would tell the
        // client that the request was never processed, and invite a retry.
        const bool answered = nghttp2_session_get_stream_local_close(session, stream_id) == 1;
        // Out of memory: the body cannot be stopped, so the connection is.
        if (nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id,
                                      answered ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL) != 0) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
    return 0;
}

int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& engine = engine_of(user_data);
    if (auto* stream = stream_of(session, stream_id)) release_held(engine, *stream);
    // Nothing may reach the stream through nghttp2 once it is erased. The
    // stream is still nghttp2's while it is being closed, so this cannot
    // fail; if it did, the session ends rather than keep a dangling pointer.
    const bool cleared = nghttp2_session_set_stream_user_data(session, stream_id, nullptr) == 0;
    if (engine.streams.erase(stream_id) > 0 && engine.streams.empty()) {
        engine.streamless_since = std::chrono::steady_clock::now();
    }
    return cleared ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

}  // namespace

Http2EnginePtr make_http2_engine(const RequestHandler& handler, const ConnectionLimits& limits,
                                         nghttp2_mem* memory) {
    const auto give_up = [](int error) {
        report_failure("could not start an HTTP/2 session", nghttp2_strerror(error));
        return Http2EnginePtr();
    };
    Http2EnginePtr engine(new Http2Engine);
    engine->handler = &handler;
    engine->limits = limits;

    nghttp2_session_callbacks* callbacks = nullptr;
    if (const int error = nghttp2_session_callbacks_new(&callbacks)) return give_up(error);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_body_frame);

    nghttp2_option* options = nullptr;
    if (const int error = nghttp2_option_new(&options)) {
        nghttp2_session_callbacks_del(callbacks);
        return give_up(error);
    }
    // Bounds against floods, stated here rather than left to the library's
    // build: entries per SETTINGS frame, SETTINGS and PING acknowledgements
    // waiting to be sent, stream resets (1000 at once, 33 a second after
    // that: a client that opens and cancels streams is sent GOAWAY), and
    // CONTINUATION frames after a HEADERS frame (a header block that never
    // ends).
    nghttp2_option_set_max_settings(options, 32);
    nghttp2_option_set_max_outbound_ack(options, 1000);
    nghttp2_option_set_stream_reset_rate_limit(options, 1000, 33);
    nghttp2_option_set_max_continuations(options, 8);

    // nghttp2 leaves the pointer dangling when it fails.
    nghttp2_session* session = nullptr;
    const int made = nghttp2_session_server_new3(&session, callbacks, engine.get(), options, memory);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return give_up(made);
    engine->session = session;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.header_bytes)},
    };
    if (const int error = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings))) {
        return give_up(error);
    }
    return engine;
}

bool http2_receive(Http2Engine& engine, std::string_view bytes) {
    const ssize_t used = nghttp2_session_mem_recv(
        engine.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return used >= 0;
}

std::optional<std::string_view> http2_collect_output(Http2Engine& engine, std::size_t max_bytes) {
    if (engine.failed) return std::nullopt;
    engine.output_used = 0;
    engine.output_limit = max_bytes;
    while (engine.output_used < max_bytes) {
        // DATA frames are appended by send_body_frame during the call; every
        // other frame comes back from it, the frames in the order they leave.
        const std::size_t before = engine.output_used;
        const std::uint8_t* data = nullptr;
        const ssize_t length = nghttp2_session_mem_send(engine.session, &data);
        if (length < 0) return std::nullopt;
        if (length > 0) {
            append_output(engine, data, static_cast<std::size_t>(length));
        } else if (engine.output_used == before) {
            break;
        }
    }
    return std::string_view(engine.output.data(), engine.output_used);
}

bool http2_answer_next(Http2Engine& engine) {
    for (auto at = engine.waiting.begin(); at != engine.waiting.end();) {
        const std::int32_t stream_id = *at;
        auto* stream = stream_of(engine.session, stream_id);
        // A stream the client reset meanwhile is gone and needs no answer.
        if (!stream) {
            at = engine.waiting.erase(at);
            continue;
        }
        if (!has_room(engine)) return false;
        // Passed over until its client lets something leave for it.
        if (windows_closed(engine, stream_id)) {
            ++at;
            continue;
        }
        engine.waiting.erase(at);
        respond(engine, stream_id, *stream);
        return true;
    }
    return false;
}

// The oldest answer in steps whose stream is still open: those whose client
// reset the stream (or that nghttp2 closed) meanwhile are dropped unmade.
Http2AnswerInSteps* http2_oldest_answer_in_steps(Http2Engine& engine) {
    while (!engine.in_steps.empty()) {
        if (stream_of(engine.session, engine.in_steps.front().stream_id)) return &engine.in_steps.front();
        engine.in_steps.pop_front();
    }
    return nullptr;
}

// The oldest answer in steps, when it may go on being made.
Http2AnswerInSteps* http2_answer_in_steps_to_make(Http2Engine& engine) {
    Http2AnswerInSteps* answer = http2_oldest_answer_in_steps(engine);
    if (!answer) return nullptr;
    if (!answer->room_checked) {
        if (!may_make_answer(engine, answer->stream_id)) return nullptr;
        if (answer->costly && engine.budget) {
            auto making = start_making_answer(*engine.budget);
            if (!making) return nullptr;
            answer->making.emplace(std::move(*making));
        }
        answer->room_checked = true;
    }
    return answer;
}

// Runs one step of the oldest answer in steps; true once that answer is
// given to its stream (or the stream reset, when a step failed).
bool http2_step_answer_in_steps(Http2Engine& engine) {
    auto& answer = engine.in_steps.front();
    StepOutcome outcome = run_step(answer.steps);
    if (!outcome.response && !outcome.failed) return false;
    const std::int32_t stream_id = answer.stream_id;
    if (const auto* text = outcome.response ? std::get_if<std::string>(&outcome.response->body) : nullptr;
        text && answer.making) {
        note_answer_made(*engine.budget, text->size());
    }
    // What it was expected to come to counts until the answer itself does.
    const auto making = std::move(answer.making);
    engine.in_steps.pop_front();
    if (auto* stream = stream_of(engine.session, stream_id)) {
        submit_answer(engine, stream_id, *stream, std::move(outcome.response));
    }
    return true;
}

bool http2_held_back(const Http2Engine& engine) {
    for (const auto& [stream_id, stream] : engine.streams) {
        if (stream.unframed > 0) return true;
    }
    for (const std::int32_t stream_id : engine.waiting) {
        if (stream_of(engine.session, stream_id) && windows_closed(engine, stream_id)) return true;
    }
    if (const auto* answer = engine.in_steps.empty() ? nullptr : &engine.in_steps.front()) {
        if (!answer->room_checked && stream_of(engine.session, answer->stream_id) &&
            windows_closed(engine, answer->stream_id)) {
            return true;
        }
    }
    return false;
}

bool http2_wants_io(const Http2Engine& engine) {
    return nghttp2_session_want_read(engine.session) || nghttp2_session_want_write(engine.session);
}

bool http2_waits_for_process_room(const Http2Engine& engine, bool& costly) {
    if (!engine.budget || engine.held_bytes >= engine.limits.connection_answer_budget) return false;
    const auto* answer = engine.in_steps.empty() ? nullptr : &engine.in_steps.front();
    costly = answer && answer->costly && !answer->room_checked;
    if (costly && !answer_budget_has_room(*engine.budget, true)) return true;
    costly = false;
    return (answer || !engine.waiting.empty()) && !answer_budget_has_room(*engine.budget);
}

void http2_entered_gate(Http2AnswerInSteps& answer) {
    answer.room_checked = false;
    answer.costly = true;
}

bool http2_has_answers_in_steps(const Http2Engine& engine) { return !engine.in_steps.empty(); }

void http2_count_against(Http2Engine& engine, AnswerBudget& budget) { engine.budget = &budget; }

bool http2_framed_data_since_asked(Http2Engine& engine) { return std::exchange(engine.data_framed, false); }

std::optional<std::chrono::steady_clock::time_point> http2_streamless_since(const Http2Engine& engine) {
    if (!engine.streams.empty()) return std::nullopt;
    return engine.streamless_since;
}

}  // namespace quarn
