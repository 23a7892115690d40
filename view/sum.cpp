// sum -- spectool's sum: adds spectra of one shape channel by channel into a new spectrum,
// reading the inputs where the store maps them and storing whole elements into a mapping of
// the new file, which is renamed to its name only when complete.
#include "view/sum.h"

#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "support/vornsupport.h"
#include "view/spectrumdata.h"
#include "view/sumkernels.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace vornview {

namespace {

struct SumOptions {
    std::string type, out;
    std::vector<std::string> inputs;
    bool force = false;
};

int parseType(const std::string& word) {
    for (int t = 0; t < VORN_NTYPES; ++t)
        if (word == typeName(t) || word == std::to_string(t)) return t;
    return -1;
}

// The new spectrum is built in an unnamed file beside OUT (O_TMPFILE), which the store fills
// through /proc/self/fd like any spectrum, and which gets its name only when complete: a
// killed sum leaves nothing behind. Where the file system has no unnamed files, it is built
// under a hidden name that no listing shows (its magic word stays zero until it is complete)
// and that a later sum removes once no process holds it.
class Output {
  public:
    ~Output() { discard(); }
    int create(const std::string& out, const SpectrumShape& s, int type,
               const std::string& textSource, std::string& reason) {
        const std::string path = spectrumPath(out);
        const auto slash = path.rfind('/');
        const std::string dir = path.substr(0, slash + 1), base = path.substr(slash + 1);
        removeStale(dir, base);
        SpectrumHeader header;
        emptyHeader(base, s, type, header);
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
                temp_ = hiddenName(path);
                fd_ = open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd_ < 0 && errno != EEXIST) break;
            }
            if (fd_ < 0) {
                temp_.clear();
                return systemFailure(reason);
            }
            magic_ = header.magic;
        }
        // Held for the file's life: a later sum removes only temporaries nobody holds.
        flock(fd_, LOCK_EX);
        if (pwrite(fd_, &header, sizeof header, 0) != ssize_t(sizeof header))
            return systemFailure(reason);
        const int rc = fill(s, type, textSource, reason);
        // A named file is no spectrum to any listing until it is complete.
        if (rc == 0 && magic_) std::memset(map_, 0, sizeof magic_);
        return rc;
    }
    char* counts() const { return counts_; }
    // Gives the finished spectrum its name out: over an existing file only when forced.
    int publish(const std::string& out, bool force, std::string& reason) {
        if (magic_) std::memcpy(map_, &magic_, sizeof magic_);
        unmap();
        const std::string path = spectrumPath(out);
        if (temp_.empty()) {
            if (!force) {
                if (linkat(AT_FDCWD, self().c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) ==
                    0)
                    return closeFile();
                return linkFailure(reason);
            }
            // Replacing takes a name to rename from: a hidden one, for an instant.
            for (int attempt = 0; temp_.empty() && attempt < 100; ++attempt) {
                const std::string name = hiddenName(path);
                if (linkat(AT_FDCWD, self().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
                    0)
                    temp_ = name;
                else if (errno != EEXIST)
                    return systemFailure(reason);
            }
            if (temp_.empty()) return systemFailure(reason);
        }
        if (force) {
            if (rename(temp_.c_str(), path.c_str()) != 0) return systemFailure(reason);
        } else {
            if (link(temp_.c_str(), path.c_str()) != 0) return linkFailure(reason);
            unlink(temp_.c_str());
        }
        temp_.clear();
        return closeFile();
    }
    void discard() {
        unmap();
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
        closeFile();
    }

  private:
    static constexpr const char* kTempMark = ".sum";

    static int fail(std::string& reason) {
        reason = KAPerrorReason();
        return int(VORNerrno);
    }
    static int systemFailure(std::string& reason) {
        reason = std::strerror(errno);
        return int(KAP_STATUS_STORE + 8);
    }
    static int linkFailure(std::string& reason) {
        if (errno != EEXIST) return systemFailure(reason);
        reason = "the output exists; -force replaces it";
        return int(KAP_STATUS_STORE + 4);
    }
    // A name beside path for the file being built, unpredictable, so that no name planted
    // beside OUT can stand in the way.
    static std::string hiddenName(const std::string& path) {
        static std::random_device random;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", unsigned(random()), unsigned(random()));
        const auto slash = path.rfind('/');
        return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + kTempMark + suffix;
    }
    // The store's name of the file being built.
    std::string self() const { return "/proc/self/fd/" + std::to_string(fd_); }
    int closeFile() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return 0;
    }

    // The header of a new spectrum of the shape, without counts or texts, as the store makes
    // it; the store checks it like any other before its first change.
    static void emptyHeader(const std::string& base, const SpectrumShape& s, int type,
                            SpectrumHeader& h) {
        std::memset(&h, 0, sizeof h);
        h.magic = vornfmt::kNativeMagic;
        h.format = 2;
        std::memcpy(h.name, base.data(), std::min<size_t>(base.size(), SPECTRUM_NAME_SIZE));
        h.dimensions = s.dimensions;
        const char* now = vornDateString();
        std::memcpy(h.created, now, strnlen(now, SPECTRUM_DATE_SIZE));
        std::memcpy(h.modified, h.created, SPECTRUM_DATE_SIZE);
        for (int d = 0; d < SPECTRUM_MAX_DIMENSIONS; ++d) {
            h.base[d] = d < s.dimensions ? s.bases[d] : -1;
            h.range[d] = d < s.dimensions ? s.ranges[d] : -1;
            h.annotation[d] = h.calibration[d] = h.efficiency[d] = -1;
        }
        for (int32_t& slot : h.information)
            slot = -1;
        for (ArrayDescriptor& a : h.arrays) {
            a.layout = 0;
            a.type = type;
            a.offset = -1;
        }
        h.stringStart = h.stringUsed = h.stringExtent = -1;
        h.countStart = h.countUsed = h.countExtent = -1;
    }

    // Counts (all zero) and texts through the store, then the counts mapped here.
    int fill(const SpectrumShape& s, int type, const std::string& textSource, std::string& reason) {
        const std::string name = self();
        // One written count gives the array its zeroed counts.
        const uint64_t zero = 0;
        if ((s.dimensions == 1
                 ? KAPwrite1dSpectrum(name.c_str(), s.bases[0], 1, &zero, type | VORN_HOST_ORDER)
                 : KAPwrite2dSpectrum(name.c_str(), s.bases[0], 1, s.bases[1], 1, &zero,
                                      type | VORN_HOST_ORDER)) != 0)
            return fail(reason);
        if (int rc = copyTexts(textSource, name, s.dimensions, reason)) return rc;
        SpectrumDescription d;
        if (!vornLookupSpectrum(name.c_str(), &d)) return fail(reason);
        return mapCounts(d.countPosition, s, type, reason);
    }
    static int copyTexts(const std::string& src, const std::string& to, int dimensions,
                         std::string& reason) {
        std::string text;
        for (int kind = KAP_STRING_INFORMATION; kind <= KAP_STRING_EFFICIENCY; ++kind) {
            const int last = kind == KAP_STRING_INFORMATION ? 32 : dimensions;
            for (int n = 1; n <= last; ++n) {
                if (int rc = readText(src, kind, n, text, reason)) return rc;
                if (text.empty()) continue;
                using Write = int (*)(const char*, int, const char*);
                static const Write writers[] = {KAPwriteInformation, KAPwriteAnnotation,
                                                KAPwriteCalibration, KAPwriteEfficiency};
                if (writers[kind](to.c_str(), n, text.c_str()) != 0) return fail(reason);
            }
        }
        return 0;
    }

    int mapCounts(int64_t countPosition, const SpectrumShape& s, int type, std::string& reason) {
        const uint64_t bytes = uint64_t(s.ranges[0]) *
                               uint64_t(s.dimensions == 2 ? s.ranges[1] : 1) *
                               uint64_t(kElemSize[type]);
        struct stat st {};
        if (fstat(fd_, &st) != 0) return systemFailure(reason);
        if (countPosition < 0 || uint64_t(countPosition) + bytes > uint64_t(st.st_size) ||
            countPosition % kElemSize[type] != 0) {
            reason = "the new spectrum's counts lie outside its file";
            return int(KAP_STATUS_STORE + 8);
        }
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (map == MAP_FAILED) return systemFailure(reason);
#ifdef MADV_POPULATE_WRITE
        // Every page is written: one call maps them all, where page faults would take
        // them one by one (older kernels refuse the advice, and fault as before).
        madvise(map, size_t(st.st_size), MADV_POPULATE_WRITE);
#endif
        map_ = static_cast<char*>(map);
        mapLength_ = size_t(st.st_size);
        counts_ = map_ + countPosition;
        return 0;
    }

    // Temporaries of OUT that a killed sum left (named ones only exist where unnamed files
    // do not, or for the instant before a forced rename): each one no process holds.
    static void removeStale(const std::string& dir, const std::string& base) {
        const std::string prefix = "." + base + kTempMark;
        DIR* d = opendir(dir.c_str());
        if (!d) return;
        while (const dirent* e = readdir(d)) {
            const std::string entry = e->d_name;
            if (entry.size() != prefix.size() + 16 ||
                entry.compare(0, prefix.size(), prefix) != 0 ||
                entry.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
                continue;
            const std::string file = dir + entry;
            const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                flock(fd, LOCK_EX | LOCK_NB) == 0)
                unlink(file.c_str());
            if (fd >= 0) close(fd);
        }
        closedir(d);
    }

    void unmap() {
        if (map_) munmap(map_, mapLength_);
        map_ = counts_ = nullptr;
    }
    std::string temp_; // the hidden name, while the file has one
    int fd_ = -1;
    uint32_t magic_ = 0; // the magic word held back from a named file
    char* map_ = nullptr;
    char* counts_ = nullptr;
    size_t mapLength_ = 0;
};

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const std::string pa = spectrumPath(a), pb = spectrumPath(b);
    if (stat(pa.c_str(), &sa) == 0 && stat(pb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return pa == pb;
}

int runSum(const SumOptions& o) {
    std::string reason;
    std::vector<SpectrumShape> shapes(o.inputs.size());
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        const std::string& in = o.inputs[i];
        if (sameFile(in, o.out)) return failure("sum", o.out + " is also an input");
        if (int rc = describe(in, shapes[i], reason)) return failure("sum", in, rc, reason);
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
        if (b.types[0] < 0 || b.types[0] >= VORN_NTYPES)
            return failure("sum", in + " has no element type");
    }
    const SpectrumShape& first = shapes[0];
    if (first.dimensions != 1 && first.dimensions != 2)
        return failure("sum", "sum adds 1-D and 2-D spectra, not " +
                                  std::to_string(first.dimensions) + "-D");
    const int type = o.type.empty() ? first.types[0] : parseType(o.type);
    struct stat st {};
    const std::string outPath = spectrumPath(o.out);
    if (!o.force && lstat(outPath.c_str(), &st) == 0)
        return failure("sum", o.out + " exists; -force replaces it");
    std::string why;
    if (o.force && outputPlace(outPath, why) != OutputPlace::replace)
        return failure("sum", o.out + ": " + why);

    Output output;
    if (int rc = output.create(o.out, first, type, o.inputs[0], reason))
        return failure("sum", o.out, rc, reason);

    const bool two = first.dimensions == 2;
    const size_t width = two ? size_t(first.ranges[1]) : 1;
    const int rows = first.ranges[0];
    // Runs of 256 Ki channels: each run visits every input, and the store keeps only eight
    // mappings, so with more inputs a run costs a mapping of each; long runs keep that rare.
    const int step = int(std::max<size_t>(1, (size_t(1) << 18) / width));
    const size_t outSize = size_t(kElemSize[type]);
    double inputBytes = 0;
    for (const auto& s : shapes)
        inputBytes += double(rows) * double(width) * kElemSize[s.types[0]];
    const bool progress =
        isatty(STDERR_FILENO) && (o.inputs.size() >= 8 || inputBytes >= 256.0 * 1024 * 1024);
    bool exact = type != VORN_TYPE_FLOAT;
    for (const auto& s : shapes)
        exact = exact && s.types[0] != VORN_TYPE_FLOAT;
    size_t saturated = 0;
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
                Kernels<Acc>::add[!set][shapes[i].types[0]](acc.data(), run.counts, count,
                                                            run.native);
                set = true;
            }
            if (!set) std::fill(acc.begin(), acc.end(), zero);
            saturated += Kernels<Acc>::store[type](output.counts() + size_t(row) * width * outSize,
                                                   acc.data(), count);
            const int percent = int(100.0 * (row + n) / rows);
            if (progress && percent != shown) {
                std::fprintf(stderr, "\rspectool sum: %3d%% (%zu inputs)", percent,
                             o.inputs.size());
                shown = percent;
            }
        }
        return 0;
    };
    if (int rc = exact ? addAll(int64_t(0)) : addAll(0.0)) return rc;
    if (progress) std::fputc('\n', stderr);

    if (int rc = output.publish(o.out, o.force, reason)) return failure("sum", o.out, rc, reason);
    const size_t k = o.inputs.size();
    std::printf("%s: sum of %zu %s as %s, %zu %s saturated\n", o.out.c_str(), k,
                k == 1 ? "spectrum" : "spectra", typeName(type), saturated,
                saturated == 1 ? "channel" : "channels");
    return finishOutput("sum");
}

} // namespace

void setupSum(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "sum", "adds spectra of one shape channel by channel into the new spectrum OUT, of the "
               "first input's type or of type -type; counts that do not fit saturate");
    auto o = std::make_shared<SumOptions>();
    cmd->add_option("--type", o->type,
                    "output type: uchar char uint16 int16 uint32 int32 float, "
                    "or its code 0-6")
        ->check(CLI::Validator(
            [](std::string& v) { return parseType(v) < 0 ? "unknown type" : ""; }, "TYPE"));
    cmd->add_flag("--force", o->force, "replace an existing OUT");
    cmd->add_option("OUT", o->out, "the new spectrum")->required();
    cmd->add_option("IN", o->inputs, "spectra to add")->required();
    cmd->callback([&action, o] { action = [o] { return runSum(*o); }; });
}

} // namespace vornview
