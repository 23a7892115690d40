// analysis.cpp -- the server's peaks, fits, calibrations and gates: view/peaks.h's functions,
// each a whole turn at the store, run apart from the server threads (Reply::later).
#include "serve/internal.h"
#include "view/peaks.h"

#include <sys/stat.h>

#include <map>

namespace vornserve {

namespace {

// A 1-D spectrum whole in memory as doubles: this many channels at most.
constexpr long long kMaxAnalysed = 1LL << 22;

// A vornview::kMessage code carries a reason meant for the client, so it becomes a 400. Any other
// code goes through storeFailure, which is given the spectrum's path.
Reply analysisFailure(int rc, const std::string& reason, const std::string& path) {
    if (rc == vornview::kMessage) return badRequest(reason);
    return storeFailure(rc, reason, path);
}

// The string must be consumed whole and be finite. "12.5" passes, while "12.5x" fails because end
// stops at 'x'. The empty check is needed because strtod leaves end on the terminator for "".
bool parseNumber(const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0' && std::isfinite(v);
}

// v is set to false before anything else, so an absent key succeeds with false. Only 1, true, 0
// and false are accepted, and why is set only when the value is something else.
bool parseFlag(const std::map<std::string, std::string>& q, const char* key, bool& v,
               std::string& why) {
    auto it = q.find(key);
    v = false;
    if (it == q.end()) return true;
    // The assignment yields true, which both sets the flag and reports success.
    if (it->second == "1" || it->second == "true") return v = true;
    if (it->second == "0" || it->second == "false") return true;
    why = std::string(key) + " is 0 or 1";
    return false;
}

// "LO:HI" into two channels, LO <= HI.
bool parseRange(const std::string& s, int& lo, int& hi) {
    // The string is split at its first colon and both ends may be negative: "-5:-2" gives lo -5
    // and hi -2. "3:1" fails because a > b.
    const auto colon = s.find(':');
    long long a = 0, b = 0;
    if (colon == std::string::npos || !parseInt(s.substr(0, colon), INT32_MIN, INT32_MAX, a) ||
        !parseInt(s.substr(colon + 1), INT32_MIN, INT32_MAX, b) || a > b)
        return false;
    lo = static_cast<int>(a);
    hi = static_cast<int>(b);
    return true;
}

// A 1-D spectrum small enough to analyse, or the reply that says why not.
bool analysable(const std::string& path, Reply& refusal) {
    // The spectrum's shape is read under storeStep. A store failure keeps its own code, a spectrum
    // that is not 1-D gets a 400, and one that is too long gets a 413.
    SpectrumShape shape{};
    std::string reason;
    if (int rc = storeStep([&] { return vornview::describe(path, shape, reason); }, reason)) {
        refusal = storeFailure(rc, reason, path);
        return false;
    }
    if (shape.dimensions != 1) {
        refusal = badRequest("peaks are looked for in 1-D spectra");
        return false;
    }
    // kMaxAnalysed is 4,194,304 channels, which as doubles is 32 MiB held in memory.
    if (shape.ranges[0] > kMaxAnalysed) {
        refusal = errorReply(413, KAP_STATUS_PARAMETER,
                             "the spectrum has more channels than "
                             "the server analyses");
        return false;
    }
    return true;
}

// The body gets a trailing newline; every other field keeps Reply's defaults.
Reply json(std::string body) {
    Reply r;
    r.body = std::move(body) + "\n";
    return r;
}

} // namespace

// Parameters are checked on the server thread, so a bad query is refused before any store step.
// fwhm and threshold stay 0 when absent and are handed to findPeaks as they are.
Reply peaksReply(const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(query, {"fwhm", "threshold"}, q); !why.empty())
        return badRequest(why);
    double fwhm = 0, threshold = 0;
    if (q.count("fwhm") && (!parseNumber(q["fwhm"], fwhm) || fwhm < 0))
        return badRequest("fwhm is a number of channels");
    if (q.count("threshold") && (!parseNumber(q["threshold"], threshold) || threshold < 0))
        return badRequest("threshold is a significance");
    Reply r;
    // The work captures copies by value, because it runs on another thread after this function and
    // its locals are gone.
    r.later = [path, fwhm, threshold] {
        Reply refusal;
        if (!analysable(path, refusal)) return refusal;
        vornview::PeakList list;
        std::string reason;
        const int rc = storeStep(
            [&] { return vornview::findPeaks(path, fwhm, threshold, list, reason); }, reason);
        if (rc) return analysisFailure(rc, reason, path);
        return json(vornview::peaksJson(list));
    };
    return r;
}

// from and to are required and fit in an int. peaks is optional and defaults to 0.
Reply fitReply(const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why =
            takeParameters(query, {"from", "to", "peaks", "tail", "step", "quadratic", "curve"}, q);
        !why.empty())
        return badRequest(why);
    long long from = 0, to = 0, peaks = 0;
    if (!q.count("from") || !q.count("to") || !parseInt(q["from"], INT32_MIN, INT32_MAX, from) ||
        !parseInt(q["to"], INT32_MIN, INT32_MAX, to))
        return badRequest("a fit needs the channels from and to");
    if (q.count("peaks") && !parseInt(q["peaks"], 0, KAP_FIT_MAX_PEAKS, peaks))
        return badRequest("peaks is 0 (those found) to " + std::to_string(KAP_FIT_MAX_PEAKS));
    // tail, step and quadratic need no initialiser because parseFlag assigns each one before it
    // can fail. curve starts true.
    bool tail, step, quadratic, curve = true;
    std::string why;
    if (!parseFlag(q, "tail", tail, why) || !parseFlag(q, "step", step, why) ||
        !parseFlag(q, "quadratic", quadratic, why))
        return badRequest(why);
    // curve is parsed only when given, since parseFlag would turn an absent curve into false.
    if (q.count("curve") && !parseFlag(q, "curve", curve, why)) return badRequest(why);
    // Each accepted flag contributes its KAP_FIT_ bit: tail=1 and step=1 with quadratic absent
    // give KAP_FIT_TAIL | KAP_FIT_STEP.
    const int flags =
        (tail ? KAP_FIT_TAIL : 0) | (step ? KAP_FIT_STEP : 0) | (quadratic ? KAP_FIT_QUADRATIC : 0);
    Reply r;
    r.later = [path, from, to, peaks, flags, curve] {
        Reply refusal;
        if (!analysable(path, refusal)) return refusal;
        vornview::FitOutcome fit;
        std::string reason;
        const int rc = storeStep(
            [&] {
                return vornview::fitRegion(path, static_cast<int>(from), static_cast<int>(to),
                                           static_cast<int>(peaks), flags, fit, reason);
            },
            reason);
        if (rc) return analysisFailure(rc, reason, path);
        return json(vornview::fitJson(fit, curve));
    };
    return r;
}

Reply calibrationReply(const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(query, {"source", "lines", "order", "undo"}, q);
        !why.empty())
        return badRequest(why);
    bool undo;
    std::string why;
    if (!parseFlag(q, "undo", undo, why)) return badRequest(why);
    std::vector<double> lines;
    if (q.count("lines")) {
        // A comma is appended so that the last energy also ends at a comma. "661.7,1332.5" yields
        // two lines, while "1,,2" fails on its empty item; every energy must be above 0.
        std::string list = q["lines"] + ",";
        for (std::size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos;
             at = comma + 1) {
            double e = 0;
            if (!parseNumber(list.substr(at, comma - at), e) || e <= 0)
                return badRequest("lines are energies E1,E2,...");
            lines.push_back(e);
        }
    }
    long long order = 0;
    // order stays 0 when absent and is passed to calibrate in that case.
    if (q.count("order") && !parseInt(q["order"], 1, 2, order))
        return badRequest("order is 1 or 2");
    const std::string source = q.count("source") ? q["source"] : "";
    // undo=1 alone is enough; otherwise a source or at least one line is needed.
    if (!undo && source.empty() && lines.empty())
        return badRequest("a calibration needs a source or lines, or undo=1");
    Reply r;
    r.later = [path, source, lines, order, undo] {
        std::string reason;
        // An undo skips the analysable check and answers with the restored value as a JSON string.
        if (undo) {
            std::string restored;
            const int rc = storeStep(
                [&] { return vornview::undoCalibration(path, restored, reason); }, reason);
            if (rc) return analysisFailure(rc, reason, path);
            std::string body = "{\"restored\":";
            jsonString(body, restored);
            return json(body + "}");
        }
        Reply refusal;
        if (!analysable(path, refusal)) return refusal;
        vornview::CalibrationOutcome c;
        const int rc = storeStep(
            [&] {
                return vornview::calibrate(path, source, lines, static_cast<int>(order), false, c,
                                           reason);
            },
            reason);
        if (rc) return analysisFailure(rc, reason, path);
        return json(vornview::calibrationJson(c));
    };
    return r;
}

// The out folder is checked here, before any work is queued, so a bad name costs no store step.
Reply gateReply(const Site& s, const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(query, {"out", "x", "y", "bg", "project", "force"}, q);
        !why.empty())
        return badRequest(why);
    vornview::GateRequest g;
    g.matrix = path;
    std::string why;
    if (!parseFlag(q, "force", g.force, why)) return badRequest(why);
    const int given = static_cast<int>(q.count("x") + q.count("y") + q.count("project"));
    // Exactly one of x, y and project is allowed: x=1:5&y=2:3 gives given = 2 and is refused.
    if (given != 1) return badRequest("a gate takes one of x=LO:HI, y=LO:HI or project=x|y");
    if (q.count("project")) {
        if (q["project"] != "x" && q["project"] != "y") return badRequest("project is x or y");
        // Note the crossed mapping: project=x selects axis 1, whereas a gate given as x selects
        // axis 0.
        g.axis = q["project"] == "x" ? 1 : 0;
        if (q.count("bg")) return badRequest("a projection takes no bg");
    } else {
        g.axis = q.count("x") ? 0 : 1;
        if (!parseRange(q.count("x") ? q["x"] : q["y"], g.lo, g.hi))
            return badRequest("a gate is LO:HI");
        if (q.count("bg") && !parseRange(q["bg"], g.bglo, g.bghi)) return badRequest("bg is LO:HI");
    }
    // The new spectrum goes into a folder below the root, under a plain name.
    const std::string out = q.count("out") ? q["out"] : "";
    if (!plainName(out)) return badRequest("out is the name of the new spectrum");
    // out is split at its last slash. "sub/new" gives the folder resolve(root, "sub") and the file
    // "new"; a bare "new" lands directly in the root.
    const auto slash = out.rfind('/');
    const std::string folder =
        slash == std::string::npos ? s.root : resolve(s.root, out.substr(0, slash));
    struct stat st {};
    // An empty result from resolve, a missing path or anything that is not a folder is refused.
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return badRequest("out names no folder here");
    g.out = folder + "/" + out.substr(slash == std::string::npos ? 0 : slash + 1);
    // lstat does not follow links, so a link, folder or other non-regular entry at the target is
    // refused. A regular file there passes this check.
    if (::lstat(g.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return badRequest("out is in the way");
    Reply r;
    r.later = [g, out] {
        double total = 0;
        std::string reason;
        const int rc = storeStep([&] { return vornview::gateMatrix(g, total, reason); }, reason);
        // Only the first occurrence of the full path is replaced by the client's name for it.
        if (rc == vornview::kMessage) {
            // The message names files by their paths; the client knows them by name.
            const auto at = reason.find(g.out);
            if (at != std::string::npos) reason.replace(at, g.out.size(), out);
            return badRequest(reason);
        }
        // Failures other than messages are reported against the matrix that was read, not the
        // output.
        if (rc) return storeFailure(rc, reason, g.matrix);
        std::string body = "{\"out\":";
        jsonString(body, out);
        body += ",\"total\":";
        jsonNumber(body, total);
        return json(body + "}");
    };
    return r;
}

} // namespace vornserve
