#!/usr/bin/env python3
"""Worst answer time of a small file while a large folder is listed.

  python3 small_during_listing.py SERVE_BINARY [--entries 100000] [--runs 4] [--threads 4]

Each run starts SERVE_BINARY on a free loopback port over a folder with ENTRIES empty files
(made once, under /tmp; a few entries give the figures of the machine without the build) and a 100-byte file. One client fetches the small file in a loop,
one request after the other; another asks for the folder's listing four times, one after
the other (the first builds the page). Prints, per run, the worst and the median small
answer in ms and the time of each listing; the server is stopped by its PID.
"""
import argparse
import os
import socket
import statistics
import subprocess
import threading
import time

FOLDER_BASE = "/tmp/fendrel-bench-listing"
FOLDER = FOLDER_BASE


def make_folder(entries):
    many = os.path.join(FOLDER, "many")
    os.makedirs(many, exist_ok=True)
    if len(os.listdir(many)) < entries:
        for i in range(entries):
            open(os.path.join(many, f"entry-with-a-longer-name-{i}.txt"), "a").close()
    with open(os.path.join(FOLDER, "small.txt"), "wb") as f:
        f.write(b"s" * 100)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        size = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return size
            size += len(chunk)


def run(binary, threads):
    port = free_port()
    server = subprocess.Popen([binary, "--address", "127.0.0.1", "--port", str(port),
                               "--threads", str(threads), FOLDER],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        while True:
            try:
                get(port, "/small.txt")
                break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit("server did not start")
                time.sleep(0.05)
        times = []
        stop = threading.Event()

        def small():
            while not stop.is_set():
                began = time.perf_counter()
                get(port, "/small.txt")
                times.append(time.perf_counter() - began)

        client = threading.Thread(target=small)
        client.start()
        time.sleep(0.5)
        listings = []
        for _ in range(4):
            began = time.perf_counter()
            get(port, "/many/")
            listings.append(time.perf_counter() - began)
        time.sleep(0.2)
        stop.set()
        client.join()
        return max(times) * 1000, statistics.median(times) * 1000, listings
    finally:
        server.terminate()
        server.wait(timeout=20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    global FOLDER
    FOLDER = f"{FOLDER_BASE}-{a.entries}"
    make_folder(a.entries)
    for i in range(a.runs):
        worst, median, listings = run(a.binary, a.threads)
        print(f"run {i + 1}: small worst {worst:.1f} ms, median {median:.2f} ms; listings "
              + " ".join(f"{t:.2f}" for t in listings) + " s", flush=True)


if __name__ == "__main__":
    main()
