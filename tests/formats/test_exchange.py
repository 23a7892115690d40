"""Exported files read back by independent readers written from the formats' published
layouts (h5py for HDF5), spectool's import and export, and the Python functions."""

import os
import shutil
import struct
import subprocess
import tempfile
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import h5py
import numpy
import pytest

import varavodededor as vv

SPECTOOL = os.environ.get("VORN_SPECTOOL", "spectool")


@pytest.fixture
def tmp():
    path = Path(tempfile.mkdtemp(prefix="vorn-fmt."))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def spectool(*args, ok=True):
    out = subprocess.run([SPECTOOL, *map(str, args)], capture_output=True, text=True,
                         timeout=120)
    if ok:
        assert out.returncode == 0, out.stderr
    return out


@pytest.fixture
def spectrum(tmp):
    """A 1-D spectrum with times, start, title, detector and calibration."""
    name = str(tmp / "energy")
    counts = (numpy.arange(2048) * 37 % 1001).astype(numpy.int32)
    counts[700] = 123456
    vv.create(name, 2048)
    vv.write(name, counts)
    for i, text in enumerate(["title Co-60", "detector HPGe", "live_time 580.5",
                              "real_time 600", "start_time 2025-06-01T08:00:00"]):
        vv.set_text(name, "information", i + 1, text)
    vv.set_text(name, "calibration", 1, "poly 0.5 0.25")
    return name, counts


@pytest.fixture
def matrix(tmp):
    name = str(tmp / "gg")
    counts = (numpy.arange(16 * 4096).reshape(16, 4096) * 13 % 3001).astype(numpy.int32)
    vv.create(name, (16, 4096))
    vv.write(name, counts)
    return name, counts


def read_iaea(path):
    lines = Path(path).read_text().splitlines()
    sections, current = {}, None
    for line in lines:
        if line.startswith("$") and line.endswith(":"):
            current = sections.setdefault(line[1:-1], [])
        elif current is not None:
            current.append(line)
    first, last = map(int, sections["DATA"][0].split())
    counts = [int(w) for line in sections["DATA"][1:] for w in line.split()]
    assert len(counts) == last - first + 1
    return numpy.array(counts), sections


def read_chn(path):
    data = Path(path).read_bytes()
    kind, _, _, seconds, real, live, date, hhmm, first, n = struct.unpack_from(
        "<hHH2sII8s4sHH", data)
    assert kind == -1
    counts = numpy.frombuffer(data, "<u4", n, 32)
    trailer = 32 + 4 * n
    assert struct.unpack_from("<h", data, trailer)[0] == -102
    cal = struct.unpack_from("<3f", data, trailer + 4)
    return counts, real / 50, live / 50, date, cal


def read_radware(path):
    data = Path(path).read_bytes()
    head, name, n, _, _, _, tail, length = struct.unpack_from("<i8s4iii", data)
    assert head == tail == 24 and length == 4 * n
    counts = numpy.frombuffer(data, "<f4", n, 36)
    assert struct.unpack_from("<i", data, 36 + 4 * n)[0] == 4 * n
    return counts


def read_n42(path):
    ns = {"n": "http://physics.nist.gov/N42/2011/N42"}
    root = ET.parse(path).getroot()
    spectrum = root.find(".//n:RadMeasurement/n:Spectrum", ns)
    counts = numpy.array([float(w) for w in spectrum.find("n:ChannelData", ns).text.split()])
    live = spectrum.find("n:LiveTimeDuration", ns).text
    cal = root.find("n:EnergyCalibration/n:CoefficientValues", ns).text.split()
    return counts, live, [float(c) for c in cal]


def test_exported_files_read_back_by_independent_readers(tmp, spectrum, matrix):
    name, counts = spectrum
    gg, ggcounts = matrix

    spectool("export", name, tmp / "a.spe")
    got, sections = read_iaea(tmp / "a.spe")
    assert (got == counts).all()
    assert sections["MEAS_TIM"] == ["580.5 600"]
    assert sections["DATE_MEA"] == ["06/01/2025 08:00:00"]

    spectool("export", name, tmp / "a.chn")
    got, real, live, date, cal = read_chn(tmp / "a.chn")
    assert (got == counts).all() and (real, live) == (600, 580.5)
    assert date == b"01JUN251" and cal == (0.5, 0.25, 0)

    spectool("export", name, tmp / "r.spe", "-format", "radware")
    assert (read_radware(tmp / "r.spe") == counts).all()

    spectool("export", name, tmp / "a.n42")
    got, live, cal = read_n42(tmp / "a.n42")
    assert (got == counts).all() and live == "PT580.5S" and cal == [0.5, 0.25]

    spectool("export", name, tmp / "a.h5")
    with h5py.File(tmp / "a.h5", "r") as f:
        d = f["counts"]
        assert d.dtype == numpy.int32 and (d[...] == counts).all()
        assert d.attrs["live_time"] == 580.5 and d.attrs["real_time"] == 600
        assert list(d.attrs["calibration"]) == [0.5, 0.25]
        assert d.attrs["start_time"] == "2025-06-01T08:00:00"
        assert d.attrs["title"] == "Co-60"

    spectool("export", gg, tmp / "gg.m4b")
    rows = numpy.fromfile(tmp / "gg.m4b", "<i4").reshape(-1, 4096)
    assert (rows == ggcounts).all()
    spectool("export", gg, tmp / "gg.mat")
    assert (numpy.fromfile(tmp / "gg.mat", "<i2").reshape(-1, 4096) == ggcounts).all()
    spectool("export", gg, tmp / "gg.h5")
    with h5py.File(tmp / "gg.h5", "r") as f:
        assert (f["counts"][...] == ggcounts).all()


def test_files_h5py_writes_are_imported(tmp):
    with h5py.File(tmp / "py.h5", "w") as f:
        d = f.create_dataset("counts", data=numpy.array([[1.5, 2], [3, 4]], "<f8"),
                             compression="gzip")
        d.attrs["live_time"] = 9.0
        d.attrs["calibration"] = [0.0, 2.0]
        d.attrs["title"] = numpy.bytes_(b"fixed-length title")
    vv.import_file(tmp / "py.h5", str(tmp / "py"))
    s = vv.read(str(tmp / "py"))
    assert s.counts.tolist() == [[1.5, 2], [3, 4]]
    info = [t for (kind, _), t in s.texts.items() if kind == "information"]
    assert "live_time 9" in info and "title fixed-length title" in info
    assert s.texts[("calibration", 1)] == "poly 0 2"


def test_spectool_import_and_export(tmp, spectrum):
    name, counts = spectrum
    spectool("export", name, tmp / "a.chn")
    out = spectool("import", tmp / "a.chn", tmp / "back")
    assert "2048 channels of uint32" in out.stdout and "(chn)" in out.stdout
    assert (vv.read(str(tmp / "back")).counts == counts).all()
    # Refusals: an existing name, a damaged file (format and byte named), bad usage.
    again = spectool("import", tmp / "a.chn", tmp / "back", ok=False)
    assert again.returncode == 1 and "-force" in again.stderr
    (tmp / "cut.chn").write_bytes((tmp / "a.chn").read_bytes()[:1000])
    cut = spectool("import", tmp / "cut.chn", tmp / "cut", ok=False)
    assert cut.returncode == 1 and "chn file" in cut.stderr and "byte" in cut.stderr
    assert not (tmp / "cut").exists()
    assert spectool("import", tmp / "a.chn", tmp / "x", "-format", "nonesuch",
                    ok=False).returncode == 2
    # What a format cannot hold is said on standard error.
    lossy = spectool("export", name, tmp / "r.spe", "-format", "radware")
    assert "left out" in lossy.stderr


def test_python_import_and_export(tmp, spectrum):
    name, counts = spectrum
    assert vv.export_file(name, tmp / "a.n42") == "n42"
    assert vv.import_file(tmp / "a.n42", str(tmp / "n")) == "n42"
    back = vv.read(str(tmp / "n"))
    assert (back.counts == counts).all()
    assert back.texts[("calibration", 1)] == "poly 0.5 0.25"
    with pytest.raises(vv.SpectrumError, match="exists"):
        vv.import_file(tmp / "a.n42", str(tmp / "n"))
    vv.import_file(tmp / "a.n42", str(tmp / "n"), force=True, type="float32")
    assert vv.describe(str(tmp / "n"))[2] == "float32"
    with pytest.warns(vv.FormatNoteWarning, match="left out"):
        vv.export_file(name, tmp / "r.spe", format="radware")
    with pytest.raises(ValueError, match="channel 700 holds 123456"):
        vv.import_file(tmp / "a.n42", str(tmp / "i16"), type="int16")
    with pytest.raises(FileNotFoundError):
        vv.import_file(tmp / "missing.spe", str(tmp / "m"))
    with pytest.raises(vv.SpectrumError, match="line"):
        (tmp / "bad.spe").write_text("$SPEC_ID:\nx\n$DATA:\n0 3\n1\n2\n")
        vv.import_file(tmp / "bad.spe", str(tmp / "b"))
    assert not (tmp / "b").exists() and not (tmp / "i16").exists()


def test_server_exports_for_download(tmp, spectrum):
    name, counts = spectrum
    proc = subprocess.Popen([SPECTOOL, "serve", str(tmp), "-listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().strip()
        assert first.startswith("serving "), first + proc.stderr.read()
        url = first.rsplit(" ", 1)[1].rstrip("/") + "/api/spectra/energy/export"

        def get(query):
            try:
                with urllib.request.urlopen(url + query, timeout=30) as r:
                    return r.status, r.headers, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.headers, e.read()

        status, headers, body = get("?format=chn")
        assert status == 200
        assert headers["Content-Disposition"] == 'attachment; filename="energy.chn"'
        (tmp / "down.chn").write_bytes(body)
        assert (read_chn(tmp / "down.chn")[0] == counts).all()
        status, headers, body = get("?format=h5")
        assert status == 200 and body[:8] == b"\x89HDF\r\n\x1a\n"
        status, headers, body = get("?format=csv")
        assert status == 200 and body.startswith(b"channel,count\n0,0\n")
        assert "left out" in headers["X-Export-Note"]
        for bad in ("", "?format=mat", "?format=spe&x=1"):
            assert get(bad)[0] == 400, bad
        # Nothing is left behind in the served folder.
        assert sorted(p.name for p in tmp.iterdir()) == ["down.chn", "energy"]
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
