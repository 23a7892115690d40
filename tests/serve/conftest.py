"""Fixtures of the spectrum server's tests: spectra made by the Tcl package, a running
`spectool serve` on 127.0.0.1 with a port of its own choosing, and small HTTP helpers."""

import json
import math
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

SPECTOOL = os.environ.get("VORN_SPECTOOL", "spectool")
TCLSH = os.environ.get("VORN_TCLSH", "tclsh")

# The peak of "gamma": a Gaussian of height PEAK at channel CENTRE on a flat background.
CHANNELS, CENTRE, SIGMA, PEAK, FLAT = 1024, 400, 5.0, 500, 10
GAMMA = [FLAT + int(PEAK * math.exp(-((i - CENTRE) ** 2) / (2 * SIGMA * SIGMA)))
         for i in range(CHANNELS)]
# "sub/gg": 64 x 32 channels of dimension 1 x dimension 2, count (7 i + 3 j) % 11.
GG = [[(7 * i + 3 * j) % 11 for j in range(32)] for i in range(64)]


def tcl(script):
    """Runs a Tcl script with the package loaded, with the sanitizer runtimes when given."""
    env = dict(os.environ)
    if env.get("VORN_PRELOAD"):
        env["LD_PRELOAD"] = env["VORN_PRELOAD"]
    prologue = ("set auto_path [linsert $auto_path 0 $::env(VARAVODEDEDOR_BUILD)]\n"
                "package require VaraVodEdedor\n")
    subprocess.run([TCLSH], input=prologue + script, text=True, env=env, check=True,
                   timeout=60)


def make_spectra(root):
    """Spectra for the tests, texts, a file that is no spectrum, links in and out, and a
    spectrum "secret" beside the folder, which must never be served."""
    (root / "sub").mkdir()
    gamma = " ".join(map(str, GAMMA))
    gg = " ".join(str(v) for row in GG for v in row)
    tcl(f"""
set d {{{root}}}
::Spectrum::New1D $d/gamma 0 {CHANNELS} 4
::Spectrum::Write1D $d/gamma 0 {CHANNELS} [binary format n* {{{gamma}}}] 4 1
::Spectrum::WriteCalibration $d/gamma 1 "poly 0.5 2"
::Spectrum::WriteInformation $d/gamma 3 "run 42 \\u00e9t\\u00e9"
::Spectrum::New1D $d/other 0 {CHANNELS} 2
::Spectrum::Fill1D $d/other {{10 10 20}}
::Spectrum::New2D $d/sub/gg 0 64 0 32 5
::Spectrum::Write2D $d/sub/gg 0 64 0 32 [binary format n* {{{gg}}}] 5 1
::Spectrum::New1D $d/fl -5 8 6
::Spectrum::Write1D $d/fl -5 8 [binary format r* {{0.5 -1.25 2 3 4 5 6 7}}] 6 1
::Spectrum::New1D $d/empty 0 16 2
::Spectrum::New1D [file dirname $d]/secret 0 16 2
""")
    (root / "notes.txt").write_text("not a spectrum\n")
    (root / "inside").symlink_to(root / "gamma")
    (root / "escape").symlink_to("/etc/passwd")
    (root / "outdir").symlink_to(root.parent)


class Server:
    """A running `spectool serve`; stops when closed."""

    def __init__(self, root, *args):
        self.proc = subprocess.Popen([SPECTOOL, "serve", str(root), "-listen", "127.0.0.1:0",
                                      *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.first = self.proc.stdout.readline().strip()
        if not self.first.startswith("serving "):
            self.close()
            raise RuntimeError("server did not start: " + self.first + self.proc.stderr.read())
        self.url = self.first.rsplit(" ", 1)[1].rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])

    def close(self):
        """Stops the server; its exit status and standard error (sanitizer reports)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode, self.proc.stderr.read()


def request(url, method="GET", headers=None, data=None, timeout=10):
    """(status, headers, body bytes) of one request; HTTP errors are answers too."""
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def get_json(url, **kw):
    status, headers, body = request(url, **kw)
    return status, json.loads(body)


@pytest.fixture(scope="module")
def root():
    d = Path(tempfile.mkdtemp(prefix="serve.")) / "data"
    d.mkdir()
    make_spectra(d)
    yield d
    shutil.rmtree(d.parent, ignore_errors=True)


@pytest.fixture(scope="module")
def server(root):
    s = Server(root)
    yield s
    # A server stopped by SIGTERM ends cleanly, with nothing from the sanitizers.
    assert s.close() == (0, "")


def wait_for(predicate, seconds):
    """Polls predicate until it holds or seconds pass; its last value."""
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.05)
