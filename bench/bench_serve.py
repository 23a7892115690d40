"""spectool serve under load, on 127.0.0.1 only, every loop bounded.

    python3 bench/bench_serve.py BUILD

1. Counts of a 16,384-channel spectrum as JSON against a static file of the same size from
   the same server: paired rounds, wall time of a keep-alive client, median ratio.
2. 50 clients at once sending 1000 requests between them: how many were answered.
3. A fill to the event on an open events connection: latency, median and largest.
4. Attacks, each beside a well-behaved client's small reads (median and largest latency,
   target 100 ms): 40 slow readers of a 4096 x 2048 reply (the server's memory growth
   against its documented 32 MiB cap), 256 connections trickling their heads, 16 large
   pictures, and one address taking every events slot it may.
"""

import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
here = Path(__file__).resolve().parent
work = Path(tempfile.mkdtemp(prefix="bench_serve."))
data, web = work / "data", work / "web"
data.mkdir()
shutil.copytree(here.parent / "view" / "web", web)
env = dict(os.environ, VARAVODEDEDOR_BUILD=str(build))
tclsh = shutil.which("tclsh") or "tclsh8.6"
prologue = f"set auto_path [linsert $auto_path 0 {{{build}}}]\npackage require VaraVodEdedor\n"


def tcl(script, **kw):
    return subprocess.run([tclsh], input=prologue + script, text=True, env=env, check=True,
                          capture_output=True, **kw)


random.seed(1)
counts = " ".join(str(random.randrange(100000)) for _ in range(16384))
tcl(f"::Spectrum::New1D {{{data}/s16k}} 0 16384 4\n"
    f"::Spectrum::Write1D {{{data}/s16k}} 0 16384 [binary format n* {{{counts}}}] 4 1\n"
    f"::Spectrum::New2D {{{data}/matrix}} 0 512 0 512 4\n"
    f"::Spectrum::New2D {{{data}/large}} 0 4096 0 1024 6\n"
    f"::Spectrum::Fill2D {{{data}/large}} {{1 2 3}} {{4 5 6}}\n")

server = subprocess.Popen([str(build / "spectool"), "serve", str(data), "-listen",
                           "127.0.0.1:0", "-web", str(web)], stdout=subprocess.PIPE, text=True)
try:
    port = int(server.stdout.readline().strip().rsplit(":", 1)[1].rstrip("/"))

    def get(conn, path):
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError(f"{path}: {r.status}")
        return body

    # ---- 1. JSON counts against a static file of the same size ----
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    reply = get(conn, "/api/spectra/s16k/counts")
    (web / "same-size.json").write_bytes(b" " * len(reply))
    ratios, json_ms, static_ms = [], [], []
    per_side = 20
    for round_ in range(21):
        times = {}
        for side in (("json", "static") if round_ % 2 else ("static", "json")):
            path = "/api/spectra/s16k/counts" if side == "json" else "/same-size.json"
            start = time.perf_counter()
            for _ in range(per_side):
                get(conn, path)
            times[side] = (time.perf_counter() - start) / per_side
        ratios.append(times["json"] / times["static"])
        json_ms.append(times["json"] * 1000)
        static_ms.append(times["static"] * 1000)
    conn.close()
    q = statistics.quantiles(ratios, n=4)
    print(f"counts 16384 as JSON ({len(reply)} bytes): {statistics.median(json_ms):.2f} ms; "
          f"static file: {statistics.median(static_ms):.2f} ms; "
          f"ratio {statistics.median(ratios):.2f} [{q[0]:.2f}-{q[2]:.2f}] (target <= 3)")

    # ---- 2. 50 clients, 1000 requests ----
    paths = ["/api/spectra/s16k/counts?base=100&range=1000", "/api/spectra/s16k",
             "/api/spectra", "/api/spectra/matrix/counts?rebin=8&rebin2=8", "/"]
    answered, failed = [0], []
    lock = threading.Lock()
    barrier = threading.Barrier(50)

    def client(k):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        barrier.wait()
        for i in range(20):
            try:
                get(c, paths[(k + i) % len(paths)])
                with lock:
                    answered[0] += 1
            except Exception as e:  # noqa: BLE001 -- every failure is counted
                with lock:
                    failed.append(repr(e))
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.close()

    start = time.perf_counter()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    took = time.perf_counter() - start
    print(f"50 clients, 1000 requests: {answered[0]} answered, {len(failed)} failed, "
          f"{took:.2f} s ({answered[0] / took:.0f} requests/s)")
    if failed:
        print("  first failure:", failed[0])

    # ---- 3. fill to event ----
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /api/events?watch=s16k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    buffer = b""
    while b"watching" not in buffer:
        buffer += s.recv(4096)
    time.sleep(0.5)
    filler = subprocess.Popen([tclsh], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=env)
    filler.stdin.write(prologue + "fconfigure stdout -buffering line\n"
                       "while {[gets stdin line] >= 0} {\n"
                       f"  ::Spectrum::Fill1D {{{data}/s16k}} {{5}}\n"
                       "  puts [clock microseconds]\n}\n")
    filler.stdin.flush()
    latencies = []
    for _ in range(10):
        filler.stdin.write("fill\n")
        filler.stdin.flush()
        filled = int(filler.stdout.readline()) / 1e6
        buffer = b""
        while b"event: change" not in buffer:
            buffer += s.recv(4096)
        latencies.append(time.time() - filled)
        time.sleep(0.3)
    filler.stdin.close()
    filler.wait(10)
    s.close()
    print(f"fill to event: median {statistics.median(latencies) * 1000:.0f} ms, "
          f"largest {max(latencies) * 1000:.0f} ms over {len(latencies)} fills (target about 1 s)")

    # ---- 4. attacks beside small reads ----
    def rss():
        with open(f"/proc/{server.pid}/status") as f:
            return next(int(l.split()[1]) << 10 for l in f if l.startswith("VmRSS:"))

    def small_reads(n=40):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        took = []
        for _ in range(n):
            start = time.perf_counter()
            get(c, "/api/spectra/s16k/counts?base=100&range=10")
            took.append(time.perf_counter() - start)
            time.sleep(0.01)
        c.close()
        return f"small reads median {statistics.median(took) * 1000:.1f} ms, " \
               f"largest {max(took) * 1000:.1f} ms"

    def connect():
        return socket.create_connection(("127.0.0.1", port), timeout=30)

    before = rss()
    held = []
    for _ in range(40):
        s = connect()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /api/spectra/large/counts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        held.append(s)
    time.sleep(2)
    line = small_reads()
    grown = (rss() - before) / 2**20
    for s in held:
        s.close()
    print(f"40 slow readers of a {4096 * 1024}-value reply: server memory +{grown:.1f} MiB "
          f"(cap 32 MiB); {line}")

    held = []
    for _ in range(256):
        s = connect()
        s.sendall(b"G")
        held.append(s)
    line = small_reads()
    for s in held:
        s.close()
    print(f"256 trickling connections: {line}")

    def beside(n, work):
        """Small reads while n threads run work; the reads' latencies."""
        threads = [threading.Thread(target=work) for _ in range(n)]
        for t in threads:
            t.start()
        line = small_reads()
        for t in threads:
            t.join(120)
        return line

    results = []

    def picture():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("GET", "/api/spectra/large.png?width=4096&height=4096")
        r = c.getresponse()
        r.read()
        results.append(r.status)
        c.close()

    line = beside(16, picture)
    print(f"16 large pictures: {results.count(200)} drawn, {results.count(503)} told to ask "
          f"again; {line}")

    # Descriptions walk every count, a bounded run of rows per turn at the store.
    def describe_large():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        for _ in range(5):
            get(c, "/api/spectra/large")
        c.close()

    print(f"4 clients describing a {4096 * 1024}-channel spectrum: {beside(4, describe_large)}")

    held, refused = [], 0
    for _ in range(40):
        s = connect()
        s.sendall(b"GET /api/events?watch=s16k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        refused += b" 503 " in s.recv(256)
        held.append(s)
    other = socket.create_connection(("127.0.0.1", port), timeout=10,
                                     source_address=("127.0.0.2", 0))
    other.sendall(b"GET /api/events?watch=s16k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    answered = other.recv(256).split(b"\r\n", 1)[0].decode()
    for s in held + [other]:
        s.close()
    print(f"events exhaustion: 40 from one address, {refused} refused; another address: "
          f"{answered}; {small_reads()}")
finally:
    server.terminate()
    server.wait(10)
    shutil.rmtree(work, ignore_errors=True)
