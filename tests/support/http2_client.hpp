// An HTTP/2 client in memory: nghttp2's own client session makes the bytes a
// real client would send and reads what the server answers, whether those
// bytes go through memory or a socket.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarn::testing {

// What has arrived on one stream so far; the callbacks create it on first use.
struct ClientStream {
    std::map<std::string, std::string> headers;
    std::string body;
    // The error code the stream closed with. 0 also means a normal end, so read it together with
    // closed.
    std::uint32_t reset = 0;
    bool closed = false;
};

// The session keeps this object's address for its callbacks, so a Client must stay where it was
// constructed.
struct Client {
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, ClientStream> streams;
    bool goaway = false;

    Client() {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        // The callbacks are plain C functions and cannot capture; they reach the Client through
        // the user pointer given when the session is created. Returning 0 lets nghttp2 carry on.
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
                // A repeated header name keeps only its last value.
                static_cast<Client*>(self)->streams[frame->hd.stream_id].headers[std::string(
                    reinterpret_cast<const char*>(name), namelen)] =
                    std::string(reinterpret_cast<const char*>(value), valuelen);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                          void* self) {
                // A body can arrive in several chunks, hence the append.
                static_cast<Client*>(self)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* self) {
                auto& stream = static_cast<Client*>(self)->streams[id];
                stream.closed = true;
                stream.reset = error;
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(self)->goaway = true;
                return 0;
            });
        nghttp2_session_client_new(&session, callbacks, this);
        // The session has its own copy of the callbacks by now.
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 wants SETTINGS as the client's first frame. It is only queued here and leaves
        // with the first bytes_to_send().
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session); }

    // Queues a request without a body and returns its stream id, the key into streams, or a
    // negative nghttp2 error. Nothing is sent until bytes_to_send().
    std::int32_t request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", method}, {":scheme", "http"}, {":authority", "example.org"}, {":path", path}};
        // Pseudo-headers have to come before ordinary ones, so the extra fields go last.
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nv;
        // By reference, because the entries point into these strings; nghttp2 copies them during
        // the submit call.
        for (auto& [name, value] : fields) {
            nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        return nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    }

    std::string bytes_to_send() {
        std::string out;
        const std::uint8_t* data;
        // Each call hands out one piece, valid only until the next call, so it is copied at once.
        // Zero means nothing is left; an error ends the loop too.
        for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) out.append(reinterpret_cast<const char*>(data), n);
        return out;
    }

    // The callbacks run inside this call, so streams is up to date on return. Input may be split
    // anywhere, and replies such as a SETTINGS acknowledgement wait for the next bytes_to_send().
    void receive(const std::string& bytes) {
        nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
};

}  // namespace quarn::testing
