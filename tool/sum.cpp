// sum -- spectool's sum: adds spectra of one shape channel by channel into a new spectrum,
// reading the inputs where the store maps them, which is published under its name only when
// complete.
#include "tool/sum.h"

#include "api/kapaccess.h"
#include "view/spectrumdata.h"
#include "tool/sumkernels.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>

namespace vornview {

namespace {

// An empty `type` means the output takes the first input's type.
struct SumOptions {
    std::string type, out;
    std::vector<std::string> inputs;
    bool force = false;
};

// Takes the store's reason and its last status, and returns that status for failure() to print.
int fail(std::string& reason) {
    reason = KAPerrorReason();
    return int(KAPlastStatus());
}

// The new spectrum, built beside OUT without its name: a killed sum leaves nothing behind.
struct Discard {
    // Runs whenever the pointer is destroyed while still owning the spectrum. Releasing the
    // pointer hands the spectrum to the publish call instead.
    void operator()(KAPnew* spectrum) const { KAPdiscardSpectrum(spectrum); }
};
using NewSpectrum = std::unique_ptr<KAPnew, Discard>;

int copyTexts(const std::string& src, const std::string& to, int dimensions, std::string& reason) {
    std::string text;
    // The writers table is indexed by the kind value itself, in the order information, annotation,
    // calibration, efficiency. The loop therefore relies on these kinds being 0 to 3 in that
    // order. There are 32 information texts, and one of each other kind per dimension.
    for (int kind = KAP_STRING_INFORMATION; kind <= KAP_STRING_EFFICIENCY; ++kind) {
        const int last = kind == KAP_STRING_INFORMATION ? 32 : dimensions;
        for (int n = 1; n <= last; ++n) {
            if (int rc = readText(src, kind, n, text, reason)) return rc;
            if (text.empty()) continue;
            using Write = int (*)(const char*, int, const char*);
            static const Write writers[] = {KAPwriteInformation, KAPwriteAnnotation,
                                            KAPwriteCalibration, KAPwriteEfficiency};
            // A failed write reports KAPerrno, not the store's last status.
            if (writers[kind](to.c_str(), n, text.c_str()) != 0) {
                reason = KAPerrorReason();
                return int(KAPerrno);
            }
        }
    }
    return 0;
}

// A new spectrum of the inputs' shape and the given type, holding the first input's texts.
NewSpectrum createOutput(const std::string& out, const SpectrumShape& s, int type,
                         const std::string& textSource, int& rc, std::string& reason) {
    // The texts go to the new spectrum's unpublished name. If copying fails, the spectrum is
    // discarded and null is returned, with rc set.
    NewSpectrum made(KAPnewSpectrum(out.c_str(), s.dimensions, s.bases, s.ranges, 0, type));
    if (!made) {
        rc = fail(reason);
        return nullptr;
    }
    rc = copyTexts(textSource, KAPnewSpectrumName(made.get()), s.dimensions, reason);
    if (rc != 0) made.reset();
    return made;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const std::string pa = spectrumPath(a), pb = spectrumPath(b);
    // When both files exist, the test compares device and inode, so two names for one file count
    // as the same. Otherwise it compares the full path text.
    if (stat(pa.c_str(), &sa) == 0 && stat(pb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return pa == pb;
}

// The inputs' shapes, all alike and of a type each; 0, or the failure reported.
int describeInputs(const SumOptions& o, std::vector<SpectrumShape>& shapes) {
    std::string reason;
    shapes.resize(o.inputs.size());
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        const std::string& in = o.inputs[i];
        // Refused before anything is read: writing the sum over one of its inputs would replace
        // data still being added.
        if (sameFile(in, o.out)) return failure("sum", o.out + " is also an input");
        if (int rc = describe(in, shapes[i], reason)) return failure("sum", in, rc, reason);
        // shapes[0] is already filled, because the first pass describes it before this line. Each
        // later input is compared with the first.
        const SpectrumShape& a = shapes[0];
        const SpectrumShape& b = shapes[i];
        if (b.dimensions != a.dimensions)
            return failure("sum", in + " has other dimensions than " + o.inputs[0]);
        for (int d = 0; d < std::min(a.dimensions, 2); ++d) {
            if (b.bases[d] != a.bases[d])
                return failure("sum", in + " has other bases than " + o.inputs[0]);
            if (b.ranges[d] != a.ranges[d])
                return failure("sum", in + " has other ranges than " + o.inputs[0]);
        }
        if (typeSize(b.types[0]) == 0) return failure("sum", in + " has no element type");
    }
    // Spectra with more than two dimensions are refused only after every input has matched the
    // first.
    const SpectrumShape& first = shapes[0];
    if (first.dimensions != 1 && first.dimensions != 2)
        return failure("sum", "sum adds 1-D and 2-D spectra, not " +
                                  std::to_string(first.dimensions) + "-D");
    return 0;
}

// Whether OUT may be written: free, or forced over a file that may be replaced.
int checkOutput(const SumOptions& o) {
    struct stat st {};
    const std::string outPath = spectrumPath(o.out);
    // Without -force, any existing entry refuses, even a dangling link, because lstat does not
    // follow it.
    if (!o.force && lstat(outPath.c_str(), &st) == 0)
        return failure("sum", o.out + " exists; -force replaces it");
    std::string why;
    // With -force, only a place outputPlace would replace is accepted: a missing file, a regular
    // file, a dangling link or a link to a regular file.
    if (o.force && outputPlace(outPath, why) != OutputPlace::replace)
        return failure("sum", o.out + ": " + why);
    return 0;
}

struct Added {
    // The number of channels whose sum did not fit the output type and was clamped by storeSums.
    size_t saturated = 0;
};

// Adds the inputs run by run into the counts of the new spectrum, of type `type`.
int addInputs(const SumOptions& o, const std::vector<SpectrumShape>& shapes, int type,
              KAPnew* target, Added& added) {
    const SpectrumShape& first = shapes[0];
    const bool two = first.dimensions == 2;
    const size_t width = two ? size_t(first.ranges[1]) : 1;
    const int rows = first.ranges[0];
    // Runs of 256 Ki channels: each run visits every input, and the store keeps only eight
    // mappings, so with more inputs a run costs a mapping of each; long runs keep that rare.
    const int step = int(std::max<size_t>(1, (size_t(1) << 18) / width));
    double inputBytes = 0;
    for (const auto& s : shapes)
        inputBytes += double(rows) * double(width) * double(typeSize(s.types[0]));
    // Progress is shown only on a terminal, and only for 8 or more inputs or at least 256 MiB of
    // input counts.
    const bool progress =
        isatty(STDERR_FILENO) && (o.inputs.size() >= 8 || inputBytes >= 256.0 * 1024 * 1024);
    // Sums are accumulated in int64 only when neither the output nor any input is float32;
    // otherwise they are accumulated in double.
    bool exact = type != KAP_TYPE_FLOAT32;
    for (const auto& s : shapes)
        exact = exact && s.types[0] != KAP_TYPE_FLOAT32;
    std::string reason;
    size_t bytes = 0;
    auto* const counts = static_cast<unsigned char*>(KAPnewSpectrumCounts(target, &bytes));
    if (counts == nullptr) return failure("sum", o.out, fail(reason), reason);
    const size_t outSize = typeSize(type);
    // The new spectrum's buffer must hold rows × width counts of the output type, or the writes
    // below would run past it.
    if (bytes < size_t(rows) * width * outSize)
        return failure("sum", o.out + ": the new spectrum holds fewer counts than its inputs");
    const auto addAll = [&](auto zero) {
        using Acc = decltype(zero);
        std::vector<Acc> acc;
        std::vector<unsigned char> scratch;
        int shown = -1;
        for (int row = 0; row < rows; row += step) {
            const int n = std::min(step, rows - row);
            const size_t count = size_t(n) * width;
            acc.resize(count);
            bool set = false;
            for (size_t i = 0; i < o.inputs.size(); ++i) {
                // A spectrum that was never written adds nothing.
                if (!shapes[i].hasCounts) continue;
                StoredRows run;
                if (int rc = readStoredRows(o.inputs[i], shapes[i], shapes[i].bases,
                                            shapes[i].ranges, row, n, scratch, run, reason))
                    return failure("sum", o.inputs[i], rc, reason);
                // The first input with counts overwrites the accumulator and later ones add to it,
                // so it never needs clearing between runs.
                addInput(!set, shapes[i].types[0], acc.data(), run.counts, count, run.native);
                set = true;
            }
            // When no input has counts, the run is zero-filled.
            if (!set) std::fill(acc.begin(), acc.end(), zero);
            // The run is written at byte offset row × width × size of the output type.
            added.saturated +=
                storeSums(type, counts + size_t(row) * width * outSize, acc.data(), count);
            const int percent = int(100.0 * (row + n) / rows);
            if (progress && percent != shown) {
                std::fprintf(stderr, "\rspectool sum: %3d%% (%zu inputs)", percent,
                             o.inputs.size());
                shown = percent;
            }
        }
        return 0;
    };
    const int rc = exact ? addAll(int64_t(0)) : addAll(0.0);
    if (progress) std::fputc('\n', stderr);
    return rc;
}

int runSum(const SumOptions& o) {
    std::vector<SpectrumShape> shapes;
    if (int rc = describeInputs(o, shapes)) return rc;
    // An explicit -type was already checked to be a known type by its validator.
    const int type = o.type.empty() ? shapes[0].types[0] : typeCode(o.type);
    if (int rc = checkOutput(o)) return rc;

    std::string reason;
    int rc = 0;
    NewSpectrum made = createOutput(o.out, shapes[0], type, o.inputs[0], rc, reason);
    if (!made) return failure("sum", o.out, rc, reason);
    Added added;
    if (int failed = addInputs(o, shapes, type, made.get(), added)) return failed;
    // The spectrum is released before the call, so the store owns it from then on, whether
    // publishing succeeds or not. A name conflict without -force is reported as an existing OUT,
    // since one may appear after checkOutput ran.
    if (KAPpublishSpectrum(made.release(), o.force) != 0) {
        if (KAPlastStatus() == KAP_STATUS_PATHNAME && !o.force)
            return failure("sum", o.out + " exists; -force replaces it");
        return failure("sum", o.out, fail(reason), reason);
    }
    const size_t k = o.inputs.size();
    std::printf("%s: sum of %zu %s as %s, %zu %s saturated\n", o.out.c_str(), k,
                k == 1 ? "spectrum" : "spectra", typeName(type), added.saturated,
                added.saturated == 1 ? "channel" : "channels");
    return finishOutput("sum");
}

} // namespace

void setupSum(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "sum", "adds spectra of one shape channel by channel into the new spectrum OUT, of the "
               "first input's type or of type -type; counts that do not fit saturate");
    auto o = std::make_shared<SumOptions>();
    cmd->add_option("--type", o->type, "output type: " + typeWords())
        ->check(CLI::Validator([](std::string& v) { return typeCode(v) < 0 ? "unknown type" : ""; },
                               "TYPE"));
    cmd->add_flag("--force", o->force, "replace an existing OUT");
    // OUT is the first positional argument; IN takes all the rest.
    cmd->add_option("OUT", o->out, "the new spectrum")->required();
    cmd->add_option("IN", o->inputs, "spectra to add")->required();
    cmd->callback([&action, o] { action = [o] { return runSum(*o); }; });
}

} // namespace vornview
