#!/usr/bin/env python3
"""Hostile clients for bench/run: one case per run, against the server on the port.

Every case ends with one line on standard output:

    result requests=R conns=C answers=STATUS:COUNT,... [key=value ...]

requests: the requests whose cost the server's CPU time is divided by (0: the
case gives no CPU figure); conns: the connections whose memory the server's
PSS growth is divided by (0: no memory figure); answers: what the server sent
back, by status line code ("reset": the connection was reset before any
answer, "closed": closed without one, "none": still open without one), and
for fd-exhaustion "wrong" counts answers that were neither a 5xx nor the
right one (the file, the missing file's 404, the index page).

A case that holds connections (held-head, slow-heads, slow-bodies,
pipeline-noread) prints "hold C" once they are in place and waits for SIGUSR1
(the harness reads the server's memory meanwhile) before it lets them go.
"""

import argparse
import multiprocessing
import os
import selectors
import signal
import socket
import sys
import time
from collections import Counter

PORT = 8080
MIB = 1024 * 1024


def fail(message):
    print(f"hostile: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_of(data):
    if not data:
        return None
    line = data.split(b"\r\n", 1)[0].split(b" ")
    return line[1].decode("ascii", "replace") if len(line) > 1 else "garbled"


def read_answer(sock, data=b""):
    """Reads one answer framed by Content-Length, starting with the bytes already
    received; returns (status, body bytes, closed)."""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return (status_of(data) or "reset", 0, True)
        except socket.timeout:
            return (status_of(data) or "none", 0, False)
        if not chunk:
            return (status_of(data) or "closed", 0, True)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    status = status_of(head)
    got = len(body)
    closed = False
    while length is None or got < length:
        try:
            chunk = sock.recv(MIB)
        except (ConnectionResetError, socket.timeout):
            closed = True
            break
        if not chunk:
            closed = True
            break
        got += len(chunk)
    return (status, got, closed or length is None)


def fields_head(target, fill, field_bytes, extra=b""):
    """A request head of about `fill` bytes made of fields of `field_bytes` bytes each."""
    start = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n".encode() + extra
    out = [start]
    size = len(start) + 2
    i = 0
    while size + field_bytes <= fill:
        name = f"X-F{i:06d}: ".encode()
        out.append(name + b"a" * (field_bytes - len(name) - 2) + b"\r\n")
        size += field_bytes
        i += 1
    return b"".join(out)


def exchange(head, answers):
    """Sends a whole head on a new connection and reads the whole answer. It
    reads while it sends: a server that answers early and closes must not lose
    its answer to the reset that sending on would bring."""
    sock = connect()
    sock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    sent = 0
    data = b""
    status = None
    while status is None:
        events = sel.select(30)
        if not events:
            status = "none"
        for _, mask in events:
            if mask & selectors.EVENT_READ:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    chunk = None
                if not chunk:
                    status = status_of(data) or ("reset" if chunk is None else "closed")
                    break
                data += chunk
                if sent < len(head) and b"\r\n" in data:
                    status = status_of(data)  # answered before the head was whole
            if mask & selectors.EVENT_WRITE and sent < len(head):
                try:
                    sent += sock.send(head[sent : sent + 262144])
                except (BrokenPipeError, ConnectionResetError):
                    sent = len(head)
                if sent >= len(head):
                    sel.modify(sock, selectors.EVENT_READ)
                    sock.setblocking(True)
                    sock.settimeout(30)
                    status, _, _ = read_answer(sock, data)
                    break
    sel.close()
    answers[status] += 1
    sock.close()


def send_for(head, seconds, queue):
    answers = Counter()
    stop_at = time.monotonic() + seconds
    while time.monotonic() < stop_at:
        exchange(head, answers)
    queue.put(answers)


def run_for(head, seconds, workers=4):
    """Sends the head over and over from `workers` processes for `seconds`,
    a new connection each time, so that the server's CPU time over the case
    rests on many clock ticks; returns the requests sent and their answers."""
    queue = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=send_for, args=(head, seconds, queue)) for _ in range(workers)]
    for p in procs:
        p.start()
    answers = Counter()
    for _ in procs:
        answers.update(queue.get())
    for p in procs:
        p.join()
    return sum(answers.values()), answers


def hold_until_released():
    signal.sigwait({signal.SIGUSR1})


def held_partial_heads(count, head_bytes, trickle, answers):
    """Opens `count` connections, sends each `head_bytes` of a head without its
    end (in pieces of `trickle` bytes every 50 ms when set), and holds them."""
    head = fields_head("/1k.bin", head_bytes + 2, 1024 if head_bytes > 4096 else 40)
    head = head[:head_bytes]
    socks = []
    for _ in range(count):
        s = connect()
        s.setblocking(False)
        socks.append([s, 0])
    step = trickle or 65536
    deadline = time.monotonic() + 300
    while any(off < len(head) for _, off in socks) and time.monotonic() < deadline:
        progress = False
        for entry in socks:
            s, off = entry
            if off >= len(head):
                continue
            try:
                n = s.send(head[off : off + step])
                entry[1] += n
                progress = True
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                entry[1] = len(head) + 1  # closed by the server
        if trickle:
            time.sleep(0.05)
        elif not progress:
            time.sleep(0.01)
    return socks


def collect_answers(socks, answers):
    open_count = 0
    for s, off in socks:
        try:
            data = s.recv(65536)
            answers[status_of(data) or "closed"] += 1
        except BlockingIOError:
            answers["none"] += 1
            open_count += 1
        except ConnectionResetError:
            answers["reset"] += 1
    return open_count


def unacked(sock):
    import fcntl
    import struct
    import termios

    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
    except OSError:
        return 0


def case_held(count, head_bytes, trickle, extra):
    answers = Counter()
    socks = held_partial_heads(count, head_bytes, trickle, answers)
    # Held means delivered: wait until the server's side has taken every byte.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and any(unacked(s) for s, off in socks if off <= head_bytes):
        time.sleep(0.1)
    time.sleep(0.5)
    held = collect_answers(socks, answers)
    print(f"hold {count}", flush=True)
    hold_until_released()
    for s, _ in socks:
        s.close()
    return 0, count, answers, {"held": held, "bytes_each": head_bytes, **extra}


def case_slow_bodies(count):
    answers = Counter()
    head = f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Length: {MIB}\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = connect()
        s.sendall(head)
        s.setblocking(False)
        socks.append([s, 0])
    for _ in range(10):  # 300 body bytes each, 30 at a time
        for s, _ in socks:
            try:
                s.send(b"b" * 30)
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                pass
        time.sleep(0.05)
    time.sleep(0.5)
    held = collect_answers(socks, answers)
    print(f"hold {count}", flush=True)
    hold_until_released()
    for s, _ in socks:
        s.close()
    return 0, count, answers, {"held": held}


def case_pipeline_noread(count):
    """Each client writes pipelined requests until its socket takes no more for
    a second, and never reads."""
    answers = Counter()
    req = f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()
    batch = req * 1000
    socks = []
    for _ in range(count):
        s = connect()
        s.setblocking(False)
        socks.append([s, 0])
    idle_since = time.monotonic()
    while time.monotonic() - idle_since < 1.0:
        for entry in socks:
            try:
                entry[1] += entry[0].send(batch)
                idle_since = time.monotonic()
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                pass
        time.sleep(0.01)
    sent = sum(off for _, off in socks)
    print(f"hold {count}", flush=True)
    hold_until_released()
    for s, _ in socks:
        s.close()
    answers["unread"] = count
    return 0, count, answers, {"requests_sent_each": sent // count // len(req)}


def case_churn(count):
    """Connections that come and go: a third close at once, a third send half a
    head and reset, a third send a whole request and reset before reading."""
    answers = Counter()
    req = f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()
    linger = (1).to_bytes(4, "little") + (0).to_bytes(4, "little")
    for i in range(count):
        s = connect()
        kind = i % 3
        if kind == 1:
            s.send(req[:20])
        elif kind == 2:
            s.send(req)
        if kind:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.close()
    # The server must still answer as before.
    s = connect()
    s.sendall(req)
    status, got, _ = read_answer(s)
    answers[f"after:{status}:{got}"] += 1
    s.close()
    return count, 0, answers, {}


def fd_client(rounds, results, barrier):
    """One client of the fd-exhaustion case: per round, a keep-alive connection
    asking for a file, a missing file and a directory's index page. Every
    client connects before any asks, so that the server has taken every
    descriptor it can for connections when the requests come."""
    want = [("/1k.bin", "200", 1024), ("/missing.bin", "404", None), ("/idx/", "200", 11)]
    for _ in range(rounds):
        try:
            s = connect()
            s.settimeout(20)
        except OSError:
            results["connect-failed"] += 1
            s = None
        try:
            barrier.wait(timeout=30)
        except Exception:
            pass
        if s is None:
            continue
        for target, code, size in want:
            try:
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
            except OSError:
                results["reset"] += 1
                break
            status, got, closed = read_answer(s)
            if status in ("reset", "closed", "none"):
                results[status] += 1
                break
            results[f"{target}:{status}"] += 1
            # A 5xx says the server could not answer now; any other answer
            # that is not the right one says something false about the tree.
            if not status.startswith("5") and (status != code or (size is not None and got != size)):
                results["wrong"] += 1
            if closed:
                break
        s.close()


def case_fd_exhaustion(clients, rounds):
    import threading

    results = Counter()
    lock = threading.Lock()
    barrier = threading.Barrier(clients)

    def client():
        mine = Counter()
        fd_client(rounds, mine, barrier)
        with lock:
            results.update(mine)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results["wrong"] += 0
    return 0, 0, results, {}


def attacker(head, stop_at):
    answers = Counter()
    while time.monotonic() < stop_at:
        exchange(head, answers)


def case_range_p99(seconds, head):
    """Four clients send the multipart range set over and over while one asks
    for the 1 KiB file on a keep-alive connection, one request at a time."""
    stop_at = time.monotonic() + seconds
    procs = [multiprocessing.Process(target=attacker, args=(head, stop_at)) for _ in range(4)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    s = connect()
    req = f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()
    lat = []
    answers = Counter()
    while time.monotonic() < stop_at:
        t0 = time.monotonic()
        s.sendall(req)
        status, _, closed = read_answer(s)
        lat.append(time.monotonic() - t0)
        answers[status] += 1
        if closed:
            s.close()
            s = connect()
    for p in procs:
        p.join()
    lat.sort()
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else 0
    return 0, 0, answers, {"p99_ms": f"{p99:.2f}", "small_requests": len(lat)}


def range_set(kind):
    if kind == "overlap":  # 349,480 ranges "0-", each the whole file
        return b"Range: bytes=" + b",".join([b"0-"] * 349480) + b"\r\n"
    # 89,221 single bytes "i-i", answered as one multipart body
    return b"Range: bytes=" + ",".join(f"{i}-{i}" for i in range(89221)).encode() + b"\r\n"


def range_head(kind):
    return f"GET /1m.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n".encode() + range_set(kind) + b"\r\n"


def main():
    global PORT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", required=True)
    parser.add_argument("--port", type=int, default=PORT)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    PORT = args.port
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    q = args.quick
    seconds = 3 if q else 10
    answers = Counter()
    extra = {}
    requests = conns = 0

    if args.case == "held-head":
        # 500 clients, each 1 MiB of head without its end
        requests, conns, answers, extra = case_held(500, MIB, 0, {})
    elif args.case == "slow-heads":
        # 2,000 clients, each a few hundred bytes of head, 20 bytes at a time
        requests, conns, answers, extra = case_held(2000, 300, 20, {})
    elif args.case == "slow-bodies":
        requests, conns, answers, extra = case_slow_bodies(2000)
    elif args.case == "pipeline-noread":
        requests, conns, answers, extra = case_pipeline_noread(200)
    elif args.case == "head-1m":
        # A whole head of 1 MiB: 1 KiB fields, served or refused
        requests, answers = run_for(fields_head("/1k.bin", MIB, 1024) + b"\r\n", seconds)
    elif args.case == "tiny-fields":
        # 10,000 fields of 11 bytes each ("X-0000: y" and its CR LF): 110 KB
        head = f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n".encode()
        head += b"".join(f"X-{i:04d}: y\r\n".encode() for i in range(10000)) + b"\r\n"
        requests, answers = run_for(head, seconds)
    elif args.case == "range-overlap":
        requests, answers = run_for(range_head("overlap"), seconds)
    elif args.case == "range-multipart":
        requests, answers = run_for(range_head("single"), seconds)
    elif args.case == "range-p99":
        requests, conns, answers, extra = case_range_p99(5 if q else 15, range_head("single"))
    elif args.case == "churn":
        requests, conns, answers, extra = case_churn(3000 if q else 15000)
    elif args.case == "fd-exhaustion":
        requests, conns, answers, extra = case_fd_exhaustion(200, 3)
    elif args.case == "fd-12":
        # Under a limit of 12 descriptors: one client at a time
        requests, conns, answers, extra = case_fd_exhaustion(1, 20)
    else:
        fail(f"no case {args.case}")

    text = ",".join(f"{k}:{v}" for k, v in sorted(answers.items()))
    more = "".join(f" {k}={v}" for k, v in extra.items())
    print(f"result requests={requests} conns={conns} answers={text}{more}", flush=True)


if __name__ == "__main__":
    main()
