"""Spectra in and out of the field's exchange formats, through libvaravodededor_formats.so.1.

    import varavodededor as vv
    vv.import_file("/data/lab/cs137.spe", "run7/cs137")      # IAEA SPE text, from its content
    vv.import_file("run.n42", "run7/bg", spectrum=2)         # the second spectrum of the file
    vv.export_file("run7/gg", "/tmp/gg.m4b")                 # RadWare int32 matrix

Formats: iaea n42 chn spc cnf radware text csv hdf5 (and mat, m4b for RadWare's matrices). On
import the format comes from the content, else from the extension; on export from the
extension (.spe is IAEA; RadWare's 1-D .spe needs format="radware"). Live and real time,
start time, title and detector travel on the spectrum's information texts ("live_time 98.5"),
the energy calibration on its calibration text ("poly a b c"). What a format cannot carry is
issued as a FormatNoteWarning. The formats library is the one beside the package's library,
else the one named by VARAVODEDEDOR_FORMATS_LIBRARY, else the dynamic loader's.
"""

import ctypes
import errno
import os
import warnings

from . import errors, library

__all__ = ["import_file", "export_file", "FormatNoteWarning", "FORMATS"]

FORMATS = ("iaea", "n42", "chn", "spc", "cnf", "radware", "mat", "m4b", "text", "csv", "hdf5")
_FORCE, _SATURATE = 1, 2
_UNKNOWN, _DAMAGED, _CANNOT_HOLD, _EXISTS, _SYSTEM = 0x40002, 0x40003, 0x40004, 0x40005, 0x40006

_formats = None


class FormatNoteWarning(UserWarning):
    """Something a format could not carry over, or the list of spectra in a file of several."""


def _lib():
    global _formats
    if _formats is None:
        library._library()  # the package library first, so that both share its state
        candidates = [os.path.join(os.path.dirname(library.library_path()),
                                   "libvaravodededor_formats.so.1")]
        if os.environ.get("VARAVODEDEDOR_FORMATS_LIBRARY"):
            candidates.append(os.environ["VARAVODEDEDOR_FORMATS_LIBRARY"])
        candidates.append("libvaravodededor_formats.so.1")
        errors = []
        for path in candidates:
            try:
                lib = ctypes.CDLL(path)
                break
            except OSError as e:
                errors.append(str(e))
        else:
            raise OSError("the formats library cannot be loaded: " + "; ".join(errors))
        lib.vvImportFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                     ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.vvExportFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                     ctypes.c_int]
        for f in ("vvFormatReason", "vvFormatNotes", "vvFormatUsed"):
            getattr(lib, f).restype = ctypes.c_char_p
            getattr(lib, f).argtypes = []
        _formats = lib
    return _formats


def _text(value):
    return os.fsencode(value) if value is not None else None


def _finish(lib, rc, name, path):
    for note in lib.vvFormatNotes().decode("utf-8", "replace").splitlines():
        warnings.warn(note, FormatNoteWarning, stacklevel=3)
    if rc == 0:
        return lib.vvFormatUsed().decode()
    reason = lib.vvFormatReason().decode("utf-8", "replace")
    spectrum = library.resolve(name)
    if rc & 0xFFFF0000 == 0x30000:  # the store's own failure, classified as every call's
        return errors.failure(rc, reason, reason, spectrum, name)
    if rc == _EXISTS:
        return errors.SpectrumExistsError(reason, rc, reason, spectrum, name)
    if rc == _CANNOT_HOLD:
        return ValueError(reason)
    if rc in (_UNKNOWN, _DAMAGED):
        return errors.SpectrumFormatError(reason, rc, reason, os.fsdecode(path), name)
    if rc == _SYSTEM and "No such file" in reason:
        return FileNotFoundError(errno.ENOENT, reason)
    return errors.SpectrumError(reason, rc, reason, spectrum, name)


def import_file(path, name, format=None, spectrum=None, type=None, force=False, saturate=False):
    """Reads the file at path into the new spectrum name; returns the format read.

    spectrum chooses one of several spectra in the file (from 1), type the element type
    (numpy's name, default: the one that holds the file's counts). An existing spectrum is
    replaced only with force; a count the type cannot hold raises ValueError unless saturate.
    A damaged file raises SpectrumFormatError (a ValueError) naming the format and the line or
    byte; nothing is created then. An existing spectrum raises SpectrumExistsError.
    """
    if format is not None and format not in FORMATS:
        raise ValueError("format %r: one of %s" % (format, " ".join(FORMATS)))
    code = -1 if type is None else library.type_code(type)
    number = 0 if spectrum is None else int(spectrum)
    if number < 0 or (spectrum is not None and number < 1):
        raise ValueError("spectrum numbers start at 1")
    flags = (_FORCE if force else 0) | (_SATURATE if saturate else 0)
    lib = _lib()
    with library._lock:
        rc = lib.vvImportFile(_text(path), library._name(name), _text(format), number, code,
                              flags)
        result = _finish(lib, rc, name, path)
    if isinstance(result, Exception):
        raise result
    return result


def export_file(name, path, format=None, saturate=False):
    """Writes spectrum name into the file at path; returns the format written.

    The format comes from the extension unless given. The file is written beside path and
    renamed over it; only a regular file is replaced. A count the format cannot hold raises
    ValueError naming the channel, unless saturate.
    """
    if format is not None and format not in FORMATS:
        raise ValueError("format %r: one of %s" % (format, " ".join(FORMATS)))
    lib = _lib()
    with library._lock:
        rc = lib.vvExportFile(library._name(name), _text(path), _text(format),
                              _SATURATE if saturate else 0)
        result = _finish(lib, rc, name, path)
    if isinstance(result, Exception):
        raise result
    return result
