#!/usr/bin/python3
"""Hostile HTTP/2 clients, frame by frame, for the end-to-end tests.

    h2_abuse.py PORT SCENARIO       plays one scenario (list: all of them)
    h2_abuse.py PORT paths HEX...   asks for each path (hex-encoded bytes) on
                                    a fresh connection
    h2_abuse.py PORT window_zero_feeds PID
                                    a hundred feeds behind shut windows,
                                    watching the memory of process PID

Each connection opens with the preface, plays its frames, then reads what the
server answers until it closes the connection, the scenario's last request
(the marker) has ended, or the wait runs out. Prints one fact per line:

    sent_frames N        frames sent
    send_blocked 0|1     a send waited in vain: the server stopped reading
    send_failed 0|1      the server closed the connection while we sent
    goaway CODE          error code of the server's first GOAWAY
    closed 0|1           the server closed the connection
    marker STATUS        status of the marker request, when answered
    status STREAM CODE   a response head
    reset STREAM CODE    an RST_STREAM from the server
    ping_acks N          PING frames acknowledged
    resident_growth_kb N the most the server's resident memory grew
    body STREAM HEX      a response body (paths only)
    body_length STREAM N the length of a response body
"""

import socket
import struct
import sys
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = 0x1
ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20

CANCEL = 0x8
INITIAL_WINDOW = 65535


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in pairs))


class Client:
    def __init__(self, port, agent):
        self.port = port
        self.agent = agent
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(5)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 20
        self.next_stream = 1
        self.sent_frames = 0
        self.send_blocked = False
        self.send_failed = False
        self.closed = False
        self.buffer = b""
        self.blocks = {}
        self.ended = set()  # streams the server has ended or reset
        self.goaway = None
        self.statuses = []
        self.resets = []
        self.bodies = {}
        self.ping_acks = 0
        self.connection_window = INITIAL_WINDOW
        self.stream_windows = {}

    def send(self, data, frames=1):
        if self.send_blocked or self.send_failed:
            return
        self.sock.settimeout(5)
        try:
            self.sock.sendall(data)
            self.sent_frames += frames
        except socket.timeout:
            self.send_blocked = True
        except OSError:
            self.send_failed = True

    def start(self):
        self.send(PREFACE, 0)
        self.send(settings())

    def block(self, path="/assets/css/site.css", extra=()):
        headers = [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1:%d" % self.port),
                   (":path", path), ("user-agent", self.agent)]
        return self.encoder.encode(headers + list(extra))

    def stream_id(self):
        stream = self.next_stream
        self.next_stream += 2
        self.stream_windows[stream] = INITIAL_WINDOW
        return stream

    def request(self, path="/assets/css/site.css", extra=(), end_stream=True):
        stream = self.stream_id()
        flags = END_HEADERS | (END_STREAM if end_stream else 0)
        self.send(frame(HEADERS, flags, stream, self.block(path, extra)))
        return stream

    def process(self, kind, flags, stream, payload):
        if kind == GOAWAY and self.goaway is None:
            self.goaway = struct.unpack(">I", payload[4:8])[0]
        elif kind == RST_STREAM:
            self.resets.append((stream, struct.unpack(">I", payload)[0]))
            self.ended.add(stream)
        elif kind == PING and flags & ACK:
            self.ping_acks += 1
        elif kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0), 0)
        elif kind == WINDOW_UPDATE:
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream == 0:
                self.connection_window += increment
            elif stream in self.stream_windows:
                self.stream_windows[stream] += increment
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS and flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if kind == HEADERS and flags & PRIORITY_FLAG:
                payload = payload[5:]
            self.blocks[stream] = self.blocks.get(stream, b"") + payload
            if flags & END_HEADERS:
                fields = dict(self.decoder.decode(self.blocks.pop(stream), raw=True))
                self.statuses.append((stream, int(fields.get(b":status", b"0"))))
        elif kind == DATA:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            self.bodies[stream] = self.bodies.get(stream, b"") + payload
        if kind in (HEADERS, DATA) and flags & END_STREAM:
            self.ended.add(stream)

    def pump(self, wait):
        """Reads for up to `wait` seconds and handles every whole frame: "data",
        "quiet" when nothing came, or "closed"."""
        if self.closed:
            return "closed"
        self.sock.settimeout(wait)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return "quiet"
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return "closed"
        self.buffer += chunk
        while len(self.buffer) >= 9:
            length = struct.unpack(">I", b"\0" + self.buffer[:3])[0]
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            self.process(kind, flags, stream, payload)
        return "data"

    def read_until_ended(self, marker, wait):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and (marker is None or marker not in self.ended):
            if self.pump(0.2) == "closed":
                return
        # Resets are sent ahead of response heads, so the marker may end
        # first: what was answered together with it comes right after.
        while time.monotonic() < deadline and self.pump(0.3) == "data":
            pass

    def report(self, marker):
        print("sent_frames %d" % self.sent_frames)
        print("send_blocked %d" % self.send_blocked)
        print("send_failed %d" % self.send_failed)
        if self.goaway is not None:
            print("goaway %d" % self.goaway)
        print("closed %d" % self.closed)
        for stream, status in self.statuses:
            if stream == marker:
                print("marker %d" % status)
            print("status %d %d" % (stream, status))
        for stream, code in self.resets:
            print("reset %d %d" % (stream, code))
        for stream, body in sorted(self.bodies.items()):
            print("body_length %d %d" % (stream, len(body)))
        print("ping_acks %d" % self.ping_acks)


# Each scenario plays its frames and returns the stream whose end ends the
# reading (None: read until the server closes or the wait runs out).

def rapid_reset(client):
    # Requests cancelled as soon as they are sent, thousands of times.
    for _ in range(3000):
        stream = client.stream_id()
        client.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, client.block("/blog")) +
                    frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)), 2)
    return client.request()


def settings_flood(client):
    # Each SETTINGS frame asks for an acknowledgement that is never read.
    client.send(settings() * 50000, 50000)
    return client.request()


def ping_flood(client):
    ping = frame(PING, 0, 0, b"12345678")
    for _ in range(200):
        client.send(ping * 1000, 1000)
    return client.request()


def settings_entries(client):
    client.send(settings(*[(0x3, 100)] * 64))
    return client.request()


def endless_headers(client):
    # A header block that goes on in CONTINUATION frames and never ends.
    stream = client.stream_id()
    head = client.block()
    filler = client.encoder.encode([("x-filler-%d" % i, "f" * 50) for i in range(400)])
    client.send(frame(HEADERS, 0, stream, head))
    for at in range(0, len(filler), 64):
        client.send(frame(CONTINUATION, 0, stream, filler[at:at + 64]))
    return None


def empty_continuations(client):
    stream = client.stream_id()
    client.send(frame(HEADERS, 0, stream, client.block()))
    client.send(frame(CONTINUATION, 0, stream) * 10000, 10000)
    return None


def send_bomb(client, references):
    # One large value in the dynamic table, then named by its index again and
    # again: a few bytes on the wire that decode into megabytes. A block
    # longer than a frame goes on in CONTINUATION frames.
    head = client.block()
    big = client.encoder.encode([("x-big", "b" * 4000)])
    stream = client.stream_id()
    newest_entry = bytes([0x80 | 62])
    block = head + big + newest_entry * references
    pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)]
    frames = [frame(HEADERS if index == 0 else CONTINUATION,
                    (END_STREAM if index == 0 else 0) | (END_HEADERS if index == len(pieces) - 1 else 0),
                    stream, piece) for index, piece in enumerate(pieces)]
    client.send(b"".join(frames), len(frames))


def hpack_over_limit(client):
    # Past the header limit, but not by far: refused with 431.
    send_bomb(client, 5)
    return client.request()


def hpack_bomb(client):
    send_bomb(client, 1000)
    return client.request()


def hpack_bomb_full(client):
    # As many references as a HEADERS frame and 8 CONTINUATION frames hold.
    send_bomb(client, 9 * 16384 - 4200)
    return client.request()


def hpack_bomb_twice(client):
    send_bomb(client, 1000)
    send_bomb(client, 1000)
    return client.request()


def too_many_streams(client):
    # Requests that never end keep their streams open.
    for _ in range(150):
        client.request(end_stream=False)
    return client.request()


def priority_flood(client):
    # Priorities for tens of thousands of streams that are never opened.
    for base in range(0, 50000, 1000):
        client.send(b"".join(frame(PRIORITY, 0, 2 * i + 1001, struct.pack(">IB", 2 * i + 999, 15))
                             for i in range(base, base + 1000)), 1000)
    return client.request()


def empty_data_flood(client):
    stream = client.request("/blog", end_stream=False)
    client.send(frame(DATA, 0, stream) * 100000, 100000)
    client.send(frame(DATA, END_STREAM, stream))
    return client.request()


def endless_body(client):
    # A request body sent as fast as flow control allows, and never ended.
    stream = client.request("/blog", end_stream=False)
    chunk = b"x" * 16384
    limit = 8 << 20
    sent = 0
    deadline = time.monotonic() + 20
    while sent < limit and stream not in dict(client.resets) and time.monotonic() < deadline:
        while (sent < limit and client.connection_window >= len(chunk) and
               client.stream_windows[stream] >= len(chunk)):
            client.send(frame(DATA, 0, stream, chunk))
            sent += len(chunk)
            client.connection_window -= len(chunk)
            client.stream_windows[stream] -= len(chunk)
        if client.pump(0.2) == "closed" or client.send_failed:
            break
    print("body_bytes %d" % sent)
    return client.request()


def resident_kb(pid):
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def window_zero_feeds(client, pid):
    # Streams whose windows stay shut ask for the feed a hundred times, and a
    # PING now and then makes the connection look alive: the server makes
    # only what its budget of answers held leaves room for.
    client.send(settings((0x4, 0)))
    before = most = resident_kb(pid)
    for _ in range(100):
        client.request("/feed")
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline and not client.closed:
        client.send(frame(PING, 0, 0, b"still in"))
        pinged = time.monotonic()
        while time.monotonic() < pinged + 0.5 and client.pump(0.1) != "closed":
            pass
        most = max(most, resident_kb(pid))
    print("resident_growth_kb %d" % (most - before))
    client.ended.add(0)
    return 0


def h2_framing(client):
    # Framing that would confuse an HTTP/1.1 hop behind us, and header fields
    # HTTP/2 forbids: each such stream is refused, the connection lives on.
    stream = client.request("/blog", [("content-length", "5")], end_stream=False)
    client.send(frame(DATA, END_STREAM, stream, b"0123456789"))
    client.request("/blog", [("transfer-encoding", "chunked")])
    client.request("/blog", [("connection", "close")])
    client.request("/blog", [("X-Upper", "1")])
    client.request("/blog", [("x-bad", "a\r\nb")])
    return client.request("/blog")


def goaway_after_answers(client):
    # Answers the client has not read yet when a protocol error, with more
    # bytes behind it, ends the connection: they and the GOAWAY must still
    # reach it, not a reset that throws them away.
    # More than the client's kernel takes in while it does not read: the
    # rest waits in the server's.
    client.send(settings((0x4, 1 << 24)))
    client.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 24)))
    for _ in range(3):
        client.request("/assets/linger.bin")
    time.sleep(0.5)
    client.send(frame(DATA, 0, 0, b"x") + bytes(64 * 1024))
    time.sleep(0.5)
    return None


INVALID = {
    # name: frames sent after the preface and an empty SETTINGS frame
    "data_on_stream_zero": frame(DATA, 0, 0, b"x"),
    "headers_on_even_stream": None,  # made with the connection's encoder
    "window_update_zero": frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0)),
    "oversized_frame": frame(PING, 0, 0, b"x" * 20000),
    "short_ping": frame(PING, 0, 0, b"1234567"),
    "enable_push_2": settings((0x2, 2)),
    "window_too_large": settings((0x4, 0x80000000)),
    "bad_hpack_index": frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\xff\xff\xff\x0f"),
    "continuation_alone": frame(CONTINUATION, END_HEADERS, 1, b"\x82"),
    "goaway_on_a_stream": frame(GOAWAY, 0, 1, struct.pack(">II", 0, 0)),
    "settings_bad_length": frame(SETTINGS, 0, 0, b"\0\0\0"),
    "rst_on_idle_stream": frame(RST_STREAM, 0, 7, struct.pack(">I", 0)),
    "window_overflow": frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)) * 2,
}


def invalid(name):
    def play(client):
        if name == "headers_on_even_stream":
            client.send(frame(HEADERS, END_HEADERS | END_STREAM, 2, client.block()))
        else:
            client.send(INVALID[name])
        return None
    return play


SCENARIOS = {
    "rapid_reset": rapid_reset,
    "settings_flood": settings_flood,
    "ping_flood": ping_flood,
    "settings_entries": settings_entries,
    "endless_headers": endless_headers,
    "empty_continuations": empty_continuations,
    "hpack_over_limit": hpack_over_limit,
    "hpack_bomb": hpack_bomb,
    "hpack_bomb_full": hpack_bomb_full,
    "hpack_bomb_twice": hpack_bomb_twice,
    "too_many_streams": too_many_streams,
    "priority_flood": priority_flood,
    "empty_data_flood": empty_data_flood,
    "endless_body": endless_body,
    "h2_framing": h2_framing,
    "goaway_after_answers": goaway_after_answers,
}
for _name in INVALID:
    SCENARIOS["invalid:" + _name] = invalid(_name)


def agent_for(name):
    # "Linux" makes every request one that may be counted as a visit.
    return "Mozilla/5.0 (X11; Linux x86_64) h2-abuse/" + name


def ask_paths(port, hex_paths):
    for index, hex_path in enumerate(hex_paths):
        client = Client(port, agent_for("paths"))
        client.start()
        stream = client.request(bytes.fromhex(hex_path), [("x-forwarded-for", "10.9.9.%d" % (index % 250))])
        client.read_until_ended(stream, 10)
        status = dict(client.statuses).get(stream)
        reset = dict(client.resets).get(stream)
        print("path %d %s %s %s" % (index, "-" if status is None else status, "-" if reset is None else reset,
                                    client.bodies.get(stream, b"").hex() or "-"))
        client.sock.close()


def main():
    port, name = int(sys.argv[1]), sys.argv[2]
    if name == "list":
        print("\n".join(SCENARIOS))
        return
    if name == "paths":
        ask_paths(port, sys.argv[3:])
        return
    client = Client(port, agent_for(name))
    client.start()
    if name == "window_zero_feeds":
        marker = window_zero_feeds(client, sys.argv[3])
    else:
        marker = SCENARIOS[name](client)
    client.read_until_ended(marker, 20)
    client.report(marker)


if __name__ == "__main__":
    main()
