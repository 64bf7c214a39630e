#!/usr/bin/env python3
"""The phone visitor's walk: open the share, then three folders, in one
headless Chromium (412x915, mobile emulation). Per build of fendrel-serve:
requests that reached the server and bytes that came over the wire, then the
time of the same walk through a link with added latency.

  bench/phone_walk.py --before /tmp/old/fendrel-serve [--after build/apps/fendrel-serve]
                      [--rounds 3] [--rtt-ms 100]

The latency comes from a small relay on loopback that holds every piece of
data for half the round trip in each direction and a new connection for one
round trip (tc netem is not available in this kernel; where it is, run the
browser and the server in a network namespace with netem on its lo instead).
"""

import argparse
import asyncio
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402

FOLDERS = ["/", "/%E7%85%A7%E7%89%87/", "/docs/", "/music/"]


def make_share(root):
    for folder, count in (("", 12), ("照片", 30), ("docs", 20), ("music", 15)):
        path = os.path.join(root, folder)
        os.makedirs(path, exist_ok=True)
        for i in range(count):
            ext = (".jpg", ".doc", ".mp3", ".txt", ".pdf", ".zip")[i % 6]
            with open(os.path.join(path, f"文件_{i:03d}_季度报告{ext}"), "wb") as f:
                f.write(os.urandom(1000 + i * 37))


def start_server(binary, share):
    proc = subprocess.Popen([binary, "--address", "127.0.0.1", "--port", "0", share],
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    log = ""
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        log += line
        m = re.search(r" on 127\.0\.0\.1:(\d+)", line)
        if m:
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return proc, int(m.group(1))
    proc.kill()
    raise RuntimeError("fendrel-serve did not start: " + log)


class LatencyRelay:
    """127.0.0.1:port -> target, with `rtt` seconds of round trip added."""

    def __init__(self, target_port, rtt):
        self.target_port = target_port
        self.half = rtt / 2
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._client, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _pipe(self, reader, writer):
        # Each piece leaves half a round trip after it came; order is kept.
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0, due - self.loop.time()))
                if data is None:
                    break
                writer.write(data)
                await writer.drain()
            try:
                writer.write_eof()
            except OSError:
                pass

        sender = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((self.loop.time() + self.half, data or None))
                if not data:
                    break
        except OSError:
            await queue.put((self.loop.time(), None))
        await sender

    async def _client(self, reader, writer):
        await asyncio.sleep(2 * self.half)  # the handshake's round trip
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer),
                             return_exceptions=True)
        writer.close()
        up_writer.close()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)


def walk(port):
    """One fresh browser through the four pages: per page the requests that
    went to the network, their bytes on the wire, and the time to load."""
    browser = Browser()
    try:
        browser.open_page()
        browser.emulate(412, 915, True)
        pages = []
        for folder in FOLDERS:
            browser.events = []
            start = time.monotonic()
            browser.navigate(f"http://127.0.0.1:{port}{folder}")
            elapsed = time.monotonic() - start
            # Late events of the page (the last loadingFinished) come with the next call.
            browser.evaluate("1")
            cached = set()
            network = {}
            size = {}
            for event in browser.events:
                p = event["params"]
                if event["method"] == "Network.requestServedFromCache":
                    cached.add(p["requestId"])
                elif event["method"] == "Network.responseReceived":
                    if not p["response"].get("fromDiskCache") and p["requestId"] not in cached:
                        network[p["requestId"]] = p["response"]["status"]
                elif event["method"] == "Network.loadingFinished":
                    size[p["requestId"]] = p["encodedDataLength"]
            requests = [r for r in network if r not in cached]
            pages.append({"requests": len(requests),
                          "not_modified": sum(1 for r in requests if network[r] == 304),
                          "bytes": sum(size.get(r, 0) for r in requests),
                          "seconds": elapsed})
        return pages
    finally:
        browser.close()


def measure(binary, share, rounds, rtt):
    server, port = start_server(binary, share)
    try:
        direct = walk(port)
        relay = LatencyRelay(port, rtt)
        try:
            times = [sum(p["seconds"] for p in walk(relay.port)) for _ in range(rounds)]
        finally:
            relay.close()
        return direct, times
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", default=os.path.join(here, "..", "build", "apps", "fendrel-serve"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rtt-ms", type=float, default=100)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="fx-walk-") as share:
        make_share(share)
        results = {}
        for name, binary in (("before", args.before), ("after", args.after)):
            results[name] = measure(binary, share, args.rounds, args.rtt_ms / 1000)

    print(f"open the share, then three folders (412x915 mobile, one browser; "
          f"timed walks: {args.rounds} fresh browsers, {args.rtt_ms:g} ms added round trip)")
    print("| build | requests (304 among them) | bytes | per page: requests / bytes | walk time, median |")
    print("| --- | --- | --- | --- | --- |")
    for name in ("before", "after"):
        pages, times = results[name]
        requests = sum(p["requests"] for p in pages)
        not_modified = sum(p["not_modified"] for p in pages)
        total = sum(p["bytes"] for p in pages)
        per_page = ", ".join(f'{p["requests"]} / {p["bytes"]}' for p in pages)
        print(f"| {name} | {requests} ({not_modified}) | {total} | {per_page} | "
              f"{statistics.median(times):.2f} s |")


if __name__ == "__main__":
    main()
