"""Spectra on disc from Python: read them with numpy, create, write and fill them.

    import numpy, varavodededor as vv
    vv.create("energy", 4096, exist_ok=True)             # ~/energy, int32 counts
    vv.fill("energy", numpy.random.default_rng().integers(0, 4096, 10**6))
    vv.read("energy").counts.sum()                       # -> 1000000

Sharing: one file per spectrum, used by many processes at once. Structural changes
(creation, zeroing, texts, the first allocation of counts) run under an advisory lock on the
file, and a replaced file is renamed over the old one, so no process ever sees a change half
made. Counts are read and written without a lock, and read() holds none once it returns.
Fills and adds add to the counts in place: in "shared" mode atomically, so any number of
sorters fill one spectrum and nothing is lost; in "exclusive" mode plainly, by the only fill
handle of the spectrum. A process killed at any instant leaves every spectrum as before or
as after.

Reading (read) needs numpy alone and works where only the files are. Everything that changes
a spectrum goes through the C library libvaravodededor.so.1 (see varavodededor.library for
where it is looked for), so that Python keeps the same rules as the Tcl commands and C
programs. Relative names resolve against the effective user's home directory, never the
current directory. Element types are named as numpy names them: uint8 int8 uint16 int16
uint32 int32 float32.

Errors (see varavodededor.errors): every failure is a SpectrumError (an OSError with .status,
.reason and .path, the resolved path also in the message); a missing spectrum or folder is
also a FileNotFoundError, a spectrum in the way a FileExistsError, a file or folder this
user may not change a PermissionError, a lock held too long a TimeoutError, and a file that
is no spectrum a ValueError (SpectrumFormatError). Bad arguments raise ValueError before
anything is changed.

import_file and export_file carry spectra in and out of the exchange formats (IAEA SPE,
N42, CHN, RadWare, text, CSV, HDF5) through libvaravodededor_formats.so.1.
"""

__version__ = "1.0"

from .errors import (SpectrumError, SpectrumExistsError, SpectrumFormatError,
                     SpectrumNotFoundError, SpectrumPermissionError, SpectrumTimeoutError)
from .reader import MAGIC, TYPES, Spectrum, read, resolve
from .library import (TEXT_KINDS, TYPE_NAMES, Filler, add, create, delete, describe, fill,
                      from_histogram, library_path, names, set_text, type_code, write, zero)
from .analysis import (AnalysisError, Calibration, Fit, FittedPeak, Peak, Value, calibrate,
                       find_peaks, fit, source_lines)
from .exchange import FORMATS, FormatNoteWarning, export_file, import_file

__all__ = [
    "__version__", "read", "resolve", "Spectrum", "MAGIC", "TYPES", "create", "delete", "zero",
    "write", "fill", "add", "Filler", "set_text", "names", "describe", "from_histogram",
    "type_code", "library_path", "TYPE_NAMES", "TEXT_KINDS", "SpectrumError",
    "SpectrumNotFoundError", "SpectrumExistsError", "SpectrumPermissionError",
    "SpectrumTimeoutError", "SpectrumFormatError", "find_peaks", "fit", "calibrate",
    "source_lines", "Peak", "Fit", "FittedPeak", "Calibration", "Value", "AnalysisError",
    "SpectrumTimeoutError", "SpectrumFormatError", "import_file", "export_file",
    "FormatNoteWarning", "FORMATS",
]
