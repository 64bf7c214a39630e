#!/usr/bin/env python3
"""One request each for N distinct small files, a few connections at a time.

distinct.py URL_BASE FOLDER N PID: GETs URL_BASE/NAME for the first N names of FOLDER
(sorted), checks each answer's status and length, and prints "REQ_PER_S RSS_MIB" (the
resident memory of process PID once all answers are in), or NA when an answer was wrong.
"""
import os, socket, sys, threading, time
from urllib.parse import urlsplit

base, folder, count, pid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
names = sorted(os.listdir(folder))[:count]
parts = urlsplit(base)
host, port, prefix = parts.hostname, parts.port, parts.path.rstrip("/")
wrong = []
lock = threading.Lock()
position = [0]

def fetch(name):
    with socket.create_connection((host, port)) as s:
        s.sendall(f"GET {prefix}/{name} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.startswith(b"HTTP/1.1 200") and len(body) == os.path.getsize(os.path.join(folder, name))

def worker():
    while True:
        with lock:
            if position[0] >= len(names):
                return
            name = names[position[0]]
            position[0] += 1
        if not fetch(name):
            with lock:
                wrong.append(name)

start = time.monotonic()
threads = [threading.Thread(target=worker) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - start

def rss_mib(p):
    total = 0
    for line in open(f"/proc/{p}/status"):
        if line.startswith("VmRSS:"):
            total += int(line.split()[1])
    try:
        for child in open(f"/proc/{p}/task/{p}/children").read().split():
            total += rss_mib(int(child)) * 1024
    except OSError:
        pass
    return total / 1024

if wrong:
    print("NA NA")
else:
    print(f"{len(names) / elapsed:.0f} {rss_mib(pid):.1f}")
