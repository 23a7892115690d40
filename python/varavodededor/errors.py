"""The exceptions of the package: each failure is a SpectrumError, and the ones Python users
catch by kind are also the built-in exception of that kind.

    try:
        vv.create("run7/energy", 4096)
    except FileExistsError:            # also a SpectrumError, with .status and .reason
        ...

| exception | also a | when |
| --- | --- | --- |
| SpectrumNotFoundError | FileNotFoundError | the spectrum or its folder does not exist |
| SpectrumExistsError | FileExistsError | creating over a spectrum with written counts or texts |
| SpectrumPermissionError | PermissionError | the file or folder may not be read or changed |
| SpectrumTimeoutError | TimeoutError | another process held the spectrum's lock too long |
| SpectrumFormatError | ValueError | the file is no spectrum, or a damaged one (status 0x30006) |

Every other failure of the library is a plain SpectrumError. Bad arguments raise ValueError
before anything is done.
"""

import errno
import re

__all__ = [
    "SpectrumError", "SpectrumNotFoundError", "SpectrumExistsError", "SpectrumPermissionError",
    "SpectrumTimeoutError", "SpectrumFormatError", "STATUS_IN_USE", "STATUS_PATHNAME",
    "STATUS_NOT_SPECTRUM", "STATUS_DATA_ACCESS",
]

# Public status codes the classification below needs (0x30000 plus the store's detail).
STATUS_NAME_TOO_LONG = 0x10003
STATUS_IN_USE = 0x30002
STATUS_PATHNAME = 0x30004
STATUS_NOT_SPECTRUM = 0x30006
STATUS_DATA_ACCESS = 0x30008


class SpectrumError(OSError):
    """A failure of a spectrum operation.

    .status is the library's public status code (0x30000 plus the store's detail, for example
    0x30006 for a file that is not a spectrum; 0 where none applies), .reason the store's own
    text of the failure, .path the resolved path of the spectrum and .name the name given.
    """

    _errno = None

    def __init__(self, message, status=0, reason="", path=None, name=None):
        super().__init__(message)
        self.status = status
        self.reason = reason
        self.path = path
        self.name = path if name is None else name
        self.errno = self._errno

    def __str__(self):
        return self.args[0] if self.args else ""


class SpectrumNotFoundError(SpectrumError, FileNotFoundError):
    """The spectrum, or the folder it would be in, does not exist."""
    _errno = errno.ENOENT


class SpectrumExistsError(SpectrumError, FileExistsError):
    """A spectrum that holds written counts or texts is in the way of a creation."""
    _errno = errno.EEXIST


class SpectrumPermissionError(SpectrumError, PermissionError):
    """The file or its folder may not be read or changed by this user."""
    _errno = errno.EACCES


class SpectrumTimeoutError(SpectrumError, TimeoutError):
    """Another process held the spectrum's structural lock longer than the wait allows."""
    _errno = errno.ETIMEDOUT


class SpectrumFormatError(SpectrumError, ValueError):
    """The file is not a sound spectrum file; the message says what is wrong."""

    def __init__(self, message, status=STATUS_NOT_SPECTRUM, reason="", path=None, name=None):
        super().__init__(message, status, reason, path, name)

# The system's error as the store names it in its reason: "Errno: EACCES - ...".
_ERRNO_NAME = re.compile(r"Errno: (E[A-Z0-9]+)")
_NOT_SPECTRUM = "not a spectrum"
_STRAY_PREFIX = re.compile(r"^ZQ ")
_MESSAGES = {STATUS_NOT_SPECTRUM: "Not a spectrum"}


def classify(status, reason):
    """The exception class and the status to report for a failure of the library, judged by
    the system error behind it rather than by the operation that met it: one file gives one
    status from every call."""
    if _NOT_SPECTRUM in reason.lower():
        return SpectrumFormatError, STATUS_NOT_SPECTRUM
    found = _ERRNO_NAME.search(reason)
    code = getattr(errno, found.group(1), None) if found else None
    if code == errno.ENOENT:
        return SpectrumNotFoundError, status
    if code in (errno.EACCES, errno.EPERM, errno.EROFS) or (
            status == STATUS_DATA_ACCESS and "write access" in reason.lower()):
        return SpectrumPermissionError, status
    if code == errno.EEXIST or "already exists" in reason.lower():
        return SpectrumExistsError, status
    if status == STATUS_IN_USE and "locked" in reason.lower():
        return SpectrumTimeoutError, status
    return SpectrumError, status


def failure(status, message, reason, path, name=None):
    """The exception for a failed call: status and texts from the library, path resolved."""
    if status == STATUS_NAME_TOO_LONG:
        reason = ""  # refused before the store ran: its reason is a previous call's
    cls, status = classify(status, reason)
    message = _MESSAGES.get(status) or _STRAY_PREFIX.sub("", message)
    text = "%s: %s (0x%x)" % (path, message, status)
    if reason:
        text += ": " + reason
    return cls(text, status, reason, path, name)
