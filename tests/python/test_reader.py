"""The Python reader against files the package makes: every element type, 1-D and 2-D, both
byte orders; damaged files are refused."""

import os
import fcntl
import shutil
import threading
import time
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy
import pytest

import varavodededor

HERE = Path(__file__).resolve().parent
NAMES = ["t%d-%dd%s" % (t, d, x) for t in range(7) for d in (1, 2) for x in ("", "-x")]


@pytest.fixture(scope="module")
def made():
    """Directory of the spectra that make_spectra.tcl makes, with the package's readings."""
    out = Path(tempfile.mkdtemp(prefix="reader."))
    env = dict(os.environ)
    if env.get("VORN_PRELOAD"):
        env["LD_PRELOAD"] = env["VORN_PRELOAD"]
    tclsh = env.get("VORN_TCLSH", "tclsh")
    subprocess.run([tclsh, str(HERE / "make_spectra.tcl"), str(out)], env=env, check=True)
    yield out
    shutil.rmtree(out, ignore_errors=True)


def expected(made, name):
    """The package's readings: the Details-and-Endianness line, the counts, the text lines."""
    details = (made / (name + ".details")).read_text().split("\n")[0]
    counts = (made / (name + ".counts")).read_text().split()
    texts = (made / (name + ".texts")).read_text().splitlines()
    return details, counts, texts


def _tcl_groups(details):
    """The braced groups of a Details line: {bases} {ranges} {layouts} {types} endian."""
    words, depth, cur = [], 0, ""
    for ch in details.split(" ", 1)[1]:
        if ch == "{":
            depth += 1
            continue
        if ch == "}":
            depth -= 1
            continue
        if ch == " " and depth == 0:
            words.append(cur.split())
            cur = ""
            continue
        cur += ch
    words.append(cur.split())
    return [[int(v) for v in w] for w in words]


@pytest.mark.parametrize("name", NAMES)
def test_reader_agrees_with_the_package(made, name):
    details, counts, texts = expected(made, name)
    bases, ranges, layouts, types, (native,) = _tcl_groups(details)
    s = varavodededor.read(made / name)

    type_code = types[0]
    assert s.header["dimensions"] == int(details.split()[0])
    assert (s.header["base"], s.header["range"]) == (bases, ranges)
    assert [a["type"] for a in s.header["arrays"]] == types
    assert s.header["native"] == bool(native)
    assert s.counts.shape == tuple(ranges)
    assert s.counts.dtype == numpy.dtype(varavodededor.TYPES[type_code][0])
    flat = s.counts.reshape(-1)
    if type_code == 6:
        # The package prints floats to six significant digits.
        numpy.testing.assert_allclose(flat, [float(v) for v in counts], rtol=5e-6)
    else:
        assert flat.tolist() == [int(v) for v in counts]
    got = sorted("%s %d %s" % (k, n, t) for (k, n), t in s.texts.items())
    assert got == sorted(texts)
    if native:
        assert isinstance(s.counts, numpy.memmap) and not s.counts.flags.writeable
    else:
        assert not isinstance(s.counts, numpy.memmap)
        assert s.counts.dtype.isnative


def test_header_fields_and_unwritten_counts(made):
    s = varavodededor.read(made / "t2-2d-x")
    h = s.header
    assert (h["byte_order"], h["name"], h["format"]) == ("big", "t2-2d", 2)
    assert len(h["created"]) == 20 and len(h["modified"]) == 20
    assert h["count_start"] == 512 and (h["count_extent"] + 1) % 256 == 0
    empty = varavodededor.read(made / "empty")
    assert empty.counts is None and empty.texts == {}
    with pytest.raises(ValueError):
        varavodededor.read(made / "empty", array=3)


def _damaged(src, dst, offset, data):
    raw = bytearray(src.read_bytes())
    if offset is None:
        raw = raw[:data]
    else:
        raw[offset:offset + len(data)] = data
    dst.write_bytes(bytes(raw))


@pytest.mark.parametrize("offset,data,message", [
    (None, 511, "shorter than a spectrum header"),
    (0, b"\x01\x02\x03\x04", "not a spectrum file"),
    (40, struct.pack("=i", 9), "dimensions 9"),
    (116, struct.pack("=i", -4), "range of dimension 1"),
    (376, struct.pack("=i", 9), "element type 9"),
    (424, struct.pack("=i", 100000), "outside the count space"),
    (432, struct.pack("=i", 0x7FFFFFF0), "outside the count space"),
    (148, struct.pack("=i", 1 << 20), "outside the string area"),
    (None, 1000, "outside the string area"),
])
def test_damaged_files_are_refused(made, offset, data, message):
    bad = made / "bad"
    _damaged(made / "t5-1d", bad, offset, data)
    with pytest.raises(varavodededor.SpectrumFormatError, match=message):
        varavodededor.read(bad)


@pytest.mark.skipif(not hasattr(fcntl, "F_OFD_SETLKW"), reason="no open-file-description locks")
def test_read_waits_for_a_writer_holding_the_structural_lock(made):
    done = []
    with open(made / "t5-1d", "r+b") as writer:
        lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 1, 0)
        fcntl.fcntl(writer.fileno(), fcntl.F_OFD_SETLKW, lock)
        reader = threading.Thread(target=lambda: done.append(varavodededor.read(made / "t5-1d")))
        reader.start()
        time.sleep(0.3)
        waited = not done
        unlock = struct.pack("hhqqi4x", fcntl.F_UNLCK, 0, 0, 1, 0)
        fcntl.fcntl(writer.fileno(), fcntl.F_OFD_SETLKW, unlock)
    reader.join(10)
    assert waited and len(done) == 1 and done[0].header["range"] == [10]


@pytest.mark.skipif(not hasattr(fcntl, "F_OFD_SETLK"), reason="no open-file-description locks")
def test_a_held_array_holds_no_lock(made):
    s = varavodededor.read(made / "t5-1d")
    part = s.counts[2:]
    with open(made / "t5-1d", "r+b") as writer:
        # What a structural change takes: refused at once while any reader holds the lock.
        lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 1, 0)
        fcntl.fcntl(writer.fileno(), fcntl.F_OFD_SETLK, lock)
    assert part.size == 8 and isinstance(part, numpy.memmap)
