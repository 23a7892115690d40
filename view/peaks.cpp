// peaks.cpp -- peaks, fits, calibrations and gates of stored spectra: spectool's commands peaks,
// fit, calibrate and gate, and what the spectrum server answers for the same.
#include "view/peaks.h"

#include "api/kapaccess.h"
#include "view/spectrumdata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace vornview {

namespace {

// Calibrate writes information text 32 only when it is empty or already starts with kBackupPrefix,
// and text 31 only when it is empty or starts with kWidthPrefix; undoCalibration acts only on a
// text 32 that starts with kBackupPrefix.
constexpr int kBackupText = 32; /* information text holding the replaced calibration */
constexpr int kWidthText = 31;  /* information text holding the width calibration */
const char kBackupPrefix[] = "previous calibration 1: ";
const char kWidthPrefix[] = "fwhm poly";

// Returns kMessage (-1), so the caller knows `reason` is the whole message and not a status code
// of the store.
int message(const std::string& text, std::string& reason) {
    reason = text;
    return kMessage;
}

// An analysis library code is reported by its text under kMessage, never as the code itself.
int analysisFailure(int code, std::string& reason) {
    return message(KAPanalysisMessage(code), reason);
}

// JSON has no NaN or infinity, so any non-finite value is written as 0; "%.10g" keeps ten
// significant digits, and even the longest such output (e.g. -1.234567891e-308) fits in the
// buffer.
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", std::isfinite(v) ? v : 0.0);
    return b;
}

std::string value(const KAPvalue& v) {
    return "{\"value\":" + number(v.value) + ",\"sigma\":" + number(v.sigma) + "}";
}

// Builds a calibration text as `head` followed by each coefficient after a space, with nine
// significant digits: head "poly" and {0.5, 2} give "poly 0.5 2"; kWidthPrefix gives "fwhm poly w0
// w1 ...".
std::string polyText(const char* head, const double* a, int n) {
    std::string text = head;
    for (int i = 0; i < n; ++i) {
        char b[32];
        std::snprintf(b, sizeof b, " %.9g", a[i]);
        text += b;
    }
    return text;
}

// False when `s` is shorter than the prefix, so an empty text never matches a non-empty prefix.
bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Fails for spectra that are not 1-D; otherwise reads every channel unrebinned as doubles, with
// calibration(name, 1), which is empty for an uncalibrated spectrum (peaksJson then reports
// "calibrated" false).
int readCounts1d(const std::string& name, Counts1d& data, std::string& reason) {
    SpectrumShape shape;
    if (int rc = describe(name, shape, reason)) return rc;
    if (shape.dimensions != 1)
        return message(name + " is " + std::to_string(shape.dimensions) +
                           "-D; peaks are looked for in 1-D spectra",
                       reason);
    // Dimension 2 gets base 0 and range 1, so the read is a single row of the 1-D spectrum.
    const int base[2] = {shape.bases[0], 0}, range[2] = {shape.ranges[0], 1}, rebin[2] = {1, 1};
    if (int rc = readRebinned(name, base, range, rebin, RebinMode::sum, data.counts, reason))
        return rc;
    data.base = shape.bases[0];
    data.calibration = calibration(name, 1);
    return 0;
}

// The search reports in `found` how many peaks it found, even when there are more than the slots
// given; it then runs again with exactly that many slots. With 300 peaks, the first pass into 256
// slots reports 300, the second pass into 300 fits, and the loop ends.
int findPeaks(const std::string& name, double fwhm, double threshold, PeakList& out,
              std::string& reason) {
    if (int rc = readCounts1d(name, out.data, reason)) return rc;
    const auto& d = out.data;
    const int32_t n = int32_t(d.counts.size());
    out.peaks.resize(256);
    for (;;) {
        int32_t found = 0;
        const int rc = KAPfindPeaks(d.counts.data(), n, d.base, fwhm, threshold,
                                    d.calibration.data(), int32_t(d.calibration.size()),
                                    out.peaks.data(), int32_t(out.peaks.size()), &found, &out.fwhm);
        if (rc) return analysisFailure(rc, reason);
        if (found <= int32_t(out.peaks.size())) {
            out.peaks.resize(size_t(found));
            break;
        }
        out.peaks.resize(size_t(found));
    }
    // A threshold of zero or below is reported as the library's default for this channel count and
    // for the FWHM the search chose.
    out.threshold = threshold > 0 ? threshold : KAPsearchThreshold(n, out.fwhm, 0);
    return 0;
}

std::string peaksJson(const PeakList& list) {
    std::string j = "{\"fwhm\":" + number(list.fwhm) + ",\"threshold\":" + number(list.threshold) +
                    ",\"calibrated\":" + (list.data.calibration.empty() ? "false" : "true") +
                    ",\"peaks\":[";
    for (size_t i = 0; i < list.peaks.size(); ++i) {
        const KAPcandidate& c = list.peaks[i];
        if (i) j += ',';
        j += "{\"channel\":" + std::to_string(c.channel) + ",\"position\":" + number(c.position) +
             ",\"height\":" + number(c.height) + ",\"fwhm\":" + number(c.fwhm) +
             ",\"significance\":" + number(c.significance);
        // Energies appear only for candidates the library gave one, which needs a calibration.
        if (c.hasEnergy) j += ",\"energy\":" + number(c.energy);
        j += '}';
    }
    return j + "]}";
}

// Channel numbers are absolute and inclusive; the last channel is computed in 64 bits. With base
// 100 and 1024 counts the last is 1123, so a region of 1100-1130 is refused. Zero peaks is
// accepted.
int fitRegion(const std::string& name, int lo, int hi, int npeaks, int flags, FitOutcome& out,
              std::string& reason) {
    if (int rc = readCounts1d(name, out.data, reason)) return rc;
    const auto& d = out.data;
    const int64_t last = int64_t(d.base) + int64_t(d.counts.size()) - 1;
    if (lo > hi || lo < d.base || hi > last)
        return message("the region " + std::to_string(lo) + "-" + std::to_string(hi) +
                           " is not within the channels " + std::to_string(d.base) + "-" +
                           std::to_string(last),
                       reason);
    if (npeaks < 0 || npeaks > KAP_FIT_MAX_PEAKS)
        return message("the number of peaks must lie within 0 to " +
                           std::to_string(KAP_FIT_MAX_PEAKS),
                       reason);
    KAPfitOptions o{};
    o.origin = d.base;
    o.lo = lo;
    o.hi = hi;
    o.npeaks = npeaks;
    o.flags = flags;
    o.calibration = d.calibration.data();
    o.ncalibration = int32_t(d.calibration.size());
    const int rc = KAPfitPeaks(d.counts.data(), int32_t(d.counts.size()), &o, &out.result);
    // A fit that did not converge or met a singular matrix is still returned with its code in
    // out.code, so fitJson reports it with "converged" false; any other code is a failure.
    if (rc != 0 && rc != KAP_ANALYSIS_NO_CONVERGENCE && rc != KAP_ANALYSIS_SINGULAR)
        return analysisFailure(rc, reason);
    out.code = rc;
    return 0;
}

// Takes the first 64 candidates in the search's order. Each is fitted as one peak in a window of 3
// × max(fwhm, 2) channels on either side, clamped to the spectrum: a peak at 500.3 with FWHM 4 is
// fitted over 488-513. Any nonzero result, non-convergence included, drops the peak.
int fitEveryPeak(const std::string& name, std::vector<KAPfitResult>& fits, std::string& reason) {
    PeakList list;
    if (int rc = findPeaks(name, 0, 0, list, reason)) return rc;
    const Counts1d& d = list.data;
    const int last = d.base + int(d.counts.size()) - 1;
    for (size_t k = 0; k < list.peaks.size() && k < 64; ++k) {
        const KAPcandidate& c = list.peaks[k];
        const double reach = 3 * std::max(c.fwhm, 2.0);
        KAPfitOptions o{};
        o.origin = d.base;
        o.lo = std::max(d.base, int(std::floor(c.position - reach)));
        o.hi = std::min(last, int(std::ceil(c.position + reach)));
        o.npeaks = 1;
        o.positions = &c.position;
        // The starting FWHM never exceeds the window's width, which matters where clamping
        // shortens the window at the spectrum's ends.
        o.fwhm = std::min(c.fwhm, double(o.hi - o.lo + 1));
        KAPfitResult r;
        if (KAPfitPeaks(d.counts.data(), int32_t(d.counts.size()), &o, &r) == 0) fits.push_back(r);
    }
    return 0;
}

std::string fitJson(const FitOutcome& fit, bool curve) {
    const KAPfitResult& r = fit.result;
    // "status" carries the library's text even for code 0; only code 0 counts as converged.
    std::string j = "{\"from\":" + std::to_string(r.lo) + ",\"to\":" + std::to_string(r.hi) +
                    ",\"converged\":" + (fit.code == 0 ? "true" : "false") +
                    ",\"status\":" + jsonString(KAPanalysisMessage(fit.code)) +
                    ",\"method\":" + (r.likelihood ? "\"likelihood\"" : "\"least squares\"") +
                    ",\"chi2\":" + number(r.chi2) + ",\"ndf\":" + std::to_string(r.ndf) +
                    ",\"chi2ndf\":" + number(r.chi2ndf) + ",\"peaks\":[";
    for (int k = 0; k < r.npeaks; ++k) {
        const KAPfitPeak& p = r.peaks[k];
        if (k) j += ',';
        j += "{\"centroid\":" + value(p.centroid) + ",\"fwhm\":" + value(p.fwhm) +
             ",\"area\":" + value(p.area) + ",\"height\":" + value(p.height);
        if (p.hasEnergy)
            j += ",\"energy\":" + value(p.energy) + ",\"fwhmEnergy\":" + value(p.fwhmEnergy);
        j += '}';
    }
    j += ']';
    // Tail and step parameters appear only when the fit was run with those flags.
    if (r.flags & KAP_FIT_TAIL)
        j += ",\"tail\":{\"fraction\":" + value(r.tailFractionValue) +
             ",\"slope\":" + value(r.tailSlopeValue) + "}";
    if (r.flags & KAP_FIT_STEP) j += ",\"step\":" + value(r.stepValue);
    if (curve && r.npeaks > 0) {
        std::string channels, counts, total, background, residuals;
        std::vector<std::string> peaks(size_t(r.npeaks));
        // KAPfitModel fills parts[0] with the background and parts[1 + k] with peak k, beside the
        // total it returns.
        double parts[1 + KAP_FIT_MAX_PEAKS];
        for (int c = r.lo; c <= r.hi; ++c) {
            // Channel c's count sits at c - base in the counts readCounts1d read.
            const double y = fit.data.counts[size_t(c - fit.data.base)];
            const double f = KAPfitModel(&r, c, parts);
            const char* sep = c == r.lo ? "" : ",";
            channels += sep + std::to_string(c);
            counts += sep + number(y);
            total += sep + number(f);
            background += sep + number(parts[0]);
            // Residuals are scaled by the square root of the model, with a floor of 1 so that an
            // empty model does not blow them up: y = 110 and f = 100 give 1.0.
            residuals += sep + number((y - f) / std::sqrt(std::max(f, 1.0)));
            for (int k = 0; k < r.npeaks; ++k)
                peaks[size_t(k)] += sep + number(parts[1 + k] + parts[0]);
        }
        j += ",\"curve\":{\"channels\":[" + channels + "],\"counts\":[" + counts + "],\"total\":[" +
             total + "],\"background\":[" + background + "],\"residuals\":[" + residuals +
             "],\"peaks\":[";
        for (int k = 0; k < r.npeaks; ++k)
            j += (k ? ",[" : "[") + peaks[size_t(k)] + "]";
        j += "]}";
    }
    return j + "}";
}

// The lines are the given energies plus those of the source, sorted with exact duplicates removed,
// so a source line also given by hand counts once. Even a dry run reads the current calibration,
// so `previous` is reported.
int calibrate(const std::string& name, const std::string& source, const std::vector<double>& given,
              int order, bool dryRun, CalibrationOutcome& out, std::string& reason) {
    std::vector<double> lines = given;
    if (!source.empty()) {
        const double* e = nullptr;
        // Returns how many lines the source has and points `e` at them; 0 means the name is
        // unknown.
        const int32_t n = KAPsourceLines(source.c_str(), &e, nullptr);
        if (n == 0)
            return message("no calibration source \"" + source +
                               "\" (Co60 Cs137 Eu152 Ba133 Am241 Na22 K40)",
                           reason);
        lines.insert(lines.end(), e, e + n);
    }
    if (lines.empty()) return message("no lines: give a source or their energies", reason);
    for (double e : lines)
        if (!(e > 0) || !std::isfinite(e))
            return message("a line energy must be a positive number", reason);
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    // Orders outside 0 to 2 are refused.
    if (order < 0 || order > 2) return message("the order must be 1 or 2", reason);

    // The limit applies to the lines left after duplicates are removed.
    if (lines.size() > KAP_CALIBRATION_MAX_LINES)
        return message("more than " + std::to_string(KAP_CALIBRATION_MAX_LINES) + " lines", reason);
    Counts1d d;
    if (int rc = readCounts1d(name, d, reason)) return rc;
    if (int rc = KAPcalibrateLines(d.counts.data(), int32_t(d.counts.size()), d.base, lines.data(),
                                   int32_t(lines.size()), order, &out.c))
        return analysisFailure(rc, reason);
    // A calibration of order 2 has three coefficients: "poly a0 a1 a2".
    out.text = polyText("poly", out.c.coefficients, out.c.order + 1);
    if (out.c.widthOrder) out.widthText = polyText(kWidthPrefix, out.c.width, out.c.widthOrder + 1);
    if (int rc = readText(name, KAP_STRING_CALIBRATION, 1, out.previous, reason)) return rc;
    if (dryRun) return 0;

    // The texts the calibration replaces are kept first, so that a kill at any point leaves
    // either the old calibration or the new one with its way back.
    std::string backup, widthNow;
    if (int rc = readText(name, KAP_STRING_INFORMATION, kBackupText, backup, reason)) return rc;
    if (int rc = readText(name, KAP_STRING_INFORMATION, kWidthText, widthNow, reason)) return rc;
    if (!backup.empty() && !startsWith(backup, kBackupPrefix))
        return message("information text 32 holds other text; calibrate keeps the replaced "
                       "calibration there",
                       reason);
    // Text 31 is checked only when a width calibration will be written to it.
    if (out.c.widthOrder && !widthNow.empty() && !startsWith(widthNow, kWidthPrefix))
        return message("information text 31 holds other text; calibrate keeps the width "
                       "calibration there",
                       reason);
    // The || stops at the first failed write, so the backup is always written before the
    // calibration, and the width text last.
    if (KAPwriteInformation(name.c_str(), kBackupText, (kBackupPrefix + out.previous).c_str()) ||
        KAPwriteCalibration(name.c_str(), 1, out.text.c_str()) ||
        (out.c.widthOrder &&
         KAPwriteInformation(name.c_str(), kWidthText, out.widthText.c_str()))) {
        reason = KAPerrorReason();
        return int(KAPerrno);
    }
    return 0;
}

// Each coefficient is paired with its sigma. Each line lists its known energy, the fitted peak,
// the energy the calibration gives its centroid ("fitted") and the residual.
std::string calibrationJson(const CalibrationOutcome& out) {
    const KAPcalibration& c = out.c;
    std::string j = "{\"order\":" + std::to_string(c.order) + ",\"coefficients\":[";
    for (int i = 0; i <= c.order; ++i)
        j += (i ? "," : "") + value({c.coefficients[i], c.sigmas[i]});
    j += "],\"text\":" + jsonString(out.text) + ",\"previous\":" + jsonString(out.previous);
    if (c.widthOrder) {
        j += ",\"width\":[";
        for (int i = 0; i <= c.widthOrder; ++i)
            j += (i ? "," : "") + number(c.width[i]);
        j += "],\"widthText\":" + jsonString(out.widthText);
    }
    j += ",\"lines\":[";
    for (int i = 0; i < c.nlines; ++i) {
        const KAPfitPeak& p = c.peaks[i];
        j += (i ? ",{" : "{") + std::string("\"energy\":") + number(c.energies[i]) +
             ",\"centroid\":" + value(p.centroid) + ",\"fwhm\":" + value(p.fwhm) +
             ",\"area\":" + value(p.area) + ",\"fitted\":" + value(p.energy) +
             ",\"residual\":" + number(c.residuals[i]) + "}";
    }
    return j + "]}";
}

// Only information text 32 and calibration 1 are written; information text 31 is left as it is.
int undoCalibration(const std::string& name, std::string& restored, std::string& reason) {
    std::string backup, now;
    if (int rc = readText(name, KAP_STRING_INFORMATION, kBackupText, backup, reason)) return rc;
    if (!startsWith(backup, kBackupPrefix))
        return message(name + " keeps no replaced calibration to put back", reason);
    if (int rc = readText(name, KAP_STRING_CALIBRATION, 1, now, reason)) return rc;
    // "previous calibration 1: poly 0 0.5" gives back "poly 0 0.5"; a backup holding only the
    // prefix restores an empty text.
    restored = backup.substr(std::strlen(kBackupPrefix));
    // Swapped, so that a second undo puts the calibration back again.
    if (KAPwriteInformation(name.c_str(), kBackupText, (kBackupPrefix + now).c_str()) ||
        KAPwriteCalibration(name.c_str(), 1, restored.c_str())) {
        reason = KAPerrorReason();
        return int(KAPerrno);
    }
    return 0;
}

namespace {

/* A gate window of the matrix summed across the gate: a spectrum along the other axis. */
int gateSum(const std::string& name, const SpectrumShape& s, int axis, int lo, int hi,
            std::vector<double>& out, std::string& reason) {
    // The window covers the gate's channels on the gate axis and every channel of the other axis.
    int base[2] = {s.bases[0], s.bases[1]}, range[2] = {s.ranges[0], s.ranges[1]};
    base[axis] = lo;
    range[axis] = hi - lo + 1;
    const int rebin[2] = {1, 1};
    std::vector<double> window;
    if (int rc = readRebinned(name, base, range, rebin, RebinMode::sum, window, reason)) return rc;
    // Dimension 2 runs fastest in the window: it is the module's x.
    out.assign(size_t(s.ranges[1 - axis]), 0.0);
    // The window is passed as range[1] wide and range[0] high, and the gate spans all of it, since
    // the read already cut it to the gate.
    const int rc = KAPgate(window.data(), range[1], range[0], axis == 0 ? 1 : 0, 0, range[axis] - 1,
                           1, 0, out.data(), nullptr);
    return rc ? analysisFailure(rc, reason) : 0;
}

} // namespace

// The gate and the background must both lie within the gate axis's channels. OUT is refused when
// it is the matrix under another path (same inode and device), and refused when it exists unless
// force is set.
int gateMatrix(const GateRequest& g, double& total, std::string& reason) {
    SpectrumShape s;
    if (int rc = describe(g.matrix, s, reason)) return rc;
    if (s.dimensions != 2)
        return message(g.matrix + " is " + std::to_string(s.dimensions) +
                           "-D; gates are set on 2-D spectra",
                       reason);
    const int a = g.axis, other = 1 - a;
    const int first = s.bases[a], last = s.bases[a] + s.ranges[a] - 1;
    // A gate with lo > hi takes the whole axis, which makes a total projection.
    const int lo = g.lo > g.hi ? first : g.lo, hi = g.lo > g.hi ? last : g.hi;
    const bool background = g.bglo <= g.bghi;
    auto outside = [&](int l, int h) { return l < first || h > last; };
    if (outside(lo, hi) || (background && outside(g.bglo, g.bghi)))
        return message("a gate lies outside the channels " + std::to_string(first) + "-" +
                           std::to_string(last) + " of " + g.matrix,
                       reason);
    struct stat st {
    }, sm{};
    const std::string& path = g.out;
    if (stat(path.c_str(), &st) == 0 && stat(g.matrix.c_str(), &sm) == 0 &&
        st.st_ino == sm.st_ino && st.st_dev == sm.st_dev)
        return message(g.out + " is the matrix itself", reason);
    if (!g.force && stat(path.c_str(), &st) == 0)
        return message(g.out + " exists; -force replaces it", reason);

    std::vector<double> sum, bg;
    if (int rc = gateSum(g.matrix, s, a, lo, hi, sum, reason)) return rc;
    if (background) {
        if (int rc = gateSum(g.matrix, s, a, g.bglo, g.bghi, bg, reason)) return rc;
        // The background is scaled by the ratio of the window widths: a gate of 11 channels with a
        // background of 22 subtracts half of each background sum.
        const double scale = double(hi - lo + 1) / double(g.bghi - g.bglo + 1);
        for (size_t i = 0; i < sum.size(); ++i)
            sum[i] -= scale * bg[i];
    }
    std::vector<float> counts(sum.size());
    total = 0;
    for (size_t i = 0; i < sum.size(); ++i) {
        // The counts are stored as floats, while `total` sums the doubles after subtraction, so it
        // can be negative.
        counts[i] = float(sum[i]);
        total += sum[i];
    }

    const std::string axisName = a == 0 ? "x" : "y";
    std::string info = "gate on " + axisName + " " + std::to_string(lo) + ":" + std::to_string(hi) +
                       " of " + g.matrix;
    if (background)
        info += " minus " + std::to_string(g.bglo) + ":" + std::to_string(g.bghi) + " scaled";
    std::string calibrationText;
    // The other axis's calibration (dimension other + 1) becomes dimension 1 of the gated
    // spectrum.
    if (int rc = readText(g.matrix, KAP_STRING_CALIBRATION, other + 1, calibrationText, reason))
        return rc;
    // Built beside OUT without its name, and named OUT only when complete.
    KAPnew* made =
        KAPnewSpectrum(path.c_str(), 1, &s.bases[other], &s.ranges[other], 0, KAP_TYPE_FLOAT32);
    if (made == nullptr) {
        reason = KAPerrorReason();
        return int(KAPlastStatus());
    }
    const char* temp = KAPnewSpectrumName(made);
    uint32_t status = 0;
    // A failed count write reports KAPlastStatus; a failed information or calibration write
    // reports KAPerrno.
    if (KAPwrite1dSpectrum(temp, s.bases[other], s.ranges[other], counts.data(),
                           KAP_TYPE_FLOAT32 | KAP_HOST_ORDER) != 0)
        status = KAPlastStatus();
    else if (KAPwriteInformation(temp, 1, info.c_str()) != 0 ||
             (!calibrationText.empty() &&
              KAPwriteCalibration(temp, 1, calibrationText.c_str()) != 0))
        status = KAPerrno;
    // On failure the unnamed spectrum is discarded, so no partial OUT is left.
    if (status != 0) {
        reason = KAPerrorReason();
        KAPdiscardSpectrum(made);
        return int(status);
    }
    if (KAPpublishSpectrum(made, g.force) != 0) {
        reason = KAPerrorReason();
        // When publishing finds a path conflict without force, for instance an OUT made after the
        // earlier check, the caller gets the same message as at that check.
        if (KAPlastStatus() == KAP_STATUS_PATHNAME && !g.force)
            return message(g.out + ": exists; -force replaces it", reason);
        return int(KAPlastStatus());
    }
    return 0;
}

} // namespace vornview
