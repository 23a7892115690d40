/*
 * peaks.h -- the analysis module over stored spectra, for spectool and the spectrum server:
 * peaks, fits, calibrations and gates of spectra by name, each as a table or as JSON.
 *
 * Every function returns 0, or a failure with `reason` set: a public status code (0x3000N) of
 * the store, or kMessage when `reason` is the whole message.  Like spectrumdata.h, they use
 * the library's process-wide state: callers serialise.
 *
 * The calibration of a dimension is its calibration text "poly a0 a1 ...".  A calibration
 * written here keeps the text it replaces in information text 32 ("previous calibration
 * N: TEXT"), from which undoCalibration puts it back, and the width calibration (FWHM in
 * energy against energy) in information text 31 ("fwhm poly w0 w1 ...").
 */
#ifndef VORNVIEW_PEAKS_H
#define VORNVIEW_PEAKS_H

#include "analysis/kapanalysis.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace vornview {

constexpr int kMessage = -1;

/* The counts of a 1-D spectrum with its first channel and calibration. */
struct Counts1d {
    int base = 0;
    std::vector<double> counts;
    std::vector<double> calibration;
};
int readCounts1d(const std::string& name, Counts1d& data, std::string& reason);

struct PeakList {
    Counts1d data;
    std::vector<KAPcandidate> peaks;
    double fwhm = 0, threshold = 0;
};
/* fwhm and threshold <= 0: chosen by the search. */
int findPeaks(const std::string& name, double fwhm, double threshold, PeakList& out,
              std::string& reason);
std::string peaksJson(const PeakList& list);

struct FitOutcome {
    Counts1d data;
    KAPfitResult result;
    int code = 0; /* KAP_ANALYSIS_* of the fit; a non-converged fit is still reported */
};
int fitRegion(const std::string& name, int lo, int hi, int npeaks, int flags, FitOutcome& out,
              std::string& reason);
/* With `curve`, the model over the region: total, background and each peak per channel. */
std::string fitJson(const FitOutcome& fit, bool curve);

/* Every peak the search finds in a 1-D spectrum, each fitted alone in its own region (up to
 * 64 of the strongest); those that do not converge are left out. */
int fitEveryPeak(const std::string& name, std::vector<KAPfitResult>& fits, std::string& reason);

struct CalibrationOutcome {
    KAPcalibration c;
    std::string text, widthText, previous;
};
/* The calibrations from the lines of `source` and the energies given (KAPcalibrateLines),
 * written unless `dryRun`. */
int calibrate(const std::string& name, const std::string& source, const std::vector<double>& lines,
              int order, bool dryRun, CalibrationOutcome& out, std::string& reason);
std::string calibrationJson(const CalibrationOutcome& c);
/* Puts the calibration text kept by the last calibrate back; `restored` gets it. */
int undoCalibration(const std::string& name, std::string& restored, std::string& reason);

struct GateRequest {
    std::string matrix, out; /* the files, not relative names */
    int axis = 0;            /* 0: the gate is on x (dimension 1), 1: on y */
    int lo = 0, hi = -1;     /* gate, inclusive; lo > hi: the whole axis (a total projection) */
    int bglo = 0, bghi = -1; /* background gate; none when bglo > bghi */
    bool force = false;
};
/* Writes the gated spectrum (float counts, the other axis' channels and calibration) under a
 * hidden name beside OUT and gives it its name only when complete.  `total` gets its sum. */
int gateMatrix(const GateRequest& g, double& total, std::string& reason);

/* A JSON string. */
std::string jsonString(const std::string& s);

/* spectool's commands (peakscmd.cpp); CLI::App and Action as spectool.h has them. */
using Action = std::function<int()>;
void setupPeaks(CLI::App& app, Action& action);
void setupFit(CLI::App& app, Action& action);
void setupCalibrate(CLI::App& app, Action& action);
void setupGate(CLI::App& app, Action& action);

} // namespace vornview

#endif
