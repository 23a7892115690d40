"""find_peaks, fit and calibrate on numpy arrays and on stored spectra, through the library."""

import math

import numpy
import pytest

import varavodededor as vv

GAIN, OFFSET = 0.4, 3.0
LINES = [661.657, 1173.228, 1332.492]


def source_counts(seed=60):
    """Cs-137 and Co-60 lines on a falling continuum, Poisson-sampled, 4096 channels."""
    c = numpy.arange(4096.0)
    mean = 20 + 2000 * numpy.exp(-c / 700)
    s = 2.2 / 2.3548
    for e in LINES:
        mu = (e - OFFSET) / GAIN
        mean += 30000 * numpy.exp(-(c - mu) ** 2 / (2 * s * s)) / (s * math.sqrt(2 * math.pi))
    return numpy.random.default_rng(seed).poisson(mean)


def test_arrays_from_peaks_to_calibrated_fits():
    counts = source_counts()
    peaks = vv.find_peaks(counts)
    numpy.testing.assert_allclose(sorted(p.position * GAIN + OFFSET for p in peaks), LINES,
                                  atol=0.3)
    assert all(p.energy is None and p.significance > 50 for p in peaks)

    cal = vv.calibrate(counts, "Co60", [661.657])
    assert cal.coefficients[1] == pytest.approx(GAIN, abs=1e-3)
    assert cal.energies == sorted(LINES)
    assert all(abs(r) < 0.1 * 2.2 * GAIN for r in cal.residuals)
    assert cal.width is not None and cal.text.startswith("poly ")

    mu = (1173.228 - OFFSET) / GAIN
    f = vv.fit(counts, int(mu) - 10, int(mu) + 10, 1, calibration=cal.coefficients)
    assert f.converged and f.status == "no error"
    p = f.peaks[0]
    assert abs(p.centroid.value - mu) < 4 * p.centroid.sigma
    assert abs(p.area.value - 30000) < 4 * p.area.sigma
    assert p.energy.value == pytest.approx(1173.228, abs=0.1)
    total, parts = f.model(components=True)
    assert parts.shape == (2, 21)
    numpy.testing.assert_allclose(total, parts.sum(axis=0), rtol=1e-9)


def test_stored_spectrum_with_its_base_and_calibration(tmp):
    name = str(tmp / "s")
    vv.create(name, 4096, base=100)
    vv.write(name, source_counts(7))
    vv.set_text(name, "calibration", 1, "poly %r %r" % (OFFSET - 100 * GAIN, GAIN))
    peaks = vv.find_peaks(name)
    numpy.testing.assert_allclose(sorted(p.energy for p in peaks), LINES, atol=0.3)
    mu = (661.657 - OFFSET) / GAIN + 100
    f = vv.fit(vv.read(name), int(mu) - 10, int(mu) + 10, tail=True)
    assert len(f.peaks) == 1 and f.tail is not None
    assert f.peaks[0].energy.value == pytest.approx(661.657, abs=0.1)


def test_bad_input_raises_and_no_convergence_is_reported():
    counts = source_counts()
    cases = [
        (lambda: vv.fit(counts, 50, 40), "no channels in the region"),
        (lambda: vv.fit(numpy.zeros(100), 10, 90), "no counts"),
        (lambda: vv.fit(numpy.array([5.0, -1.0] * 50), 10, 90), "negative"),
        (lambda: vv.find_peaks([]), "no channels"),
        (lambda: vv.find_peaks(numpy.ones((4, 4))), "1-D"),
        (lambda: vv.calibrate(counts, "Xx12"), "no calibration source"),
        (lambda: vv.fit(counts, 10, 90, method="guess"), "method"),
    ]
    for call, says in cases:
        with pytest.raises(vv.AnalysisError, match=says):
            call()
    flat = numpy.random.default_rng(3).poisson(5.0, 100).astype(float)
    f = vv.fit(flat, 20, 80, 3, tail=True, step=True, own_widths=True)
    for p in f.peaks:
        for v in (p.centroid, p.area, p.fwhm, p.height):
            assert math.isfinite(v.value) and math.isfinite(v.sigma)
    if not f.converged:
        assert f.status in ("the fit did not converge",
                            "the parameters are not determined by the data")
