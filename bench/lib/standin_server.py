#!/usr/bin/env python3
"""A throwaway file server for checking the benchmark harness itself.

Started like staticd (directory from WWWROOT, port 8080, one worker process per
CPU in its affinity mask), it answers just enough for every scenario of bench/run:
whole files, 404, keep-alive, pipelining, "Connection: close", a bare directory
listing and byte ranges. Its figures say nothing about staticd; it only lets the
harness run end to end before the real server serves files:

    bench/run --quick --ours bench/lib/standin_server.py --ref bench/lib/standin_server.py
"""

import asyncio
import os
import signal
import socket
import sys
import urllib.parse

ROOT = os.path.realpath(os.environ.get("WWWROOT") or os.getcwd())
BOUNDARY = "3d6b6a416f9b5e1c"


def head(status, fields, close):
    if close:
        fields = fields + [("Connection", "close")]
    lines = [f"HTTP/1.1 {status}"] + [f"{k}: {v}" for k, v in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_ranges(value, size):
    if not value.startswith("bytes="):
        return None
    out = []
    for part in value[6:].split(","):
        first, _, last = part.strip().partition("-")
        if first == "":
            n = int(last)
            start, end = max(0, size - n), size - 1
        else:
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
        if start > end or start >= size:
            return None
        out.append((start, end))
    return out


def answer(target, range_value, close):
    path = urllib.parse.unquote(target.split("?", 1)[0])
    full = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
    if full != ROOT and not full.startswith(ROOT + os.sep):
        return head("404 Not Found", [("Content-Length", 0)], close)
    try:
        if os.path.isdir(full):
            names = sorted(os.listdir(full))
            body = "".join(f'<a href="{n}">{n}</a>\n' for n in names).encode()
            fields = [("Content-Type", "text/html"), ("Content-Length", len(body))]
            return head("200 OK", fields, close) + body
        with open(full, "rb") as f:
            data = f.read()
    except OSError:
        body = b"404 page not found\n"
        return head("404 Not Found", [("Content-Length", len(body))], close) + body
    ranges = parse_ranges(range_value, len(data)) if range_value else None
    if not ranges:
        return head("200 OK", [("Content-Length", len(data))], close) + data
    if len(ranges) == 1:
        start, end = ranges[0]
        cr = f"bytes {start}-{end}/{len(data)}"
        fields = [("Content-Range", cr), ("Content-Length", end - start + 1)]
        return head("206 Partial Content", fields, close) + data[start : end + 1]
    parts = []
    for start, end in ranges:
        parts.append(
            f"\r\n--{BOUNDARY}\r\nContent-Range: bytes {start}-{end}/{len(data)}\r\n\r\n".encode()
            + data[start : end + 1]
        )
    body = b"".join(parts) + f"\r\n--{BOUNDARY}--\r\n".encode()
    ctype = f"multipart/byteranges; boundary={BOUNDARY}"
    fields = [("Content-Type", ctype), ("Content-Length", len(body))]
    return head("206 Partial Content", fields, close) + body


async def connection(reader, writer):
    try:
        while True:
            raw = await reader.readuntil(b"\r\n\r\n")
            lines = raw[:-4].decode("latin-1").split("\r\n")
            _, target, version = lines[0].split(" ")
            close = version == "HTTP/1.0"
            range_value = None
            for line in lines[1:]:
                name, _, value = line.partition(":")
                name, value = name.strip().lower(), value.strip()
                if name == "connection":
                    close = value.lower() == "close"
                elif name == "range":
                    range_value = value
            writer.write(answer(target, range_value, close))
            # Only wait for the socket when no further request is already buffered
            # (a private field, good enough here), so a pipelined batch goes out
            # in few writes.
            if not reader._buffer or close:
                await writer.drain()
            if close:
                break
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


def worker(listener):
    async def run():
        server = await asyncio.start_server(connection, sock=listener, backlog=4096)
        await server.serve_forever()

    asyncio.run(run())


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", 8080))
    listener.listen(4096)
    children = []
    for cpu in sorted(os.sched_getaffinity(0)):
        pid = os.fork()
        if pid == 0:
            os.sched_setaffinity(0, {cpu})
            worker(listener)
            os._exit(0)
        children.append(pid)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    os.wait()
    stop()


if __name__ == "__main__":
    main()
