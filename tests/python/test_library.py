"""The Python API for changing spectra, against the Tcl commands on the same files."""

import ctypes.util
import errno
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading

import numpy
import pytest

import varavodededor as vv
from conftest import tcl


def limits_of(type_name, n):
    """n counts of the type, its smallest and largest value first."""
    if type_name == "float32":
        return numpy.array([-3.5, 3.0e30] + [i * 1.25 for i in range(n - 2)], dtype="float32")
    info = numpy.iinfo(type_name)
    rest = [info.min + (i * 7919) % (int(info.max) - int(info.min) + 1) for i in range(n - 2)]
    return numpy.array([info.min, info.max] + rest, dtype="int64")


def as_numbers(text, type_name):
    return numpy.array([float(v) if type_name == "float32" else int(v) for v in text.split()])


@pytest.mark.parametrize("code,type_name", list(enumerate(vv.TYPE_NAMES)))
def test_api_agrees_with_the_commands(tmp, code, type_name):
    a, b, c = str(tmp / "a"), str(tmp / "b"), str(tmp / "c")
    vv.create(a, 10, type_name, base=3)
    vv.create(b, (4, 5), numpy.dtype(type_name), base=(1, 2))
    vv.create(c, 8, type=type_name, base=-5)
    one, two = limits_of(type_name, 10), limits_of(type_name, 20).reshape(4, 5)
    vv.write(a, one, base=3)
    vv.write(b, two, base=(1, 2))
    texts = {("information", 2): "run 42 \u00fc", ("annotation", 2): "detector 2",
             ("calibration", 1): "poly 0 0.5", ("efficiency", 2): "e" * 300}
    for (kind, number), text in texts.items():
        vv.set_text(b, kind, number, text)
    assert vv.fill(c, numpy.array([-5, -5, 2, 3, -6, 100], dtype="int16")) == 3
    assert vv.describe(b) == ((1, 2), (4, 5), type_name)

    out = tcl(textwrap.dedent("""
        foreach s {%(a)s %(b)s %(c)s} {puts [::Spectrum::Details $s]}
        puts [::Spectrum::Read1DText %(a)s 3 10 1 %(code)d]
        puts [::Spectrum::Read2DText %(b)s 1 4 2 5 1 1 %(code)d]
        puts [::Spectrum::ReadInformation %(b)s 2]
        foreach k {Annotation Calibration Efficiency} {
            puts [::Spectrum::Read$k %(b)s 2]
            puts [::Spectrum::Read$k %(b)s 1]
        }
        puts [::Spectrum::Read1DText %(c)s -5 8 1 %(code)d]
        puts [::Spectrum::Fill1D %(c)s {-4 -4 7}]
        ::Spectrum::Zero %(a)s
        """) % dict(a=a, b=b, c=c, code=code)).splitlines()
    assert out[:3] == ["1 3 10 {0 0} {%d %d}" % (code, code),
                       "2 {1 2} {4 5} {0 0} {%d %d}" % (code, code),
                       "1 -5 8 {0 0} {%d %d}" % (code, code)]
    got_one, got_two = as_numbers(out[3], type_name), as_numbers(out[4], type_name)
    if type_name == "float32":  # the commands print six significant digits
        numpy.testing.assert_allclose(got_one, one, rtol=5e-6)
        numpy.testing.assert_allclose(got_two, two.reshape(-1), rtol=5e-6)
    else:
        assert got_one.tolist() == one.tolist() and got_two.tolist() == two.reshape(-1).tolist()
    assert out[5:12] == ["run 42 \u00fc", "detector 2", "", "", "poly 0 0.5", "e" * 300, ""]
    assert as_numbers(out[12], type_name).tolist() == [2, 0, 0, 0, 0, 0, 0, 1]
    assert out[13] == "1"

    assert vv.read(c).counts.tolist() == [2, 2, 0, 0, 0, 0, 0, 1]
    assert not vv.read(a).counts.any()
    vv.delete(b)
    assert not os.path.exists(b)


def test_write_converts_what_fits_and_refuses_what_does_not(tmp):
    s = str(tmp / "s")
    vv.create(s, 4, "uint16")
    vv.write(s, [1.9, 65535.5, True, -0.5])     # floats cut toward zero, as the library does
    assert vv.read(s).counts.tolist() == [1, 65535, 1, 0]
    for bad in ([70000, 0, 0, 0], [-1, 0, 0, 0], [numpy.nan, 0, 0, 0], [1j, 0, 0, 0],
                ["x", "y", "z", "w"], [[1, 2], [3, 4]], []):
        with pytest.raises(ValueError):
            vv.write(s, bad)
    assert vv.read(s).counts.tolist() == [1, 65535, 1, 0]
    f = str(tmp / "f")
    vv.create(f, 2, "float32")
    vv.write(f, numpy.array([-2.5e38, 0.5]))
    assert vv.read(f).counts.tolist() == [numpy.float32(-2.5e38), 0.5]
    with pytest.raises(ValueError):
        vv.write(f, numpy.array([1e300, 0.5]))
    with pytest.raises(vv.SpectrumError) as e:
        vv.write(s, [1, 2], base=3)              # the window runs past the last channel
    assert e.value.status == 0x30005


def test_errors(tmp):
    missing = str(tmp / "missing")
    calls = [lambda: vv.zero(missing), lambda: vv.delete(missing),
             lambda: vv.write(missing, [1]), lambda: vv.set_text(missing, "information", 1, "x"),
             lambda: vv.fill(missing, [1]), lambda: vv.describe(missing),
             lambda: vv.read(missing), lambda: vv.create(str(tmp / "no" / "dir"), 4)]
    for call in calls:
        with pytest.raises(FileNotFoundError):
            call()
    with pytest.raises(vv.SpectrumError) as e:
        vv.zero(missing)
    assert e.value.status == 0x30004 and "No such file" in e.value.reason
    assert e.value.errno == errno.ENOENT and isinstance(e.value, vv.SpectrumError)

    text = tmp / "text"
    text.write_text("not a spectrum\n" * 100)
    with pytest.raises(vv.SpectrumError) as e:
        vv.zero(str(text))
    assert (e.value.status, e.value.reason) == (0x30006, "File exists but is not a spectrum")
    assert not isinstance(e.value, FileNotFoundError) and isinstance(e.value, OSError)

    s = str(tmp / "s")
    vv.create(s, 4)
    vv.write(s, [1, 2, 3, 4])
    with pytest.raises(vv.SpectrumError) as e:
        vv.create(s, 8)                          # over a written spectrum: kept
    assert e.value.status == 0x30004 and not isinstance(e.value, FileNotFoundError)
    assert vv.read(s).counts.tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("args", [
    dict(shape=0), dict(shape=(4, 0)), dict(shape=(1, 2, 3)), dict(shape=()), dict(shape="4"),
    dict(shape=4.0), dict(shape=1 << 31), dict(shape=4, type="int64"),
    dict(shape=4, type="float64"), dict(shape=4, type="no such type"), dict(shape=4, base=(0, 0)),
    dict(shape=(4, 4), base=(0, 0, 0)), dict(shape=4, base=(1 << 31) - 2), dict(shape=4, layout=2),
    dict(shape=4, layout=True),
])
def test_bad_arguments_create_nothing(tmp, args):
    with pytest.raises(ValueError):
        vv.create(str(tmp / "s"), **args)
    assert list(tmp.iterdir()) == []


def test_bad_arguments_change_nothing(tmp):
    one, two = str(tmp / "one"), str(tmp / "two")
    vv.create(one, 4)
    vv.create(two, (2, 2))
    for call in [lambda: vv.fill(one, [0.5, 1.0]), lambda: vv.fill(one, [0], [0]),
                 lambda: vv.fill(two, [0, 1]), lambda: vv.fill(two, [0, 1], [0]),
                 lambda: vv.Filler(one, "private"), lambda: vv.set_text(one, "title", 1, "x"),
                 lambda: vv.set_text(one, "information", 1, "a\0b"),
                 lambda: vv.zero(one + "\0x"), lambda: vv.create(str(tmp / "x\0"), 4)]:
        with pytest.raises(ValueError):
            call()
    assert vv.read(one).counts is None and vv.read(two).counts is None
    assert sorted(p.name for p in tmp.iterdir()) == ["one", "two"]
    with pytest.raises(vv.SpectrumError) as e:
        vv.set_text(one, "calibration", 2, "x")  # a 1-D spectrum has one calibration
    assert e.value.status == 0x30005


def test_filler_modes_totals_and_channels_beyond_32_bits(tmp):
    s = str(tmp / "s")
    vv.create(s, 4, "uint8")
    with vv.Filler(s, "exclusive") as f:
        for other in ("shared", "exclusive"):
            with pytest.raises(vv.SpectrumError) as e:
                vv.Filler(s, other).__enter__()
            assert e.value.status == 0x30002
        assert f.fill(numpy.zeros(300, dtype="uint64")) == 0
        big = numpy.array([1, 2 ** 40, -2 ** 40, 2 ** 31, 3, 4], dtype="int64")
        assert f.fill(big) == 4
        assert (f.outside, f.saturated, f.replaced) == (4, 45, False)
        assert f.fill(numpy.array([], dtype="float64")) == 0
    assert (f.outside, f.saturated) == (4, 45)  # kept after the detach
    assert vv.read(s).counts.tolist() == [255, 1, 0, 1]

    with vv.Filler(s) as f, vv.Filler(s, "shared") as g:
        f.fill([0, 1])
        g.fill(numpy.array([1], dtype="uint32"))
        vv.delete(s)
        vv.create(s, 4)
        assert f.replaced and g.replaced
    m = str(tmp / "m")
    vv.create(m, (3, 2), "float32", base=(10, 1))
    with vv.Filler(m) as f:
        assert f.fill(numpy.array([10, 12, 12, 13, 2 ** 33]), [1, 2, 2, 2, 2]) == 2
    assert vv.read(m).counts.tolist() == [[1, 0], [0, 0], [0, 2]]
    # At the top of the 32-bit channels nothing wider may wrap into the spectrum.
    top = str(tmp / "top")
    vv.create(top, 4, base=(1 << 31) - 4)
    wide = [(1 << 31) - 1, 1 << 31, (1 << 32) + (1 << 31) - 1, (1 << 32) - 1, (1 << 31) - 4]
    assert vv.fill(top, numpy.array(wide, dtype="int64")) == 3
    assert vv.fill(top, numpy.array(wide, dtype="uint64")) == 3
    assert vv.read(top).counts.tolist() == [2, 0, 0, 2]


def test_relative_names_resolve_against_the_home_directory(tmp, monkeypatch):
    home = pwd.getpwuid(os.geteuid()).pw_dir
    folder = tempfile.mkdtemp(prefix="vorn-py.", dir=home)
    try:
        relative = os.path.relpath(folder, home) + "/s"
        monkeypatch.chdir(tmp)
        monkeypatch.setenv("HOME", str(tmp))     # the password database decides, not $HOME
        vv.create(relative, 3)
        vv.fill(relative, [0, 2, 2])
        assert os.path.exists(folder + "/s") and list(tmp.iterdir()) == []
        assert vv.read(relative).counts.tolist() == [1, 0, 2]
        assert vv.read(folder + "/s").counts.tolist() == [1, 0, 2]
        assert vv.resolve(relative) == folder + "/s"
        assert vv.names(os.path.relpath(folder, home)) == [("spectrum", folder + "/s")]
        assert os.getcwd() == str(tmp)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_names_as_the_commands_list_them(tmp, monkeypatch):
    for name in ("run1", "run2", "run10"):
        vv.create(str(tmp / name), 2)
    (tmp / "sub").mkdir()
    vv.create(str(tmp / "sub" / "run1"), 2)
    (tmp / "text").write_text("x" * 600)
    monkeypatch.chdir("/")
    got = sorted(vv.names(str(tmp)))
    assert got == sorted([("directory", str(tmp / "sub"))] + [
        ("spectrum", str(tmp / n)) for n in ("run1", "run2", "run10")])
    kinds = {"1": "spectrum", "2": "directory"}
    for pattern in ("run[1-2]", "*/run1", "run*"):
        listed = tcl("foreach e [::Spectrum::Names {%s/%s}] {puts $e}"
                     % (tmp, pattern)).splitlines()
        expected = sorted((kinds[e.split(" ", 1)[0]], str(tmp / e.split(" ", 1)[1].strip('"{}')))
                          for e in listed)
        assert sorted(vv.names("%s/%s" % (tmp, pattern))) == expected, pattern
    assert len(expected) == 3
    assert vv.names(str(tmp) + "/none*") == [] and os.getcwd() == "/"
    with pytest.raises(FileNotFoundError):
        vv.names(str(tmp / "missing"))


def test_names_beside_relative_file_access_in_another_thread(tmp, monkeypatch):
    for name in ("a", "b"):
        vv.create(str(tmp / name), 2)
    (tmp / "here").mkdir()
    (tmp / "here" / "marker").write_text("x")
    monkeypatch.chdir(tmp / "here")
    stop, missed, seen = threading.Event(), [], []

    def look():
        while not stop.is_set():
            seen.append(1)
            if not os.path.exists("marker"):
                missed.append(1)

    looker = threading.Thread(target=look)
    looker.start()
    try:
        for _ in range(300):
            assert sorted(vv.names(str(tmp))) == [
                ("directory", str(tmp / "here")), ("spectrum", str(tmp / "a")),
                ("spectrum", str(tmp / "b"))]
            vv.names(str(tmp) + "/[a-b]")
    finally:
        stop.set()
        looker.join()
    assert seen and not missed


FILLER = """
import sys, numpy, varavodededor as vv
name, seed = sys.argv[1], int(sys.argv[2])
rng = numpy.random.default_rng(seed)
with vv.Filler(name, mode="shared") as f:
    outside = sum(f.fill(rng.integers(-50, 1050, 50000)) for _ in range(20))
print(outside, f.outside)
"""


def test_four_processes_filling_one_spectrum_lose_nothing(tmp):
    s = str(tmp / "s")
    vv.create(s, 1000)
    runs = [subprocess.Popen([sys.executable, "-c", FILLER, s, str(seed)], stdout=subprocess.PIPE,
                             text=True) for seed in range(4)]
    reports = [r.communicate(timeout=120)[0].split() for r in runs]
    assert all(r.returncode == 0 for r in runs)
    expected, outside = numpy.zeros(1000, dtype="int64"), 0
    for seed in range(4):
        rng = numpy.random.default_rng(seed)
        for _ in range(20):
            c = rng.integers(-50, 1050, 50000)
            inside = c[(c >= 0) & (c < 1000)]
            expected += numpy.bincount(inside, minlength=1000)
            outside += c.size - inside.size
    assert vv.read(s).counts.tolist() == expected.tolist()
    assert sum(int(r[0]) for r in reports) == sum(int(r[1]) for r in reports) == outside


READ_ALONE = """
import sys, varavodededor as vv
print(vv.read(sys.argv[1]).counts.tolist())
print("libvaravodededor" in open("/proc/self/maps").read())
try:
    vv.zero(sys.argv[1])
except OSError as e:
    print(type(e).__name__, "VARAVODEDEDOR_LIBRARY" in str(e))
"""


def test_reading_loads_no_library_and_a_missing_one_is_named(tmp):
    s = str(tmp / "s")
    vv.create(s, 3)
    vv.write(s, [1, 2, 3])
    env = dict(os.environ, VARAVODEDEDOR_LIBRARY=str(tmp / "absent.so"))
    out = subprocess.run([sys.executable, "-c", READ_ALONE, s], env=env, capture_output=True,
                         text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert lines[:2] == ["[1, 2, 3]", "False"], out.stderr
    if ctypes.util.find_library("varavodededor") is None:  # none installed on this machine
        assert lines[2] == "OSError True"
