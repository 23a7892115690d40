/*
 * value.h -- the plain in-memory spectrum every reader fills and every writer reads, and the
 * table of formats.  Readers and writers make no store calls: they turn bytes into a Value and
 * a Value into bytes, so each can be fuzzed and tested on its own.
 */
#ifndef VVFORMATS_VALUE_H
#define VVFORMATS_VALUE_H

#include "api/kapaccess.h"
#include "window/kaptypes.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vvfmt {

// Element types of a Value's counts: the store's, and doubles, which text formats give and
// no spectrum holds.
constexpr int kDouble = KAP_NTYPES;

constexpr size_t typeSize(int type) {
    return type == kDouble ? sizeof(double) : size_t(kap::typeSize(type));
}

// Most channels a file may declare; 4096 x 4096 matrices fit eight times over.
constexpr size_t kMaxChannels = size_t(1) << 27;

// A value's counts: its own memory, or bytes of the file read, when they are already in host
// order (the caller keeps those bytes for as long as the value lives).
class Counts {
  public:
    const unsigned char* data() const { return data_; }
    unsigned char* writable() { return own_.get(); } // null when borrowed
    size_t size() const { return size_; }
    void allocate(size_t bytes) { // uninitialised: every reader fills all of it
        own_.reset(new unsigned char[bytes ? bytes : 1]);
        data_ = own_.get();
        size_ = bytes;
    }
    void borrow(const unsigned char* p, size_t bytes) {
        own_.reset();
        data_ = p;
        size_ = bytes;
    }

  private:
    std::unique_ptr<unsigned char[]> own_;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

struct Value {
    int dimensions = 1;
    int bases[2] = {0, 0};
    int ranges[2] = {0, 1};
    int type = kDouble;                    // of the elements in counts, host byte order
    Counts counts;                         // ranges[0] * ranges[1] elements, dimension 2 fastest
    double liveTime = NAN, realTime = NAN; // seconds, NaN when unknown
    std::string start;                     // "YYYY-MM-DDThh:mm:ss", optionally fractional/zone
    std::vector<double> calibration[2];    // energy = c0 + c1 x + c2 x^2 ... per dimension
    std::string title, detector;

    size_t channels() const { return size_t(ranges[0]) * size_t(dimensions == 2 ? ranges[1] : 1); }
    template <class T> T* as() { return reinterpret_cast<T*>(counts.writable()); }
    template <class T> const T* as() const { return reinterpret_cast<const T*>(counts.data()); }
    void allocate(int t, size_t n) {
        type = t;
        counts.allocate(n * typeSize(t));
    }
    // n elements of type t at p, in the file's byte order (big or little): borrowed when that
    // is the host's, else copied (and swapped).
    template <class T> void take(int t, const unsigned char* p, size_t n, bool big);
};

// The element type code of T: the store's, or kDouble.
template <class T> constexpr int kTypeOf = kap::typeOf<T>() >= 0 ? kap::typeOf<T>() : kDouble;

// Calls f(T()) with T the element type of a type code (kDouble: double): one dispatch, then
// typed code, never a dispatch per count.
template <class F> auto visitType(int type, F&& f) {
    if (type == kDouble) return f(double());
    return kap::visitType(type, [&](auto tag) { return f(typename decltype(tag)::type()); });
}

// Calls f(pointer) with the counts as a typed pointer.
template <class F> auto visitCounts(const Value& v, F&& f) {
    return visitType(v.type, [&](auto t) { return f(v.as<decltype(t)>()); });
}

struct ReadOptions {
    int spectrum = 0; // 1-based choice among several; 0 the first
    int variant = 0;  // the table's variant of the format: mat int16 rows (0) or int32 (1)
};

struct WriteOptions {
    bool saturate = false;
    int variant = 0; // as ReadOptions::variant
};

// What a reader or writer reports besides its result.
struct Messages {
    std::string error;              // why it failed: "line 12: ..." or "byte 30: ..."
    std::vector<std::string> notes; // what was not carried over; the list of spectra
};

// Records why a reader or writer failed; returns false for `return fail(m, ...)`.
inline bool fail(Messages& m, std::string why) {
    m.error = std::move(why);
    return false;
}

using Reader = bool (*)(const unsigned char* data, size_t size, const ReadOptions& options,
                        Value& value, Messages& messages);
template <class T> void copyElements(const unsigned char* p, size_t n, bool big, T* out);

// A written file: bytes[0, at), then body (borrowed from the value, or null), then
// bytes[at, end), so that counts already in the file's order are not copied once more.
struct Output {
    std::string bytes;
    size_t at = 0;
    const void* body = nullptr;
    size_t bodySize = 0;
    void borrow(const void* p, size_t n) {
        at = bytes.size();
        body = p;
        bodySize = n;
    }
    // n elements of T at p, little-endian: borrowed when p is the value's own memory in that
    // order, else appended (swapped on a big-endian host).
    template <class T> void appendLE(const T* p, size_t n, bool borrowable) {
        if (borrowable && !kHostBig) return borrow(p, n * sizeof(T));
        const size_t here = bytes.size();
        bytes.resize(here + n * sizeof(T));
        copyElements(reinterpret_cast<const unsigned char*>(p), n, false,
                     reinterpret_cast<T*>(&bytes[here]));
    }
};

using Writer = bool (*)(const Value& value, const WriteOptions& options, Output& out,
                        Messages& messages);
using Sniff = bool (*)(const unsigned char* data, size_t size);

struct Format {
    const char* name;
    const char* extensions; // space separated, with the dot
    Sniff sniff;            // null: told by extension only
    Reader read;
    Writer write; // null: read only
    int variant;
};

// The table, ending with a null name.
extern const Format kFormats[];
const Format* findFormat(const std::string& name);
// The format a file's first bytes show, else the one its extension names; null when neither.
const Format* formatOfContent(const unsigned char* data, size_t size, const std::string& path);
// The format an output file's extension names (.spe gives iaea); null when none.
const Format* formatOfExtension(const std::string& path);

// ---- helpers shared by the readers and writers ----

// Integer counts of a type that holds them best, else floats; for readers of text.
void storeBest(Value& value, const std::vector<double>& counts);

// The counts as elements of T (integral T: whole numbers in T's range): the value's own when
// of type T, else converted into scratch.  A count T cannot hold fails (null) naming the
// channel, unless saturate makes it the nearest T.
template <class T>
const T* countsAs(const Value& v, bool saturate, std::vector<T>& scratch, Messages& m,
                  const char* what);

// Little- and big-endian fields of binary formats, read from any host.
template <class T> T loadLE(const unsigned char* p) {
    T v;
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        std::memcpy(&v, p, sizeof v);
    } else {
        unsigned char b[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i)
            b[i] = p[sizeof(T) - 1 - i];
        std::memcpy(&v, b, sizeof v);
    }
    return v;
}
template <class T> T loadBE(const unsigned char* p) {
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        b[i] = p[sizeof(T) - 1 - i];
    return loadLE<T>(b);
}
template <class T> void storeLE(std::string& out, T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        for (size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(b[i], b[sizeof(T) - 1 - i]);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}
// n elements of T from p (file order little-endian unless big) into host order at out.
template <class T> void copyElements(const unsigned char* p, size_t n, bool big, T* out) {
    std::memcpy(out, p, n * sizeof(T));
    if (big != kHostBig && sizeof(T) > 1)
        for (size_t i = 0; i < n; ++i) {
            if constexpr (sizeof(T) == 2) {
                uint16_t w;
                std::memcpy(&w, &out[i], 2);
                w = __builtin_bswap16(w);
                std::memcpy(&out[i], &w, 2);
            } else if constexpr (sizeof(T) == 4) {
                uint32_t w;
                std::memcpy(&w, &out[i], 4);
                w = __builtin_bswap32(w);
                std::memcpy(&out[i], &w, 4);
            }
        }
}

template <class T> void Value::take(int t, const unsigned char* p, size_t n, bool big) {
    type = t;
    // Borrowed only where the elements are aligned, as typed access needs them.
    if ((big == kHostBig || sizeof(T) == 1) && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
        counts.borrow(p, n * sizeof(T));
    } else {
        counts.allocate(n * sizeof(T));
        copyElements(p, n, big, as<T>());
    }
}

// Lines of a text file, numbered from 1, with '\r' dropped.
class Lines {
  public:
    Lines(const unsigned char* data, size_t size)
        : p_(reinterpret_cast<const char*>(data)), end_(p_ + size) {}
    bool next(const char*& begin, const char*& end) {
        if (p_ >= end_) return false;
        begin = p_;
        const void* nl = std::memchr(p_, '\n', size_t(end_ - p_));
        end = nl ? static_cast<const char*>(nl) : end_;
        p_ = nl ? end + 1 : end_;
        if (end > begin && end[-1] == '\r') --end;
        ++number_;
        return true;
    }
    size_t number() const { return number_; }
    // The line after the current one, as a string, without consuming it.
    bool peek(std::string& line) const {
        Lines copy = *this;
        const char *b, *e;
        if (!copy.next(b, e)) return false;
        line.assign(b, e);
        return true;
    }

  private:
    const char* p_;
    const char* end_;
    size_t number_ = 0;
};

// Parses a number at p (skipping blanks first); advances p.  False when none starts there.
bool parseNumber(const char*& p, const char* end, double& out);
std::string trim(const std::string& s);
std::string lineError(size_t line, const std::string& what);
std::string byteError(size_t offset, const std::string& what);
// "123.5" seconds as ISO 8601 duration "PT123.5S", and back (also "PT1H2M3S", "P1DT2H").
std::string isoDuration(double seconds);
bool parseDuration(const std::string& text, double& seconds);
std::string formatNumber(double v); // shortest text that reads back as the same double

// A start time: the civil fields of "YYYY-MM-DDThh:mm:ss[.f][Z|+hh:mm]".
struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    std::string zone; // "", "Z" or "+hh:mm"
};
bool parseIso(const std::string& text, Civil& c);
// Binary formats' dates: n decimal digits, blanks counting as zeros; a month's three-letter
// English abbreviation, any case (1 to 12, 0 for none), and the abbreviations in capitals.
bool fixedDigits(const unsigned char* p, int n, int& out);
int monthOf(const unsigned char* p);
// A fixed text field of n bytes: up to its first NUL, trimmed.
std::string fieldText(const unsigned char* p, size_t n);
extern const char* const kMonthNames[12];
std::string isoText(const Civil& c);

} // namespace vvfmt

#endif
