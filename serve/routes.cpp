// routes.cpp -- the server's API and page as a function from a request to a reply.
//
// Every route checks its parameters, reads the store in bounded steps (storeStep) and encodes
// outside the store's lock; a counts reply larger than one piece is a Stream that reads and
// encodes the next piece only when the connection has sent the last, so neither a large
// window nor a slow reader holds more than a piece in memory.
#include "serve/internal.h"

#include "api/kapaccess.h"
#ifdef VORN_FORMATS
#include "formats/vvformats.h"
#endif
#include "serve/picture.h"
#include "view/render.h"
#include "window/kaptypes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <type_traits>

namespace vornserve {

using namespace vornview;
namespace fs = std::filesystem;

// ---- JSON ----

// Appends s as a JSON string.  Stored texts are bytes of unknown encoding: a byte that does
// not begin a valid UTF-8 sequence becomes U+FFFD, so the reply is always valid UTF-8.
void jsonString(std::string& out, const std::string& s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t len = utf8Sequence(s, i)) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    out += '"';
}

namespace {

// Writes v at p (at most 25 bytes): integers exactly, other values in their shortest form
// that reads back the same, and null for what JSON has no number for (NaN, infinities).
char* numberAt(char* p, double v) {
    if (v >= -9.0e15 && v <= 9.0e15) {
        auto i = static_cast<int64_t>(v);
        if (static_cast<double>(i) == v) return std::to_chars(p, p + 25, i).ptr;
    }
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    return std::to_chars(p, p + 25, v).ptr;
}

// n values separated by commas, written in place: the counts of a reply are its hot path.
void jsonNumbers(std::string& out, const double* v, std::size_t n) {
    std::size_t at = out.size();
    out.resize(at + n * 26);
    char* start = &out[0] + at;
    char* p = start;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) *p++ = ',';
        p = numberAt(p, v[i]);
    }
    out.resize(at + static_cast<std::size_t>(p - start));
}

void jsonInts(std::string& out, const int* v, int n) {
    out += '[';
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += std::to_string(v[i]);
    }
    out += ']';
}

} // namespace

void jsonNumber(std::string& out, double v) {
    char buf[25];
    out.append(buf, numberAt(buf, v));
}

// ---- replies ----

Reply errorReply(unsigned http, uint32_t status, const std::string& reason) {
    Reply r;
    r.status = http;
    char code[16];
    std::snprintf(code, sizeof code, "0x%05x", status);
    r.body = "{\"status\":" + std::to_string(status) + ",\"code\":\"" + code + "\",\"message\":";
    jsonString(r.body, status ? KAPerrorMessage(static_cast<int32_t>(status)) : "");
    r.body += ",\"reason\":";
    jsonString(r.body, reason);
    r.body += "}\n";
    return r;
}

Reply badRequest(const std::string& reason) {
    return errorReply(400, KAP_STATUS_PARAMETER, reason);
}

namespace {

Reply notFound(const std::string& name) {
    return errorReply(404, KAP_STATUS_PATHNAME, "no spectrum \"" + name + "\" here");
}

int guardedDescribe(const std::string& path, SpectrumShape& shape, std::string& reason) {
    return storeStep([&] { return describe(path, shape, reason); }, reason);
}

Reply conflict() {
    return errorReply(409, KAP_STATUS_DATA_ACCESS,
                      "the spectrum changed while it was read; ask again");
}

// A read that failed after the spectrum was described: when the spectrum is no longer the
// one described (re-created, resized), the request was sound and lost a race: 409, to be
// asked again.  Otherwise the read's own failure.
Reply readFailure(int status, const std::string& reason, const std::string& path,
                  const SpectrumShape& before) {
    SpectrumShape now{};
    std::string ignored;
    if (guardedDescribe(path, now, ignored) != 0 || !sameShape(now, before)) return conflict();
    return storeFailure(status, reason, path);
}

} // namespace

// A failure of the store: missing or no spectrum is 404, a bad argument 400, the rest (a
// damaged file, no access) 500.
Reply storeFailure(int status, const std::string& reason, const std::string& path) {
    uint32_t s = static_cast<uint32_t>(status);
    // The store names some damage of a spectrum's header as a bad path name.
    if ((s == KAP_STATUS_NOT_SPECTRUM || s == KAP_STATUS_PATHNAME) &&
        KAPhasSpectrumMagic(path.c_str()))
        s = KAP_STATUS_DATA_ACCESS;
    unsigned http = s == KAP_STATUS_PATHNAME || s == KAP_STATUS_NOT_SPECTRUM ? 404
                    : s == KAP_STATUS_PARAMETER                              ? 400
                                                                             : 500;
    return errorReply(http, s, reason);
}

// ---- names ----

// The lexical checks of a name below the served folder: relative, '/'-separated, no empty,
// "." or ".." component.  The containment of what it leads to is checked by resolve().
bool plainName(const std::string& name) {
    if (name.empty() || name.size() > KAP_NAME_MAX || name[0] == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
            part.find('\\') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// The real path of a name below root (itself a real path), or "" when the name is not plain,
// does not exist, or leads outside root through a symbolic link.
std::string resolve(const std::string& root, const std::string& name) {
    if (!plainName(name)) return "";
    std::string joined = root + "/" + name;
    char* real = ::realpath(joined.c_str(), nullptr);
    if (!real) return "";
    std::string path(real);
    std::free(real);
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return "";
    return path;
}

bool parseInt(const std::string& s, long long low, long long high, long long& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= low && v <= high;
}

// The parameters of a route that takes each of `known` at most once.  "" when they are
// acceptable, else the reason for a 400.
std::string takeParameters(const Query& query, const std::set<std::string>& known,
                           std::map<std::string, std::string>& out) {
    for (const auto& [key, value] : query) {
        if (!known.count(key)) return "unknown parameter \"" + key + "\"";
        if (!out.emplace(key, value).second) return "parameter \"" + key + "\" given twice";
    }
    return "";
}

namespace {

bool isRegular(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- parameters ----

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes s ('+' as a space where plus is set).  False for a bad escape or a NUL,
// which no name or value may hold: cutting the text there would answer another request.
bool decode(const std::string& s, bool plus, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
            int lo = hi >= 0 ? hexDigit(s[i + 2]) : -1;
            if (lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (plus && c == '+') {
            c = ' ';
        }
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

} // namespace

bool parseUri(const std::string& uri, std::string& path, Query& query, std::string& reason) {
    query.clear();
    std::size_t mark = uri.find('?');
    std::string rawPath = uri.substr(0, mark);
    if (rawPath.empty() || rawPath[0] != '/') {
        reason = "the request names no path";
        return false;
    }
    if (!decode(rawPath, false, path)) {
        reason = "the path holds a NUL or a bad escape";
        return false;
    }
    if (mark == std::string::npos) return true;
    std::string rest = uri.substr(mark + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        std::string item = rest.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        if (query.size() == kMaxQueryItems) {
            reason = "at most " + std::to_string(kMaxQueryItems) + " parameters";
            return false;
        }
        std::size_t eq = item.find('=');
        std::string key, value;
        if (!decode(item.substr(0, eq), true, key) ||
            (eq != std::string::npos && !decode(item.substr(eq + 1), true, value))) {
            reason = "a parameter holds a NUL or a bad escape";
            return false;
        }
        query.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

namespace {

// ---- describing a spectrum ----

const char* byteOrder(const SpectrumShape& shape) {
    const bool hostLittle = htonl(1) != 1;
    return shape.native == hostLittle ? "little" : "big";
}

const char* const kTextKinds[] = {"information", "annotation", "calibration", "efficiency"};

} // namespace

std::string textsOf(const std::string& path, int dimensions) {
    std::string out = "{";
    for (int kind = 0; kind < 4; ++kind) {
        int count = kind == KAP_STRING_INFORMATION ? 32 : dimensions;
        if (kind) out += ',';
        out += std::string("\"") + kTextKinds[kind] + "\":{";
        bool first = true;
        for (int number = 1; number <= count; ++number) {
            std::string text, reason;
            if (readText(path, kind, number, text, reason) != 0) text.clear();
            if (text.empty()) continue;
            if (!first) out += ',';
            first = false;
            out += '"' + std::to_string(number) + "\":";
            jsonString(out, text);
        }
        out += '}';
    }
    return out + '}';
}

namespace {

// The coefficients of each dimension's calibration as the library parses the text, so that
// the page evaluates energies without a grammar of its own: {"1":[c0,c1,...]}, a dimension
// whose text is absent or refused left out.
std::string calibrationsOf(const std::string& path, int dimensions) {
    std::string out = "{";
    for (int d = 1; d <= dimensions; ++d) {
        const std::vector<double> c = calibration(path, d);
        if (c.empty()) continue;
        if (out.size() > 1) out += ',';
        out += '"' + std::to_string(d) + "\":[";
        jsonNumbers(out, c.data(), c.size());
        out += ']';
    }
    return out + '}';
}

void shapeFields(std::string& out, const SpectrumShape& shape) {
    int dims = std::clamp(shape.dimensions, 0, 2);
    out += ",\"dimensions\":" + std::to_string(shape.dimensions) + ",\"bases\":";
    jsonInts(out, shape.bases, dims);
    out += ",\"ranges\":";
    jsonInts(out, shape.ranges, dims);
    out += ",\"type\":\"" + std::string(typeName(shape.types[0])) + '"';
}

// The total and largest count of the spectrum at path as described: from the watcher's last
// look while that is fresh, else from what was kept when a hash of the counts shows them
// unchanged, else from a walk of them, which is kept in turn.  With walk unset, only what needs
// no walk at all: false when a walk is needed.
bool descriptionTotals(const std::string& path, const SpectrumShape& shape,
                       const std::string& texts, bool walk, CountStats& stats, int& rc,
                       bool& changed, std::string& reason) {
    rc = 0;
    changed = false;
    DigestKey key;
    CountDigest digest;
    bool fresh = false;
    const bool known = digestKey(path, shape, texts, key) && keptDigest(path, key, digest, fresh);
    if (known && fresh) {
        stats = digest.stats;
        return true;
    }
    if (!walk) return false;
    const Clock::time_point start = Clock::now();
    uint64_t hash = 0;
    if (known && (rc = hashCounts(path, shape, hash, changed, reason)) == 0 &&
        hash == digest.hash) {
        stats = digest.stats;
        return true;
    }
    if (rc == 0 && (rc = digestCounts(path, shape, digest, changed, reason)) == 0 && key.size >= 0)
        keepDigest(path, key, digest, start);
    stats = digest.stats;
    return true;
}

// With walk unset, a description whose totals need a walk of the counts is left to run apart.
Reply describeReply(const std::string& name, const std::string& path, bool walk) {
    SpectrumShape shape{};
    CountStats stats{};
    std::string reason, texts, calibrations;
    if (int rc = guardedDescribe(path, shape, reason)) return storeFailure(rc, reason, path);
    // The texts and the totals in steps of their own: a large spectrum's totals hold the
    // store for one walk of its counts, and nothing else waits for the texts meanwhile.
    if (int rc = storeStep(
            [&] {
                texts = textsOf(path, std::clamp(shape.dimensions, 0, 2));
                calibrations = calibrationsOf(path, std::clamp(shape.dimensions, 0, 2));
                return 0;
            },
            reason))
        return readFailure(rc, reason, path, shape);
    bool changed = false;
    int rc = 0;
    if (!descriptionTotals(path, shape, texts, walk, stats, rc, changed, reason)) {
        Reply r;
        r.later = [name, path] { return describeReply(name, path, true); };
        return r;
    }
    if (rc != 0) return changed ? conflict() : readFailure(rc, reason, path, shape);
    Reply r;
    r.body = "{\"name\":";
    jsonString(r.body, name);
    shapeFields(r.body, shape);
    r.body += ",\"types\":[\"" + std::string(typeName(shape.types[0])) + "\",\"" +
              typeName(shape.types[1]) + "\"],\"layouts\":";
    jsonInts(r.body, shape.layouts, 2);
    r.body += ",\"order\":\"" + std::string(byteOrder(shape)) + "\",\"created\":";
    jsonString(r.body, shape.created);
    r.body += ",\"modified\":";
    jsonString(r.body, shape.modified);
    r.body += ",\"texts\":" + texts + ",\"calibrations\":" + calibrations +
              ",\"hasCounts\":" + (shape.hasCounts ? "true" : "false");
    r.body += ",\"total\":";
    jsonNumber(r.body, stats.total);
    r.body += ",\"maximum\":";
    jsonNumber(r.body, stats.maximum);
    r.body += ",\"maxChannel\":";
    jsonInts(r.body, stats.maxChannel, std::clamp(shape.dimensions, 0, 2));
    r.body += "}\n";
    return r;
}

// The rules the page draws by, the library's: the colour maps' ramp in 256 steps as bytes,
// and the constants of the tick rule, which the page applies per frame of a zoom or a pan
// without a round trip.
namespace {
Reply styleReply() {
    static const std::string body = [] {
        std::string out = "{\"colours\":[";
        for (int i = 0; i < 256; ++i) {
            double c[3];
            KAPmapColour(i / 255.0, c);
            if (i) out += ',';
            out += '[' + std::to_string(std::lround(c[0] * 255)) + ',' +
                   std::to_string(std::lround(c[1] * 255)) + ',' +
                   std::to_string(std::lround(c[2] * 255)) + ']';
        }
        return out +
               "],\"ticks\":{\"multiples\":[1,2,5,10],\"countWant\":5,"
               "\"countHeadroom\":0.08,\"logHeadroom\":1.6,\"logTicks\":8,"
               "\"most\":" +
               std::to_string(KAP_TICKS_MAX) + "}}\n";
    }();
    Reply r;
    r.body = body;
    return r;
}
} // namespace

Reply listReply(const std::string& root, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(query, {"pattern"}, q); !why.empty())
        return badRequest(why);
    std::string pattern = q["pattern"].empty() ? "*" : q["pattern"];
    // The matcher's work grows with the pattern; no name is longer than this anyway.
    if (pattern.size() > KAP_NAME_MAX) return badRequest("pattern too long");
    std::vector<std::string> names;
    std::error_code ec;
    std::size_t visited = 0;
    bool truncated = false;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (++visited > kMaxVisited) {
            truncated = true;
            break;
        }
        if (!walk->is_regular_file(ec)) continue; // follows a link: checked by resolve below
        std::string name = walk->path().lexically_relative(root).generic_string();
        if (!KAPmatchPattern(pattern.c_str(), name.c_str())) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    Reply r;
    r.body = "{\"spectra\":[";
    std::size_t listed = 0;
    for (const std::string& name : names) {
        if (listed == kMaxListed) {
            truncated = true;
            break;
        }
        std::string path = resolve(root, name);
        if (path.empty()) continue;
        SpectrumShape shape{};
        std::string reason;
        if (int rc = guardedDescribe(path, shape, reason)) {
            // A spectrum the store refuses is listed as damaged; a file that is none is not.
            if (storeFailure(rc, reason, path).status != 500) continue;
            r.body += listed++ ? ",{\"name\":" : "{\"name\":";
            jsonString(r.body, name);
            r.body += ",\"damaged\":true,\"reason\":";
            jsonString(r.body, reason);
            r.body += '}';
            continue;
        }
        r.body += listed++ ? ",{\"name\":" : "{\"name\":";
        jsonString(r.body, name);
        shapeFields(r.body, shape);
        r.body += ",\"order\":\"" + std::string(byteOrder(shape)) + "\",\"modified\":";
        jsonString(r.body, shape.modified);
        r.body += std::string(",\"hasCounts\":") + (shape.hasCounts ? "true" : "false") + "}";
    }
    r.body += std::string("],\"truncated\":") + (truncated ? "true" : "false") + "}\n";
    return r;
}

// ---- counts ----

// Little-endian element writers, one per stored type, chosen from a table by type code.
template <typename T> void appendLittle(std::string& out, const double* values, std::size_t n) {
    std::size_t at = out.size();
    out.resize(at + n * sizeof(T));
    char* p = &out[at];
    for (std::size_t i = 0; i < n; ++i) {
        T t = static_cast<T>(values[i]);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &t, sizeof(T));
        if (htonl(1) == 1) std::reverse(bytes, bytes + sizeof(T)); // a big-endian host
        std::memcpy(p, bytes, sizeof(T));
        p += sizeof(T);
    }
}

struct BinaryType {
    std::string name;
    std::string dtype; // numpy's name of the element type
    void (*append)(std::string&, const double*, std::size_t);
};

// How counts of a stored type go out: under the type's name, or as float64 (sums, and a type
// the table does not know).
BinaryType binaryType(int type) {
    if (KAPtypeName(type) == nullptr) return {"float64", "<f8", appendLittle<double>};
    return kap::visitType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const char kind = std::is_floating_point<T>::value ? 'f'
                          : std::is_signed<T>::value       ? 'i'
                                                           : 'u';
        return BinaryType{KAPtypeName(type), std::string("<") + kind + std::to_string(sizeof(T)),
                          appendLittle<T>};
    });
}

// A window's blocks as a grid of rows and columns (a 1-D window is one row), read and encoded
// a bounded chunk of blocks at a time.
class CountsStream : public Stream {
  public:
    CountsStream(std::string path, const SpectrumShape& shape, const int base[2],
                 const int range[2], const int rebin[2], RebinMode mode, const BinaryType* binary)
        : path_(std::move(path)), shape_(shape), mode_(mode) {
        if (binary != nullptr) binary_ = *binary;
        std::copy(base, base + 2, base_);
        std::copy(range, range + 2, range_);
        std::copy(rebin, rebin + 2, rebin_);
        two_ = shape.dimensions == 2;
        rows_ = two_ ? static_cast<std::size_t>(range[0] / rebin[0]) : 1;
        columns_ = static_cast<std::size_t>(two_ ? range[1] / rebin[1] : range[0] / rebin[0]);
        const std::size_t block = static_cast<std::size_t>(rebin[0]) * (two_ ? rebin[1] : 1);
        const std::size_t most =
            std::max<std::size_t>(1, std::min(kChunkValues, kChunkChannels / block));
        chunkRows_ = columns_ <= most ? std::max<std::size_t>(1, most / columns_) : 1;
        chunkColumns_ = std::min(columns_, most);
    }

    bool next(std::string& out) override {
        const std::size_t start = out.size();
        while (!failed_ && row_ < rows_ && out.size() - start < kPiece) {
            if (!chunk(out)) failed_ = true;
        }
        if (row_ == rows_ && !closed_) {
            if (!binary_) out += "]}\n";
            closed_ = true;
        }
        return !failed_ && !closed_;
    }
    bool failed() const override { return failed_; }

    int status = 0;
    std::string reason;
    bool conflict = false; // the spectrum changed between two chunks

  private:
    // Reads and encodes the next chunk: whole rows while they fit, else part of one row.
    bool chunk(std::string& out) {
        const std::size_t nRows = column_ == 0 ? std::min(chunkRows_, rows_ - row_) : 1;
        const std::size_t nColumns =
            nRows > 1 ? columns_ : std::min(chunkColumns_, columns_ - column_);
        int base[2], range[2];
        if (two_) {
            base[0] = base_[0] + static_cast<int>(row_) * rebin_[0];
            range[0] = static_cast<int>(nRows) * rebin_[0];
            base[1] = base_[1] + static_cast<int>(column_) * rebin_[1];
            range[1] = static_cast<int>(nColumns) * rebin_[1];
        } else {
            base[0] = base_[0] + static_cast<int>(column_) * rebin_[0];
            range[0] = static_cast<int>(nColumns) * rebin_[0];
            base[1] = 0;
            range[1] = 1;
        }
        values_.clear();
        status = storeStep(
            [&] {
                SpectrumShape now{};
                if (int rc = describe(path_, now, reason)) return rc;
                if (!sameShape(now, shape_)) {
                    conflict = true;
                    return static_cast<int>(KAP_STATUS_DATA_ACCESS);
                }
                return readRebinned(path_, base, range, rebin_, mode_, values_, reason);
            },
            reason);
        if (status != 0) return false;
        if (values_.size() != nRows * nColumns) {
            status = static_cast<int>(KAP_STATUS_DATA_ACCESS);
            reason = "the read delivered " + std::to_string(values_.size()) + " values";
            return false;
        }
        for (std::size_t r = 0; r < nRows; ++r) {
            const double* v = values_.data() + r * nColumns;
            if (binary_) {
                binary_->append(out, v, nColumns);
                continue;
            }
            if (two_ && column_ == 0) out += row_ + r ? ",[" : "[";
            if (column_ > 0) out += ',';
            jsonNumbers(out, v, nColumns);
            if (two_ && column_ + nColumns == columns_) out += ']';
        }
        column_ += nColumns;
        if (column_ == columns_) {
            column_ = 0;
            row_ += nRows;
        }
        return true;
    }

    std::string path_;
    SpectrumShape shape_;
    int base_[2], range_[2], rebin_[2];
    RebinMode mode_;
    std::optional<BinaryType> binary_; // none for JSON
    bool two_ = false;
    std::size_t rows_ = 1, columns_ = 1, chunkRows_ = 1, chunkColumns_ = 1;
    std::size_t row_ = 0, column_ = 0;
    std::vector<double> values_;
    bool failed_ = false, closed_ = false;
};

// A window of blocks as a counts request asks for it.
struct CountsWindow {
    int base[2] = {0, 0}, range[2] = {1, 1}, rebin[2] = {1, 1};
    std::string mode = "sum", format = "json";
};

// The window of the parameters within the spectrum's channels and the reply's bounds: "", or
// why the request is refused.
std::string countsWindow(std::map<std::string, std::string>& q, const SpectrumShape& shape,
                         CountsWindow& w) {
    const int dims = shape.dimensions;
    if (dims < 1 || dims > 2) return "only 1-D and 2-D spectra have windows here";
    std::size_t window = 1, values = 1;
    for (int d = 0; d < 2; ++d) {
        std::string suffix = d ? "2" : "";
        const char* keys[3] = {"base", "range", "rebin"};
        if (d >= dims) {
            for (const char* k : keys)
                if (q.count(k + suffix)) return k + suffix + " needs a 2-D spectrum";
            continue;
        }
        long long low = shape.bases[d], end = low + static_cast<long long>(shape.ranges[d]);
        long long b = low, r, k = 1;
        auto get = [&](const std::string& key, long long lo, long long hi, long long& v) {
            auto it = q.find(key);
            return it == q.end() || parseInt(it->second, lo, hi, v);
        };
        if (!get("base" + suffix, low, end - 1, b))
            return "base" + suffix + " must be a channel from " + std::to_string(low) + " to " +
                   std::to_string(end - 1);
        r = end - b;
        if (!get("range" + suffix, 1, end - b, r))
            return "range" + suffix + " must be from 1 to " + std::to_string(end - b);
        if (!get("rebin" + suffix, 1, r, k))
            return "rebin" + suffix + " must be from 1 to " + std::to_string(r);
        w.base[d] = static_cast<int>(b);
        w.range[d] = static_cast<int>(r);
        w.rebin[d] = static_cast<int>(k);
        window *= static_cast<std::size_t>(r);
        values *= static_cast<std::size_t>(r / k);
    }
    if (values > kMaxValues || window > kMaxWindow)
        return "the window holds " + std::to_string(values) + " values from " +
               std::to_string(window) + " channels; at most " + std::to_string(kMaxValues) +
               " from " + std::to_string(kMaxWindow) +
               " go in one reply: ask for a smaller window or a larger rebin";
    if (q.count("mode")) w.mode = q.at("mode");
    if (q.count("format")) w.format = q.at("format");
    if (w.mode != "sum" && w.mode != "max") return "mode must be sum or max";
    if (w.format != "json" && w.format != "binary") return "format must be json or binary";
    return "";
}

// What comes before the counts: the binary reply's headers, or the JSON reply's fields.
void countsHead(const std::string& name, const SpectrumShape& shape, const CountsWindow& w,
                std::optional<BinaryType>& binary, Reply& r) {
    const int dims = shape.dimensions;
    // Row-major with dimension 1 slowest: a 2-D reply is a list of rows, one per block of
    // dimension-1 channels, each holding the blocks along dimension 2.
    const int rows = dims == 2 ? w.range[0] / w.rebin[0] : 1;
    const int columns = dims == 2 ? w.range[1] / w.rebin[1] : w.range[0] / w.rebin[0];
    if (w.format == "binary") {
        // Sums of several channels may not fit the stored type: they go as float64.
        bool summed = w.mode == "sum" && (w.rebin[0] > 1 || w.rebin[1] > 1);
        binary = binaryType(summed ? -1 : shape.types[0]);
        r.type = "application/octet-stream";
        r.headers.emplace_back("X-Spectrum-Type", binary->name);
        r.headers.emplace_back("X-Spectrum-Dtype", binary->dtype);
        r.headers.emplace_back("X-Spectrum-Shape",
                               dims == 2 ? std::to_string(rows) + "," + std::to_string(columns)
                                         : std::to_string(columns));
        return;
    }
    std::string& out = r.body;
    out = "{\"name\":";
    jsonString(out, name);
    out += ",\"dimensions\":" + std::to_string(dims);
    for (int d = 0; d < dims; ++d) {
        std::string suffix = d ? "2" : "";
        out += ",\"base" + suffix + "\":" + std::to_string(w.base[d]) + ",\"range" + suffix +
               "\":" + std::to_string(w.range[d]) + ",\"rebin" + suffix +
               "\":" + std::to_string(w.rebin[d]);
    }
    out += ",\"mode\":\"" + w.mode + "\",\"counts\":[";
}

Reply countsReply(const std::string& name, const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(
            query, {"base", "range", "base2", "range2", "rebin", "rebin2", "mode", "format"}, q);
        !why.empty())
        return badRequest(why);
    SpectrumShape shape{};
    std::string reason;
    if (int rc = guardedDescribe(path, shape, reason)) return storeFailure(rc, reason, path);
    CountsWindow w;
    if (std::string why = countsWindow(q, shape, w); !why.empty()) return badRequest(why);
    Reply r;
    std::optional<BinaryType> binary;
    countsHead(name, shape, w, binary, r);
    auto stream = std::make_unique<CountsStream>(path, shape, w.base, w.range, w.rebin,
                                                 w.mode == "max" ? RebinMode::max : RebinMode::sum,
                                                 binary ? &*binary : nullptr);
    // The first piece is read before anything is sent, so that a failure still gets its
    // status; a failure later can only cut the connection.
    bool more = stream->next(r.body);
    if (stream->failed()) {
        if (stream->conflict) return conflict();
        return readFailure(stream->status, stream->reason, path, shape);
    }
    if (more) r.stream = std::move(stream);
    return r;
}

Reply pictureReply(const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(query, {"width", "height", "log", "axis"}, q);
        !why.empty())
        return badRequest(why);
    RenderOptions options;
    for (const auto& [key, value] : q) {
        long long v = 0;
        if (key == "width" || key == "height") {
            if (!parseInt(value, kMinSide, kMaxPicture, v))
                return badRequest(key + " must be from " + std::to_string(kMinSide) + " to " +
                                  std::to_string(kMaxPicture));
            (key == "width" ? options.width : options.height) = static_cast<int>(v);
        } else if (key == "log") {
            if (value != "0" && value != "1" && value != "true" && value != "false")
                return badRequest("log must be 0, 1, true or false");
            options.log = value == "1" || value == "true";
        } else if (key == "axis") {
            if (value != "channel" && value != "energy")
                return badRequest("axis must be channel or energy");
            options.energyAxis = value == "energy";
        }
    }
    // The picture is drawn apart (picture.cpp); a spectrum it cannot draw is told here.
    SpectrumShape shape{};
    std::string reason;
    if (int rc = guardedDescribe(path, shape, reason)) return storeFailure(rc, reason, path);
    Reply r;
    r.type = "image/png";
    r.picture = std::make_unique<PictureJob>();
    r.picture->path = path;
    r.picture->options = options;
    return r;
}

Reply zeroReply(const std::string& path) {
    std::string reason;
    int rc = storeStep(
        [&] {
            if (KAPzeroSpectrum(path.c_str()) == 0) return 0;
            reason = KAPerrorReason();
            return static_cast<int>(KAPlastStatus());
        },
        reason);
    // Zeroing leaves the header as it was: what was kept of the counts would stand.
    forgetDigest(path);
    if (rc != 0) return storeFailure(rc, reason, path);
    Reply r;
    r.body = "{\"zeroed\":true}\n";
    return r;
}

#ifdef VORN_FORMATS
// The spectrum in an exchange format, as a download: written by the formats library into a
// private folder, read back whole, and named after the spectrum.  Run apart from the server
// thread (a spectrum of many channels takes a while).
Reply exportReply(const std::string& name, const std::string& path, const Query& query) {
    std::map<std::string, std::string> q;
    if (std::string why = takeParameters(query, {"format"}, q); !why.empty())
        return badRequest(why);
    static const std::map<std::string, const char*> formats = {
        {"spe", "iaea"}, {"n42", "n42"}, {"chn", "chn"}, {"csv", "csv"}, {"h5", "hdf5"}};
    const auto f = formats.find(q.count("format") ? q.at("format") : "");
    if (f == formats.end()) return badRequest("format must be spe, n42, chn, csv or h5");
    std::string base = name.substr(name.rfind('/') + 1);
    for (char& c : base)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    const std::string file = base + "." + f->first;
    Reply r;
    r.later = [path, file, format = std::string(f->second)] {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-export.XXXXXX";
        if (!mkdtemp(&folder[0]))
            return errorReply(500, 0,
                              std::string("no folder for the export: ") + std::strerror(errno));
        const std::string target = folder + "/" + file;
        int rc = 0;
        std::string reason, notes;
        const int step = storeStep(
            [&] {
                rc = vvExportFile(path.c_str(), target.c_str(), format.c_str(), 0);
                reason = vvFormatReason();
                notes = vvFormatNotes();
                return rc > 0 && rc < 0x40000 ? rc : 0;
            },
            reason);
        Reply out;
        std::string bytes;
        if (step == 0 && rc == 0) {
            int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) {
                bytes.resize(static_cast<std::size_t>(st.st_size));
                std::size_t done = 0;
                while (done < bytes.size()) {
                    ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                bytes.resize(done);
            }
            if (fd >= 0) ::close(fd);
        }
        ::unlink(target.c_str());
        ::rmdir(folder.c_str());
        if (step != 0 || (uint32_t(rc) & 0xFFFF0000u) == KAP_STATUS_STORE)
            return storeFailure(step ? step : rc, reason, path);
        // The format cannot hold this spectrum, or one of its counts.  The reason names the
        // file by the name the client sees, not by the private folder's.
        if (rc != 0) {
            if (const auto at = reason.find(target); at != std::string::npos)
                reason.replace(at, target.size(), file);
            return errorReply(422, KAP_STATUS_PARAMETER, reason);
        }
        out.body = std::move(bytes);
        out.type = format == "n42"    ? "application/xml"
                   : format == "csv"  ? "text/csv; charset=utf-8"
                   : format == "iaea" ? "text/plain; charset=utf-8"
                                      : "application/octet-stream";
        out.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file + "\"");
        // What the format could not carry, one line each, in plain ASCII.
        for (char& c : notes)
            if (c != '\n' &&
                (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f))
                c = '?';
        std::size_t at = 0;
        while (at < notes.size()) {
            std::size_t end = notes.find('\n', at);
            if (end == std::string::npos) end = notes.size();
            if (end > at) out.headers.emplace_back("X-Export-Note", notes.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    return r;
}
#endif

// ---- the page ----

Reply staticReply(const std::string& webDir, const std::string& urlPath) {
    std::string name = urlPath == "/" ? "index.html" : urlPath.substr(1);
    std::string path = webDir.empty() || name.empty() ? "" : resolve(webDir, name);
    Reply r;
    r.data = false;
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxStaticFile) {
        if (fd >= 0) ::close(fd);
        Reply missing = errorReply(404, 0, "no such page: " + urlPath);
        missing.data = false;
        return missing;
    }
    r.body.resize(static_cast<std::size_t>(st.st_size));
    ssize_t n = ::read(fd, &r.body[0], r.body.size());
    ::close(fd);
    r.body.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},          {".png", "image/png"},
        {".json", "application/json; charset=utf-8"}, {".svg", "image/svg+xml"}};
    auto dot = name.rfind('.');
    auto it = dot == std::string::npos ? types.end() : types.find(name.substr(dot));
    r.type = it == types.end() ? "application/octet-stream" : it->second;
    return r;
}

// Constant time in the token's content: every byte of the longer one is looked at.  The
// scheme is matched in any case, as HTTP has it.
bool tokenMatches(const std::string& expected, const std::string& given) {
    const std::string scheme = "bearer ";
    if (given.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(given[i])) != scheme[i]) return false;
    std::size_t from = given.find_first_not_of(' ', scheme.size());
    std::string g = from == std::string::npos ? "" : given.substr(from);
    std::size_t n = std::max(g.size(), expected.size());
    unsigned char diff = g.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char a = i < g.size() ? static_cast<unsigned char>(g[i]) : 0;
        unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    return diff == 0 && !expected.empty();
}

Reply notAllowed(const std::string& why) {
    Reply r = errorReply(405, 0, why);
    r.headers.emplace_back("Allow", "GET, HEAD, POST");
    return r;
}

Reply needToken() {
    Reply r = errorReply(401, 0, "a valid token is needed");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
}

Reply route(const Site& s, const Request& request, const std::string& url, const Query& query) {
    const std::string api = "/api/spectra";
    const bool post = request.method == "POST";
    // With -read-token the data need a token (the change token serves too); the page's own
    // files hold none and stay open.
    if (!s.readToken.empty() && (url == "/api" || url.compare(0, 5, "/api/") == 0) &&
        !tokenMatches(s.readToken, request.authorization) &&
        !tokenMatches(s.token, request.authorization))
        return needToken();
    if (url == "/api/events") {
        if (post) return notAllowed("POST goes to NAME/zero, NAME/calibration or NAME/gate only");
        Reply r;
        r.events = true;
        for (const auto& [key, value] : query) {
            if (key != "watch") return badRequest("unknown parameter \"" + key + "\"");
            r.watch.push_back(value);
        }
        return r;
    }
    if (url == api) {
        if (post) return notAllowed("POST goes to NAME/zero, NAME/calibration or NAME/gate only");
        return listReply(s.root, query);
    }
    if (url == "/api/style") {
        if (post) return notAllowed("POST goes to NAME/zero, NAME/calibration or NAME/gate only");
        if (!query.empty()) return badRequest("style takes no parameters");
        return styleReply();
    }
    if (url.compare(0, api.size() + 1, api + "/") != 0) {
        if (post) return notAllowed("POST goes to NAME/zero, NAME/calibration or NAME/gate only");
        if (url.compare(0, 5, "/api/") == 0 || url == "/api")
            return errorReply(404, 0, "no such resource: " + url);
        // The page's own parameters (?spectrum=...) are read by its script.
        return staticReply(s.webDir, url);
    }
    std::string rest = url.substr(api.size() + 1);
    // A suffix names an operation on the spectrum before it when that is a file; a folder
    // cannot be one, so "zz/counts" with zz a folder is the spectrum "zz/counts".
    std::string op, name = rest;
    for (const char* tail :
         {"/counts", "/zero", "/export", ".png", "/peaks", "/fit", "/calibration", "/gate"}) {
        const std::size_t n = std::strlen(tail);
        if (rest.size() <= n || rest.compare(rest.size() - n, n, tail) != 0) continue;
        std::string stem = rest.substr(0, rest.size() - n);
        if (isRegular(resolve(s.root, stem))) {
            op = tail;
            name = stem;
        }
        break;
    }
    const bool change = op == "/zero" || op == "/calibration" || op == "/gate";
    if (post != change)
        return notAllowed(post ? "POST goes to NAME/zero, NAME/calibration or NAME/gate only"
                               : op.substr(1) + " takes POST");
    std::string path = resolve(s.root, name);
    if (path.empty()) return notFound(name);
    if (change) {
        if (s.token.empty())
            return errorReply(403, 0, "this server was started without -token and changes nothing");
        if (!tokenMatches(s.token, request.authorization)) return needToken();
        if (op == "/calibration") return calibrationReply(path, query);
        if (op == "/gate") return gateReply(s, path, query);
        if (!query.empty()) return badRequest("zero takes no parameters");
        return zeroReply(path);
    }
    if (op == "/peaks") return peaksReply(path, query);
    if (op == "/fit") return fitReply(path, query);
    if (op == "/counts") return countsReply(name, path, query);
    if (op == ".png") return pictureReply(path, query);
#ifdef VORN_FORMATS
    if (op == "/export") return exportReply(name, path, query);
#endif
    if (!query.empty()) return badRequest("a description takes no parameters");
    // The totals of a large spectrum take many store steps: run apart (http.cpp), unless the
    // watcher's last look at it gave them.
    SpectrumShape shape{};
    std::string reason;
    const bool large = guardedDescribe(path, shape, reason) == 0 &&
                       static_cast<long long>(shape.ranges[0]) * shape.ranges[1] >
                           static_cast<long long>(kChunkChannels);
    return describeReply(name, path, !large);
}

// Whether a Host header names this machine's loopback: localhost, 127.x.y.z or [::1].
bool loopbackName(const std::string& h) {
    if (h == "localhost" || h == "[::1]") return true;
    in_addr a{};
    return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool addressLiteral(const std::string& h) {
    in_addr a{};
    in6_addr a6{};
    if (inet_pton(AF_INET, h.c_str(), &a) == 1) return true;
    return h.size() > 2 && h.front() == '[' && h.back() == ']' &&
           inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1;
}

} // namespace

// A page elsewhere may point its own host name at this server's address (DNS rebinding) and
// read the spectra through a browser that reaches it.  So a request must name this server:
// by a loopback name, by an address (no rebinding goes through an address), or by a name
// given with -host.  Without a token only loopback names are answered.
std::string hostRefusal(const Site& site, const Request& request) {
    if (!request.hasHost) return "a Host header is needed";
    std::string h = request.host;
    std::size_t colon = h.rfind(':');
    if (colon != std::string::npos && (h[0] != '[' || colon > h.find(']'))) h = h.substr(0, colon);
    for (char& c : h)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (loopbackName(h)) return "";
    if (!site.token.empty() && (addressLiteral(h) || std::find(site.hosts.begin(), site.hosts.end(),
                                                               h) != site.hosts.end()))
        return "";
    return "host name not served";
}

Reply answer(const Site& site, const Request& request) {
    try {
        const std::string& m = request.method;
        if (m != "GET" && m != "HEAD" && m != "POST")
            return notAllowed("method " + m + " not allowed");
        if (std::string why = hostRefusal(site, request); !why.empty())
            return errorReply(403, 0, why);
        std::string path, reason;
        Query query;
        if (!parseUri(request.uri, path, query, reason)) return badRequest(reason);
        return route(site, request, path, query);
    } catch (const std::exception& e) {
        // No request may end the server: whatever a route did not foresee is this request's
        // failure alone.
        return errorReply(500, 0, std::string("the server failed: ") + e.what());
    }
}

} // namespace vornserve
