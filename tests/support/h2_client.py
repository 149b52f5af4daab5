#!/usr/bin/python3
"""A small HTTP/2 client over a raw TLS socket, for the end-to-end tests:
the frames of hostile clients, streams interleaved by hand, and a load that
goes on across self-restarts. Uses Python's h2 package (python3-h2).

  h2_client.py attack KIND PORT ROOT_PEM
      One connection that does KIND (rapid-reset, continuation-flood,
      hpack-bomb, settings-flood, ping-flood, empty-frames, zero-window,
      ids-run-out) and waits for the server to end it. Prints one line:
      "goaway <error code> <last stream id>" then "closed", or "no goaway".
  h2_client.py interleave PORT ROOT_PEM
      Two POSTs to /echo on one connection, their DATA frames interleaved;
      prints each stream's id, status and body, one JSON object.
  h2_client.py slow PORT ROOT_PEM RELEASE_FILE
      On one connection, GET /sleep?s=300 (a handler call that sleeps until
      RELEASE_FILE exists), then GET /a.txt; once /a.txt is answered while
      the call still sleeps, makes RELEASE_FILE and waits for the call's
      answer. Prints what came, a line each.
  h2_client.py crowd PORT ROOT_PEM RELEASE_FILE STREAMS
      STREAMS streams of GET /sleep?s=300 at once on one connection; once
      the server has refused all it will (no stream event for a second
      after the last refusal), makes RELEASE_FILE and waits for the rest.
      Prints "answered N refused M".
  h2_client.py load PORT ROOT_PEM STOP_FILE CONNECTIONS
      CONNECTIONS clients asking for /a.txt, ten streams at a time, until
      STOP_FILE exists. A stream the server refused, or that a GOAWAY says
      it did not process, is asked again on a new connection, as browsers
      do; anything else that ends without its answer is a failure. Prints
      {"answered": n, "connections": n, "goaways": n, "failures": [...]}.

Only 127.0.0.1 is used, every wait is bounded (WAIT_SECONDS, or the
stalled-writer deadline for zero-window).
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack
from hyperframe.frame import ContinuationFrame, DataFrame, HeadersFrame

# After a GOAWAY the streams it names as processed go on (RFC 9113 6.8),
# but h2 4.1 takes the connection for closed and refuses their frames: they
# are let through here.
for _input in (
    "RECV_HEADERS", "RECV_DATA", "RECV_WINDOW_UPDATE", "RECV_PING", "RECV_SETTINGS",
    "RECV_RST_STREAM", "SEND_WINDOW_UPDATE", "SEND_RST_STREAM", "SEND_PING", "SEND_SETTINGS",
):
    h2.connection.H2ConnectionStateMachine._transitions[
        (h2.connection.ConnectionState.CLOSED, getattr(h2.connection.ConnectionInputs, _input))
    ] = (None, h2.connection.ConnectionState.CLOSED)

WAIT_SECONDS = 60
# The server closes a connection whose answers have not moved for 120 s,
# looked at every second.
ZERO_WINDOW_SECONDS = 180


def connect(port, root_pem):
    context = ssl.create_default_context(cafile=root_pem)
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
    sock = context.wrap_socket(raw, server_hostname="localhost")
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit("ALPN chose %r" % sock.selected_alpn_protocol())
    return sock


def new_connection(settings=None):
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
    )
    conn.initiate_connection()
    if settings:
        conn.update_settings(settings)
    return conn


def request(port, path, method="GET"):
    return [
        (":method", method),
        (":scheme", "https"),
        (":authority", "localhost:%d" % port),
        (":path", path),
    ]


def wait_for_end(sock, conn, seconds):
    """Reads until the server's GOAWAY and the end of the connection."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    goaway = None
    while time.monotonic() < deadline:
        try:
            data = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            break
        if not data:
            break
        try:
            events = conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            events = []
        for event in events:
            if isinstance(event, h2.events.ConnectionTerminated):
                goaway = event
        try:
            sock.sendall(conn.data_to_send())
        except OSError:
            pass
    if goaway is None:
        print("no goaway")
        return
    print("goaway %d %d" % (goaway.error_code, goaway.last_stream_id))
    # After its GOAWAY the server closes: an end of stream within the wait.
    sock.settimeout(WAIT_SECONDS)
    try:
        while sock.recv(65536):
            pass
        print("closed")
    except socket.timeout:
        print("still open")
    except (ssl.SSLError, OSError):
        print("closed")


def attack(kind, port, root_pem):
    sock = connect(port, root_pem)
    conn = new_connection(
        {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0} if kind == "zero-window" else None
    )
    out = bytearray(conn.data_to_send())
    encoder = hpack.Encoder()
    wait = WAIT_SECONDS
    if kind == "rapid-reset":
        # Streams opened and cancelled at once, far beyond the limit.
        for _ in range(1000):
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, request(port, "/a.txt"), end_stream=True)
            conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
        out += conn.data_to_send()
    elif kind == "continuation-flood":
        # A header block that never ends, one byte per CONTINUATION frame.
        block = encoder.encode(request(port, "/a.txt") + [("x-filler-%d" % i, "v") for i in range(50)])
        out += HeadersFrame(1, data=block[:1]).serialize()
        for i in range(1, len(block)):
            out += ContinuationFrame(1, data=block[i : i + 1]).serialize()
    elif kind == "hpack-bomb":
        # A 4 KiB field put into the dynamic table once, then named by its
        # index a hundred times: a few hundred bytes on the wire, 400 KiB
        # decoded.
        big = [("x-bomb", "b" * 4000)]
        first = encoder.encode(big)
        index = encoder.encode(big)  # the field by its index, one byte
        block = encoder.encode(request(port, "/a.txt")) + first + index * 100
        out += HeadersFrame(1, data=block, flags=["END_HEADERS", "END_STREAM"]).serialize()
    elif kind == "settings-flood":
        for i in range(100):
            conn.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: 4096 + i})
        out += conn.data_to_send()
    elif kind == "ping-flood":
        for i in range(100):
            conn.ping(i.to_bytes(8, "big"))
        out += conn.data_to_send()
    elif kind == "empty-frames":
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, request(port, "/echo", "POST") + [("content-length", "7")])
        out += conn.data_to_send()
        for _ in range(1000):
            out += DataFrame(stream, data=b"").serialize()
    elif kind == "zero-window":
        # The stream's window is 0 and is never opened: the answer waits.
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, request(port, "/big.bin"), end_stream=True)
        out += conn.data_to_send()
        wait = ZERO_WINDOW_SECONDS
    elif kind == "ids-run-out":
        # The last stream ids a client has: answered, then a GOAWAY tells it
        # to go on over a new connection.
        stream = 0x7FFFFFFF - 10
        conn.send_headers(stream, request(port, "/a.txt"), end_stream=True)
        out += conn.data_to_send()
    else:
        raise SystemExit("no attack " + kind)
    sock.sendall(bytes(out))
    wait_for_end(sock, conn, wait)


def exchange(sock, conn, done, deadline):
    """Reads events until done() says enough; returns them all."""
    seen = []
    while not done(seen):
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit("no answer in time")
        sock.settimeout(left)
        data = sock.recv(65536)
        if not data:
            break
        events = conn.receive_data(data)
        for event in events:
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        seen += events
        sock.sendall(conn.data_to_send())
    return seen


def interleave(port, root_pem):
    sock = connect(port, root_pem)
    conn = new_connection()
    bodies = {}
    for text in ("a=first", "a=second-and-longer"):
        stream = conn.get_next_available_stream_id()
        fields = request(port, "/echo", "POST") + [
            ("content-type", "application/x-www-form-urlencoded"),
            ("content-length", str(len(text))),
        ]
        conn.send_headers(stream, fields)
        bodies[stream] = text
    sock.sendall(conn.data_to_send())
    # One byte of each in turn.
    for at in range(max(len(t) for t in bodies.values())):
        for stream, text in bodies.items():
            if at < len(text):
                conn.send_data(stream, text[at].encode(), end_stream=at == len(text) - 1)
        sock.sendall(conn.data_to_send())
    ended = lambda seen: sum(isinstance(e, h2.events.StreamEnded) for e in seen) >= len(bodies)
    events = exchange(sock, conn, ended, time.monotonic() + WAIT_SECONDS)
    result = {}
    for stream in bodies:
        status = next(
            dict(e.headers).get(":status")
            for e in events
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream
        )
        body = b"".join(
            e.data for e in events if isinstance(e, h2.events.DataReceived) and e.stream_id == stream
        )
        result[str(stream)] = {"status": status, "body": body.decode("latin-1")}
    print(json.dumps(result))


def slow(port, root_pem, release_file):
    sock = connect(port, root_pem)
    conn = new_connection()
    sleeping = conn.get_next_available_stream_id()
    conn.send_headers(sleeping, request(port, "/sleep?s=300"), end_stream=True)
    sock.sendall(conn.data_to_send())
    # The call is under way once the server has noted it.
    calls = os.path.join(os.path.dirname(release_file), "sleep_calls.txt")
    deadline = time.monotonic() + WAIT_SECONDS
    while not os.path.exists(calls) and time.monotonic() < deadline:
        time.sleep(0.01)
    quick = conn.get_next_available_stream_id()
    conn.send_headers(quick, request(port, "/a.txt"), end_stream=True)
    sock.sendall(conn.data_to_send())
    ended = lambda stream: lambda seen: any(
        isinstance(e, h2.events.StreamEnded) and e.stream_id == stream for e in seen
    )
    events = exchange(sock, conn, ended(quick), time.monotonic() + WAIT_SECONDS)
    if not any(isinstance(e, h2.events.StreamEnded) and e.stream_id == sleeping for e in events):
        print("a.txt answered while the call slept")
    open(release_file, "w").close()
    events += exchange(sock, conn, ended(sleeping), time.monotonic() + WAIT_SECONDS)
    body = b"".join(
        e.data for e in events if isinstance(e, h2.events.DataReceived) and e.stream_id == sleeping
    )
    print("the call answered: " + body.decode("latin-1"))


def crowd(port, root_pem, release_file, count):
    sock = connect(port, root_pem)
    conn = new_connection()
    streams = []
    for _ in range(count):
        streams.append(conn.get_next_available_stream_id())
        conn.send_headers(streams[-1], request(port, "/sleep?s=300"), end_stream=True)
    sock.sendall(conn.data_to_send())
    calls = os.path.join(os.path.dirname(release_file), "sleep_calls.txt")
    refused, answered = set(), set()
    # The streams given a place begin their calls; the others are refused.
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        begun = open(calls).read().count("begun\n") if os.path.exists(calls) else 0
        if begun + len(refused) >= count:
            break
        sock.settimeout(0.05)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.StreamReset):
                if event.error_code == h2.errors.ErrorCodes.REFUSED_STREAM:
                    refused.add(event.stream_id)
        sock.sendall(conn.data_to_send())
    open(release_file, "w").close()
    done = lambda seen: len(answered) + len(refused) >= count
    deadline = time.monotonic() + WAIT_SECONDS
    while not done(None) and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.StreamEnded):
                answered.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                refused.add(event.stream_id)
        sock.sendall(conn.data_to_send())
    print("answered %d refused %d" % (len(answered), len(refused)))


class Load:
    """Clients asking for /a.txt over and over until told to stop."""

    def __init__(self, port, root_pem, stop_file):
        self.port, self.root_pem, self.stop_file = port, root_pem, stop_file
        self.lock = threading.Lock()
        self.answered = self.connections = self.goaways = 0
        self.failures = []

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def client(self):
        retry = 0  # requests to ask again on the next connection
        while not os.path.exists(self.stop_file):
            with self.lock:
                self.connections += 1
            try:
                sock = connect(self.port, self.root_pem)
            except OSError as error:
                # Between two processes for a moment: try again.
                time.sleep(0.01)
                continue
            retry = self.connection(sock, retry)

    def connection(self, sock, retry):
        """Serves one connection; returns the requests to ask again."""
        conn = new_connection()
        open_streams = set()
        goaway = None
        wanted = 10
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            stopping = os.path.exists(self.stop_file)
            while goaway is None and not stopping and len(open_streams) < wanted:
                stream = conn.get_next_available_stream_id()
                conn.send_headers(stream, request(self.port, "/a.txt"), end_stream=True)
                open_streams.add(stream)
                retry = max(0, retry - 1)
            try:
                sock.sendall(conn.data_to_send())
            except OSError:
                pass
            if not open_streams:
                sock.close()
                return retry
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = sock.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                data = b""
            if not data:
                # Streams the server neither answered nor named unprocessed
                # in a GOAWAY are lost.
                for stream in open_streams:
                    if goaway is not None and stream > goaway.last_stream_id:
                        retry += 1
                    else:
                        self.fail("stream %d: the connection ended without its answer" % stream)
                sock.close()
                return retry
            deadline = time.monotonic() + WAIT_SECONDS
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    if event.data != b"hello":
                        self.fail("stream %d: body %r" % (event.stream_id, event.data))
                elif isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers).get(":status")
                    if status != "200":
                        self.fail("stream %d: status %s" % (event.stream_id, status))
                elif isinstance(event, h2.events.StreamEnded):
                    open_streams.discard(event.stream_id)
                    with self.lock:
                        self.answered += 1
                elif isinstance(event, h2.events.StreamReset):
                    open_streams.discard(event.stream_id)
                    if event.error_code == h2.errors.ErrorCodes.REFUSED_STREAM:
                        retry += 1
                    else:
                        self.fail("stream %d: reset %d" % (event.stream_id, event.error_code))
                elif isinstance(event, h2.events.ConnectionTerminated):
                    goaway = event
                    with self.lock:
                        self.goaways += 1
                    if event.error_code != 0:
                        self.fail("GOAWAY with error %d" % event.error_code)
                    for stream in [s for s in open_streams if s > event.last_stream_id]:
                        open_streams.discard(stream)
                        retry += 1


def load(port, root_pem, stop_file, connections):
    state = Load(port, root_pem, stop_file)
    threads = [threading.Thread(target=state.client) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(
        json.dumps(
            {
                "answered": state.answered,
                "connections": state.connections,
                "goaways": state.goaways,
                "failures": state.failures[:20],
            }
        )
    )


def main(argv):
    if len(argv) >= 5 and argv[1] == "attack":
        attack(argv[2], int(argv[3]), argv[4])
    elif len(argv) >= 4 and argv[1] == "interleave":
        interleave(int(argv[2]), argv[3])
    elif len(argv) >= 5 and argv[1] == "slow":
        slow(int(argv[2]), argv[3], argv[4])
    elif len(argv) >= 6 and argv[1] == "crowd":
        crowd(int(argv[2]), argv[3], argv[4], int(argv[5]))
    elif len(argv) >= 6 and argv[1] == "load":
        load(int(argv[2]), argv[3], argv[4], int(argv[5]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
