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
import errno
import os
import threading

import numpy

from .reader import resolve

__all__ = [
    "SpectrumError", "SpectrumNotFoundError", "TYPE_NAMES", "TEXT_KINDS", "create", "delete",
    "zero", "write", "fill", "Filler", "set_text", "names", "describe", "type_code",
    "library_path",
]

# Element type names in the order of the library's type codes 0 to 6.
TYPE_NAMES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "float32")
TEXT_KINDS = ("information", "annotation", "calibration", "efficiency")
_HOST_ORDER = 0x100
_STATUS_PATHNAME = 0x30004
_ENTRY_SIZE = 4096 + 1
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1

_lock = threading.RLock()  # the library is not reentrant
_lib = None  # the loaded library, once loaded
_lib_path = None  # where it was loaded from


class SpectrumError(OSError):
    """A failure the library reported.

    .status is its public status code (0x30000 plus the store's detail, for example 0x30006
    for a file that is not a spectrum), .reason the store's own text of the failure, and
    .name the spectrum name given.
    """

    def __init__(self, message, status=0, reason="", name=None):
        super().__init__(message)
        self.status = status
        self.reason = reason
        self.name = name


class SpectrumNotFoundError(SpectrumError, FileNotFoundError):
    """The named spectrum does not exist (a FileNotFoundError that carries the status)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.errno = errno.ENOENT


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
    c_size_t = ctypes.c_size_t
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
        "KAPinquireDirectorySized": (c_int, [c_char_p, c_char_p, c_size_t]),
        "KAPinquireDirectoryMoreSized": (c_int, [c_char_p, c_size_t]),
        "KAPattachSpectrum": (c_void_p, [c_char_p, c_int]),
        "KAPfill1dSpectrum": (c_int, [c_void_p, c_void_p, c_size_t]),
        "KAPfill2dSpectrum": (c_int, [c_void_p, c_void_p, c_void_p, c_size_t]),
        "KAPinquireFill": (c_int, [c_void_p, u64_p, u64_p]),
        "KAPdetachSpectrum": (c_int, [c_void_p]),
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


def library_path():
    """The file the C library was loaded from (loading it if need be)."""
    _library()
    return _lib_path


def _name(name):
    """A spectrum name as the bytes the library takes; the library resolves relative ones."""
    raw = os.fsencode(name)
    if b"\0" in raw:
        raise ValueError("spectrum name %r contains a NUL byte" % (name,))
    return raw


def _failure(lib, name, status):
    """The exception for a failed call, taking the store's reason before anything else runs."""
    reason = (lib.KAPerrorReason() or b"").decode("utf-8", "replace")
    message = (lib.KAPerrorMessage(status) or b"").decode("utf-8", "replace")
    text = "%s: %s (0x%x)" % (os.fsdecode(name), message, status)
    if reason:
        text += ": " + reason
    cls = SpectrumError
    # The store gives one code for a missing path and for a creation it refuses over an
    # existing file: only the file's absence makes it "not found".
    if status == _STATUS_PATHNAME and not os.path.lexists(resolve(name)):
        cls = SpectrumNotFoundError
    return cls(text, status, reason, os.fsdecode(name))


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


def type_code(type):
    """The library's code (0 to 6) of an element type: a name of TYPE_NAMES or a numpy dtype."""
    try:
        named = numpy.dtype(type).name
    except TypeError:
        named = None
    if named not in TYPE_NAMES:
        raise ValueError("unknown element type %r: one of %s" % (type, " ".join(TYPE_NAMES)))
    return TYPE_NAMES.index(named)


def create(name, shape, type="int32", base=0, layout=0):
    """Creates a spectrum of shape channels (an int, or a pair for 2-D) numbered from base.

        create("run7/energy", 4096)                          # 1-D, int32
        create("run7/gg", (512, 512), "uint16", base=(0, 0))

    type is one of uint8 int8 uint16 int16 uint32 int32 float32; layout 0 (full) or 1 (half).
    Creating over a spectrum never written since its creation replaces it; over one whose
    counts or texts were written it raises SpectrumError (0x30004). Bad arguments raise
    ValueError before anything is created.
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
    if len(ranges) == 1:
        _call(name, "KAPcreate1dSpectrum", bases[0], ranges[0], layout, code)
    else:
        _call(name, "KAPcreate2dSpectrum", bases[0], ranges[0], bases[1], ranges[1], layout,
              code)


def delete(name):
    """Removes the spectrum file. FileNotFoundError when there is none."""
    _call(name, "KAPdeleteSpectrum")


def zero(name):
    """Sets every count of the spectrum to zero."""
    _call(name, "KAPzeroSpectrum")


def describe(name):
    """(bases, ranges, type name) of a spectrum, as tuples and a string."""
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
    return tuple(bases[:n]), tuple(ranges[:n]), stored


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


def write(name, counts, base=0):
    """Stores counts (a 1-D or 2-D array of the spectrum's dimensionality) from base on.

        write("run7/energy", numpy.arange(4096))
        write("run7/gg", block, base=(100, 200))     # a window of a 2-D spectrum

    Any numpy array of numbers converts to the stored type; values that the stored type
    cannot hold raise ValueError (integer counts are not wrapped, fractions are cut toward
    zero). A window outside the spectrum raises SpectrumError (0x30005).
    """
    _, shape, stored = describe(name)
    if stored is None:
        raise SpectrumError("%s: the spectrum's element type is undefined" % name, name=name)
    a = numpy.asarray(counts)
    ranges = a.shape
    if len(ranges) != len(shape) or not all(ranges):
        raise ValueError("counts of shape %r for a %d-D spectrum" % (ranges, len(shape)))
    bases = _ints(base, "base", len(ranges))
    for r in ranges:
        _int32(r, "range")
    a = _convert(a, numpy.dtype(stored))
    code = TYPE_NAMES.index(stored) | _HOST_ORDER
    if len(ranges) == 1:
        _call(name, "KAPwrite1dSpectrum", bases[0], ranges[0], a.ctypes.data, code)
    else:
        _call(name, "KAPwrite2dSpectrum", bases[0], ranges[0], bases[1], ranges[1],
              a.ctypes.data, code)


def set_text(name, kind, number, text):
    """Stores a descriptive text: kind is information (number 1-32), annotation, calibration
    or efficiency (number 1 to the spectrum's dimensions). An empty text deletes one.

        set_text("run7/energy", "calibration", 1, "poly 0 0.5")
    """
    if kind not in TEXT_KINDS:
        raise ValueError("text kind %r: one of %s" % (kind, " ".join(TEXT_KINDS)))
    number = _int32(number, "text number")
    raw = text if isinstance(text, bytes) else str(text).encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError("text contains a NUL byte")
    _call(name, "KAPwrite" + kind.capitalize(), number, raw, status_word="KAPerrno")


def names(pattern):
    """The spectra and directories a path or pattern names, as (kind, name) pairs where kind
    is "spectrum" or "directory". Entries come in the file system's order.

        names("run7")                # every spectrum and folder in ~/run7, . and .. included
        names("/data/run*/spec[1-3]")
    """
    raw = _name(pattern)
    lib = _library()
    entry = ctypes.create_string_buffer(_ENTRY_SIZE)
    found = []
    with _lock:
        # The listing walks by changing the process's directory: put it back afterwards.
        # O_PATH: a working directory that cannot be read is still one to return to.
        here = os.open(".", os.O_PATH | os.O_DIRECTORY)
        try:
            kind = lib.KAPinquireDirectorySized(raw, entry, _ENTRY_SIZE)
            while kind > 0:
                found.append(("spectrum" if kind == 1 else "directory", os.fsdecode(entry.value)))
                kind = lib.KAPinquireDirectoryMoreSized(entry, _ENTRY_SIZE)
            if kind < 0:
                raise _failure(lib, raw, _status(lib))
        finally:
            os.fchdir(here)
            os.close(here)
    return found


def _channels(channels, channels2, bounds):
    """The channel arrays as contiguous int32 arrays, and how many fills were dropped for a
    channel beyond 32 bits (such a fill is outside every spectrum).

    bounds are the first and last channel of each dimension. A wider signed array is clipped
    to one channel beyond each end on its way to int32, in one pass: what was outside stays
    outside, and the library counts it."""
    given = (channels,) if channels2 is None else (channels, channels2)
    arrays = [numpy.asarray(c) for c in given]
    for a in arrays:
        if a.dtype.kind not in "iu" and not (a.size == 0 and a.dtype.kind in "fb"):
            raise ValueError("channels must be integers, not %s" % a.dtype)
    arrays = [a.reshape(-1) for a in arrays]
    if len(arrays) == 2 and arrays[0].size != arrays[1].size:
        raise ValueError("channel lists of %d and %d" % (arrays[0].size, arrays[1].size))
    keep, out = None, []
    for a, (first, last) in zip(arrays, bounds):
        if a.dtype.itemsize < 4 or a.dtype == numpy.int32 or not a.size:
            out.append(a)
        elif _INT32_MIN < first and last < _INT32_MAX:
            # Everything beyond the spectrum becomes the channel just outside it, in one pass
            # (an unsigned array holds nothing below 0).
            low = first - 1 if a.dtype.kind == "i" else max(first - 1, 0)
            clipped = numpy.empty(a.size, dtype=numpy.int32)
            numpy.clip(a, a.dtype.type(low), a.dtype.type(last + 1), out=clipped,
                       casting="unsafe")
            out.append(clipped)
        else:
            fits = (a >= _INT32_MIN) & (a <= _INT32_MAX)
            keep = fits if keep is None else keep & fits
            out.append(a)
    dropped = 0
    if keep is not None:
        dropped = int(keep.size - numpy.count_nonzero(keep))
        out = [a[keep] for a in out]
    return [numpy.ascontiguousarray(a, dtype=numpy.int32) for a in out], dropped


def _bounds(description):
    """First and last channel of each dimension of a description from describe()."""
    bases, ranges, _ = description
    return tuple((b, b + r - 1) for b, r in zip(bases, ranges))


def _check_dimensions(dimensions, channels2):
    if (channels2 is None) != (dimensions == 1):
        raise ValueError("a %d-D spectrum is filled with %s" % (
            dimensions, "one channel array" if dimensions == 1 else "two channel arrays"))


class Filler:
    """A fill handle: adds 1 to channels of a 1-D or 2-D spectrum straight in the file.

        with Filler("run7/energy") as f:
            for batch in batches:
                f.fill(batch)                 # returns how many fell outside
            print(f.outside, f.saturated)

    mode "shared" adds atomically, so any number of processes and threads fill at once;
    "exclusive" adds plainly and is refused (SpectrumError 0x30002) while any other handle is
    attached anywhere, as a shared one is while an exclusive one is. Attaches on entry (giving
    the spectrum zeroed counts when it has none) and detaches on exit. Hand over many channels
    per call: each call is one pass in C. For filling from several threads at once, give each
    thread a Filler of its own; calls on one Filler take turns.
    """

    _MODES = {"shared": 0, "exclusive": 1}

    def __init__(self, name, mode="shared"):
        if mode not in self._MODES:
            raise ValueError("mode is \"shared\" or \"exclusive\", not %r" % (mode,))
        self.name = name
        self.mode = mode
        self._raw = _name(name)
        self._handle = None
        self._bounds = ()
        self._dropped = 0
        self._totals = (0, 0, False)
        # Fills, inquiries and the detach take turns: a detach while another thread fills
        # would free the handle under that fill.
        self._turn = threading.RLock()

    def __enter__(self):
        if self._handle is not None:
            raise ValueError("Filler for %s is already attached" % self.name)
        lib = _library()
        with _lock:
            handle = lib.KAPattachSpectrum(self._raw, self._MODES[self.mode])
            if not handle:
                raise _failure(lib, self._raw, _status(lib))
        self._handle = handle
        try:
            self._bounds = _bounds(describe(self.name))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self._dropped = 0
        self._totals = (0, 0, False)
        return self

    def __exit__(self, *exc):
        with self._turn:
            if self._handle is not None:
                self._totals = self._inquire()
                with _lock:
                    _library().KAPdetachSpectrum(self._handle)
                self._handle = None
        return False

    def _inquire(self):
        with self._turn:
            if self._handle is None:
                return self._totals
            outside, saturated = ctypes.c_uint64(), ctypes.c_uint64()
            replaced = _library().KAPinquireFill(self._handle, ctypes.byref(outside),
                                                 ctypes.byref(saturated))
            return outside.value + self._dropped, saturated.value, replaced == 1

    def fill(self, channels, channels2=None):
        """Adds 1 to each channel (or each pair, for a 2-D spectrum), numbered from the
        spectrum's base. Returns how many fell outside the spectrum and were not written.
        Channels must be integer arrays (any integer dtype); ValueError otherwise, before
        anything is filled."""
        if self._handle is None:
            raise ValueError("Filler for %s is not attached: use it in a with statement"
                             % self.name)
        _check_dimensions(len(self._bounds), channels2)
        return self._fill(*_channels(channels, channels2, self._bounds))

    def _fill(self, arrays, dropped):
        lib = _library()
        with self._turn:
            if self._handle is None:
                raise ValueError("Filler for %s was detached" % self.name)
            before = self._inquire()[0]
            if len(arrays) == 1:
                r = lib.KAPfill1dSpectrum(self._handle, arrays[0].ctypes.data, arrays[0].size)
            else:
                r = lib.KAPfill2dSpectrum(self._handle, arrays[0].ctypes.data,
                                          arrays[1].ctypes.data, arrays[0].size)
            if r != 0:
                with _lock:
                    raise _failure(lib, self._raw, _status(lib))
            self._dropped += dropped
            return self._inquire()[0] - before

    @property
    def outside(self):
        """Fills outside the spectrum since the attach."""
        return self._inquire()[0]

    @property
    def saturated(self):
        """Fills that met a count already at its type's largest value (counts never wrap)."""
        return self._inquire()[1]

    @property
    def replaced(self):
        """True once the name names another file (the spectrum was deleted or re-created):
        this handle goes on filling its old file; attach again to fill the new one."""
        return self._inquire()[2]


def fill(name, channels, channels2=None):
    """Adds 1 to each channel (or pair) of a spectrum in shared mode; returns the number of
    fills outside it. For repeated fills keep a Filler open instead.

        fill("run7/energy", numpy.array([10, 11, 11, 99999]))    # -> 1 when 99999 is outside
    """
    # Arguments are checked before the attach, which gives the spectrum its counts.
    bounds = _bounds(describe(name))
    _check_dimensions(len(bounds), channels2)
    converted = _channels(channels, channels2, bounds)
    with Filler(name, "shared") as f:
        if f._bounds != bounds:  # the name was given to another spectrum meanwhile
            converted = _channels(channels, channels2, f._bounds)
        return f._fill(*converted)
