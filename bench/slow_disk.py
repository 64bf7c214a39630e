#!/usr/bin/env python3
"""Visitors of a slow disk: N clients download N cold large files while a prober asks for
a small cached file every PERIOD ms. Loopback only, bounded by --seconds.

  python3 slow_disk.py BASE_URL SMALL_PATH LARGE_PATH... [--seconds S] [--period MS]
Prints: prober_median_ms prober_p99_ms prober_max_ms probes large_MBps
(MB/s: 10^6 bytes/s over the window, all large streams together).
"""
import argparse
import socket
import statistics
import threading
import time
from urllib.parse import urlsplit


def download(host, port, path, stop, counts, i):
    buf = bytearray(1 << 20)
    try:
        with socket.create_connection((host, port), timeout=30) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            while not stop.is_set():
                n = s.recv_into(buf)
                if n == 0:
                    break
                counts[i] += n
    except OSError:
        pass


def probe(host, port, path):
    start = time.monotonic()
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("prober answer was not 200")
    return (time.monotonic() - start) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("small")
    ap.add_argument("large", nargs="+")
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--period", type=float, default=25)
    a = ap.parse_args()
    u = urlsplit(a.base)
    host, port = u.hostname, u.port
    stop = threading.Event()
    counts = [0] * len(a.large)
    threads = [threading.Thread(target=download, args=(host, port, p, stop, counts, i))
               for i, p in enumerate(a.large)]
    start = time.monotonic()
    for t in threads:
        t.start()
    times = []
    end = start + a.seconds
    while time.monotonic() < end and any(t.is_alive() for t in threads):
        t0 = time.monotonic()
        try:
            times.append(probe(host, port, a.small))
        except (OSError, RuntimeError):
            times.append(10000.0)
        time.sleep(max(0.0, a.period / 1000 - (time.monotonic() - t0)))
    elapsed = time.monotonic() - start
    moved = sum(counts)
    stop.set()
    for t in threads:
        t.join(timeout=35)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")
    med = statistics.median(times) if times else float("nan")
    print(f"{med:.2f} {p99:.2f} {max(times) if times else float('nan'):.2f} {len(times)} "
          f"{moved / elapsed / 1e6:.1f}")


if __name__ == "__main__":
    main()
