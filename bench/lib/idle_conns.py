#!/usr/bin/env python3
"""Open many keep-alive connections, complete one GET on each, then hold them idle.

The benchmark reads the server's memory before and after this, so every connection
must have gone through a whole exchange (the server has allocated whatever a served
connection keeps) and then stay open without traffic.

Prints "ready N" on standard output once all N connections hold a complete answer,
then keeps them open until SIGTERM or until --hold seconds have passed. Any failure
(refused connection, early close, a status other than 200, the deadline) ends the
program with status 1 and one line on standard error.
"""

import argparse
import errno
import selectors
import signal
import socket
import sys
import time


def fail(message):
    print(f"idle_conns: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def answer_complete(buf):
    """True once buf holds one whole 200 answer framed by Content-Length."""
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        if len(buf) > 16384:
            fail("answer head larger than 16 KiB")
        return False
    lines = buf[:head_end].split(b"\r\n")
    status = lines[0].split(b" ", 2)
    if len(status) < 2 or status[1] != b"200":
        fail(f"unexpected status line {lines[0]!r}")
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        # Chunked or close-delimited answers would need more parsing than a
        # one-request fixture is worth; ask for a file the server sizes.
        fail("answer without Content-Length")
    body = len(buf) - (head_end + 4)
    if body > length:
        fail("more bytes than one answer")
    return body == length


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--path", default="/")
    parser.add_argument(
        "--in-flight",
        type=int,
        default=256,
        help="connections being set up at once; more overflows the listen queue and "
        "costs one-second SYN retransmits",
    )
    parser.add_argument("--deadline", type=float, default=120, help="seconds to get all ready")
    parser.add_argument("--hold", type=float, default=300, help="seconds to hold at most")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    request = f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n".encode()
    address = ("127.0.0.1", args.port)
    sel = selectors.DefaultSelector()
    held = []
    started = 0
    in_flight = 0
    deadline = time.monotonic() + args.deadline

    while len(held) < args.count:
        while in_flight < args.in_flight and started < args.count:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            rc = sock.connect_ex(address)
            if rc not in (0, errno.EINPROGRESS):
                fail(f"connect: {errno.errorcode.get(rc, rc)} after {started} connections")
            # data: [answer bytes so far, request sent]
            sel.register(sock, selectors.EVENT_WRITE, [b"", False])
            started += 1
            in_flight += 1
        if time.monotonic() > deadline:
            fail(f"only {len(held)} of {args.count} connections ready after {args.deadline} s")
        for key, _ in sel.select(timeout=1):
            sock, state = key.fileobj, key.data
            if not state[1]:
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    fail(f"connect: {errno.errorcode.get(err, err)} after {len(held)} ready")
                # A few dozen bytes always fit in a fresh socket's send buffer.
                sock.send(request)
                state[1] = True
                sel.modify(sock, selectors.EVENT_READ, state)
                continue
            try:
                data = sock.recv(65536)
            except ConnectionError as e:
                fail(f"read: {e}")
            if not data:
                fail("server closed a connection before answering")
            state[0] += data
            if answer_complete(state[0]):
                sel.unregister(sock)
                held.append(sock)
                in_flight -= 1

    print(f"ready {len(held)}", flush=True)
    time.sleep(args.hold)


if __name__ == "__main__":
    main()
