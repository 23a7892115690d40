// store -- the entry points: a file through its reader into a new spectrum, and a spectrum
// through a writer into a file, by the KAP interface alone.
#include "formats/value.h"
#include "formats/vvformats.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <sstream>

namespace vvfmt {

namespace {

std::string lastReason, lastNotes, lastFormat;

int failure(int code, std::string why) {
    lastReason = std::move(why);
    return code;
}

int systemFailure(const std::string& what) {
    return failure(VV_FORMAT_SYSTEM, what + ": " + std::strerror(errno));
}

int storeFailure(const std::string& what) {
    const int code = int(KAPlastStatus());
    return failure(code, what + ": " + KAPerrorMessage(code) + ": " + KAPerrorReason());
}

// The file a spectrum name stands for: relative names lie below the home folder, as the
// store resolves them.
std::string spectrumPath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    const passwd* pw = getpwuid(geteuid());
    return std::string(pw && pw->pw_dir ? pw->pw_dir : "") + "/" + name;
}

std::string hiddenBeside(const std::string& path, const char* tag) {
    std::random_device random;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%s%08x%08x", tag, unsigned(random()),
                  unsigned(random()));
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + suffix;
}

// Most bytes an input file may have: a 2^27-channel text file with long numbers fits.
constexpr size_t kMostFileBytes = size_t(4) << 30;

// A whole input file, read into memory: a mapping would fault (SIGBUS) if another process cut
// the file short while it was imported, where a read just ends early.  One read into an
// uninitialised buffer costs about what cp does.
class Contents {
  public:
    int read(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return systemFailure(path);
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{fd};
        struct stat st {};
        if (fstat(fd, &st) != 0) return systemFailure(path);
        if (!S_ISREG(st.st_mode))
            return failure(VV_FORMAT_BAD_ARGUMENT, path + ": not a regular file");
        if (uint64_t(st.st_size) > kMostFileBytes)
            return failure(VV_FORMAT_BAD_ARGUMENT,
                           path + ": " + std::to_string(st.st_size) +
                               " bytes; no exchange file here is larger than 4 GiB");
        const size_t want = size_t(st.st_size);
        data_.reset(new unsigned char[want ? want : 1]);
        // A file that shrinks meanwhile is read as far as it goes; one that grows, as far as
        // it went.
        size_ = 0;
        while (size_ < want) {
            const ssize_t n = pread(fd, data_.get() + size_, want - size_, off_t(size_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return systemFailure(path);
            if (n == 0) break;
            size_ += size_t(n);
        }
        return 0;
    }
    const unsigned char* data() const { return data_.get(); }
    size_t size() const { return size_; }

  private:
    std::unique_ptr<unsigned char[]> data_;
    size_t size_ = 0;
};

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// A format name given by the caller; "radware" is the family, its member told by the
// extension and, for an export, by the spectrum's dimensions.
const Format* namedFormat(const std::string& name, const std::string& path, int dimensions) {
    if (name == "radware") {
        if (endsWith(path, ".mat")) return findFormat("mat");
        if (endsWith(path, ".m4b") || endsWith(path, ".spn") || dimensions == 2)
            return findFormat("m4b");
    }
    return findFormat(name);
}

// Information texts: one "key value" per slot.
std::vector<std::string> informationOf(const Value& v) {
    std::vector<std::string> texts;
    if (!v.title.empty()) texts.push_back("title " + v.title);
    if (!v.detector.empty()) texts.push_back("detector " + v.detector);
    if (!std::isnan(v.liveTime)) texts.push_back("live_time " + formatNumber(v.liveTime));
    if (!std::isnan(v.realTime)) texts.push_back("real_time " + formatNumber(v.realTime));
    if (!v.start.empty()) texts.push_back("start_time " + v.start);
    return texts;
}

std::string polyText(const std::vector<double>& c) {
    std::string text = "poly";
    for (double x : c)
        text += " " + formatNumber(x);
    return text;
}

bool parsePoly(const std::string& text, std::vector<double>& out) {
    double c[KAP_CALIBRATION_MAX];
    const int n = KAPparseCalibration(text.c_str(), c, KAP_CALIBRATION_MAX);
    if (n < 1) return false;
    out.assign(c, c + n);
    return true;
}

// Counts of the value as the spectrum's type T, into the temporary spectrum: 0, or the
// failure recorded.
template <class T>
int writeAs(const std::string& temp, const std::string& name, const Value& v, int type,
            bool saturate) {
    std::vector<T> scratch;
    Messages m;
    const T* counts = countsAs(v, saturate, scratch, m, KAPtypeName(type));
    if (!counts) return failure(VV_FORMAT_CANNOT_HOLD, name + ": " + m.error);
    const int host = type | int(KAP_HOST_ORDER);
    const int rc = v.dimensions == 1
                       ? KAPwrite1dSpectrum(temp.c_str(), v.bases[0], v.ranges[0], counts, host)
                       : KAPwrite2dSpectrum(temp.c_str(), v.bases[0], v.ranges[0], v.bases[1],
                                            v.ranges[1], counts, host);
    return rc == 0 ? 0 : storeFailure(name);
}

// Built unnamed beside NAME and published whole: nothing under NAME before it is complete,
// nothing at all when anything fails.
int importValue(const Value& v, const std::string& name, int type, int flags) {
    const bool replace = flags & VV_FORMAT_FORCE;
    struct stat st {};
    if (!replace && lstat(spectrumPath(name).c_str(), &st) == 0)
        return failure(VV_FORMAT_EXISTS, name + " exists; -force replaces it");
    if (type < 0) type = v.type == kDouble ? KAP_TYPE_FLOAT32 : v.type;
    KAPnew* fresh = KAPnewSpectrum(name.c_str(), v.dimensions, v.bases, v.ranges, 0, type);
    if (!fresh) return storeFailure(name);
    struct Discard {
        KAPnew*& fresh;
        ~Discard() {
            if (fresh) KAPdiscardSpectrum(fresh);
        }
    } discard{fresh};
    const std::string temp = KAPnewSpectrumName(fresh);
    if (int failed = visitType(type, [&](auto t) {
            return writeAs<decltype(t)>(temp, name, v, type, flags & VV_FORMAT_SATURATE);
        }))
        return failed;
    const auto texts = informationOf(v);
    for (size_t i = 0; i < texts.size(); ++i)
        if (KAPwriteInformation(temp.c_str(), int(i + 1), texts[i].c_str()) != 0)
            return failure(int(KAPerrno), name + ": " + KAPerrorReason());
    for (int d = 0; d < v.dimensions; ++d)
        if (!v.calibration[d].empty() &&
            KAPwriteCalibration(temp.c_str(), d + 1, polyText(v.calibration[d]).c_str()) != 0)
            return failure(int(KAPerrno), name + ": " + KAPerrorReason());
    KAPnew* whole = fresh;
    fresh = nullptr; // published or dropped by the call, whatever its outcome
    if (KAPpublishSpectrum(whole, replace) != 0)
        // A name that appeared meanwhile is refused, as one that was there before.
        return !replace && KAPlastStatus() == KAP_STATUS_PATHNAME
                   ? failure(VV_FORMAT_EXISTS, name + " exists; -force replaces it")
                   : storeFailure(name);
    return 0;
}

// n elements of the type code's size at p, in the given byte order, into the value.
void takeElements(Value& v, int type, const unsigned char* p, size_t n, bool big) {
    switch (typeSize(type)) {
    case 1:
        return v.take<uint8_t>(type, p, n, big);
    case 2:
        return v.take<uint16_t>(type, p, n, big);
    default:
        return v.take<uint32_t>(type, p, n, big);
    }
}

// The counts of array 1, where the store maps them when it can: that view lasts until the
// next library call, so the counts are read after the texts, and the value is written out
// before anything else calls the library.
int readCounts(const std::string& name, Value& v, int type) {
    const size_t n = v.channels();
    const int bases[2] = {v.bases[0], v.bases[1]}, ranges[2] = {v.ranges[0], v.ranges[1]};
    KAPview view{};
    if (KAPviewWindow(name.c_str(), v.dimensions, bases, ranges, type, &view) == 1 &&
        view.bytes == n * typeSize(type)) {
        takeElements(v, type, reinterpret_cast<const unsigned char*>(view.counts), n,
                     view.hostOrder ? kHostBig : !kHostBig);
        return 0;
    }
    // Compressed (by one), so the read delivers host order.
    const int ones[2] = {1, 1};
    v.allocate(type, n);
    if (KAPreadWindow(name.c_str(), v.dimensions, bases, ranges, ones, type, v.as<unsigned char>(),
                      n * typeSize(type)) == 0)
        return 0;
    // A spectrum never written reads as zeros.
    if (KAPlastStatus() != KAP_STATUS_DATA_ACCESS) return storeFailure(name);
    std::fill_n(v.as<unsigned char>(), n * typeSize(type), 0);
    return 0;
}

// Reads a spectrum, counts and texts, into a Value.
int spectrumValue(const std::string& name, Value& v, Messages& m) {
    int dimensions = 0, bases[8], ranges[8], layouts[2], types[2];
    if (KAPinquireSpectrum(name.c_str(), &dimensions, bases, ranges, layouts, types) != 0)
        return storeFailure(name);
    if (dimensions != 1 && dimensions != 2)
        return failure(VV_FORMAT_UNSUPPORTED, name + ": " + std::to_string(dimensions) +
                                                  "-D spectra have no exchange format here");
    v.dimensions = dimensions;
    for (int d = 0; d < dimensions; ++d) {
        v.bases[d] = bases[d];
        v.ranges[d] = ranges[d];
    }
    const int type = types[0] >= 0 && types[0] < KAP_NTYPES ? types[0] : KAP_TYPE_INT32;
    std::vector<char> buffer(4096);
    auto text = [&](int kind, int number, std::string& out) {
        unsigned length = 0;
        for (;;) {
            if (KAPreadString(name.c_str(), kind, number, buffer.data(), buffer.size(), &length) ==
                0) {
                out.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
                return true;
            }
            if (KAPerrno != KAP_STATUS_COUNT_TOO_SMALL || length >= (1u << 24)) return false;
            buffer.resize(size_t(length) + 1);
        }
    };
    std::string t;
    for (int n = 1; n <= 32; ++n) {
        if (!text(KAP_STRING_INFORMATION, n, t)) return storeFailure(name);
        if (t.empty()) continue;
        const auto space = t.find(' ');
        const std::string key = t.substr(0, space);
        const std::string value = space == std::string::npos ? "" : t.substr(space + 1);
        double seconds = NAN;
        if (key == "title") {
            v.title = value;
        } else if (key == "detector") {
            v.detector = value;
        } else if (key == "start_time") {
            v.start = trim(value);
        } else if ((key == "live_time" || key == "real_time") && parseDuration(value, seconds)) {
            (key == "live_time" ? v.liveTime : v.realTime) = seconds;
        } else {
            m.notes.push_back("information text " + std::to_string(n) + " left out: " + t);
        }
    }
    for (int d = 0; d < dimensions; ++d) {
        if (!text(KAP_STRING_CALIBRATION, d + 1, t)) return storeFailure(name);
        if (!t.empty() && !parsePoly(t, v.calibration[d]))
            m.notes.push_back("calibration " + std::to_string(d + 1) +
                              " is no \"poly a b ...\": left out");
    }
    return readCounts(name, v, type);
}

bool writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t done = write(fd, c, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        c += done;
        n -= size_t(done);
    }
    return true;
}

int writeBeside(const std::string& path, const Output& out) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return failure(VV_FORMAT_BAD_ARGUMENT, path + ": exists and is not a regular file");
    const std::string temp = hiddenBeside(path, "export");
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return systemFailure(path);
    const size_t at = out.body ? out.at : out.bytes.size();
    const bool ok = writeAll(fd, out.bytes.data(), at) &&
                    (!out.body || writeAll(fd, out.body, out.bodySize)) &&
                    writeAll(fd, out.bytes.data() + at, out.bytes.size() - at);
    if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        unlink(temp.c_str());
        errno = e;
        return systemFailure(path);
    }
    return 0;
}

void keepNotes(const Messages& m) {
    for (const auto& n : m.notes)
        lastNotes += n + "\n";
}

// The value may borrow the file's bytes: `file` must outlive it.
int readFile(Contents& file, const std::string& path, const std::string& format,
             const ReadOptions& options, Value& value, Messages& m, const Format*& used) {
    if (int rc = file.read(path)) return rc;
    used = format.empty() ? formatOfContent(file.data(), file.size(), path)
                          : namedFormat(format, path, 0);
    if (!used)
        return format.empty()
                   ? failure(VV_FORMAT_UNKNOWN, path + ": format unknown; -format names it")
                   : failure(VV_FORMAT_BAD_ARGUMENT, "unknown format " + format);
    ReadOptions o = options;
    o.variant = used->variant;
    if (!used->read(file.data(), file.size(), o, value, m))
        return failure(VV_FORMAT_DAMAGED,
                       std::string(used->name) + " file " + path + ": " + m.error);
    return 0;
}

} // namespace

} // namespace vvfmt

using namespace vvfmt;

extern "C" {

VORN_EXPORT int vvImportFile(const char* path, const char* name, const char* format, int spectrum,
                             int type, int flags) {
    lastReason.clear();
    lastNotes.clear();
    if (!path || !name || !*path || !*name)
        return failure(VV_FORMAT_BAD_ARGUMENT, "a file and a spectrum name are needed");
    if (type < -1 || type >= KAP_NTYPES)
        return failure(VV_FORMAT_BAD_ARGUMENT,
                       "type " + std::to_string(type) + " is no element type");
    if (spectrum < 0) return failure(VV_FORMAT_BAD_ARGUMENT, "spectrum numbers start at 1");
    Value value;
    Messages m;
    const Format* used = nullptr;
    ReadOptions options;
    options.spectrum = spectrum;
    Contents file;
    const int rc = readFile(file, path, format ? format : "", options, value, m, used);
    keepNotes(m);
    if (rc) return rc;
    lastFormat = used->name;
    return importValue(value, name, type, flags);
}

VORN_EXPORT int vvExportFile(const char* name, const char* path, const char* format, int flags) {
    lastReason.clear();
    lastNotes.clear();
    if (!path || !name || !*path || !*name)
        return failure(VV_FORMAT_BAD_ARGUMENT, "a spectrum name and a file are needed");
    Value value;
    Messages m;
    if (int rc = spectrumValue(name, value, m)) return rc;
    const std::string given = format ? format : "";
    const Format* f =
        given.empty() ? formatOfExtension(path) : namedFormat(given, path, value.dimensions);
    if (!f)
        return given.empty() ? failure(VV_FORMAT_UNKNOWN,
                                       std::string(path) +
                                           ": no format has this extension; -format names one")
                             : failure(VV_FORMAT_BAD_ARGUMENT, "unknown format " + given);
    if (!f->write) return failure(VV_FORMAT_UNSUPPORTED, std::string(f->name) + " is read only");
    WriteOptions options;
    options.saturate = flags & VV_FORMAT_SATURATE;
    options.variant = f->variant;
    Output bytes;
    const bool ok = f->write(value, options, bytes, m);
    keepNotes(m);
    if (!ok)
        // A count refused names its channel; anything else is the format's own limit.
        return failure(m.error.compare(0, 8, "channel ") == 0 ? VV_FORMAT_CANNOT_HOLD
                                                              : VV_FORMAT_UNSUPPORTED,
                       std::string(f->name) + " file " + path + ": " + m.error);
    if (int rc = writeBeside(path, bytes)) return rc;
    lastFormat = f->name;
    return 0;
}

VORN_EXPORT const char* vvFormatReason(void) {
    return lastReason.c_str();
}

VORN_EXPORT const char* vvFormatNotes(void) {
    return lastNotes.c_str();
}

VORN_EXPORT const char* vvFormatUsed(void) {
    return lastFormat.c_str();
}

} // extern "C"
