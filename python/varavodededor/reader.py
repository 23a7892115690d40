"""Reading spectrum files with numpy alone: no C library needed.

read() takes the shared lock on the file's first byte while it reads the header and the
texts (on Linux, where open-file-description locks exist), so it never sees a structural
change half made; the counts are read without a lock, as the library reads them. The counts
of a file in this host's byte order come as a read-only numpy.memmap over the file: a
4096 x 4096 matrix costs no copy, and counts a sorter adds later show up in it. The counts of
a file written by a host of the other byte order come as a converted copy in host order. A
memmap taken before a replacement keeps showing the old file; read again to see the new one.

The file layout is described in doc/FORMAT.md.
"""

import errno
import fcntl
import os
import pwd
import struct
import time
from typing import NamedTuple, Optional

import numpy

__all__ = ["read", "resolve", "Spectrum", "SpectrumFormatError", "MAGIC", "TYPES"]

MAGIC = 0x189C5E39
HEADER_SIZE = 512
# Seconds a read waits for the structural lock, as long as the library's changes wait.
LOCK_TIMEOUT = 10.0

# Element type codes: numpy type without byte order, element size.
TYPES = {
    0: ("u1", 1),  # uchar
    1: ("i1", 1),  # char
    2: ("u2", 2),  # uint16
    3: ("i2", 2),  # int16
    4: ("u4", 4),  # uint32
    5: ("i4", 4),  # int32
    6: ("f4", 4),  # float
}

# Header up to the reserved words, without the byte order mark: magic, format, name,
# dimensions, created, modified, base[8], range[8], information[32], annotation[8],
# calibration[8], efficiency[8], two array descriptors (layout, type, 8 reserved bytes,
# offset), stringStart, stringUsed, stringExtent, countStart, countUsed, countExtent.
_HEADER = "II32si20s20s8i8i32i8i8i8i" + "ii8xi" * 2 + "6i"
assert struct.calcsize("<" + _HEADER) == 436

_STRING_KINDS = ("information", "annotation", "calibration", "efficiency")


class SpectrumFormatError(ValueError):
    """The file is not a sound spectrum file; the message says what is wrong."""


class Spectrum(NamedTuple):
    """What read() returns: counts (numpy array or None), header (dict), texts (dict)."""

    counts: Optional[numpy.ndarray]
    header: dict
    texts: dict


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
        "name": f[2].rstrip(b"\0").decode("latin-1"),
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
    if desc["layout"] != 0:
        raise SpectrumFormatError("array %d has layout %d; only full arrays (0) are read"
                                  % (array, desc["layout"]))
    code, elem = TYPES[desc["type"]]
    shape = tuple(header["range"])
    length = elem
    for r in shape:
        length *= r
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


def _open_locked(path: str):
    """The file at path, opened for reading and holding the shared structural lock.

    The lock waits while a writer changes the file's structure, for LOCK_TIMEOUT seconds at
    most, as the library's changes wait: anyone who can read the file can hold its lock. A
    file that the name no longer names once the lock is held (it was replaced meanwhile) is
    given up for the new one.
    """
    command = getattr(fcntl, "F_OFD_SETLK", None)
    deadline = time.monotonic() + LOCK_TIMEOUT
    for _ in range(8):
        f = open(path, "rb")
        if command is None:
            return f
        try:
            # struct flock: type, whence, start, length, pid (0 for these locks).
            lock = struct.pack("hhqqi4x", fcntl.F_RDLCK, 0, 0, 1, 0)
            while True:
                try:
                    fcntl.fcntl(f.fileno(), command, lock)
                    break
                except (BlockingIOError, PermissionError):
                    if time.monotonic() > deadline:
                        raise OSError(errno.EAGAIN, "Spectrum locked by another process", path)
                    time.sleep(0.01)
            held, named = os.fstat(f.fileno()), os.stat(path)
        except BaseException:
            f.close()
            raise
        if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
            return f
        f.close()
    raise OSError("%s: replaced again and again while waiting for its lock" % path)


def resolve(name) -> str:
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


def read(name, array: int = 1) -> Spectrum:
    """Reads a spectrum: counts of array 1 (or 2), header and texts.

    name is a path; a relative one is taken from the effective user's home directory, as
    every command takes it (see resolve()).

        s = read("run7/energy")
        s.counts.sum(), s.header["range"], s.texts.get(("information", 1))

    Raises FileNotFoundError for a missing file, SpectrumFormatError for a file that is not
    a sound spectrum file, and OSError when it cannot be opened otherwise. Nothing read from
    the file is trusted: every offset and length is checked against the file before use.
    """
    if array not in (1, 2):
        raise ValueError("array is 1 or 2, not %r" % (array,))
    path = resolve(os.fspath(name))
    with _open_locked(path) as f:
        size = os.fstat(f.fileno()).st_size
        raw = f.read(HEADER_SIZE)
        if len(raw) < HEADER_SIZE:
            raise SpectrumFormatError("%d bytes: shorter than a spectrum header" % len(raw))
        header = _parse_header(raw)
        texts = _texts(f, header, size)
        counts = _counts(f, header, size, array)
    return Spectrum(counts, header, texts)
