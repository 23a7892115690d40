"""`spectool serve` over HTTP: the JSON API against the counts the package wrote, its errors,
the names it refuses, its methods and token, its limits and its events."""

import gzip
import http.client
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import (CHANNELS, GAMMA, GG, SPECTOOL, Server, get_json, request, tcl,
                      wait_for)


def test_first_line_and_listing(server, root):
    assert server.first == f"serving {root} at http://127.0.0.1:{server.port}/"
    status, body = get_json(server.url + "/api/spectra")
    assert status == 200 and body["truncated"] is False
    by = {s["name"]: s for s in body["spectra"]}
    # A link inside the folder is served; the file that is no spectrum and links out are not.
    assert sorted(by) == ["empty", "fl", "gamma", "inside", "other", "sub/gg"]
    assert by["sub/gg"] == {**by["sub/gg"], "dimensions": 2, "bases": [0, 0], "ranges": [64, 32],
                            "type": "int32", "order": "little", "hasCounts": True}
    assert by["empty"]["hasCounts"] is False and by["gamma"]["modified"]
    status, body = get_json(server.url + "/api/spectra?pattern=sub/*")
    assert [s["name"] for s in body["spectra"]] == ["sub/gg"]


def test_description(server):
    status, d = get_json(server.url + "/api/spectra/gamma")
    assert status == 200
    assert d["name"] == "gamma" and d["dimensions"] == 1 and d["ranges"] == [CHANNELS]
    assert d["types"][0] == "uint32" and d["layouts"] == [0, 0] and d["created"]
    assert d["texts"] == {"information": {"3": "run 42 \u00e9t\u00e9"}, "annotation": {},
                          "calibration": {"1": "poly 0.5 2"}, "efficiency": {}}
    assert d["total"] == sum(GAMMA) and d["maximum"] == max(GAMMA)
    assert d["maxChannel"] == [GAMMA.index(max(GAMMA))]


@pytest.mark.parametrize("query,expected", [
    ("", {"base": 0, "range": CHANNELS, "rebin": 1, "counts": GAMMA}),
    ("?base=395&range=10", {"base": 395, "range": 10, "counts": GAMMA[395:405]}),
    ("?base=1000", {"range": 24, "counts": GAMMA[1000:]}),
    # Whole blocks only: 10 channels in blocks of 4 are two blocks.
    ("?base=396&range=10&rebin=4", {"rebin": 4, "counts": [sum(GAMMA[396:400]),
                                                           sum(GAMMA[400:404])]}),
    ("?base=396&range=8&rebin=4&mode=max", {"mode": "max", "counts": [max(GAMMA[396:400]),
                                                                      max(GAMMA[400:404])]}),
])
def test_counts_1d(server, query, expected):
    status, body = get_json(server.url + "/api/spectra/gamma/counts" + query)
    assert status == 200
    assert body == {**body, **expected}


def test_counts_2d_and_float(server):
    status, body = get_json(server.url + "/api/spectra/sub/gg/counts")
    assert status == 200 and body["counts"] == GG  # rows along dimension 1
    status, body = get_json(server.url + "/api/spectra/sub/gg/counts?base=2&range=4&rebin=2"
                            "&base2=5&range2=9&rebin2=3")
    want = [[sum(GG[i][j] for i in range(a, a + 2) for j in range(b, b + 3))
             for b in (5, 8, 11)] for a in (2, 4)]
    assert body["counts"] == want and (body["base2"], body["range2"], body["rebin2"]) == (5, 9, 3)
    status, body = get_json(server.url + "/api/spectra/fl/counts?base=-5&range=3")
    assert body["counts"] == [0.5, -1.25, 2]


def test_counts_binary(server):
    status, headers, body = request(server.url + "/api/spectra/gamma/counts?base=398&range=5"
                                    "&format=binary")
    assert status == 200 and headers["Content-Type"] == "application/octet-stream"
    assert (headers["X-Spectrum-Type"], headers["X-Spectrum-Shape"]) == ("uint32", "5")
    assert list(struct.unpack("<5I", body)) == GAMMA[398:403]
    # Sums of blocks may outgrow the stored type: they go as float64.
    status, headers, body = request(server.url + "/api/spectra/sub/gg/counts?range=4&range2=2"
                                    "&rebin2=2&format=binary")
    assert (headers["X-Spectrum-Type"], headers["X-Spectrum-Dtype"]) == ("float64", "<f8")
    assert headers["X-Spectrum-Shape"] == "4,1"
    assert list(struct.unpack("<4d", body)) == [GG[i][0] + GG[i][1] for i in range(4)]


@pytest.mark.parametrize("query,reason", [
    ("range=1000000000", "range must be from 1 to 1024"),
    ("base=-1", "base must be a channel from 0 to 1023"),
    ("base=1024", "base must be a channel from 0 to 1023"),
    ("base=12abc", "base must be"),
    ("rebin=0", "rebin must be from 1 to 1024"),
    ("mode=mean", "mode must be sum or max"),
    ("format=xml", "format must be json or binary"),
    ("base2=0", "base2 needs a 2-D spectrum"),
    ("colour=red", 'unknown parameter "colour"'),
])
def test_bad_parameters(server, query, reason):
    status, body = get_json(server.url + "/api/spectra/gamma/counts?" + query)
    assert status == 400
    assert body["status"] == 0x30005 and body["code"] == "0x30005"
    assert body["reason"].startswith(reason)


def test_large_window_refused_before_reading(server, root):
    tcl(f"::Spectrum::New2D {{{root}/big}} 0 4096 0 2048 4")
    try:
        status, body = get_json(server.url + "/api/spectra/big/counts")
        assert status == 400 and "at most 4194304" in body["reason"]
        status, body = get_json(server.url + "/api/spectra/big/counts?rebin=16&rebin2=16")
        assert status == 200 and len(body["counts"]) == 256 and len(body["counts"][0]) == 128
    finally:
        (root / "big").unlink()


def test_picture(server):
    status, headers, body = request(server.url + "/api/spectra/gamma.png?log=1&width=400"
                                    "&height=300")
    assert status == 200 and headers["Content-Type"] == "image/png"
    assert body[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", body[16:24]) == (400, 300)
    assert request(server.url + "/api/spectra/gamma.png?width=100000")[0] == 400
    assert request(server.url + "/api/spectra/gamma.png?log=maybe")[0] == 400


@pytest.mark.parametrize("path", [
    "nothing", "notes.txt", "escape", "outdir/secret", "../secret", "%2e%2e/secret",
    "sub/..%2F..%2Fsecret", "sub%2F..%2F..%2Fsecret", "%2e%2e%2fsecret", "%2Fetc%2Fpasswd", "/etc/passwd",
    "./gamma", "sub//gg", "sub/..%2Fgamma", "escape/counts", "escape.png", "..%5Cgamma",
])
def test_names_stay_below_the_folder(server, path):
    for tail in ("", "/counts"):
        status, headers, body = request(server.url + "/api/spectra/" + path + tail)
        assert status == 404, path + tail
        assert b"root:" not in body
        assert json.loads(body)["status"] == 0x30004


def test_missing_spectrum_has_store_reason(server, root):
    status, body = get_json(server.url + "/api/spectra/nothing")
    assert status == 404 and body["code"] == "0x30004" and "nothing" in body["reason"]
    (root / "damaged").write_bytes(b"\0" * 600)
    try:
        status, body = get_json(server.url + "/api/spectra/damaged")
        assert status in (404, 500) and body["reason"]
    finally:
        (root / "damaged").unlink()


def test_methods_and_headers(server):
    for method in ("PUT", "DELETE", "PATCH", "OPTIONS"):
        status, headers, body = request(server.url + "/api/spectra/gamma", method=method)
        assert status == 405 and headers["Allow"] == "GET, HEAD, POST"
    assert request(server.url + "/api/spectra/gamma", method="POST")[0] == 405
    status, headers, body = request(server.url + "/api/spectra/gamma", method="HEAD")
    assert status == 200 and body == b""
    status, headers, body = request(server.url + "/api/spectra/gamma/counts",
                                    headers={"Origin": "http://elsewhere.example"})
    assert headers["Cache-Control"] == "no-store"
    assert not any(k.lower().startswith("access-control-") for k in headers)
    # Without -token only names of this machine are served: a page elsewhere that points
    # its own host name here (DNS rebinding) reads nothing.
    assert request(server.url + "/api/spectra", headers={"Host": "attacker.example"})[0] == 403
    assert request(server.url + "/api/spectra", headers={"Host": "localhost:1"})[0] == 200
    # Without -token nothing changes.
    assert request(server.url + "/api/spectra/gamma/zero", method="POST")[0] == 403
    status, headers, body = request(server.url + "/")
    assert status == 200 and b"<canvas" in body and headers["Content-Type"].startswith("text/html")


def test_token_guards_zero(root, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token-of-the-lab\n")
    token.chmod(0o600)
    tcl(f"::Spectrum::New1D {{{root}/z}} 0 8 4\n::Spectrum::Fill1D {{{root}/z}} {{1 2 2}}")
    s = Server(root, "-token", str(token))
    try:
        url = s.url + "/api/spectra/z/zero"
        for auth in (None, "Bearer wrong", "Bearer s3cret-token-of-the-la",
                     "s3cret-token-of-the-lab", "Bearer s3cret-token-of-the-labX"):
            status = request(url, method="POST", headers={"Authorization": auth} if auth else {})[0]
            assert status == 401, auth
        assert get_json(s.url + "/api/spectra/z")[1]["total"] == 3
        # Watched, its description takes the watcher's totals; a zero through the server
        # shows at once all the same.
        watcher, status = events_socket(s.port, ["z"])
        assert status == b"HTTP/1.1 200 OK"
        time.sleep(0.6)  # the watcher's first looks
        status = request(url, method="POST",
                         headers={"Authorization": "Bearer s3cret-token-of-the-lab"})[0]
        assert status == 200 and get_json(s.url + "/api/spectra/z")[1]["total"] == 0
        watcher.close()
        # A body beyond the limit is refused.
        status = request(url, method="POST", data=b"x" * 10000,
                         headers={"Authorization": "Bearer s3cret-token-of-the-lab"})[0]
        assert status == 413
    finally:
        assert s.close() == (0, "")
        (root / "z").unlink()


@pytest.mark.parametrize("args,message", [
    (["-listen", "0.0.0.0:0"], "needs -token"),
    (["-listen", "[::]:0"], "needs -token"),
    (["-listen", "0.0.0.0:0", "-token", "READABLE"], "only its owner may read"),
    (["-listen", "nonsense"], "HOST:PORT"),
])
def test_refuses_to_start(root, tmp_path, args, message):
    token = tmp_path / "token"
    token.write_text("s3cret-token-of-the-lab\n")
    token.chmod(0o644)
    args = [str(token) if a == "READABLE" else a for a in args]
    proc = subprocess.run([SPECTOOL, "serve", str(root), *args], capture_output=True, text=True,
                          timeout=20)
    assert proc.returncode in (1, 2) and proc.stdout == ""
    assert message in proc.stderr


def test_slow_clients_do_not_stall_others(server):
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(20)]
    try:
        for s in idle[:10]:
            s.sendall(b"GET /api/spectra/gamma HTTP/1.1\r\nHost: x\r\n")  # never finished
        start = time.monotonic()
        assert request(server.url + "/api/spectra/gamma", timeout=5)[0] == 200
        assert time.monotonic() - start < 2
        # Headers beyond the connection's memory are refused, not buffered.
        status = request(server.url + "/api/spectra", headers={"X-Big": "y" * 100000})[0]
        assert status in (413, 414, 431)
    finally:
        for s in idle:
            s.close()


def read_events(url, seen, stop):
    with socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1].split("/")[0]))) as s:
        path = "/" + url.split("/", 3)[3]
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        s.settimeout(0.2)
        while not stop.is_set():
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            seen.append(chunk.decode(errors="replace"))


def test_events_follow_fills_and_texts(server, root):
    tcl(f"::Spectrum::New1D {{{root}/later}} 0 4 4")
    seen, stop = [], threading.Event()
    t = threading.Thread(target=read_events, daemon=True, args=(
        server.url + "/api/events?watch=other&watch=sub/gg&watch=later", seen, stop))
    t.start()
    try:
        assert wait_for(lambda: "watching 3" in "".join(seen), 5)
        time.sleep(0.6)  # the watcher's first fingerprints
        start = time.monotonic()
        tcl(f"::Spectrum::Fill1D {{{root}/other}} {{5}}")
        assert wait_for(lambda: '{"name":"other"}' in "".join(seen), 3)
        assert time.monotonic() - start < 1.5
        tcl(f"::Spectrum::WriteAnnotation {{{root}/sub/gg}} 2 {{y}}")
        assert wait_for(lambda: '{"name":"sub/gg"}' in "".join(seen), 3)
        (root / "later").unlink()
        assert wait_for(lambda: '{"name":"later"}' in "".join(seen), 3)
        # Nothing for what nobody watches.
        tcl(f"::Spectrum::Fill1D {{{root}/empty}} {{1}}")
        time.sleep(0.8)
        assert "empty" not in "".join(seen)
        # A heartbeat at least every 2 s carries the server's clock in ms.
        beats = re.findall(r"event: heartbeat\ndata: (\d+)\n\n", "".join(seen))
        assert beats and abs(int(beats[-1]) / 1000 - time.time()) < 5
    finally:
        stop.set()
        t.join(5)
        if (root / "later").exists():
            (root / "later").unlink()
    # Watched names must be spectra below the folder; parameters other than watch are refused.
    assert request(server.url + "/api/events?watch=../x")[0] == 404
    assert request(server.url + "/api/events?watch=nothing")[0] == 404
    assert request(server.url + "/api/events?watch=gamma&since=1")[0] == 400
    status, headers, body = request(server.url + "/api/events?watch=gamma", method="HEAD")
    assert status == 200 and body == b"" and headers["Content-Type"] == "text/event-stream"


def raw(port, data, timeout=5):
    """The status line of a request sent as raw bytes ("" when the connection just ends)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        try:
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            pass
    return reply.split(b"\r\n", 1)[0].decode(errors="replace")


@pytest.mark.parametrize("line,status", [
    # An empty or odd path once ended the server.
    (b"GET ?a HTTP/1.1", "400"), (b"HEAD ? HTTP/1.1", "400"), (b"GET %00 HTTP/1.1", "400"),
    (b"GET * HTTP/1.1", "400"), (b"GET /%zz HTTP/1.1", "400"),
    # A NUL cut the name or value short: NAME%00.png gave the description.
    (b"GET /api/spectra/gamma%00.png HTTP/1.1", "400"),
    (b"GET /api/spectra/gamma/counts?mode=sum%00x HTTP/1.1", "400"),
    (b"GET /api/spectra/gamma/counts?range=5&range=6 HTTP/1.1", "400"),
    (b"GET /api/spectra?pattern=*&colour=red HTTP/1.1", "400"),
    (b"GET /api/spectra/gamma?x=1 HTTP/1.1", "400"),
    (b"GET /?spectrum=gamma&log=1 HTTP/1.1", "200"),
    (b"GET /api/spectra/gamma/counts?range=5 HTTP/1.1", "200"),
])
def test_odd_requests_get_a_status(server, line, status):
    got = raw(server.port, line + b"\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert got.split(" ")[1:2] == [status], (line, got)
    assert request(server.url + "/api/spectra/gamma")[0] == 200  # still serving


def test_nan_and_infinities_are_null(server, root):
    tcl(f"::Spectrum::New1D {{{root}/nan}} 0 4 6\n"
        f"::Spectrum::Write1D {{{root}/nan}} 0 4 [binary format i* {{0x7fc00000 0x7f800000 0xff800000 0x40200000}}] 6 1")
    try:
        status, headers, body = request(server.url + "/api/spectra/nan/counts")
        assert status == 200 and json.loads(body)["counts"] == [None, None, None, 2.5]
        assert b"null,null,null,2.5" in body
    finally:
        (root / "nan").unlink()


def test_half_layout_is_listed_described_counted_and_drawn(server, root):
    """A half-layout spectrum holds the first half of its channels in row order: served with
    its whole geometry, the channels it does not hold as zero."""
    script = ("import numpy, sys, varavodededor as v\n"
              "d = sys.argv[1]\n"
              "v.create(d + '/half', 6, 'uint16', layout=1)\n"
              "v.write(d + '/half', numpy.array([3, 1, 4]))\n"
              "v.create(d + '/halfgg', (3, 2), layout=1)\n"
              "v.write(d + '/halfgg', numpy.array([[1, 2]]))\n"
              "v.write(d + '/halfgg', numpy.array([[3]]), base=(1, 0))\n")
    env = dict(os.environ)
    if env.get("VORN_PRELOAD"):
        env["LD_PRELOAD"] = env["VORN_PRELOAD"]
    subprocess.run([sys.executable, "-c", script, str(root)], env=env, check=True, timeout=60)
    try:
        status, body = get_json(server.url + "/api/spectra?pattern=half*")
        assert sorted(s["name"] for s in body["spectra"]) == ["half", "halfgg"]
        for name, counts, total in [("half", [3, 1, 4, 0, 0, 0], 8),
                                    ("halfgg", [[1, 2], [3, 0], [0, 0]], 6)]:
            status, d = get_json(server.url + "/api/spectra/" + name)
            assert status == 200 and d["layouts"] == [1, 1] and d["total"] == total, name
            status, body = get_json(server.url + "/api/spectra/" + name + "/counts")
            assert status == 200 and body["counts"] == counts, name
            status, headers, body = request(server.url + "/api/spectra/" + name + ".png")
            assert status == 200 and body[:4] == b"\x89PNG", name
        status, headers, body = request(server.url + "/api/spectra/half/counts?format=binary")
        assert headers["X-Spectrum-Type"] == "uint16"
        assert list(struct.unpack("<6H", body)) == [3, 1, 4, 0, 0, 0]
        status, body = get_json(server.url + "/api/spectra/half/counts?rebin=2&mode=max")
        assert body["counts"] == [3, 4, 0]
    finally:
        (root / "half").unlink()
        (root / "halfgg").unlink()


def test_operation_names_a_file_not_a_folder(server, root):
    # "zz/counts" with zz a folder is the spectrum zz/counts, not the counts of zz.
    (root / "zz").mkdir()
    tcl(f"::Spectrum::New1D {{{root}/zz/counts}} 0 8 4\n::Spectrum::Fill1D {{{root}/zz/counts}} {{3}}")
    try:
        status, body = get_json(server.url + "/api/spectra/zz/counts")
        assert status == 200 and body["name"] == "zz/counts" and body["total"] == 1
        status, body = get_json(server.url + "/api/spectra/zz/counts/counts?base=3&range=1")
        assert status == 200 and body["counts"] == [1]
    finally:
        shutil.rmtree(root / "zz")


def test_damaged_spectrum_is_500_and_listed(server, root):
    good = (root / "gamma").read_bytes()
    (root / "damaged").write_bytes(good[:700])  # a spectrum header whose counts are gone
    (root / "plain").write_bytes(b"\0" * 600)    # a file that is no spectrum
    try:
        status, body = get_json(server.url + "/api/spectra/damaged")
        assert status == 500 and body["reason"]
        assert get_json(server.url + "/api/spectra/plain")[0] == 404
        listed = {s["name"]: s for s in get_json(server.url + "/api/spectra")[1]["spectra"]}
        assert listed["damaged"]["damaged"] is True and "plain" not in listed
    finally:
        (root / "damaged").unlink()
        (root / "plain").unlink()


def test_file_cut_short_while_served(server, root):
    """A spectrum cut short in place under its reads: those reads fail, the server stays."""
    tcl(f"::Spectrum::New2D {{{root}/cut}} 0 1024 0 1024 6\n::Spectrum::Fill2D {{{root}/cut}} {{1}} {{1}}")
    path = root / "cut"
    size = path.stat().st_size
    stop = threading.Event()

    def cut():
        while not stop.is_set():
            os.truncate(path, 4096)
            time.sleep(0.002)
            os.truncate(path, size)
            time.sleep(0.002)

    statuses = set()
    cutter = threading.Thread(target=cut)
    cutter.start()
    try:
        end = time.monotonic() + 2
        while time.monotonic() < end:
            try:
                statuses.add(request(server.url + "/api/spectra/cut/counts?rebin=8&rebin2=8",
                                     timeout=10)[0])
            except (ConnectionError, http.client.IncompleteRead):
                statuses.add("cut")  # a reply cut off once its start was sent
    finally:
        stop.set()
        cutter.join()
    try:
        assert statuses <= {200, 409, 500, "cut"} and statuses & {409, 500}, statuses
        assert request(server.url + "/api/spectra/gamma")[0] == 200
    finally:
        path.unlink()


def test_racing_a_recreation_is_409(server, root):
    """A spectrum re-created with another type and range under reads: a read gets the old
    or the new counts whole, or a 409 to ask again, never a status that blames it (a 404
    when it came while the new file was still empty)."""
    name = root / "race"
    tcl(f"::Spectrum::New1D {{{name}}} 0 4096 4")
    recreate = subprocess.Popen([os.environ.get("VORN_TCLSH", "tclsh")], stdin=subprocess.PIPE,
                                text=True, env={**os.environ, **({"LD_PRELOAD": os.environ[
                                    "VORN_PRELOAD"]} if SANITIZED else {})})
    recreate.stdin.write(
        "set auto_path [linsert $auto_path 0 $::env(VARAVODEDEDOR_BUILD)]\n"
        "package require VaraVodEdedor\n"
        f"set end [expr {{[clock milliseconds] + 2000}}]\n"
        f"while {{[clock milliseconds] < $end}} {{\n"
        f"  ::Spectrum::New1D {{{name}}} 0 2048 2\n"
        f"  ::Spectrum::New1D {{{name}}} 0 4096 4\n}}\n")
    recreate.stdin.close()
    statuses, reads = set(), 0
    try:
        while recreate.poll() is None:
            reads += 1
            statuses.add(request(server.url + "/api/spectra/race/counts")[0])
            statuses.add(request(server.url + "/api/spectra/race")[0])
    finally:
        recreate.wait(30)
        name.unlink()
    assert reads > 20 and recreate.returncode == 0
    assert statuses <= {200, 404, 409}, statuses


def test_token_file_checks(root, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo, 0o600)
    long = tmp_path / "long"
    long.write_text("x" * 5000)
    long.chmod(0o600)
    readable = tmp_path / "readable"
    readable.write_text("s3cret-token-of-the-lab\n")
    readable.chmod(0o644)
    for option in ("-token", "-read-token"):
        for token, message in ((fifo, "plain file"), (long, "at most 4096"),
                               (readable, "only its owner may read")):
            proc = subprocess.run([SPECTOOL, "serve", str(root), "-listen", "127.0.0.1:0",
                                   option, str(token)], capture_output=True, text=True,
                                  timeout=10)
            assert proc.returncode == 1 and message in proc.stderr, (option, token)


def test_read_token_guards_reads(root, tmp_path):
    tokens = {}
    for kind in ("change", "read"):
        tokens[kind] = tmp_path / kind
        tokens[kind].write_text(f"{kind}-token-of-the-lab-0123\n")
        tokens[kind].chmod(0o600)
    s = Server(root, "-token", str(tokens["change"]), "-read-token", str(tokens["read"]))
    bearer = {k: {"Authorization": f"Bearer {k}-token-of-the-lab-0123"} for k in tokens}
    try:
        for path in ("/api/spectra", "/api/spectra/gamma", "/api/spectra/gamma/counts",
                     "/api/spectra/gamma.png", "/api/events?watch=gamma", "/api/nothing"):
            for method in ("GET", "HEAD"):
                status, headers, _ = request(s.url + path, method=method)
                assert status == 401 and headers["WWW-Authenticate"] == "Bearer", path
                status = request(s.url + path, method=method,
                                 headers={"Authorization": "Bearer read-token-of-the-lab-012"})[0]
                assert status == 401, path
        for kind in tokens:
            status, body = get_json(s.url + "/api/spectra/gamma", headers=bearer[kind])
            assert status == 200 and body["total"] == sum(GAMMA), kind
            assert request(s.url + "/api/spectra/gamma.png", headers=bearer[kind])[0] == 200
            # The stream answers, then stays open: its head is enough.
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
                c.sendall(b"GET /api/events?watch=gamma HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Authorization: " + bearer[kind]["Authorization"].encode() +
                          b"\r\n\r\n")
                assert c.recv(256).startswith(b"HTTP/1.1 200"), kind
        # The page holds no data; changes still need the change token.
        assert request(s.url + "/")[0] == 200
        assert request(s.url + "/api/spectra/other/zero", method="POST",
                       headers=bearer["read"])[0] == 401
    finally:
        assert s.close() == (0, "")


def test_token_keeps_the_host_check(root, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret-token-of-the-lab\n")
    token.chmod(0o600)
    s = Server(root, "-token", str(token), "-host", "Lab-PC.example")
    try:
        url = s.url + "/api/spectra"
        for host, status in (("attacker.example", 403), ("lab-pc.example:80", 200),
                             ("LAB-PC.EXAMPLE", 200), ("192.0.2.7:8080", 200), ("[::1]:1", 200),
                             ("localhost", 200)):
            assert request(url, headers={"Host": host})[0] == status, host
        tcl(f"::Spectrum::New1D {{{root}/z}} 0 8 4\n::Spectrum::Fill1D {{{root}/z}} {{1}}")
        # The scheme's name in any case.
        assert request(s.url + "/api/spectra/z/zero", method="POST",
                       headers={"Authorization": "bEaReR s3cret-token-of-the-lab"})[0] == 200
        status, headers, body = request(s.url + "/api/spectra/z/counts")
        assert headers["Cross-Origin-Resource-Policy"] == "same-origin"
        assert json.loads(body)["counts"] == [0] * 8
    finally:
        assert s.close() == (0, "")
        if (root / "z").exists():
            (root / "z").unlink()


def test_totals_of_a_large_spectrum(server, root, big):
    """Totals walked in many steps and blocks: exact, with the first largest count's
    channels, negative counts included."""
    status, d = get_json(server.url + f"/api/spectra/{big}")
    assert status == 200 and (d["total"], d["maximum"], d["maxChannel"]) == (3, 1, [1, 4])
    negative = [-2] * 10000
    negative[6000] = negative[9000] = -1
    values = " ".join(map(str, negative))
    tcl(f"::Spectrum::New1D {{{root}/neg}} 0 10000 3\n"
        f"::Spectrum::Write1D {{{root}/neg}} 0 10000 [binary format s* {{{values}}}] 3 1")
    try:
        status, d = get_json(server.url + "/api/spectra/neg")
        assert (d["total"], d["maximum"], d["maxChannel"]) == (sum(negative), -1, [6000])
    finally:
        (root / "neg").unlink()


def test_kept_totals_never_hide_a_fill(server, root, big):
    """Descriptions keep the totals of a spectrum's counts: unwatched, against a hash of them,
    which sees a fill at once; watched, from the watcher's looks, the one that announces a
    fill bringing the new totals.  Fills do not stamp the file."""
    tcl(f"::Spectrum::New1D {{{root}/kept}} 0 64 4\n::Spectrum::Fill1D {{{root}/kept}} {{1 2 3}}")
    url = server.url + "/api/spectra/"

    def figures(name):
        status, d = get_json(url + name)
        assert status == 200, d
        return d["total"], d["maximum"], d["maxChannel"]

    seen, stop = [], threading.Event()
    t = threading.Thread(target=read_events, daemon=True,
                         args=(server.url + f"/api/events?watch=kept&watch={big}", seen, stop))
    try:
        assert figures("kept") == (3, 1, [1])
        tcl(f"::Spectrum::Fill1D {{{root}/kept}} {{5 5}}")
        assert figures("kept") == (5, 2, [5])
        t.start()
        assert wait_for(lambda: "watching 2" in "".join(seen), 5)
        time.sleep(0.6)  # the watcher's first looks
        tcl(f"::Spectrum::Fill1D {{{root}/kept}} {{7 7 7}}")
        assert wait_for(lambda: '{"name":"kept"}' in "".join(seen), 3)
        assert figures("kept") == (8, 3, [7])
        # Taken from the watcher's look, a large spectrum's description is no long request:
        # more at once than may walk their counts are all answered, and exactly.
        results = []
        threads = [threading.Thread(target=lambda: results.append(figures(big)))
                   for _ in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(30)
        assert results == [(3, 1, [1, 4])] * 8
    finally:
        stop.set()
        if t.is_alive():
            t.join(5)
        (root / "kept").unlink()


def test_gzip_when_accepted(server, big):
    for path in ("/api/spectra", "/api/spectra/gamma/counts",
                 f"/api/spectra/{big}/counts?rebin2=4", "/api/spectra/gamma/counts?format=binary"):
        plain = request(server.url + path)[2]
        for accept in ("gzip", "deflate, gzip;q=0.5", "*"):
            status, headers, body = request(server.url + path, headers={"Accept-Encoding": accept})
            assert status == 200 and headers["Content-Encoding"] == "gzip", (path, accept)
            assert gzip.decompress(body) == plain and len(body) < len(plain)
        for accept in ("gzip;q=0", "br", "identity"):
            status, headers, body = request(server.url + path, headers={"Accept-Encoding": accept})
            assert "Content-Encoding" not in headers and body == plain


# ---- abuse: each attack bounded in count and time, on 127.0.0.1 only ----

SANITIZED = bool(os.environ.get("VORN_PRELOAD"))
# What a reply in progress may cost the server, in total (the README's server section).
REPLY_MEMORY_CAP = 32 << 20


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith("VmRSS:"))


@pytest.fixture(scope="module")
def big(root):
    """A 2048 x 2048 float spectrum: its whole window is a reply of about 8 MB."""
    tcl(f"::Spectrum::New2D {{{root}/big2}} 0 2048 0 2048 6\n"
        f"::Spectrum::Fill2D {{{root}/big2}} {{1 2 3}} {{4 5 6}}")
    yield "big2"
    (root / "big2").unlink()


def small_reads(url, n=5, pause=0.0):
    """Statuses and latencies of n small reads: the median within 100 ms, and no read held
    up for long (the machine is shared, so a single read may wait for a core)."""
    statuses, took = [], []
    for _ in range(n):
        start = time.monotonic()
        statuses.append(request(url + "/api/spectra/gamma/counts?range=10", timeout=10)[0])
        took.append(time.monotonic() - start)
        time.sleep(pause)
    assert statuses == [200] * n
    assert sorted(took)[n // 2] < (0.5 if SANITIZED else 0.1), took
    assert max(took) < (3 if SANITIZED else 1), took


def open_many(port, n, sent, receive_buffer=None):
    """n connections to the server, each having sent `sent`."""
    held = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.sendall(sent)
        held.append(s)
    return held


def test_slow_readers_of_large_replies(server, big):
    before = rss(server.proc.pid)
    readers = open_many(server.port, 40, f"GET /api/spectra/{big}/counts HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\n\r\n".encode(), receive_buffer=4096)
    try:
        time.sleep(1.5)  # each reply as far as its reader lets it go
        for s in readers:
            assert s.recv(64).startswith(b"HTTP/1.1 200")
        if not SANITIZED:  # the sanitizers keep freed memory in quarantine
            assert rss(server.proc.pid) - before < REPLY_MEMORY_CAP
        small_reads(server.url)
    finally:
        for s in readers:
            s.close()
    # A whole large reply read at speed is the window, value for value.
    status, headers, body = request(server.url + f"/api/spectra/{big}/counts?base=1&range=3"
                                    "&base2=3&range2=4&format=binary")
    assert status == 200 and struct.unpack("<12f", body)[1:12:5] == (1, 1, 1)
    counts = json.loads(request(server.url + f"/api/spectra/{big}/counts", timeout=60)[2])
    assert len(counts["counts"]) == 2048 and counts["counts"][3][6] == 1
    assert sum(map(sum, counts["counts"])) == 3


def test_trickling_heads_lock_nobody_out(server):
    trickle = open_many(server.port, 256, b"G")
    try:
        for s in trickle[:64]:
            s.sendall(b"E")
        small_reads(server.url)
    finally:
        for s in trickle:
            s.close()


def test_head_deadline_when_crowded(server):
    """Past half the connection limit (1024) a request's head must arrive within about 2 s,
    until a quarter of the limit is left."""
    crowd = open_many(server.port, 600, b"GET /api/spectra HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    try:
        time.sleep(3.5)
        closed = 0
        for s in crowd:
            s.settimeout(0.01)
            try:
                closed += s.recv(1) == b""
            except socket.timeout:
                pass
            except ConnectionError:
                closed += 1
        assert closed >= len(crowd) - 256
        small_reads(server.url)
    finally:
        for s in crowd:
            s.close()


# Pictures are drawn in forked children. GCC 12's AddressSanitizer does not hold its
# allocator's locks across fork, so a child forked while a server thread allocates can wait on
# a lock nobody will free; sixteen pictures at once make that likely, so the sanitized run
# leaves this test to the plain one.
@pytest.mark.skipif(SANITIZED, reason="forking a threaded process under AddressSanitizer")
def test_large_pictures_beside_small_reads(server, big):
    results = []

    def picture():
        results.append(request(server.url + f"/api/spectra/{big}.png?width=4096&height=4096",
                               timeout=60)[0])

    pictures = [threading.Thread(target=picture) for _ in range(16)]
    for t in pictures:
        t.start()
    try:
        small_reads(server.url, 20, 0.02)
    finally:
        for t in pictures:
            t.join(90)
    # Two are drawn at a time; the rest are told to ask again.
    assert 200 in results and set(results) <= {200, 503}
    status, headers, body = request(server.url + "/api/spectra/gamma.png?width=300&height=200")
    assert status == 200 and struct.unpack(">II", body[16:24]) == (300, 200)
    assert headers["Cross-Origin-Resource-Policy"] == "same-origin"


def events_socket(port, names, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    query = "&".join("watch=" + n for n in names)
    s.sendall(f"GET /api/events?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    s.settimeout(5)
    return s, s.recv(256).split(b"\r\n", 1)[0]


def test_events_exhaustion(server, root):
    # One connection watches every spectrum a browser shows: 64 names at least.
    for i in range(64):
        tcl(f"::Spectrum::New1D {{{root}/w{i}}} 0 4 4") if i == 0 else \
            os.link(root / "w0", root / f"w{i}")
    names = [f"w{i}" for i in range(64)]
    held = []
    try:
        s, line = events_socket(server.port, names)
        held.append(s)
        assert line == b"HTTP/1.1 200 OK"
        assert events_socket(server.port, names + ["gamma"])[1].split(b" ")[1] == b"400"
        # One address cannot take every slot: another still gets its stream.
        while True:
            s, line = events_socket(server.port, ["gamma"])
            held.append(s)
            if b"503" in line:
                break
            assert len(held) < 200
        s, line = events_socket(server.port, ["gamma"], source="127.0.0.2")
        held.append(s)
        assert line == b"HTTP/1.1 200 OK"
        # A closed connection's slot comes free at once, not at its next event.
        for s in held:
            s.close()
        held = []
        time.sleep(0.6)
        for _ in range(10):
            s, line = events_socket(server.port, ["gamma"])
            held.append(s)
            assert line == b"HTTP/1.1 200 OK"
    finally:
        for s in held:
            s.close()
        for i in range(64):
            (root / f"w{i}").unlink()


def test_many_clients_all_answered(server):
    """50 clients, 1000 requests between them: every one answered, none reset."""
    failures, answered = [], []

    def client():
        for _ in range(20):
            try:
                c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
                c.request("GET", "/api/spectra/gamma/counts?range=50")
                r = c.getresponse()
                r.read()
                answered.append(r.status)
                c.close()
            except OSError as e:
                failures.append(repr(e))

    threads = [threading.Thread(target=client) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert failures == [] and answered == [200] * 1000
