"""Reading spectrum files with numpy alone: no C library needed, except to parse a
calibration text (Spectrum.calibration and the energies), which the C library's grammar reads.

read() takes the shared lock on the file's first byte while it reads the header and the
texts and maps the counts (on Linux, where open-file-description locks exist), so it never
sees a structural change half made, and releases it before it returns: a held result delays
no change of the spectrum, in this process or another. The counts of a file in this host's
byte order come as a read-only numpy.memmap over the file: a 4096 x 4096 matrix costs no
copy, and counts a sorter adds later show up in it. The counts of a file written by a host
of the other byte order come as a converted copy in host order.

A held memmap stays valid whatever happens to the spectrum's name: a spectrum deleted or
re-created (the library writes a new file and renames it over the old one) leaves the old
file, and the memmap over it, as they were, so the array keeps showing the old counts; read
again to see the new spectrum. Zeroing and writes change the counts in place, and the memmap
shows them. Cutting a spectrum file shorter in place is outside the sharing rules (the
library never does it): an array over the cut part would fault when read.

The file layout is described in doc/FORMAT.md.
"""

import errno
import fcntl
import os
import pwd
import struct
import time
from typing import List, NamedTuple, Optional, Union

import numpy

from .errors import (STATUS_IN_USE, STATUS_PATHNAME, SpectrumError, SpectrumFormatError,
                     SpectrumNotFoundError, SpectrumPermissionError, SpectrumTimeoutError)

__all__ = ["read", "resolve", "Spectrum", "SpectrumFormatError", "MAGIC", "TYPES",
           "histogram_channels"]

MAGIC = 0x189C5E39
HEADER_SIZE = 512
# Seconds a read waits for the structural lock, as long as the library's changes wait.
LOCK_TIMEOUT = 10.0

# Element type codes: numpy type without byte order, element size. A mirror of the library's
# table (numpy needs the dtypes without loading the library); a test holds it to the C table.
TYPES = {
    0: ("u1", 1),  # uint8
    1: ("i1", 1),  # int8
    2: ("u2", 2),  # uint16
    3: ("i2", 2),  # int16
    4: ("u4", 4),  # uint32
    5: ("i4", 4),  # int32
    6: ("f4", 4),  # float32
}

# Header up to the reserved words, without the byte order mark: magic, format, name,
# dimensions, created, modified, base[8], range[8], information[32], annotation[8],
# calibration[8], efficiency[8], two array descriptors (layout, type, 8 reserved bytes,
# offset), stringStart, stringUsed, stringExtent, countStart, countUsed, countExtent.
_HEADER = "II32si20s20s8i8i32i8i8i8i" + "ii8xi" * 2 + "6i"
assert struct.calcsize("<" + _HEADER) == 436

_STRING_KINDS = ("information", "annotation", "calibration", "efficiency")


class Spectrum(NamedTuple):
    """What read() returns: counts (numpy array or None), header (dict), texts (dict), with
    the channel axes and their energies.

        s = read("run7/energy")
        s.centres()            # channel numbers: 0, 1, ... 4095
        s.edges()              # bin edges half a channel either side: -0.5 ... 4095.5
        s.energies()           # energy of each channel (its centre), from "poly a b c ..."
        counts, edges = s.to_histogram()      # as numpy.histogram gives them

    axis is 0 (rows of a matrix, or the one axis) or 1 (columns).
    """

    counts: Optional[numpy.ndarray]
    header: dict
    texts: dict

    def _axis(self, axis: int):
        if axis not in range(self.header["dimensions"]):
            raise ValueError("axis %r of a %d-D spectrum" % (axis, self.header["dimensions"]))
        return self.header["base"][axis], self.header["range"][axis]

    def centres(self, axis: int = 0) -> numpy.ndarray:
        """The channel numbers of an axis, from its base on: each channel's centre."""
        base, size = self._axis(axis)
        return numpy.arange(base, base + size, dtype=numpy.float64)

    def edges(self, axis: int = 0) -> numpy.ndarray:
        """The bin edges of an axis (one more than its channels): channel c spans c - 0.5 to
        c + 0.5."""
        base, size = self._axis(axis)
        return numpy.arange(base, base + size + 1, dtype=numpy.float64) - 0.5

    def calibration(self, axis: int = 0) -> Optional[List[float]]:
        """The coefficients a, b, c, ... of the axis's calibration text "poly a b c ...",
        energy = a + b c + c c^2 + ...; None without a calibration of that form.  The text
        is read by the C library's grammar, the one every tool uses, so this one call needs
        the library."""
        self._axis(axis)
        text = self.texts.get(("calibration", axis + 1), "")
        if not text:
            return None
        from .library import parse_calibration  # the library imports this module
        return parse_calibration(text)

    def energy(self, channels, axis: int = 0) -> numpy.ndarray:
        """The energies of (possibly fractional) channel numbers by the axis's calibration;
        ValueError without one."""
        coefficients = self.calibration(axis)
        if coefficients is None:
            raise ValueError("%s has no \"poly\" calibration of axis %d"
                             % (self.header["name"], axis))
        c = numpy.asarray(channels, dtype=numpy.float64)
        e = numpy.zeros_like(c)
        for a in reversed(coefficients):
            e = e * c + a
        return e

    def energies(self, axis: int = 0) -> numpy.ndarray:
        """The energy of each channel of an axis, at its centre."""
        return self.energy(self.centres(axis), axis)

    def energy_edges(self, axis: int = 0) -> numpy.ndarray:
        """The energies of the bin edges of an axis."""
        return self.energy(self.edges(axis), axis)

    def to_numpy(self) -> numpy.ndarray:
        """The counts as a plain array of their own, in host order: a copy that no longer
        follows the file. ValueError when the array has no counts."""
        if self.counts is None:
            raise ValueError("%s holds no counts" % self.header["name"])
        return numpy.array(self.counts)

    def to_histogram(self, energy: bool = False) -> tuple:
        """(counts, edges) as numpy.histogram gives them, or (counts, row edges, column
        edges) for a matrix as numpy.histogram2d does; with energy, the edges are energies.
        The counts have every channel: those a half-layout array does not hold are zero."""
        counts = self.to_numpy()
        dims = self.header["dimensions"]
        shape = tuple(self.header["range"])
        if counts.shape != shape:
            # A half array: the channels it does not hold count as zero, as the commands and
            # the server show them.
            full = numpy.zeros(shape, dtype=counts.dtype)
            full.flat[:counts.size] = counts.reshape(-1)
            counts = full
        edges = [self.energy_edges(a) if energy else self.edges(a) for a in range(dims)]
        return (counts, *edges)


def _byte_order(first: bytes) -> str:
    """'<' or '>': the order in which the magic word reads as MAGIC."""
    if struct.unpack("<I", first)[0] == MAGIC:
        return "<"
    if struct.unpack(">I", first)[0] == MAGIC:
        return ">"
    raise SpectrumFormatError("not a spectrum file: magic word %s" % first.hex())


def _parse_header(raw: bytes) -> dict:
    order = _byte_order(raw[:4])
    f = struct.unpack(order + _HEADER, raw[:436])
    dims = f[3]
    if not 0 <= dims <= 8:
        raise SpectrumFormatError("dimensions %d outside 0 to 8" % dims)
    host = "<" if numpy.little_endian else ">"
    header = {
        "byte_order": "little" if order == "<" else "big",
        "native": order == host,
        "format": f[1],
        # UTF-8, as names are given; a name cut inside a character shows a replacement mark.
        "name": f[2].split(b"\0", 1)[0].decode("utf-8", "replace"),
        "dimensions": dims,
        "created": f[4].decode("latin-1"),
        "modified": f[5].decode("latin-1"),
        "base": list(f[6:6 + dims]),
        "range": list(f[14:14 + dims]),
        "information": list(f[22:54]),
        "annotation": list(f[54:62]),
        "calibration": list(f[62:70]),
        "efficiency": list(f[70:78]),
        "arrays": [
            {"layout": f[78], "type": f[79], "offset": f[80]},
            {"layout": f[81], "type": f[82], "offset": f[83]},
        ],
        "string_start": f[84],
        "string_used": f[85],
        "string_extent": f[86],
        "count_start": f[87],
        "count_used": f[88],
        "count_extent": f[89],
    }
    for d, r in enumerate(header["range"]):
        if r <= 0:
            raise SpectrumFormatError("range of dimension %d is %d" % (d + 1, r))
    return header


def _counts(f, header: dict, size: int, array: int) -> Optional[numpy.ndarray]:
    desc = header["arrays"][array - 1]
    if desc["offset"] == -1 or header["count_start"] == -1:
        return None
    if desc["type"] not in TYPES:
        raise SpectrumFormatError("array %d has element type %d" % (array, desc["type"]))
    if desc["layout"] not in (0, 1):
        raise SpectrumFormatError("array %d has layout %d, neither full (0) nor half (1)"
                                  % (array, desc["layout"]))
    code, elem = TYPES[desc["type"]]
    shape = tuple(header["range"])
    elements = 1
    for r in shape:
        elements *= r
    if desc["layout"] == 1:
        # A half array stores the first half of its channels, in row order: whole rows of
        # a matrix when it has an even number of rows, else a flat run of counts.
        elements //= 2
        if len(shape) == 2 and elements % shape[1] == 0:
            shape = (elements // shape[1], shape[1])
        else:
            shape = (elements,)
    length = elem * elements
    start = header["count_start"]
    end = start + header["count_extent"] + 1
    first = start + desc["offset"]
    if start < HEADER_SIZE or end > size or desc["offset"] < 0 or first + length > end:
        raise SpectrumFormatError(
            "counts of array %d (%d bytes at %d) lie outside the count space (%d to %d) or the "
            "file (%d bytes)" % (array, length, first, start, end, size))
    order = "<" if header["byte_order"] == "little" else ">"
    dtype = numpy.dtype(order + code)
    if header["native"]:
        # Mapped through the open file, so that the counts belong to the file whose header
        # was read even when the name has been given to a new file meanwhile.
        return numpy.memmap(f, dtype=dtype, mode="r", offset=first, shape=shape)
    f.seek(first)
    swapped = numpy.fromfile(f, dtype=dtype, count=length // elem)
    return swapped.reshape(shape).astype(dtype.newbyteorder("="))


def _texts(f, header: dict, size: int) -> dict:
    order = "<" if header["byte_order"] == "little" else ">"
    texts = {}
    start = header["string_start"]
    end = start + header["string_extent"] + 1
    for kind in _STRING_KINDS:
        slots = header[kind]
        limit = 32 if kind == "information" else header["dimensions"]
        for number, slot in enumerate(slots[:limit], 1):
            if slot == -1:
                continue
            if start < HEADER_SIZE or end > size or slot < 0 or start + slot + 4 > end:
                raise SpectrumFormatError("%s text %d: record at %d outside the string area"
                                          % (kind, number, slot))
            f.seek(start + slot)
            (n,) = struct.unpack(order + "I", f.read(4))
            if start + slot + 4 + n > end:
                raise SpectrumFormatError("%s text %d: %d bytes run past the string area"
                                          % (kind, number, n))
            texts[(kind, number)] = f.read(n).decode("utf-8", "surrogateescape")
    return texts


def _lock(f, kind) -> None:
    """Takes (F_RDLCK, without waiting) or releases (F_UNLCK) the structural lock of f's open
    file description: its first byte, as the library locks it."""
    # struct flock: type, whence, start, length, pid (0 for these locks).
    fcntl.fcntl(f.fileno(), fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", kind, 0, 0, 1, 0))


def _open_locked(path: str):
    """The file at path, opened for reading and holding the shared structural lock.

    The lock waits while a writer changes the file's structure, for LOCK_TIMEOUT seconds at
    most, as the library's changes wait: anyone who can read the file can hold its lock. A
    file that the name no longer names once the lock is held (it was replaced meanwhile) is
    given up for the new one.
    """
    locking = hasattr(fcntl, "F_OFD_SETLK")
    deadline = time.monotonic() + LOCK_TIMEOUT
    for _ in range(8):
        try:
            f = open(path, "rb")
        except FileNotFoundError as e:
            raise SpectrumNotFoundError("%s: %s" % (path, e.strerror), STATUS_PATHNAME,
                                        "Errno: ENOENT - " + e.strerror, path) from None
        except PermissionError as e:
            raise SpectrumPermissionError("%s: %s" % (path, e.strerror), STATUS_PATHNAME,
                                          "Errno: EACCES - " + e.strerror, path) from None
        except OSError as e:
            raise SpectrumError("%s: %s" % (path, e.strerror), STATUS_PATHNAME,
                                "Errno: %s - %s" % (errno.errorcode.get(e.errno, "?"),
                                                    e.strerror), path) from None
        if not locking:
            return f
        try:
            while True:
                try:
                    _lock(f, fcntl.F_RDLCK)
                    break
                except (BlockingIOError, PermissionError):
                    if time.monotonic() > deadline:
                        reason = "Spectrum locked by another process"
                        raise SpectrumTimeoutError("%s: %s" % (path, reason), STATUS_IN_USE,
                                                   reason, path) from None
                    time.sleep(0.01)
            held, named = os.fstat(f.fileno()), os.stat(path)
        except BaseException:
            f.close()
            raise
        if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
            return f
        f.close()
    raise SpectrumError("%s: replaced again and again while waiting for its lock" % path,
                        path=path)


def resolve(name: Union[str, bytes, "os.PathLike[str]"]) -> str:
    """The path a spectrum name stands for, as the library resolves it.

    A name not starting with "/" is relative to the effective user's home directory (from
    the password database, not $HOME), never to the current directory; "~" is not special.

        resolve("run7/energy")     # -> "/home/u/run7/energy"
    """
    name = os.fsdecode(name)
    if name.startswith("/"):
        return name
    try:
        home = pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        raise OSError("%s: the effective user has no password entry, so a relative name "
                      "cannot be resolved" % name) from None
    return home + "/" + name


def read(name: Union[str, bytes, "os.PathLike[str]"], array: int = 1) -> Spectrum:
    """Reads a spectrum: counts of array 1 (or 2), header and texts.

    name is a path; a relative one is taken from the effective user's home directory, as
    every command takes it (see resolve()).

        s = read("run7/energy")
        s.counts.sum(), s.header["range"], s.texts.get(("information", 1))

    The structural lock is held only while the header is read and the counts are mapped:
    the result holds none. Raises, each also a SpectrumError with .status: FileNotFoundError
    for a missing file, PermissionError for one this user may not read, SpectrumFormatError
    (a ValueError) for a file that is not a sound spectrum file, TimeoutError when a writer
    holds the lock longer than LOCK_TIMEOUT. Nothing read from the file is trusted: every
    offset and length is checked against the file before use.
    """
    if array not in (1, 2):
        raise ValueError("array is 1 or 2, not %r" % (array,))
    path = resolve(os.fspath(name))
    with _open_locked(path) as f:
        try:
            size = os.fstat(f.fileno()).st_size
            raw = f.read(HEADER_SIZE)
            if len(raw) < HEADER_SIZE:
                raise SpectrumFormatError("%d bytes: shorter than a spectrum header"
                                          % len(raw))
            header = _parse_header(raw)
            texts = _texts(f, header, size)
            counts = _counts(f, header, size, array)
        except SpectrumFormatError as e:
            raise SpectrumFormatError("%s: %s" % (path, e), path=path) from None
        finally:
            # The memmap holds a duplicate of this descriptor, and so of its open file
            # description: the lock is released on the description itself, else the array
            # would hold it for as long as it lives.
            if hasattr(fcntl, "F_OFD_SETLK"):
                _lock(f, fcntl.F_UNLCK)
    return Spectrum(counts, header, texts)


def histogram_channels(histogram) -> tuple:
    """(counts, bases) from a numpy.histogram-style pair (counts, edges), or a triple
    (counts, row edges, column edges): edges one channel apart, each bin holding one whole
    channel number (edges at c - 0.5 or at c both name channel c). ValueError otherwise."""
    if not isinstance(histogram, (tuple, list)) or len(histogram) not in (2, 3):
        raise ValueError("a histogram is (counts, edges) or (counts, row edges, column edges)")
    counts = numpy.asarray(histogram[0])
    all_edges = [numpy.asarray(e, dtype=numpy.float64) for e in histogram[1:]]
    if counts.ndim != len(all_edges):
        raise ValueError("counts of %d dimension(s) with %d edge array(s)"
                         % (counts.ndim, len(all_edges)))
    bases = []
    for size, edges in zip(counts.shape, all_edges):
        if edges.shape != (size + 1,) or not numpy.allclose(numpy.diff(edges), 1.0):
            raise ValueError("edges must be %d values one channel apart" % (size + 1))
        first = numpy.ceil(edges[0])
        if first >= edges[1]:  # no whole channel inside the first bin
            raise ValueError("the bins hold no whole channel numbers")
        bases.append(int(first))
    return counts, tuple(bases)
