#!/usr/bin/env python3
"""N clients at once, each GETting a different large file: aggregate MB/s.

  python3 getmany.py URL_BASE FOLDER NAME...     # one client per NAME, all at once

Each body goes through one 1 MiB buffer and is discarded; its length is checked against the
file in FOLDER. Prints the aggregate MB/s (10^6 bytes/s, wall clock), or NA on a short answer.
Loopback only.
"""
import os
import socket
import sys
import threading
import time
from urllib.parse import urlsplit


def fetch(host, port, path, expect, result, i):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with socket.create_connection((host, port), timeout=300) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            n = s.recv_into(buf)
            if n == 0:
                break
            head += bytes(view[:n])
        hdr, _, body = head.partition(b"\r\n\r\n")
        got = len(body)
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
    result[i] = got if hdr.startswith(b"HTTP/1.1 200") and got == expect else -1


def main():
    base, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    u = urlsplit(base)
    if not (u.hostname.startswith("127.") or u.hostname in ("::1", "localhost")):
        raise SystemExit("loopback only")
    prefix = u.path.rstrip("/")
    sizes = [os.path.getsize(os.path.join(folder, n)) for n in names]
    result = [0] * len(names)
    threads = [threading.Thread(target=fetch, args=(u.hostname, u.port, f"{prefix}/{n}", sizes[i], result, i))
               for i, n in enumerate(names)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    dt = time.monotonic() - t0
    print(f"{sum(sizes) / dt / 1e6:.0f}" if all(r >= 0 for r in result) else "NA")


if __name__ == "__main__":
    main()
