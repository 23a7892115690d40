"""Creating, writing and filling spectra through the C library (libvaravodededor.so.1).

Every change goes through the library's own functions, so Python takes the same locks and
follows the same sharing rules as the Tcl commands and C programs: structural changes under
the file's advisory lock, fills as atomic additions (shared mode) or plain ones under an
exclusive claim. The library is loaded on first use, from the first of:

1. the copy that `make install` put in the same prefix as this package (recorded at install);
2. the file named by the environment variable VARAVODEDEDOR_LIBRARY;
3. the system's libvaravodededor.so.1, as the dynamic loader finds it.

The library is not reentrant: one lock serialises every call into it except the fills,
which the library allows from any number of threads (ctypes releases the GIL during them).
"""

import ctypes
import os
import threading
import weakref
from typing import List, Optional, Sequence, Tuple, Union

import numpy

from .errors import (STATUS_NAME_TOO_LONG, STATUS_PATHNAME, SpectrumError, SpectrumExistsError,
                     failure)
from .reader import histogram_channels, resolve

__all__ = [
    "TYPE_NAMES", "TEXT_KINDS", "create", "delete", "zero", "write", "fill", "add", "Filler",
    "set_text", "names", "describe", "type_code", "library_path", "from_histogram",
]

# Element type names in the order of the library's type codes 0 to 6.
TYPE_NAMES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "float32")
TEXT_KINDS = ("information", "annotation", "calibration", "efficiency")
_HOST_ORDER = 0x100
_NAME_MAX = 1024  # the longest name the library takes
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_INT64_MAX = (1 << 63) - 1

Shape = Union[int, Sequence[int]]
Name = Union[str, bytes, "os.PathLike[str]"]  # a spectrum name or path
Counts = Union[numpy.ndarray, Sequence]  # anything numpy.asarray takes

_lock = threading.RLock()  # the library is not reentrant
_lib = None  # the loaded library, once loaded
_lib_path = None  # where it was loaded from


def _candidates():
    """The library files to try, in order of preference."""
    try:
        from . import _installed  # written by `make install` only
    except ImportError:
        pass
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        yield os.path.normpath(os.path.join(here, _installed.LIBRARY))
    named = os.environ.get("VARAVODEDEDOR_LIBRARY")
    if named:
        yield named
    yield "libvaravodededor.so.1"


def _declare(lib):
    """Gives each function its C signature: ctypes would otherwise pass and return int."""
    c_int, c_char_p, c_void_p = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p
    c_size_t, c_int32 = ctypes.c_size_t, ctypes.c_int32
    int_p = ctypes.POINTER(c_int)
    u64_p = ctypes.POINTER(ctypes.c_uint64)
    signatures = {
        "KAPerrorMessage": (c_char_p, [ctypes.c_int32]),
        "KAPerrorReason": (c_char_p, []),
        "KAPcreate1dSpectrum": (c_int, [c_char_p, c_int, c_int, c_int, c_int]),
        "KAPcreate2dSpectrum": (c_int, [c_char_p, c_int, c_int, c_int, c_int, c_int, c_int]),
        "KAPdeleteSpectrum": (c_int, [c_char_p]),
        "KAPzeroSpectrum": (c_int, [c_char_p]),
        "KAPinquireSpectrum": (c_int, [c_char_p, int_p, int_p, int_p, int_p, int_p]),
        "KAPwrite1dSpectrum": (c_int, [c_char_p, c_int, c_int, c_void_p, c_int]),
        "KAPwrite2dSpectrum": (c_int, [c_char_p, c_int, c_int, c_int, c_int, c_void_p, c_int]),
        "KAPattachSpectrum": (c_void_p, [c_char_p, c_int]),
        "KAPfill1dSpectrum": (c_int, [c_void_p, c_void_p, c_size_t]),
        "KAPfill2dSpectrum": (c_int, [c_void_p, c_void_p, c_void_p, c_size_t]),
        "KAPfill1dSpectrum64": (c_int, [c_void_p, c_void_p, c_size_t]),
        "KAPfill2dSpectrum64": (c_int, [c_void_p, c_void_p, c_void_p, c_size_t]),
        "KAPfill1dSpectrumWeighted": (c_int, [c_void_p, c_void_p, c_void_p, c_size_t]),
        "KAPfill2dSpectrumWeighted": (c_int, [c_void_p, c_void_p, c_void_p, c_void_p, c_size_t]),
        "KAPadd1dSpectrum": (c_int, [c_void_p, c_int32, c_int32, c_void_p]),
        "KAPadd2dSpectrum": (c_int, [c_void_p, c_int32, c_int32, c_int32, c_int32, c_void_p]),
        "KAPlistDirectory": (c_int, [c_char_p, _VISIT, c_void_p]),
        "KAPtypeCode": (c_int, [c_char_p]),
        "KAPinquireFill": (c_int, [c_void_p, u64_p, u64_p]),
        "KAPdetachSpectrum": (c_int, [c_void_p]),
        "KAPparseCalibration": (c_int, [c_char_p, ctypes.POINTER(ctypes.c_double), c_int]),
    }
    for kind in TEXT_KINDS:
        signatures["KAPwrite" + kind.capitalize()] = (c_int, [c_char_p, c_int, c_char_p])
    for fname, (restype, argtypes) in signatures.items():
        f = getattr(lib, fname)
        f.restype, f.argtypes = restype, argtypes


def _library():
    """The C library, loaded on first use; OSError when no candidate loads."""
    global _lib, _lib_path
    with _lock:
        if _lib is None:
            tried = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                    _declare(lib)
                except OSError as e:
                    tried.append(str(e))
                    continue
                except AttributeError as e:  # an older library, without a function we call
                    tried.append("%s: %s" % (path, e))
                    continue
                _lib, _lib_path = lib, path
                break
            else:
                raise OSError("the C library libvaravodededor.so.1 was not found; install it or "
                              "name it in VARAVODEDEDOR_LIBRARY (tried: %s)" % "; ".join(tried))
        return _lib


def library_path() -> str:
    """The file the C library was loaded from (loading it if need be)."""
    _library()
    return _lib_path


def _name(name) -> bytes:
    """A spectrum name as the bytes the library takes; the library resolves relative ones."""
    raw = os.fsencode(name)
    if b"\0" in raw:
        raise ValueError("spectrum name %r contains a NUL byte" % (name,))
    return raw


def _failure(lib, name, status):
    """The exception for a failed call, taking the store's reason before anything else runs."""
    reason = (lib.KAPerrorReason() or b"").decode("utf-8", "replace")
    message = (lib.KAPerrorMessage(status) or b"").decode("utf-8", "replace")
    return failure(status, message, reason, resolve(name), os.fsdecode(name))


def _status(lib):
    return ctypes.c_uint32.in_dll(lib, "VORNerrno").value


def _call(name, fname, *args, status_word="VORNerrno"):
    """Calls a name-taking library function; raises its failure."""
    raw = _name(name)
    lib = _library()
    with _lock:
        if getattr(lib, fname)(raw, *args) == 0:
            return
        status = ctypes.c_uint32.in_dll(lib, status_word).value
        raise _failure(lib, raw, status)


def _int32(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)):
        raise ValueError("%s must be an integer, not %r" % (what, value))
    value = int(value)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError("%s %d does not fit in 32 bits" % (what, value))
    return value


def _ints(value, what, count=None):
    """An int or a sequence of ints as a tuple; count, when given, is the length wanted."""
    if isinstance(value, (int, numpy.integer)) and not isinstance(value, bool):
        values = (value,) * (count or 1)
    else:
        try:
            values = tuple(value)
        except TypeError:
            raise ValueError("%s must be an int or a pair of ints, not %r"
                             % (what, value)) from None
    if not 1 <= len(values) <= 2 or (count is not None and len(values) != count):
        raise ValueError("%s %r: %s" % (what, value, "one or two numbers" if count is None
                                        else "%d number(s) wanted" % count))
    return tuple(_int32(v, what) for v in values)


def type_code(type) -> int:
    """The library's code (0 to 6) of an element type: a name of TYPE_NAMES, one of the older
    names the library takes as aliases (uchar, char, float), or a numpy dtype."""
    if isinstance(type, str):
        code = _library().KAPtypeCode(type.encode())
        if code >= 0:
            return code
    try:
        named = numpy.dtype(type).name
    except TypeError:
        named = None
    if named not in TYPE_NAMES:
        raise ValueError("unknown element type %r: one of %s (or uchar, char, float)"
                         % (type, " ".join(TYPE_NAMES)))
    return TYPE_NAMES.index(named)

# KAP_CALIBRATION_MAX: the most coefficients a calibration text may hold.
_CALIBRATION_MAX = 16


def parse_calibration(text: Union[str, bytes]) -> Optional[List[float]]:
    """The coefficients c0, c1, ... of a calibration text ("poly" in any case, numbers parted
    by blanks or commas), as the C library reads it for every tool; None for any other text."""
    raw = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        return None
    out = (ctypes.c_double * _CALIBRATION_MAX)()
    n = _library().KAPparseCalibration(raw, out, _CALIBRATION_MAX)
    return list(out[:n]) if n > 0 else None


def _describe(name):
    """(bases, ranges, type name or None, layout of array 1) of a spectrum."""
    lib = _library()
    raw = _name(name)
    dims = ctypes.c_int()
    bases, ranges = (ctypes.c_int * 8)(), (ctypes.c_int * 8)()
    layouts, types = (ctypes.c_int * 2)(), (ctypes.c_int * 2)()
    with _lock:
        if lib.KAPinquireSpectrum(raw, ctypes.byref(dims), bases, ranges, layouts, types) != 0:
            raise _failure(lib, raw, _status(lib))
    n, code = dims.value, types[0]
    stored = TYPE_NAMES[code] if 0 <= code < len(TYPE_NAMES) else None
    return tuple(bases[:n]), tuple(ranges[:n]), stored, layouts[0]


def describe(name: Name) -> Tuple[Tuple[int, ...], Tuple[int, ...], Optional[str]]:
    """(bases, ranges, type name) of a spectrum, as tuples and a string."""
    return _describe(name)[:3]


def create(name: Name, shape: Shape, type="int32", base: Shape = 0, layout: int = 0,
           exist_ok: bool = False) -> None:
    """Creates a spectrum of shape channels (an int, or a pair for 2-D) numbered from base.

        create("run7/energy", 4096)                          # 1-D, int32
        create("run7/gg", (512, 512), "uint16", base=(0, 0))
        create("run7/energy", 4096, exist_ok=True)           # keeps one made before

    type is one of uint8 int8 uint16 int16 uint32 int32 float32; layout 0 (full) or 1 (half:
    only the first half of the channels, in row order, is stored). Creating over a spectrum
    never written since its creation replaces it; over one whose counts or texts were written
    it raises FileExistsError (SpectrumExistsError). With exist_ok, a spectrum of this very
    shape, type, base and layout is kept as it is, and one of another raises FileExistsError.
    Bad arguments raise ValueError before anything is created.
    """
    ranges = _ints(shape, "shape")
    bases = _ints(base, "base", len(ranges))
    code = type_code(type)
    if layout not in (0, 1) or isinstance(layout, bool):
        raise ValueError("layout is 0 (full) or 1 (half), not %r" % (layout,))
    for b, r in zip(bases, ranges):
        if r < 1:
            raise ValueError("shape %r: every range must be at least 1" % (shape,))
        if b + r - 1 > _INT32_MAX:
            raise ValueError("channels %d to %d do not fit in 32 bits" % (b, b + r - 1))
    if exist_ok and os.path.lexists(resolve(name)):
        wanted = (bases, ranges, TYPE_NAMES[code], layout)
        found = _describe(name)
        if found == wanted:
            return
        raise SpectrumExistsError(
            "%s: exists as %s, not %s (bases, ranges, type, layout)"
            % (resolve(name), found, wanted), STATUS_PATHNAME, "Spectrum already exists",
            resolve(name), os.fsdecode(name))
    if len(ranges) == 1:
        _call(name, "KAPcreate1dSpectrum", bases[0], ranges[0], layout, code)
    else:
        _call(name, "KAPcreate2dSpectrum", bases[0], ranges[0], bases[1], ranges[1], layout,
              code)


def delete(name: Name) -> None:
    """Removes the spectrum file. FileNotFoundError when there is none."""
    _call(name, "KAPdeleteSpectrum")


def zero(name: Name) -> None:
    """Sets every count of the spectrum to zero."""
    _call(name, "KAPzeroSpectrum")


def _convert(counts, dtype):
    """counts as a C-ordered array of dtype in host order; ValueError for values that would
    not survive the conversion (out of range, NaN into integers, complex)."""
    a = numpy.asarray(counts)
    if a.dtype.kind not in "biuf":
        raise ValueError("counts of dtype %s cannot be stored as %s" % (a.dtype, dtype))
    if not numpy.can_cast(a.dtype, dtype, "safe") and a.size:
        if dtype.kind == "f":
            bad = not numpy.all(numpy.abs(a[numpy.isfinite(a)]) <= numpy.finfo(dtype).max)
        else:
            info = numpy.iinfo(dtype)
            if a.dtype.kind == "f" and not numpy.isfinite(a).all():
                raise ValueError("counts hold NaN or infinity: not storable as %s" % dtype)
            lo, hi = a.min(), a.max()
            if a.dtype.kind == "f":  # the fraction is cut off first
                lo, hi = numpy.trunc(lo), numpy.trunc(hi)
            bad = lo < info.min or hi > info.max
        if bad:
            raise ValueError("counts outside the range of %s" % dtype)
    return numpy.ascontiguousarray(a, dtype=dtype.newbyteorder("="))



def write(name: Name, counts: Counts, base: Optional[Shape] = None) -> None:
    """Stores counts (a 1-D or 2-D array of the spectrum's dimensionality) from base on, by
    default from the spectrum's first channel.

        write("run7/energy", numpy.arange(4096))
        write("run7/gg", block, base=(100, 200))     # a window of a 2-D spectrum

    Any numpy array of numbers converts to the stored type; values that the stored type
    cannot hold raise ValueError (integer counts are not wrapped, fractions are cut toward
    zero). A window outside the spectrum raises SpectrumError (0x30005).
    """
    bases, shape, stored, _ = _describe(name)
    if stored is None:
        raise SpectrumError("%s: the spectrum's element type is undefined" % resolve(name),
                            path=resolve(name), name=os.fsdecode(name))
    a = numpy.asarray(counts)
    ranges = a.shape
    if len(ranges) != len(shape) or not all(ranges):
        raise ValueError("counts of shape %r for a %d-D spectrum" % (ranges, len(shape)))
    bases = bases if base is None else _ints(base, "base", len(ranges))
    for r in ranges:
        _int32(r, "range")
    a = _convert(a, numpy.dtype(stored))
    code = TYPE_NAMES.index(stored) | _HOST_ORDER
    if len(ranges) == 1:
        _call(name, "KAPwrite1dSpectrum", bases[0], ranges[0], a.ctypes.data, code)
    else:
        _call(name, "KAPwrite2dSpectrum", bases[0], ranges[0], bases[1], ranges[1],
              a.ctypes.data, code)


def set_text(name: Name, kind: str, number: int, text: Union[str, bytes, None]) -> None:
    """Stores a descriptive text: kind is information (number 1-32), annotation, calibration
    or efficiency (number 1 to the spectrum's dimensions). An empty text or None deletes one.

        set_text("run7/energy", "calibration", 1, "poly 0 0.5")
    """
    if kind not in TEXT_KINDS:
        raise ValueError("text kind %r: one of %s" % (kind, " ".join(TEXT_KINDS)))
    number = _int32(number, "text number")
    if text is None:
        raw = b""
    elif isinstance(text, bytes):
        raw = text
    elif isinstance(text, str):
        raw = text.encode("utf-8", "surrogateescape")
    else:
        raise ValueError("a text is a str, bytes or None, not %s" % type(text).__name__)
    if b"\0" in raw:
        raise ValueError("text contains a NUL byte")
    _call(name, "KAPwrite" + kind.capitalize(), number, raw, status_word="KAPerrno")


_WILDCARDS = "*?["
_VISIT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
_KINDS = {1: "spectrum", 2: "directory"}


def names(pattern: Name) -> List[Tuple[str, str]]:
    """The spectra and directories a path or pattern names, as (kind, full path) pairs where
    kind is "spectrum" or "directory", in the file system's order.

        names("run7")                # every spectrum and folder in ~/run7
        names("/data/run*/spec[1-3]")

    Patterns are matched by the library's own matcher ("*", "?", "[a,b-c,1-10]"), one path
    component at a time, as the commands list. The listing never changes the process's
    working directory, so it is safe beside other threads. A folder that does not exist raises
    FileNotFoundError, one that may not be read PermissionError.
    """
    raw = _name(pattern)
    lib = _library()
    if len(raw) > _NAME_MAX:
        message = (lib.KAPerrorMessage(STATUS_NAME_TOO_LONG) or b"").decode("utf-8", "replace")
        raise failure(STATUS_NAME_TOO_LONG, message, "", resolve(raw), os.fsdecode(raw))
    given = os.fsdecode(raw)
    full = resolve(given)
    # Entries come as paths below the folder before the first wildcard (of the name given,
    # never of the home directory put before it), or the folder listed.
    start = len(full) - len(given)
    wild = [i for i in range(start, len(full)) if full[i] in _WILDCARDS]
    base = full[:full.rfind("/", 0, wild[0])] if wild else full.rstrip("/")
    found = []

    def visit(_context, entry, kind):
        path = os.fsdecode(entry)
        if os.path.basename(path) not in (".", "..") and kind in _KINDS:
            found.append((_KINDS[kind], base + "/" + path))
        return 0

    with _lock:
        if lib.KAPlistDirectory(raw, _VISIT(visit), None) != 0:
            raise _failure(lib, raw, _status(lib))
    return found


def _as_channels(a, wide: bool):
    """One channel array as a contiguous int32 (wide False) or int64 array, clipping unsigned
    64-bit channels beyond int64's range to its largest value: still outside everything."""
    if a.dtype == numpy.int64 or (a.dtype == numpy.int32 and not wide):
        return numpy.ascontiguousarray(a)
    if a.dtype == numpy.uint64 and a.size:
        return numpy.minimum(a, numpy.uint64(_INT64_MAX)).astype(numpy.int64)
    return numpy.ascontiguousarray(a, dtype=numpy.int64 if wide else numpy.int32)


def _channels(channels, channels2=None, weights=None):
    """The channel arrays as contiguous arrays of one width the library takes without a copy
    where it can (int32 or int64), and the weights as uint64 (None without weights).

    Narrow integer arrays become int32; 32-bit unsigned and 64-bit ones int64; a weighted
    fill takes int64 channels. ValueError for anything that is no integer array, arrays of
    different shapes, and negative or fractional weights."""
    given = (channels,) if channels2 is None else (channels, channels2)
    arrays = [numpy.asarray(c) for c in given]
    for a in arrays:
        if a.dtype.kind not in "iu" and not (a.size == 0 and a.dtype.kind in "fb"):
            raise ValueError("channels must be integers, not %s" % a.dtype)
    if len(arrays) == 2 and arrays[0].shape != arrays[1].shape:
        raise ValueError("channel arrays of shapes %s and %s" % (arrays[0].shape,
                                                                  arrays[1].shape))
    w = None
    if weights is not None:
        w = numpy.asarray(weights)
        if w.shape != arrays[0].shape:
            raise ValueError("weights of shape %s for channels of shape %s"
                             % (w.shape, arrays[0].shape))
        w = _counts(w, "weights")
    wide = w is not None or any(a.dtype.itemsize > 4 or a.dtype == numpy.uint32
                                for a in arrays)
    return [_as_channels(a.reshape(-1), wide) for a in arrays], w


def _counts(a, what):
    """Counts to add as a contiguous flat uint64 array: ValueError for negative or fractional
    ones, or for what are no numbers."""
    a = numpy.asarray(a)
    if a.dtype.kind == "f":
        if a.size and not (numpy.isfinite(a).all() and (a == numpy.trunc(a)).all()):
            raise ValueError("%s must be whole numbers" % what)
    elif a.dtype.kind not in "biu":
        raise ValueError("%s must be numbers, not %s" % (what, a.dtype))
    if a.size and a.dtype.kind in "if" and a.min() < 0:
        raise ValueError("%s must not be negative" % what)
    if a.dtype.kind == "f" and a.size and a.max() >= 2.0 ** 64:
        raise ValueError("%s beyond 64 bits" % what)
    return numpy.ascontiguousarray(a, dtype=numpy.uint64).reshape(-1)


def _check_dimensions(dimensions, channels2):
    if (channels2 is None) != (dimensions == 1):
        raise ValueError("a %d-D spectrum is filled with %s" % (
            dimensions, "one channel array" if dimensions == 1 else "two channel arrays"))


def _detach(handle):
    """Releases a fill handle: at close, or by the finaliser of a Filler never closed."""
    with _lock:
        _library().KAPdetachSpectrum(handle)


class Filler:
    """A fill handle: adds to channels of a 1-D or 2-D spectrum straight in the file.

        with Filler("run7/energy") as f:
            for batch in batches:
                f.fill(batch)                 # returns how many fell outside
            print(f.outside, f.saturated)

        f = Filler("run7/energy").open()      # in a notebook: open, fill, close
        f.fill(channels, weights=w)           # adds w[i] at channels[i]
        f.add(partial)                        # adds a whole array of counts
        f.close()

    mode "shared" adds atomically, so any number of processes and threads fill at once;
    "exclusive" adds plainly and is refused (SpectrumError 0x30002) while any other handle is
    attached anywhere, as a shared one is while an exclusive one is. Attaches on entry or
    open() (giving the spectrum zeroed counts when it has none) and detaches on exit or
    close(); a Filler that is dropped without close() is detached when it is collected, so
    a forgotten one does not keep its claim. Hand over many channels per call: each call is
    one pass in C. Calls on one Filler from several threads take turns; give each thread a
    Filler of its own to fill at once.
    """

    _MODES = {"shared": 0, "exclusive": 1}

    def __init__(self, name: Name, mode: str = "shared"):
        if mode not in self._MODES:
            raise ValueError("mode is \"shared\" or \"exclusive\", not %r" % (mode,))
        self.name = name
        self.mode = mode
        self._raw = _name(name)
        self._handle = None
        self._finalizer = None
        self._bounds = ()
        self._totals = (0, 0, False)
        # Fills, inquiries and the detach take turns: a detach while another thread fills
        # would free the handle under that fill.
        self._turn = threading.RLock()

    def __repr__(self):
        state = "attached" if self._handle is not None else "detached"
        outside, saturated, replaced = self._inquire()
        return "<Filler %r %s %s: outside=%d saturated=%d%s>" % (
            os.fsdecode(self.name), self.mode, state, outside, saturated,
            " replaced" if replaced else "")

    def open(self) -> "Filler":
        """Attaches the handle; returns the Filler."""
        with self._turn:
            if self._handle is not None:
                raise ValueError("Filler for %s is already attached" % self.name)
            lib = _library()
            with _lock:
                handle = lib.KAPattachSpectrum(self._raw, self._MODES[self.mode])
                if not handle:
                    raise _failure(lib, self._raw, _status(lib))
            self._handle = handle
            self._finalizer = weakref.finalize(self, _detach, handle)
            try:
                bases, ranges, _, _ = _describe(self.name)
                self._bounds = tuple((b, b + r - 1) for b, r in zip(bases, ranges))
            except BaseException:
                self.close()
                raise
            self._totals = (0, 0, False)
            return self

    def close(self) -> None:
        """Detaches the handle, releasing its claim; the totals stay readable. Closing a
        detached Filler does nothing."""
        with self._turn:
            if self._handle is not None:
                self._totals = self._inquire()
                self._handle = None
                self._finalizer()  # detaches, once

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def _inquire(self):
        with self._turn:
            if self._handle is None:
                return self._totals
            outside, saturated = ctypes.c_uint64(), ctypes.c_uint64()
            replaced = _library().KAPinquireFill(self._handle, ctypes.byref(outside),
                                                 ctypes.byref(saturated))
            return outside.value, saturated.value, replaced == 1

    def _attached(self):
        if self._handle is None:
            raise ValueError("Filler for %s is not attached: use it in a with statement or "
                             "open() it" % self.name)

    def fill(self, channels: Counts, channels2: Optional[Counts] = None,
             weights: Optional[Counts] = None) -> int:
        """Adds 1 to each channel (or each pair, for a 2-D spectrum), numbered from the
        spectrum's base, or weights[i] at channel i when weights are given. Returns how many
        fills (with weights: how many counts) fell outside the spectrum and were not written.
        Channels must be integer arrays of one shape (any integer dtype; int32 and int64 are
        filled without a copy), weights whole non-negative numbers of the same shape;
        ValueError otherwise, before anything is filled."""
        self._attached()
        _check_dimensions(len(self._bounds), channels2)
        return self._fill(*_channels(channels, channels2, weights))

    def _fill(self, arrays, weights):
        lib = _library()
        with self._turn:
            if self._handle is None:
                raise ValueError("Filler for %s was detached" % self.name)
            before = self._inquire()[0]
            n = arrays[0].size
            ptrs = [a.ctypes.data for a in arrays]
            if weights is not None:
                f = lib.KAPfill1dSpectrumWeighted if len(arrays) == 1 else \
                    lib.KAPfill2dSpectrumWeighted
                r = f(self._handle, *ptrs, weights.ctypes.data, n)
            else:
                wide = arrays[0].dtype == numpy.int64
                if len(arrays) == 1:
                    f = lib.KAPfill1dSpectrum64 if wide else lib.KAPfill1dSpectrum
                else:
                    f = lib.KAPfill2dSpectrum64 if wide else lib.KAPfill2dSpectrum
                r = f(self._handle, *ptrs, n)
            if r != 0:
                with _lock:
                    raise _failure(lib, self._raw, _status(lib))
            return self._inquire()[0] - before

    def add(self, counts: Counts, base: Optional[Shape] = None) -> int:
        """Adds an array of counts (1-D or 2-D, as the spectrum) from base on, by default from
        the spectrum's first channel: atomically per count in shared mode, so sorters may
        fill beside it. Counts saturate at the stored type's largest value; returns how many
        counts did not fit. Counts must be whole non-negative numbers, and the window inside
        the spectrum (ValueError otherwise, before anything is added)."""
        self._attached()
        a = numpy.asarray(counts)
        dims = len(self._bounds)
        if a.ndim != dims or not a.size:
            raise ValueError("counts of shape %r for a %d-D spectrum" % (a.shape, dims))
        bases = tuple(b for b, _ in self._bounds) if base is None else _ints(base, "base", dims)
        for b, r, (first, last) in zip(bases, a.shape, self._bounds):
            if b < first or b + r - 1 > last:
                raise ValueError("counts of shape %r from %r lie outside channels %r"
                                 % (a.shape, bases, self._bounds))
        flat = _counts(a, "counts")
        lib = _library()
        with self._turn:
            if self._handle is None:
                raise ValueError("Filler for %s was detached" % self.name)
            before = self._inquire()[1]
            if dims == 1:
                r = lib.KAPadd1dSpectrum(self._handle, bases[0], a.shape[0], flat.ctypes.data)
            else:
                r = lib.KAPadd2dSpectrum(self._handle, bases[0], a.shape[0], bases[1],
                                         a.shape[1], flat.ctypes.data)
            if r != 0:
                with _lock:
                    raise _failure(lib, self._raw, _status(lib))
            return self._inquire()[1] - before

    @property
    def outside(self) -> int:
        """Fills (with weights: counts) outside the spectrum since the attach."""
        return self._inquire()[0]

    @property
    def saturated(self) -> int:
        """Counts that did not fit since the attach: fills that met a count already at its
        type's largest value, and the parts of weights and added counts beyond it."""
        return self._inquire()[1]

    @property
    def replaced(self) -> bool:
        """True once the name names another file (the spectrum was deleted or re-created):
        this handle goes on filling its old file; attach again to fill the new one."""
        return self._inquire()[2]


def fill(name: Name, channels: Counts, channels2: Optional[Counts] = None,
         weights: Optional[Counts] = None) -> int:
    """Adds 1 (or weights[i]) at each channel (or pair) of a spectrum in shared mode; returns
    the number of fills (with weights: counts) outside it. For repeated fills keep a Filler
    open instead.

        fill("run7/energy", numpy.array([10, 11, 11, 99999]))    # -> 1 when 99999 is outside
    """
    # Arguments are checked before the attach, which gives the spectrum its counts.
    _check_dimensions(len(describe(name)[1]), channels2)
    converted = _channels(channels, channels2, weights)
    with Filler(name, "shared") as f:
        _check_dimensions(len(f._bounds), channels2)  # the name may name another meanwhile
        return f._fill(*converted)


def add(name: Name, counts: Counts, base: Optional[Shape] = None) -> int:
    """Adds an array of counts into a spectrum (from base on, by default its first channel)
    in shared mode: atomically per count, beside any sorters filling it. Returns the counts
    that did not fit (counts saturate at the stored type's largest value).

        lost = add("run7/energy", numpy.bincount(channels, minlength=4096))
    """
    with Filler(name, "shared") as f:
        return f.add(counts, base)


def from_histogram(name: Name, histogram: Sequence, type="int32", exist_ok: bool = False) -> None:
    """Creates a spectrum from a numpy.histogram-style pair (counts, edges), or a triple
    (counts, row edges, column edges) as numpy.histogram2d gives, and stores the counts. The
    edges must lie one channel apart; each bin is the whole channel number inside it, so

        from_histogram("run7/energy", numpy.histogram(channels, bins=4096, range=(0, 4096)))

    makes channels 0 to 4095. exist_ok as for create(); the counts are written over what a
    kept spectrum held."""
    counts, bases = histogram_channels(histogram)
    create(name, counts.shape, type, bases, exist_ok=exist_ok)
    write(name, counts, bases)
