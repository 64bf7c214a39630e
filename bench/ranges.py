#!/usr/bin/env python3
"""Byte-range measurements against one server on loopback, answers checked against the file.

  python3 ranges.py resume URL FILE            # GET bytes=(90 % of the size)- : MB/s
  python3 ranges.py random URL FILE [--count N] # N random 64 KiB ranges, one connection each: req/s

Prints one number, or NA when an answer is not the expected 206 and bytes.
"""
import argparse
import os
import random
import socket
import time
from urllib.parse import urlsplit

PART = 64 * 1024


def fetch(host, port, path, first, last, timeout=300):
    """One GET with Range bytes=first-last (last None: to the end): (status, body length,
    the body's last PART bytes). The body goes through one buffer, so the client stays cheap."""
    spec = f"{first}-" if last is None else f"{first}-{last}"
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nRange: bytes={spec}\r\n"
               "Connection: close\r\n\r\n").encode()
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    head = b""
    tail = b""
    length = 0
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(request)
        while b"\r\n\r\n" not in head:
            n = s.recv_into(buf)
            if n == 0:
                break
            head += bytes(view[:n])
        head, _, tail = head.partition(b"\r\n\r\n")
        length = len(tail)
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            length += n
            tail = (tail + bytes(view[:n]))[-PART:] if n < PART else bytes(view[n - PART:n])
    status = head.split(b" ", 2)[1] if b" " in head else b""
    return status, length, tail[-PART:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["resume", "random"])
    ap.add_argument("url")
    ap.add_argument("file")
    ap.add_argument("--count", type=int, default=1000)
    a = ap.parse_args()
    u = urlsplit(a.url)
    if not (u.hostname.startswith("127.") or u.hostname in ("::1", "localhost")):
        raise SystemExit("loopback only")
    size = os.path.getsize(a.file)
    fd = os.open(a.file, os.O_RDONLY)

    if a.what == "resume":
        first = size * 9 // 10
        t0 = time.monotonic()
        status, length, tail = fetch(u.hostname, u.port, u.path, first, None)
        dt = time.monotonic() - t0
        ok = status == b"206" and length == size - first and tail == os.pread(fd, PART, size - PART)
        print(f"{length / dt / 1e6:.0f}" if ok else "NA")
        return

    # The same offsets for every server: a fixed seed.
    rng = random.Random(20261215)
    offsets = [rng.randrange(0, size - PART) for _ in range(a.count)]
    t0 = time.monotonic()
    bad = 0
    for i, first in enumerate(offsets):
        status, length, body = fetch(u.hostname, u.port, u.path, first, first + PART - 1)
        if status != b"206" or length != PART:
            bad += 1
        elif i % 10 == 0 and body != os.pread(fd, PART, first):
            bad += 1
    dt = time.monotonic() - t0
    print(f"{a.count / dt:.0f}" if bad == 0 else "NA")


if __name__ == "__main__":
    main()
