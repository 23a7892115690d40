// peakscmd.cpp -- spectool's commands peaks, fit, calibrate and gate over view/peaks.h.
#include "view/peaks.h"
#include "tool/spectool.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace vornview {

// ---- spectool's commands ----

namespace {

// kMessage means that reason is already a full message, so only the spectrum name is prefixed. Any
// other code goes to failure with the name, code and reason kept separate.
int report(const char* command, const std::string& name, int rc, const std::string& reason) {
    return rc == kMessage ? failure(command, name + ": " + reason)
                          : failure(command, name, rc, reason);
}

// Prints the same number of decimals for both numbers, e.g. value 12.3456, sigma 0.0789, decimals
// 3 gives "12.346 ± 0.079".
std::string pm(const KAPvalue& v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f ± %.*f", decimals, v.value, decimals, v.sigma);
    return b;
}

// fwhm and threshold stay 0 when not given and reach findPeaks unchanged.
struct PeaksOptions {
    std::string name;
    double fwhm = 0, threshold = 0;
    bool json = false;
};

int runPeaks(const PeaksOptions& o) {
    PeakList list;
    std::string reason;
    if (int rc = findPeaks(o.name, o.fwhm, o.threshold, list, reason))
        return report("peaks", o.name, rc, reason);
    // JSON replaces the table entirely, but still ends through finishOutput, like the table path.
    if (o.json) {
        std::printf("%s\n", peaksJson(list).c_str());
        return finishOutput("peaks");
    }
    std::printf("# %zu peaks, FWHM %.2f channels, significance above %.2f\n", list.peaks.size(),
                list.fwhm, list.threshold);
    // The energy header depends on the spectrum having a calibration text. Each row's energy
    // column depends on that candidate's hasEnergy.
    std::printf("%8s %10s %12s %8s %12s%s\n", "channel", "position", "height", "fwhm",
                "significance", list.data.calibration.empty() ? "" : "       energy");
    for (const KAPcandidate& c : list.peaks) {
        std::printf("%8d %10.2f %12.1f %8.2f %12.1f", c.channel, c.position, c.height, c.fwhm,
                    c.significance);
        if (c.hasEnergy) std::printf(" %12.3f", c.energy);
        std::printf("\n");
    }
    return finishOutput("peaks");
}

struct FitCommand {
    std::string name;
    int lo = 0, hi = 0, peaks = 0;
    bool tail = false, step = false, quadratic = false, ownWidths = false, json = false;
};

int runFit(const FitCommand& o) {
    // Each boolean option sets one KAP_FIT_ bit, so with --tail and --quadratic only those two
    // bits are set.
    const int flags = (o.tail ? KAP_FIT_TAIL : 0) | (o.step ? KAP_FIT_STEP : 0) |
                      (o.quadratic ? KAP_FIT_QUADRATIC : 0) |
                      (o.ownWidths ? KAP_FIT_OWN_WIDTHS : 0);
    FitOutcome fit;
    std::string reason;
    if (int rc = fitRegion(o.name, o.lo, o.hi, o.peaks, flags, fit, reason))
        return report("fit", o.name, rc, reason);
    const KAPfitResult& r = fit.result;
    if (o.json) {
        std::printf("%s\n", fitJson(fit, false).c_str());
    } else {
        // Whether the energy columns get a header is decided by the first peak only. A fit with no
        // peaks gets none.
        const bool energy = r.npeaks > 0 && r.peaks[0].hasEnergy;
        // The temporary string behind c_str lives until the end of this full expression, so the
        // pointer is still valid when printf reads it.
        std::printf("# channels %d-%d, %s, chi2/ndf %.3f (%.1f / %d)%s\n", r.lo, r.hi,
                    r.likelihood ? "Poisson likelihood" : "least squares", r.chi2ndf, r.chi2, r.ndf,
                    fit.code ? (std::string(", ") + KAPanalysisMessage(fit.code)).c_str() : "");
        std::printf("%-4s %-22s %-18s %-24s %-22s%s\n", "peak", "centroid", "fwhm", "area",
                    "height", energy ? " energy                 fwhm (energy)" : "");
        for (int k = 0; k < r.npeaks; ++k) {
            const KAPfitPeak& p = r.peaks[k];
            std::printf("%-4d %-22s %-18s %-24s %-22s", k + 1, pm(p.centroid, 3).c_str(),
                        pm(p.fwhm, 3).c_str(), pm(p.area, 1).c_str(), pm(p.height, 1).c_str());
            if (p.hasEnergy)
                std::printf(" %-22s %s", pm(p.energy, 3).c_str(), pm(p.fwhmEnergy, 3).c_str());
            std::printf("\n");
        }
        // Tests the flags stored in the result, not the ones requested, to decide whether tail and
        // step lines are printed.
        if (r.flags & KAP_FIT_TAIL)
            std::printf("# tail: fraction %s, slope %s channels\n",
                        pm(r.tailFractionValue, 4).c_str(), pm(r.tailSlopeValue, 3).c_str());
        if (r.flags & KAP_FIT_STEP)
            std::printf("# step: %s counts per channel and count of area\n",
                        pm(r.stepValue, 6).c_str());
    }
    // The results are printed and flushed first. A nonzero fit.code then still makes the command
    // fail, with its analysis message.
    if (int rc = finishOutput("fit")) return rc;
    return fit.code ? failure("fit", o.name + ": " + KAPanalysisMessage(fit.code)) : 0;
}

struct CalibrateCommand {
    std::string name, source, lines;
    int order = 0;
    bool undo = false, dryRun = false, json = false;
};

int runCalibrate(const CalibrateCommand& o) {
    std::string reason;
    // -undo takes precedence: -source, -lines, -order and -dry-run are not read on this path.
    if (o.undo) {
        std::string restored;
        if (int rc = undoCalibration(o.name, restored, reason))
            return report("calibrate", o.name, rc, reason);
        std::printf("%s: calibration \"%s\" put back\n", o.name.c_str(), restored.c_str());
        return finishOutput("calibrate");
    }
    std::vector<double> lines;
    std::stringstream in(o.lines);
    std::string word;
    // Splits on commas, so "661.7,1173.2" gives two energies. "661.7,,1332" stops at the empty
    // word. A trailing comma ends the loop without an extra word. An empty -lines leaves the list
    // empty.
    while (std::getline(in, word, ',')) {
        char* end = nullptr;
        const double e = std::strtod(word.c_str(), &end);
        // Rejects trailing text ("661keV"), zero and negative values, and NaN, because !(e > 0) is
        // true for NaN. isfinite rejects infinity.
        if (word.empty() || *end != '\0' || !(e > 0) || !std::isfinite(e))
            return failure("calibrate", "-lines: \"" + word + "\" is no energy");
        lines.push_back(e);
    }
    // Either a named source or at least one line energy is needed; both may be given, and
    // calibrate receives both.
    if (o.source.empty() && lines.empty())
        return failure("calibrate", "give -source (Co60 Cs137 Eu152 Ba133 Am241 Na22 K40) or "
                                    "-lines E1,E2,...");
    CalibrationOutcome c;
    // dryRun is passed through, so whether anything is written is decided inside calibrate. The
    // printout below only labels the outcome.
    if (int rc = calibrate(o.name, o.source, lines, o.order, o.dryRun, c, reason))
        return report("calibrate", o.name, rc, reason);
    if (o.json) {
        std::printf("%s\n", calibrationJson(c).c_str());
        return finishOutput("calibrate");
    }
    std::printf("%12s %-22s %-18s %-24s %10s\n", "energy", "centroid", "fwhm", "area", "residual");
    // One row per matched line: its energy, its fitted peak and the residual of the calibration at
    // that line.
    for (int i = 0; i < c.c.nlines; ++i) {
        const KAPfitPeak& p = c.c.peaks[i];
        std::printf("%12.3f %-22s %-18s %-24s %10.4f\n", c.c.energies[i], pm(p.centroid, 3).c_str(),
                    pm(p.fwhm, 3).c_str(), pm(p.area, 1).c_str(), c.c.residuals[i]);
    }
    std::printf("# energy: %s%s\n", c.text.c_str(), o.dryRun ? " (not written)" : "");
    // The width line is printed only when the outcome carries a width order.
    if (c.c.widthOrder) std::printf("# width: %s\n", c.widthText.c_str());
    // Nothing was replaced on a dry run, so the undo hint is printed only when the calibration was
    // written.
    if (!o.dryRun)
        std::printf("# replaced: \"%s\" (spectool calibrate %s -undo puts it back)\n",
                    c.previous.c_str(), o.name.c_str());
    return finishOutput("calibrate");
}

// "LO:HI" into two channels.
bool parseRange(const std::string& text, int& lo, int& hi) {
    // The first colon splits the text, so "3:5:7" leaves "5:7" for HI, which strtol stops at and
    // the check then rejects.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    const long l = std::strtol(a.c_str(), &end, 10);
    // Neither side may be empty or have trailing text, e.g. "10:" and "a:5" fail. On any failure
    // lo and hi are left untouched.
    if (a.empty() || *end) return false;
    const long h = std::strtol(b.c_str(), &end, 10);
    // "100:200" gives lo 100 and hi 200. "200:100" fails because LO must not exceed HI. Equal
    // ends, such as "50:50", are a one-channel gate.
    if (b.empty() || *end || l > h || l < INT32_MIN || h > INT32_MAX) return false;
    lo = int(l);
    hi = int(h);
    return true;
}

struct GateCommand {
    std::string matrix, out, x, y, bg, project;
    bool force = false;
};

int runGate(const GateCommand& o) {
    GateRequest g;
    g.matrix = spectrumPath(o.matrix);
    g.out = spectrumPath(o.out);
    g.force = o.force;
    // Each non-empty option counts as 1, so exactly one of -x, -y and -project must be present.
    const int given = !o.x.empty() + !o.y.empty() + !o.project.empty();
    if (given != 1) return failure("gate", "give one of -x LO:HI, -y LO:HI or -project x|y");
    if (!o.project.empty()) {
        // The projection onto x sums over every y.
        g.axis = o.project == "x" ? 1 : 0;
    } else {
        // Matches the projection branch: axis is the one whose channels are summed, 0 for a gate
        // on x and 1 for a gate on y.
        g.axis = o.x.empty() ? 1 : 0;
        if (!parseRange(o.x.empty() ? o.y : o.x, g.lo, g.hi))
            return failure("gate", "a gate is LO:HI, with LO <= HI");
    }
    // A background gate is refused beside -project and must parse like the main gate. When -bg is
    // absent, bglo and bghi keep GateRequest's defaults.
    if (!o.bg.empty() && (!o.project.empty() || !parseRange(o.bg, g.bglo, g.bghi)))
        return failure("gate", "-bg is LO:HI, with LO <= HI, beside -x or -y");
    double total = 0;
    std::string reason;
    // Errors are reported against the output spectrum's name, not the matrix's.
    if (int rc = gateMatrix(g, total, reason)) return report("gate", o.out, rc, reason);
    std::printf("%s: %s of %s, %.1f counts\n", o.out.c_str(),
                o.project.empty() ? "gate" : "projection", o.matrix.c_str(), total);
    return finishOutput("gate");
}

} // namespace

void setupPeaks(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("peaks", "the peaks of a 1-D spectrum, strongest first");
    auto o = std::make_shared<PeaksOptions>();
    cmd->add_option("NAME", o->name, "spectrum name")->required();
    // 0 is allowed and is also the value when the option is absent; it reaches findPeaks as is.
    cmd->add_option("--fwhm", o->fwhm, "expected FWHM in channels (default: estimated)")
        ->check(CLI::Range(0.0, 1e6));
    cmd->add_option("--threshold", o->threshold,
                    "least significance (default: what noise exceeds in 5 % of spectra)")
        ->check(CLI::Range(0.0, 1e6));
    cmd->add_flag("--json", o->json, "JSON instead of a table");
    cmd->callback([&action, o] { action = [o] { return runPeaks(*o); }; });
}

void setupFit(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "fit", "fits peaks in channels LO to HI: centroid, FWHM, area and height with their "
               "uncertainties");
    auto o = std::make_shared<FitCommand>();
    cmd->add_option("NAME", o->name, "spectrum name")->required();
    cmd->add_option("LO", o->lo, "first channel of the region")->required();
    cmd->add_option("HI", o->hi, "last channel of the region")->required();
    // 0, the value when --peaks is absent, is inside the allowed range, so an explicit 0 cannot be
    // told apart from no option.
    cmd->add_option("--peaks", o->peaks, "number of peaks (default: those the search finds)")
        ->check(CLI::Range(0, KAP_FIT_MAX_PEAKS));
    cmd->add_flag("--tail", o->tail, "a low-energy exponential tail on the peaks");
    cmd->add_flag("--step", o->step, "a smoothed step under each peak");
    cmd->add_flag("--quadratic", o->quadratic, "a quadratic background instead of a line");
    cmd->add_flag("--own-widths", o->ownWidths, "each peak its own width");
    cmd->add_flag("--json", o->json, "JSON instead of a table");
    cmd->callback([&action, o] { action = [o] { return runFit(*o); }; });
}

void setupCalibrate(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "calibrate", "energy and width calibration from the lines of a source: the peaks are "
                     "found, matched to the lines, fitted, and the calibration text written");
    auto o = std::make_shared<CalibrateCommand>();
    cmd->add_option("NAME", o->name, "spectrum name")->required();
    cmd->add_option("--source", o->source, "Co60 Cs137 Eu152 Ba133 Am241 Na22 K40");
    cmd->add_option("--lines", o->lines, "line energies E1,E2,... (keV)");
    // Only 1 or 2 is accepted when given. Otherwise order stays 0 and calibrate receives 0.
    cmd->add_option("--order", o->order, "1 or 2 (default: 2 with four lines or more)")
        ->check(CLI::Range(1, 2));
    cmd->add_flag("--dry-run", o->dryRun, "show the calibration without writing it");
    cmd->add_flag("--undo", o->undo, "put back the calibration the last calibrate replaced");
    cmd->add_flag("--json", o->json, "JSON instead of a table");
    cmd->callback([&action, o] { action = [o] { return runCalibrate(*o); }; });
}

void setupGate(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "gate", "the 1-D spectrum OUT of a 2-D MATRIX gated on x (or y) channels LO to HI, less "
                "a background gate scaled by width; or a total projection");
    auto o = std::make_shared<GateCommand>();
    cmd->add_option("MATRIX", o->matrix, "2-D spectrum")->required();
    cmd->add_option("OUT", o->out, "the new 1-D spectrum")->required();
    cmd->add_option("-x", o->x, "LO:HI: gate on x channels, giving a spectrum along y");
    cmd->add_option("-y", o->y, "LO:HI: gate on y channels, giving a spectrum along x");
    cmd->add_option("--bg", o->bg, "LO:HI: background gate on the same axis");
    // IsMember limits the value to "x" or "y", which runGate relies on when it maps "x" to axis 1
    // and anything else to 0.
    cmd->add_option("--project", o->project, "x or y: the total projection onto that axis")
        ->check(CLI::IsMember({"x", "y"}));
    cmd->add_flag("--force", o->force, "replace an existing OUT");
    // Stores the gate run like the other subcommands; the range checks happen only when the action
    // runs.
    cmd->callback([&action, o] { action = [o] { return runGate(*o); }; });
}

} // namespace vornview
