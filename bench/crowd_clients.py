#!/usr/bin/env python3
"""The crowds of bench/crowd.sh, against one running `website`.

  crowd_clients.py half-heads PORT TLS_PORT ROOT_PEM HOLDERS COUNT NEWCOMER CAP
      COUNT holders fill the house: `plain` ones that send half a request
      head, `tls` ones that do so over TLS after their handshake, or
      `handshake` ones that open a TLS connection and never send a
      ClientHello. Then one newcomer (`plain` or `tls`) asks for /a.txt;
      prints the seconds until it was answered (or "> CAP").
  crowd_clients.py silent PORT COUNT CAP
      COUNT connections that send nothing, then a newcomer as above.
  crowd_clients.py flood PORT PID REAL RATE SECONDS
      REAL kept-alive clients (one request each, then idle) and a keeper,
      then a flood of connect-and-reset clients at RATE a second for
      SECONDS; prints whether the keeper was answered again on its
      connection, the most descriptors the server held, and the newcomers'
      longest wait during the flood.

Only 127.0.0.1 is used. Every wait is bounded.
"""
import multiprocessing
import os
import resource
import socket
import ssl
import struct
import sys
import time

GET = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
HALF_HEAD = b"GET /index.html HTTP/1.1\r\n"


def more_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_answer(sock, deadline):
    """Reads one answer with a Content-length body; True when it came whole."""
    got = b""
    while True:
        end = got.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in got[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(got) >= end + 4 + length:
                return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            return False
        if not chunk:
            return False
        got += chunk


def newcomer_wait(port, tls_port, root_pem, kind, cap):
    """Seconds from connecting until the answer came, None past `cap`."""
    start = time.monotonic()
    deadline = start + cap
    try:
        if kind == "tls":
            raw = socket.create_connection(("127.0.0.1", tls_port), timeout=cap)
            context = ssl.create_default_context(cafile=root_pem)
            sock = context.wrap_socket(raw, server_hostname="localhost")
        else:
            sock = socket.create_connection(("127.0.0.1", port), timeout=cap)
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        sock.sendall(GET)
        ok = read_answer(sock, deadline)
        sock.close()
    except (OSError, ssl.SSLError):
        ok = False
    return time.monotonic() - start if ok else None


def accepted(ports):
    """Connections to `ports` the server has accepted: its side of them has
    an inode (one still in the listen backlog has none). An IPv4 client of
    a socket that takes both families is in the IPv6 table."""
    wanted = {f":{port:04X}" for port in ports}
    count = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[1][-5:] in wanted and fields[3] in ("01", "08") and fields[9] != "0":
                    count += 1
    return count


def wait_accepted(ports, count, cap):
    """Waits until the server has accepted `count` connections: the house
    is full, nobody overtakes a holder still in the backlog."""
    deadline = time.monotonic() + cap
    while accepted(ports) < count and time.monotonic() < deadline:
        time.sleep(0.01)


def show(label, seconds, cap):
    print(f"{label} {seconds:.2f} s" if seconds is not None else f"{label} > {cap} s", flush=True)


def half_heads(port, tls_port, root_pem, holders, count, newcomer, cap):
    held = []
    start = time.monotonic()
    context = ssl.create_default_context(cafile=root_pem)
    for _ in range(count):
        if holders == "plain":
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(HALF_HEAD)
        elif holders == "tls":
            raw = socket.create_connection(("127.0.0.1", tls_port), timeout=cap)
            s = context.wrap_socket(raw, server_hostname="localhost")
            s.sendall(HALF_HEAD)
        else:
            s = socket.create_connection(("127.0.0.1", tls_port))
        held.append(s)
    opened = time.monotonic() - start
    wait_accepted((port, tls_port), count, cap)
    show(f"opened {count} {holders} holders in {opened:.1f} s; {newcomer} newcomer answered after",
         newcomer_wait(port, tls_port, root_pem, newcomer, cap), cap)


def silent(port, count, cap):
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    wait_accepted((port,), min(count, 1024), cap)
    time.sleep(1)
    show(f"{count} silent connections; newcomer answered after",
         newcomer_wait(port, 0, "", "plain", cap), cap)
    del held


def flooder(port, rate, seconds, sent):
    linger = struct.pack("ii", 1, 0)
    end = time.monotonic() + seconds
    n = 0
    start = time.monotonic()
    while time.monotonic() < end:
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            s.connect(("127.0.0.1", port))
            s.close()
            n += 1
        except OSError:
            pass
        ahead = n / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    with sent.get_lock():
        sent.value += n


def flood(port, pid, real, rate, seconds):
    def keep():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(GET)
        if not read_answer(s, time.monotonic() + 30):
            raise SystemExit("a kept-alive client was not answered")
        return s

    keeper = keep()
    others = [keep() for _ in range(real)]
    processes = 4
    sent = multiprocessing.Value("l", 0)
    workers = [multiprocessing.Process(target=flooder, args=(port, rate / processes, seconds, sent))
               for _ in range(processes)]
    for w in workers:
        w.start()
    most_fds = 0
    longest = 0.0
    end = time.monotonic() + seconds
    next_probe = time.monotonic()
    while time.monotonic() < end:
        try:
            most_fds = max(most_fds, len(os.listdir(f"/proc/{pid}/fd")))
        except OSError:
            pass
        if time.monotonic() >= next_probe:
            waited = newcomer_wait(port, 0, "", "plain", 10)
            longest = max(longest, waited if waited is not None else 10.0)
            next_probe = time.monotonic() + 1
        time.sleep(0.02)
    for w in workers:
        w.join()
    try:
        keeper.sendall(GET)
        kept = read_answer(keeper, time.monotonic() + 10)
    except OSError:
        kept = False
    print(f"flood of {sent.value / seconds:.0f} connect-and-reset a second for {seconds} s beside "
          f"{real} idle clients: keeper idle {seconds} s {'answered again' if kept else 'CLOSED'}; "
          f"server descriptors at most {most_fds}; newcomers waited at most {longest:.2f} s",
          flush=True)
    del others


def main():
    more_descriptors()
    what, args = sys.argv[1], sys.argv[2:]
    if what == "half-heads":
        half_heads(int(args[0]), int(args[1]), args[2], args[3], int(args[4]), args[5],
                   float(args[6]))
    elif what == "silent":
        silent(int(args[0]), int(args[1]), float(args[2]))
    elif what == "flood":
        flood(int(args[0]), int(args[1]), int(args[2]), float(args[3]), int(args[4]))
    else:
        raise SystemExit(f"unknown crowd {what}")


if __name__ == "__main__":
    main()
