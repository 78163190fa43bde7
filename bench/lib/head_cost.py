#!/usr/bin/env python3
"""What a request head costs the server: memory while it is held, CPU once it is whole.

hold: opens --count connections, sends each a head of --size bytes without the
      empty line that would end it, waits until the server has read them all, and
      prints the server's resident memory (VmRSS of --pid and its threads' process)
      before and after, and the difference per connection and per byte held.
      --trickle sends the bytes a few at a time over --trickle-seconds, the way a
      slow client does, so the server meets every head in small pieces.
cpu:  sends --repeat complete heads of --size bytes on one kept connection
      (GET of --path, one Host line, then fields), reads each answer, and prints
      the server's CPU time (user + system, from /proc/PID/stat) per request.
      --fields N makes the head N short fields instead of lines of --line-length.
wait: while --count clients each send complete heads of --size bytes one after
      another, one more client asks for --small-path on a kept connection every
      few milliseconds and prints how long its answers took (median, p99, max):
      what a large head costs the other connections of the same loop.

The server must already run on --port; --pid names its process.
"""

import argparse
import os
import selectors
import socket
import sys
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def fail(message):
    print(f"head_cost: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    fail("no VmRSS")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15, counted from the pid.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def head_bytes(size, fields, path, port, complete, line_length=100):
    """A request head of size bytes: fields short fields, or lines of line_length bytes."""
    start = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
    lines = []
    left = size - len(start) - (2 if complete else 0)
    if fields:
        # "X00001: 1\r\n": the shortest field a client might send many of.
        for i in range(fields):
            lines.append(b"X%05d: 1\r\n" % i)
    else:
        i = 0
        while left > 0:
            n = min(line_length, left)
            line = b"X%05d: " % i
            line += b"v" * max(0, n - len(line) - 2) + b"\r\n"
            lines.append(line[:n] if n >= len(b"X00000: \r\n") else b"Y" * n)
            left -= len(lines[-1])
            i += 1
    head = start + b"".join(lines)
    if complete:
        head += b"\r\n"
    return head


def hold(args):
    head = head_bytes(args.size, 0, args.path, args.port, False, args.line_length)
    before = rss_kib(args.pid)
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.setblocking(False)
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE, [0])
    piece = max(1, len(head) // 20) if args.trickle else len(head)
    gap = args.trickle_seconds / 20 if args.trickle else 0
    pending = len(socks)
    while pending:
        for key, _ in sel.select(timeout=5):
            sent = key.data
            end = min(len(head), sent[0] + piece)
            try:
                sent[0] += key.fileobj.send(head[sent[0] : end])
            except BlockingIOError:
                continue
            if sent[0] == len(head):
                sel.unregister(key.fileobj)
                pending -= 1
        if gap:
            time.sleep(gap)
    # Let the server read what the kernel holds for it.
    deadline = time.monotonic() + 30
    last = -1
    while time.monotonic() < deadline:
        time.sleep(1)
        now = rss_kib(args.pid)
        if now == last:
            break
        last = now
    after = rss_kib(args.pid)
    held = len(head) * args.count
    per_conn = (after - before) * 1024 / args.count
    print(
        f"connections {args.count}  head {len(head)} B  rss before {before} KiB  "
        f"after {after} KiB  per connection {per_conn / 1024:.2f} KiB  "
        f"per byte held {(after - before) * 1024 / held:.3f}",
        flush=True,
    )
    for s in socks:
        s.close()


def read_answer(sock, buf):
    """Reads one answer framed by Content-Length; returns the bytes after it."""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in buf[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(buf) >= end + 4 + length:
                if not buf.startswith(b"HTTP/1.1 200"):
                    fail(f"answer {buf[:60]!r}")
                return buf[end + 4 + length :]
        data = sock.recv(65536)
        if not data:
            fail("server closed the connection")
        buf += data


def cpu(args):
    head = head_bytes(args.size, args.fields, args.path, args.port, True, args.line_length)
    sock = socket.create_connection(("127.0.0.1", args.port))
    buf = b""
    for _ in range(3):  # warm the loop's pools
        sock.sendall(head)
        buf = read_answer(sock, buf)
    before = cpu_seconds(args.pid)
    for _ in range(args.repeat):
        sock.sendall(head)
        buf = read_answer(sock, buf)
    spent = cpu_seconds(args.pid) - before
    print(
        f"head {len(head)} B  requests {args.repeat}  server CPU {spent:.2f} s  "
        f"per request {spent * 1000 / args.repeat:.3f} ms  "
        f"per byte {spent * 1e9 / args.repeat / len(head):.2f} ns",
        flush=True,
    )


def wait(args):
    head = head_bytes(args.size, 0, args.path, args.port, True, args.line_length)
    stop = threading.Event()

    def flood():
        sock = socket.create_connection(("127.0.0.1", args.port))
        buf = b""
        while not stop.is_set():
            sock.sendall(head)
            buf = read_answer(sock, buf)
        sock.close()

    floods = [threading.Thread(target=flood, daemon=True) for _ in range(args.count)]
    for t in floods:
        t.start()
    time.sleep(0.5)
    small = f"GET {args.small_path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    sock = socket.create_connection(("127.0.0.1", args.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    waits = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        sock.sendall(small)
        buf = read_answer(sock, buf)
        waits.append(time.perf_counter() - start)
        time.sleep(0.002)
    stop.set()
    waits.sort()
    ms = [w * 1000 for w in waits]
    print(
        f"{args.count} clients sending {len(head)} B heads: {args.small_path} answered in "
        f"median {ms[len(ms) // 2]:.2f} ms  p99 {ms[int(len(ms) * 0.99)]:.2f} ms  "
        f"max {ms[-1]:.2f} ms ({len(ms)} requests)",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["hold", "cpu", "wait"])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--path", default="/")
    parser.add_argument("--size", type=int, default=1048576)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--trickle", action="store_true")
    parser.add_argument("--trickle-seconds", type=float, default=10)
    parser.add_argument("--fields", type=int, default=0)
    parser.add_argument("--line-length", type=int, default=100, help="bytes per field line")
    parser.add_argument("--repeat", type=int, default=500)
    parser.add_argument("--small-path", default="/", help="what the waiting client asks for")
    args = parser.parse_args()
    if args.mode == "hold":
        hold(args)
    elif args.mode == "cpu":
        cpu(args)
    else:
        wait(args)


if __name__ == "__main__":
    main()
