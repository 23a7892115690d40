"""Peaks, fits and calibrations of 1-D spectra, through the C library's analysis module.

    import varavodededor as vv
    peaks = vv.find_peaks("run7/energy")               # strongest first
    f = vv.fit("run7/energy", 1640, 1680)              # the peaks the search finds there
    f.peaks[0].area                                    # Value(value=30121.4, sigma=182.3)
    cal = vv.calibrate("run7/energy", source="Co60")   # Calibration(..., text='poly ...')
    vv.set_text("run7/energy", "calibration", 1, cal.text)

Each function takes a spectrum name (read with read()), a Spectrum, or any 1-D sequence of
counts (a numpy array, say), whose channels are numbered from `base` (0 unless given). Energies
come from the spectrum's calibration text "poly a b c ...", or from `calibration` given as
coefficients.  Every quantity of a result is a Value (value, sigma); uncertainties come from
the fit's covariance.  Bad input raises AnalysisError (a ValueError) naming the problem;
a fit that does not converge is returned with converged False and its reason in status.
"""

import ctypes
import os
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Union

import numpy

from . import library
from .reader import Spectrum, read

_MAX_PEAKS = 16
_MAX_LINES = 32
TAIL, STEP, QUADRATIC, OWN_WIDTHS, LEAST_SQUARES, LIKELIHOOD = 1, 2, 4, 8, 16, 32
_NO_CONVERGENCE, _SINGULAR = 6, 7


class AnalysisError(ValueError):
    """Input the analysis cannot take: .code is the module's code, the message its text."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code


class _Value(ctypes.Structure):
    _fields_ = [("value", ctypes.c_double), ("sigma", ctypes.c_double)]


class _Candidate(ctypes.Structure):
    _fields_ = [("channel", ctypes.c_int32), ("position", ctypes.c_double),
                ("height", ctypes.c_double), ("fwhm", ctypes.c_double),
                ("significance", ctypes.c_double), ("energy", ctypes.c_double),
                ("hasEnergy", ctypes.c_int32)]


class _FitPeak(ctypes.Structure):
    _fields_ = [("centroid", _Value), ("fwhm", _Value), ("area", _Value), ("height", _Value),
                ("energy", _Value), ("fwhmEnergy", _Value), ("hasEnergy", ctypes.c_int32)]


class _FitOptions(ctypes.Structure):
    _fields_ = [("origin", ctypes.c_int32), ("lo", ctypes.c_int32), ("hi", ctypes.c_int32),
                ("npeaks", ctypes.c_int32), ("positions", ctypes.POINTER(ctypes.c_double)),
                ("fwhm", ctypes.c_double), ("flags", ctypes.c_int32),
                ("calibration", ctypes.POINTER(ctypes.c_double)),
                ("ncalibration", ctypes.c_int32)]


_D16 = ctypes.c_double * _MAX_PEAKS


class _FitResult(ctypes.Structure):
    _fields_ = [("npeaks", ctypes.c_int32), ("peaks", _FitPeak * _MAX_PEAKS),
                ("chi2", ctypes.c_double), ("ndf", ctypes.c_int32), ("chi2ndf", ctypes.c_double),
                ("likelihood", ctypes.c_int32), ("converged", ctypes.c_int32),
                ("evaluations", ctypes.c_int32), ("lo", ctypes.c_int32), ("hi", ctypes.c_int32),
                ("flags", ctypes.c_int32), ("background", ctypes.c_double * 3), ("mu", _D16),
                ("sigma", _D16), ("amp", _D16), ("tailFraction", ctypes.c_double),
                ("tailSlope", ctypes.c_double), ("stepHeight", ctypes.c_double),
                ("tailFractionValue", _Value), ("tailSlopeValue", _Value),
                ("stepValue", _Value)]


class _Calibration(ctypes.Structure):
    _fields_ = [("order", ctypes.c_int32), ("coefficients", ctypes.c_double * 3),
                ("sigmas", ctypes.c_double * 3), ("widthOrder", ctypes.c_int32),
                ("width", ctypes.c_double * 3), ("nlines", ctypes.c_int32),
                ("energies", ctypes.c_double * _MAX_LINES), ("peaks", _FitPeak * _MAX_LINES),
                ("residuals", ctypes.c_double * _MAX_LINES)]


@dataclass(frozen=True)
class Value:
    """A quantity and its standard deviation."""
    value: float
    sigma: float


@dataclass(frozen=True)
class Peak:
    """A candidate of the search: its channel, the centre of gravity about it, the net height
    above the background, an estimated FWHM (channels) and its significance."""
    channel: int
    position: float
    height: float
    fwhm: float
    significance: float
    energy: Optional[float] = None


@dataclass(frozen=True)
class FittedPeak:
    """One peak of a fit: centroid and FWHM in channels, net area (counts), height (counts per
    channel), and with a calibration the energy and the FWHM in energy."""
    centroid: Value
    fwhm: Value
    area: Value
    height: Value
    energy: Optional[Value] = None
    fwhm_energy: Optional[Value] = None


@dataclass(frozen=True)
class Fit:
    """The result of fit(): the peaks, chi2 (or the likelihood deviance) over ndf, whether the
    fit converged (and if not, why), and the fitted model for drawing (model())."""
    lo: int
    hi: int
    peaks: List[FittedPeak]
    chi2: float
    ndf: int
    chi2ndf: float
    converged: bool
    status: str
    method: str
    tail: Optional[Value] = None
    tail_slope: Optional[Value] = None
    step: Optional[Value] = None
    _raw: object = field(default=None, repr=False, compare=False)

    def model(self, channels=None, components: bool = False):
        """The fitted model at the channels (default: the region's), and with components a
        second array: the background (with steps) and each peak alone, one row each."""
        lib = _lib()
        c = numpy.arange(self.lo, self.hi + 1, dtype=numpy.float64) if channels is None \
            else numpy.asarray(channels, dtype=numpy.float64)
        total = numpy.empty(c.shape)
        parts = numpy.empty((1 + len(self.peaks),) + c.shape)
        buf = (ctypes.c_double * (1 + _MAX_PEAKS))()
        for i, x in enumerate(c.flat):
            total.flat[i] = lib.KAPfitModel(ctypes.byref(self._raw), float(x), buf)
            for k in range(1 + len(self.peaks)):
                parts[k].flat[i] = buf[k]
        return (total, parts) if components else total


@dataclass(frozen=True)
class Calibration:
    """The result of calibrate(): E = sum(coefficients[k] * channel**k) with the coefficients'
    sigmas, the width calibration FWHM(E) (None with fewer than two lines), and per line found
    its energy, fitted peak (energies by the new calibration) and residual. text is the
    calibration text to write (set_text(name, "calibration", 1, text))."""
    coefficients: List[float]
    sigmas: List[float]
    width: Optional[List[float]]
    energies: List[float]
    peaks: List[FittedPeak]
    residuals: List[float]
    text: str


def _lib():
    lib = library._library()
    if not getattr(lib, "_vorn_analysis_declared", False):
        dp, i32 = ctypes.POINTER(ctypes.c_double), ctypes.c_int32
        sig = {
            "KAPfindPeaks": (ctypes.c_int, [dp, i32, i32, ctypes.c_double, ctypes.c_double, dp,
                                             i32, ctypes.POINTER(_Candidate), i32,
                                             ctypes.POINTER(i32), dp]),
            "KAPsearchThreshold": (ctypes.c_double, [i32, ctypes.c_double, ctypes.c_double]),
            "KAPfitPeaks": (ctypes.c_int, [dp, i32, ctypes.POINTER(_FitOptions),
                                            ctypes.POINTER(_FitResult)]),
            "KAPfitModel": (ctypes.c_double, [ctypes.POINTER(_FitResult), ctypes.c_double, dp]),
            "KAPsourceLines": (i32, [ctypes.c_char_p, ctypes.POINTER(dp), ctypes.POINTER(dp)]),
            "KAPcalibrateLines": (ctypes.c_int, [dp, i32, i32, dp, i32, i32,
                                                  ctypes.POINTER(_Calibration)]),
            "KAPanalysisMessage": (ctypes.c_char_p, [ctypes.c_int]),
        }
        for name, (restype, argtypes) in sig.items():
            f = getattr(lib, name)
            f.restype, f.argtypes = restype, argtypes
        lib._vorn_analysis_declared = True
    return lib


def _check(lib, code):
    if code:
        raise AnalysisError(code, lib.KAPanalysisMessage(code).decode())


Data = Union[str, bytes, "os.PathLike[str]", Spectrum, Sequence[float], numpy.ndarray]


def _data(data, base, calibration):
    """Counts as contiguous float64, their first channel, and calibration coefficients."""
    if isinstance(data, (str, bytes, os.PathLike)):
        data = read(data)
    if isinstance(data, Spectrum):
        if data.header["dimensions"] != 1:
            raise AnalysisError(4, "%s is %d-D; the analysis takes 1-D spectra"
                                % (data.header["name"], data.header["dimensions"]))
        counts = data.counts if data.counts is not None else numpy.zeros(data.header["range"][0])
        if base is None:
            base = data.header["base"][0]
        if calibration is None:
            calibration = data.calibration(0)
    else:
        counts = data
    counts = numpy.ascontiguousarray(numpy.asarray(counts, dtype=numpy.float64))
    if counts.ndim != 1:
        raise AnalysisError(4, "counts of %d dimensions; the analysis takes 1-D counts"
                            % counts.ndim)
    if len(counts) == 0:
        raise AnalysisError(1, "no channels")
    cal = numpy.ascontiguousarray(calibration if calibration else [], dtype=numpy.float64)
    return counts, int(base or 0), cal


def _ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double)) if len(a) else None


def _value(v) -> Value:
    return Value(float(v.value), float(v.sigma))


def _peak(p) -> FittedPeak:
    return FittedPeak(_value(p.centroid), _value(p.fwhm), _value(p.area), _value(p.height),
                      _value(p.energy) if p.hasEnergy else None,
                      _value(p.fwhmEnergy) if p.hasEnergy else None)


def find_peaks(data: Data, fwhm: float = 0.0, threshold: float = 0.0, *,
               base: Optional[int] = None, calibration: Optional[Sequence[float]] = None
               ) -> List[Peak]:
    """The peaks of a spectrum, strongest first: maxima of its second difference smoothed at
    the peaks' FWHM (estimated when 0) whose significance exceeds threshold (when 0, the level
    noise alone exceeds in about 5 % of spectra). Compton edges are left out.

        >>> [round(p.position) for p in vv.find_peaks(counts)][:2]
        [2926, 3324]
    """
    lib = _lib()
    counts, base, cal = _data(data, base, calibration)
    capacity = 256
    while True:
        out = (_Candidate * capacity)()
        found, used = ctypes.c_int32(), ctypes.c_double()
        _check(lib, lib.KAPfindPeaks(_ptr(counts), len(counts), base, float(fwhm),
                                      float(threshold), _ptr(cal), len(cal), out, capacity,
                                      ctypes.byref(found), ctypes.byref(used)))
        if found.value <= capacity:
            break
        capacity = found.value
    return [Peak(c.channel, c.position, c.height, c.fwhm, c.significance,
                 c.energy if c.hasEnergy else None) for c in out[:found.value]]


def fit(data: Data, lo: int, hi: int, peaks: int = 0, *, positions: Optional[Sequence[float]] = None,
        fwhm: float = 0.0, tail: bool = False, step: bool = False, quadratic: bool = False,
        own_widths: bool = False, method: Optional[str] = None, base: Optional[int] = None,
        calibration: Optional[Sequence[float]] = None) -> Fit:
    """Fits the peaks in channels lo to hi (inclusive): `peaks` of them (0: those the search
    finds there), Gaussian with an optional low-energy tail and step, on a line (or a
    quadratic); one width for all unless own_widths. method "least squares" or "likelihood"
    (default: the likelihood where a channel holds fewer than 20 counts).

        >>> f = vv.fit(counts, 2910, 2940, 1)
        >>> f.peaks[0].centroid
        Value(value=2925.57, sigma=0.012)
    """
    lib = _lib()
    counts, base, cal = _data(data, base, calibration)
    flags = (TAIL if tail else 0) | (STEP if step else 0) | (QUADRATIC if quadratic else 0) \
        | (OWN_WIDTHS if own_widths else 0)
    if method is not None:
        methods = {"least squares": LEAST_SQUARES, "likelihood": LIKELIHOOD}
        if method not in methods:
            raise AnalysisError(4, "method %r: \"least squares\" or \"likelihood\"" % (method,))
        flags |= methods[method]
    pos = None
    if positions is not None:
        pos = numpy.ascontiguousarray(positions, dtype=numpy.float64)
        if peaks and peaks != len(pos):
            raise AnalysisError(4, "%d positions for %d peaks" % (len(pos), peaks))
        peaks = len(pos)
    o = _FitOptions(base, library._int32(lo, "lo"), library._int32(hi, "hi"), int(peaks),
                    _ptr(pos) if pos is not None else None, float(fwhm), flags, _ptr(cal),
                    len(cal))
    r = _FitResult()
    code = lib.KAPfitPeaks(_ptr(counts), len(counts), ctypes.byref(o), ctypes.byref(r))
    if code not in (0, _NO_CONVERGENCE, _SINGULAR):
        _check(lib, code)
    return Fit(r.lo, r.hi, [_peak(r.peaks[k]) for k in range(r.npeaks)], r.chi2, r.ndf,
               r.chi2ndf, code == 0, lib.KAPanalysisMessage(code).decode(),
               "likelihood" if r.likelihood else "least squares",
               _value(r.tailFractionValue) if tail else None,
               _value(r.tailSlopeValue) if tail else None,
               _value(r.stepValue) if step else None, r)


def source_lines(source: str) -> List[float]:
    """The energies (keV) of a built-in calibration source: Co60 Cs137 Eu152 Ba133 Am241 Na22
    K40."""
    lib = _lib()
    e = ctypes.POINTER(ctypes.c_double)()
    n = lib.KAPsourceLines(os.fsencode(source), ctypes.byref(e), None)
    if n == 0:
        raise AnalysisError(8, "no calibration source %r (Co60 Cs137 Eu152 Ba133 Am241 Na22 K40)"
                            % (source,))
    return [e[i] for i in range(n)]


def calibrate(data: Data, source: Optional[str] = None, lines: Sequence[float] = (),
              order: int = 0, *, base: Optional[int] = None) -> Calibration:
    """Energy and width calibration from the lines of a built-in source and/or the energies
    given: the peaks are found, matched to the lines, fitted, and polynomials of order 1 or 2
    (0: 2 with four lines or more) fitted to them. Nothing is written.

        >>> vv.calibrate(counts, "Co60", [661.657]).text
        'poly 3.0112 0.399995'
    """
    lib = _lib()
    counts, base, _ = _data(data, base, [])
    energies = sorted(set(float(e) for e in lines) | set(source_lines(source) if source else []))
    if not energies:
        raise AnalysisError(4, "no lines: give a source or their energies")
    if len(energies) > _MAX_LINES:
        raise AnalysisError(4, "more than %d lines" % _MAX_LINES)
    e = numpy.ascontiguousarray(energies, dtype=numpy.float64)
    c = _Calibration()
    _check(lib, lib.KAPcalibrateLines(_ptr(counts), len(counts), base, _ptr(e), len(e),
                                       int(order), ctypes.byref(c)))
    coefficients = [c.coefficients[k] for k in range(c.order + 1)]
    return Calibration(coefficients, [c.sigmas[k] for k in range(c.order + 1)],
                       [c.width[k] for k in range(c.widthOrder + 1)] if c.widthOrder else None,
                       [c.energies[i] for i in range(c.nlines)],
                       [_peak(c.peaks[i]) for i in range(c.nlines)],
                       [c.residuals[i] for i in range(c.nlines)],
                       "poly " + " ".join("%.9g" % a for a in coefficients))
