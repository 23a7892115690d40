"""The Python API for changing spectra, against the Tcl commands on the same files."""

import ctypes.util
import errno
import fcntl
import gc
import os
import pwd
import shutil
import struct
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


def _expect(call, cls, status):
    """Runs call; returns the exception, checked to be cls and a SpectrumError of status."""
    with pytest.raises(cls) as e:
        call()
    assert isinstance(e.value, vv.SpectrumError) and e.value.status == status, e.value
    assert "ZQ" not in str(e.value)
    return e.value


def test_errors_are_the_exceptions_python_users_catch(tmp):
    missing, text, s = str(tmp / "missing"), str(tmp / "text"), str(tmp / "s")
    (tmp / "text").write_text("not a spectrum\n" * 100)
    vv.create(s, 4)
    vv.write(s, [1, 2, 3, 4])
    every = {
        "describe": lambda n: vv.describe(n), "zero": lambda n: vv.zero(n),
        "delete": lambda n: vv.delete(n), "write": lambda n: vv.write(n, [1]),
        "set_text": lambda n: vv.set_text(n, "information", 1, "x"),
        "fill": lambda n: vv.fill(n, [1]), "add": lambda n: vv.add(n, [1]),
        "read": lambda n: vv.read(n), "Filler": lambda n: vv.Filler(n).open(),
    }
    for what, call in every.items():
        e = _expect(lambda: call(missing), FileNotFoundError, 0x30004)
        assert missing in str(e) and e.errno == errno.ENOENT, what
        # One file that is no spectrum gives one status from every call.
        e = _expect(lambda: call(text), vv.SpectrumFormatError, 0x30006)
        assert isinstance(e, ValueError) and text in str(e), what
    cases = [
        (lambda: vv.create(str(tmp / "no" / "dir"), 4), FileNotFoundError, 0x30004),
        (lambda: vv.create(s, 8), FileExistsError, 0x30004),         # written: kept
        (lambda: vv.create(s, 8, exist_ok=True), FileExistsError, 0x30004),
        (lambda: vv.create(str(tmp / ("x" * 300)), 4), vv.SpectrumError, 0x30004),
        (lambda: vv.create(str(tmp / ("x" * 2000)), 4), vv.SpectrumError, 0x10003),
        (lambda: vv.names(str(tmp / ("x" * 2000))), vv.SpectrumError, 0x10003),
    ]
    for call, cls, status in cases:
        e = _expect(call, cls, status)
        assert str(tmp) in str(e)
        if cls is vv.SpectrumError:  # a name too long is not missing
            assert not isinstance(e, FileNotFoundError) and "too long" in str(e)
    assert vv.read(s).counts.tolist() == [1, 2, 3, 4]
    # A relative name is named by its resolved path.
    e = _expect(lambda: vv.zero("no/such/spectrum"), FileNotFoundError, 0x30004)
    assert vv.resolve("no/such/spectrum") in str(e) and e.name == "no/such/spectrum"


def test_a_lock_held_too_long_is_a_timeout(tmp, monkeypatch):
    s = str(tmp / "s")
    vv.create(s, 4)
    lib = vv.library._library()
    monkeypatch.setattr(vv.reader, "LOCK_TIMEOUT", 0.05)
    with open(s, "rb+") as holder:
        # The structural lock, taken exclusively as a change takes it.
        fcntl.fcntl(holder.fileno(), fcntl.F_OFD_SETLK,
                    struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 1, 0))
        before = lib.KAPsetLockTimeout(0)
        try:
            for call in (lambda: vv.zero(s), lambda: vv.set_text(s, "information", 1, "x"),
                         lambda: vv.read(s)):
                e = _expect(call, TimeoutError, 0x30002)
                assert s in str(e) and "locked" in e.reason
        finally:
            lib.KAPsetLockTimeout(before)


AS_NOBODY = """
import os, pwd, sys, numpy, varavodededor as vv
folder = sys.argv[1]
nobody = pwd.getpwnam("nobody")
os.setgid(nobody.pw_gid)
os.setuid(nobody.pw_uid)
calls = [lambda: vv.create(folder + "/ro/x", 4), lambda: vv.write(folder + "/s", [1]),
         lambda: vv.zero(folder + "/s"), lambda: vv.set_text(folder + "/s", "information", 1, "x"),
         lambda: vv.fill(folder + "/s", [1]), lambda: vv.add(folder + "/s", [1]),
         lambda: vv.read(folder + "/unread"), lambda: vv.describe(folder + "/unread"),
         lambda: vv.names(folder + "/closed")]
for call in calls:
    try:
        call()
        print("none")
    except vv.SpectrumError as e:
        print(isinstance(e, PermissionError), hex(e.status), folder in str(e))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become nobody")
def test_what_this_user_may_not_do_is_a_permission_error(tmp):
    os.chmod(tmp, 0o755)
    for folder, mode in (("ro", 0o555), ("closed", 0o700)):
        (tmp / folder).mkdir(mode=mode)
    vv.create(str(tmp / "s"), 4)
    vv.write(str(tmp / "s"), [1, 2, 3, 4])
    vv.create(str(tmp / "unread"), 4)
    os.chmod(tmp / "unread", 0o600)
    # nobody may not reach the package or the library where they were built (a checkout
    # below /root, say): it takes copies beside the spectra.
    kit = tmp / "kit"
    shutil.copytree(os.path.dirname(vv.__file__), kit / "varavodededor",
                    ignore=shutil.ignore_patterns("_installed.py", "__pycache__"))
    shutil.copy(vv.library_path(), kit / "libvaravodededor.so.1")
    for d, _, files in os.walk(kit):
        os.chmod(d, 0o755)
        for f in files:
            os.chmod(os.path.join(d, f), 0o644)
    env = dict(os.environ, PYTHONPATH=str(kit),
               VARAVODEDEDOR_LIBRARY=str(kit / "libvaravodededor.so.1"))
    out = subprocess.run([sys.executable, "-c", AS_NOBODY, str(tmp)], capture_output=True,
                         text=True, timeout=60, env=env, cwd=str(tmp))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 9 and all(line.startswith("True 0x3000") and line.endswith("True")
                                   for line in lines), lines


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


CHANGE_ELSEWHERE = """
import sys, varavodededor as vv
vv.library._library().KAPsetLockTimeout(0)  # a held lock fails at once instead of in 10 s
name = sys.argv[1]
vv.zero(name)
vv.set_text(name, "information", 2, "from another process")
vv.delete(name)
"""


def test_a_held_read_delays_no_change_here_or_elsewhere(tmp):
    s = str(tmp / "s")
    vv.create(s, 4)
    vv.write(s, [1, 2, 3, 4])
    held = vv.read(s).counts
    part = held[1:]
    lib = vv.library._library()
    before = lib.KAPsetLockTimeout(0)
    try:
        vv.set_text(s, "information", 1, "here")
        vv.zero(s)
        assert part.tolist() == [0, 0, 0]    # the mapping follows changes in place
        vv.write(s, [5, 6, 7, 8])
        out = subprocess.run([sys.executable, "-c", CHANGE_ELSEWHERE, s], capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert not os.path.exists(s)
        # Re-created: a new file; the held array still shows the old one's last counts.
        vv.create(s, 4)
        vv.write(s, [9, 9, 9, 9])
        assert held.tolist() == [0, 0, 0, 0] and part.tolist() == [0, 0, 0]
        again = vv.read(s).counts
        vv.delete(s)
        assert again.tolist() == [9, 9, 9, 9]
    finally:
        lib.KAPsetLockTimeout(before)


def test_weighted_fills_and_adds_saturate_and_count_what_is_lost(tmp):
    s, m = str(tmp / "s"), str(tmp / "m")
    vv.create(s, 4, "uint8", base=10)
    assert vv.fill(s, [10, 11, 19, 11], weights=[3, 300, 5, 2]) == 5
    with vv.Filler(s) as f:
        assert f.fill(numpy.array([12, 13], dtype="int64"), weights=numpy.array([1, 0])) == 0
        assert f.add(numpy.array([1, 1, 1, 1])) == 1      # channel 11 is full
        assert f.add([250], base=13) == 0
        assert (f.outside, f.saturated) == (0, 1)
    assert vv.read(s).counts.tolist() == [4, 255, 2, 251]
    assert vv.add(s, numpy.array([0, 0, 0, 10])) == 6
    for bad in (lambda: vv.add(s, [1, 2, 3, 4, 5]), lambda: vv.add(s, [1], base=9),
                lambda: vv.add(s, [-1]), lambda: vv.add(s, [0.5]), lambda: vv.add(s, [[1]]),
                lambda: vv.fill(s, [10], weights=[-1]), lambda: vv.fill(s, [10], weights=[1, 1]),
                lambda: vv.fill(s, [10], weights=[1.5])):
        with pytest.raises(ValueError):
            bad()
    assert vv.read(s).counts.tolist() == [4, 255, 2, 255]

    vv.create(m, (2, 3), "float32", base=(1, 0))
    assert vv.add(m, [[0.5e0 * 2, 2, 3]], base=(2, 0)) == 0
    assert vv.fill(m, numpy.array([1, 1, 5]), numpy.array([2, 2, 0]), weights=[4, 4, 7]) == 7
    assert vv.read(m).counts.tolist() == [[0, 0, 8], [1, 2, 3]]
    # Channels of a 2-D fill come in one shape: nothing is flattened to fit.
    with pytest.raises(ValueError):
        vv.fill(m, numpy.array([[1, 2], [1, 2]]), numpy.array([0, 1, 0, 1]))


def test_notebook_comforts(tmp):
    s = str(tmp / "s")
    vv.create(s, 4, "uint16", base=100)
    vv.write(s, [1, 2, 3, 4])                 # from the spectrum's own base
    vv.create(s, 4, "uint16", base=100, exist_ok=True)
    assert vv.read(s).counts.tolist() == [1, 2, 3, 4]
    vv.set_text(s, "calibration", 1, "poly 1 0.5 0.25")
    vv.set_text(s, "information", 1, "kept")
    vv.set_text(s, "information", 1, None)    # None deletes the text
    with pytest.raises(ValueError):
        vv.set_text(s, "information", 1, 3.5)
    r = vv.read(s)
    assert ("information", 1) not in r.texts
    assert r.centres().tolist() == [100, 101, 102, 103]
    assert r.edges().tolist() == [99.5, 100.5, 101.5, 102.5, 103.5]
    assert r.energies().tolist() == [1 + 0.5 * c + 0.25 * c * c for c in range(100, 104)]
    counts, edges = r.to_histogram()
    assert counts.tolist() == [1, 2, 3, 4] and edges.tolist() == r.edges().tolist()
    assert r.to_histogram(energy=True)[1].tolist() == r.energy_edges().tolist()
    copy = r.to_numpy()
    assert type(copy) is numpy.ndarray and copy.flags.writeable
    vv.zero(s)
    assert copy.tolist() == [1, 2, 3, 4]

    # numpy.histogram's bins of whole channels, either convention of edges.
    data = numpy.array([5, 6, 6, 8])
    h = str(tmp / "h")
    vv.from_histogram(h, numpy.histogram(data, bins=4, range=(5, 9)))
    assert vv.describe(h) == ((5,), (4,), "int32")
    assert vv.read(h).counts.tolist() == [1, 2, 0, 1]
    vv.from_histogram(h, vv.read(h).to_histogram(), exist_ok=True)
    assert vv.read(h).counts.tolist() == [1, 2, 0, 1]
    h2 = str(tmp / "h2")
    hist2 = numpy.histogram2d([0, 1, 1], [3, 3, 4], bins=(2, 2), range=((0, 2), (3, 5)))
    vv.from_histogram(h2, hist2, "uint8")
    assert vv.describe(h2) == ((0, 3), (2, 2), "uint8")
    counts, rows, cols = vv.read(h2).to_histogram()
    assert counts.tolist() == [[1, 0], [1, 1]] and rows.tolist() == [-0.5, 0.5, 1.5]
    for bad in ((numpy.zeros(2), numpy.array([0, 0.5, 1])), (numpy.zeros(2), [0, 1]),
                (numpy.zeros(1), [0.2, 0.9])):
        with pytest.raises(ValueError):
            vv.from_histogram(str(tmp / "bad"), bad)

    # A Filler in a notebook: opened, shown, forgotten without close(); its claim goes.
    f = vv.Filler(s, "exclusive").open()
    f.fill([100, 99])
    assert repr(f).startswith("<Filler %r exclusive attached: outside=1 " % s)
    with pytest.raises(vv.SpectrumError):
        vv.Filler(s).open()
    del f
    gc.collect()
    g = vv.Filler(s, "exclusive").open()
    g.close()
    g.close()
    assert "detached" in repr(g)


def test_non_ascii_names_and_half_layout(tmp):
    name = str(tmp / "spëctrum ü")
    vv.create(name, 4)
    assert vv.read(name).header["name"] == "spëctrum ü"
    assert vv.names(str(tmp)) == [("spectrum", name)]

    half, m, odd = str(tmp / "half"), str(tmp / "m"), str(tmp / "odd")
    vv.create(half, 10, "int16", base=1, layout=1)   # stores channels 1 to 5
    vv.write(half, [1, 2, 3, 4, 5])
    assert vv.fill(half, [5, 6]) == 1
    assert vv.read(half).counts.tolist() == [1, 2, 3, 4, 6]
    vv.create(m, (4, 3), layout=1)                    # the first two rows
    vv.write(m, numpy.arange(6).reshape(2, 3))
    assert vv.read(m).counts.tolist() == [[0, 1, 2], [3, 4, 5]]
    vv.create(odd, (3, 3), layout=1)                  # four counts: no whole rows
    vv.add(odd, [[1, 2, 3]])
    assert vv.read(odd).counts.tolist() == [1, 2, 3, 0]
    assert tcl("puts [::Spectrum::Read1DText %s 1 5 1 3]" % half).split() == [
        "1", "2", "3", "4", "6"]
    # As a histogram every channel is there, those the file does not hold as zero.
    for name, counts in [(half, [1, 2, 3, 4, 6, 0, 0, 0, 0, 0]),
                         (m, [[0, 1, 2], [3, 4, 5], [0, 0, 0], [0, 0, 0]]),
                         (odd, [[1, 2, 3], [0, 0, 0], [0, 0, 0]])]:
        histogram = vv.read(name).to_histogram()
        assert histogram[0].tolist() == counts, name
        assert [len(e) for e in histogram[1:]] == [n + 1 for n in numpy.shape(counts)], name


@pytest.mark.parametrize("name,code", [
    ("uint8", 0), ("uchar", 0), ("int8", 1), ("char", 1), ("uint16", 2), ("int16", 3),
    ("uint32", 4), ("int32", 5), ("float32", 6), ("float", 6), ("FLOAT32", 6), ("UChar", 0),
])
def test_type_names_and_their_aliases(name, code):
    assert vv.type_code(name) == code


@pytest.mark.parametrize("bad", ["float64", "double", "int64", "uint8 ", ""])
def test_unknown_type_names_are_refused(bad):
    with pytest.raises(ValueError):
        vv.type_code(bad)


def test_type_tables_mirror_the_c_table():
    """Python's type names and the reader's element table are the library's, code by code."""
    from varavodededor import reader

    lib = ctypes.CDLL(vv.library_path())
    lib.KAPtypeName.restype, lib.KAPtypeName.argtypes = ctypes.c_char_p, [ctypes.c_int]
    lib.KAPtypeSize.restype, lib.KAPtypeSize.argtypes = ctypes.c_int, [ctypes.c_int]
    lib.KAPtypeCode.restype, lib.KAPtypeCode.argtypes = ctypes.c_int, [ctypes.c_char_p]
    c_names = []
    code = 0
    while lib.KAPtypeName(code) is not None:
        c_names.append(lib.KAPtypeName(code).decode())
        code += 1
    assert tuple(c_names) == vv.TYPE_NAMES
    assert sorted(reader.TYPES) == list(range(len(c_names)))
    for code, name in enumerate(c_names):
        assert lib.KAPtypeCode(name.encode()) == code
        numpy_code, size = reader.TYPES[code]
        assert size == lib.KAPtypeSize(code) == numpy.dtype(name).itemsize
        assert numpy.dtype(numpy_code) == numpy.dtype(name)
