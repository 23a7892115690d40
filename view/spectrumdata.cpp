// spectrumdata -- shapes, rebinned windows and count totals of spectra, for spectool and the
// spectrum server.
#include "view/spectrumdata.h"

#include "api/kapaccess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

namespace vornview {

namespace {

// Elements per walked run: large enough that the per-run lookup vanishes, small enough to
// stay in the cache while it is converted and folded.
constexpr size_t kRunElements = size_t(1) << 16;

// Copies the store's own reason for its last failure and returns the store's last status, so
// callers can pass a store failure straight up as their result code.
int fail(std::string& reason) {
    reason = KAPerrorReason();
    return int(KAPlastStatus());
}

// Used for failures found here before any store call: sets a fixed reason and returns the given
// store status code, so callers see the same kind of result as from `fail`.
int refuse(unsigned status, const char* why, std::string& reason) {
    reason = why;
    return int(status);
}

// Reads each element with memcpy because `counts` may sit at any byte offset inside a buffer or a
// store view. When `native` is false, each value goes through `byteSwapped` before it is widened
// to double.
template <class T> void convert(const void* counts, size_t n, bool native, double* out) {
    const unsigned char* p = static_cast<const unsigned char*>(counts);
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        out[i] = double(native ? v : byteSwapped(v));
    }
}

// Walks a window of array 1 in runs of whole rows.
int walkWindow(const std::string& name, const SpectrumShape& shape, const int base[2],
               const int range[2], RowVisitor visit, void* context, std::string& reason) {
    // A row is `range[1]` elements for 2-D and one element for 1-D. The run length in rows is
    // chosen so a run holds about kRunElements elements, and never less than one row. For example,
    // a width of 1000 gives 65536 / 1000 = 65 rows per run, and a width of 100000 gives 0, raised
    // to 1.
    const size_t width = shape.dimensions == 2 ? size_t(range[1]) : 1;
    const int step = int(std::max<size_t>(1, kRunElements / width));
    std::vector<unsigned char> scratch;
    // Only the last run may be short. With range[0] = 150 and step 65, the runs start at rows 0,
    // 65 and 130, and the last one has n = 20.
    for (int first = 0; first < range[0]; first += step) {
        const int n = std::min(step, range[0] - first);
        StoredRows run;
        // A failed run ends the walk with its status, after the earlier runs have already been
        // visited.
        if (int rc = readStoredRows(name, shape, base, range, first, n, scratch, run, reason))
            return rc;
        // `first` counts rows from the start of the window, not from the spectrum's base. `counts`
        // may point into `scratch`, which the next run refills, so a visitor must not keep the
        // pointer.
        visit(context, first, n, run.counts, run.native);
    }
    return 0;
}

int checkWindow(const SpectrumShape& shape, const int base[2], const int range[2],
                std::string& reason) {
    // This check must run before `walkWindow`, because walking uses only `range[0]` and
    // `range[1]`.
    if (shape.dimensions != 1 && shape.dimensions != 2)
        return refuse(KAP_STATUS_PARAMETER, "only 1-D and 2-D spectra are read by windows", reason);
    for (int d = 0; d < shape.dimensions; ++d) {
        // In each dimension the window must satisfy bases[d] <= base[d] and base[d] + range[d] <=
        // bases[d] + ranges[d]. The sums are taken in 64 bits so large values cannot wrap. For
        // example, with bases 0 and ranges 4096, base 4000 with range 100 ends at 4100 and is
        // refused.
        if (range[d] < 1 || int64_t(base[d]) < shape.bases[d] ||
            int64_t(base[d]) + range[d] > int64_t(shape.bases[d]) + shape.ranges[d])
            return refuse(KAP_STATUS_PARAMETER, "window outside the spectrum's channels", reason);
    }
    return 0;
}

} // namespace

// Returns the byte length of a well-formed UTF-8 sequence starting at `i`, or 0 if there is none
// there. `i` must be less than `s.size()`. Lead bytes 0x80 to 0xc1 and above 0xf4 give 0.
size_t utf8Sequence(const std::string& s, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned char c = p[i];
    if (c < 0x80) return 1;
    const size_t len = c >= 0xf0 && c <= 0xf4  ? 4
                       : c >= 0xe0 && c < 0xf0 ? 3
                       : c >= 0xc2 && c < 0xe0 ? 2
                                               : 0;
    // A sequence cut off by the end of the string fails, as does a continuation byte that is not
    // of the form 10xxxxxx.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k)
        ok = (p[i + k] & 0xc0) == 0x80;
    // These checks reject overlong three-byte forms such as E0 80 80, surrogates (ED A0 and
    // above), overlong four-byte forms (F0 below 90), and code points above U+10FFFF (F4 90 and
    // above).
    if (ok && len == 3) ok = !(c == 0xe0 && p[i + 1] < 0xa0) && !(c == 0xed && p[i + 1] >= 0xa0);
    if (ok && len == 4) ok = !(c == 0xf0 && p[i + 1] < 0x90) && !(c == 0xf4 && p[i + 1] >= 0x90);
    return ok ? len : 0;
}

// Each byte that does not start a valid sequence becomes one U+FFFD, and the scan resumes at the
// next byte. So a truncated E2 82 at the end of a string gives two replacement characters.
std::string validUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8Sequence(s, i);
        if (len) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// Keeps callers from printing a null name for a type code the store does not know.
const char* typeName(int type) {
    const char* name = KAPtypeName(type);
    return name != nullptr ? name : "undefined";
}

// A single digit below KAP_NTYPES is taken as the type code itself, so "2" gives 2. Any other word
// is looked up by name in the store.
int typeCode(const std::string& word) {
    if (word.size() == 1 && word[0] >= '0' && word[0] < char('0' + KAP_NTYPES))
        return word[0] - '0';
    return KAPtypeCode(word.c_str());
}

size_t typeSize(int type) {
    return size_t(KAPtypeSize(type));
}

// Builds help text: the store's type names, separated by spaces, taken in code order until the
// first code that has no name.
std::string typeWords() {
    std::string words;
    for (int t = 0; KAPtypeName(t) != nullptr; ++t)
        words += std::string(t ? " " : "") + KAPtypeName(t);
    return words + " (or the older uchar char float), or the code 0-" +
           std::to_string(KAP_NTYPES - 1);
}

// An unknown type gives n zeros rather than reading `counts`. Otherwise the element type of the
// visited tag selects the `convert` instance.
void toDoubles(int type, const void* counts, size_t n, bool native, double* out) {
    if (!kap::validType(type)) return std::fill(out, out + n, 0.0);
    kap::visitType(
        type, [&](auto tag) { convert<typename decltype(tag)::type>(counts, n, native, out); });
}

// A failed store describe returns the store status and leaves `shape` as it was.
int describe(const std::string& name, SpectrumShape& shape, std::string& reason) {
    KAPdescription d;
    if (KAPdescribeSpectrum(name.c_str(), &d) != 0) return fail(reason);
    shape = SpectrumShape{};
    shape.dimensions = d.dimensions;
    for (int i = 0; i < 2; ++i) {
        // An unused second dimension gets base 0 and range 1, so row widths and channel products
        // work for 1-D spectra exactly as for 2-D ones.
        shape.bases[i] = i < d.dimensions ? d.bases[i] : 0;
        shape.ranges[i] = i < d.dimensions ? d.ranges[i] : 1;
        shape.types[i] = d.types[i];
        shape.layouts[i] = d.layouts[i];
    }
    shape.native = d.hostOrder != 0;
    shape.hasCounts = d.hasCounts != 0;
    shape.created = d.created;
    shape.modified = d.modified;
    // A header is not trusted to keep its product of ranges within 64 bits.
    int64_t channels = 1;
    // A negative range counts as 0, and an overflowing product stops at INT64_MAX. For example,
    // ranges 4096 x 4096 give 16777216 channels, and layout 1 stores 8388608 of them.
    for (int i = 0; i < d.dimensions && i < 8; ++i)
        if (__builtin_mul_overflow(channels, int64_t(std::max(d.ranges[i], 0)), &channels))
            channels = INT64_MAX;
    // The count length rule halves the bytes of a half array, whole elements only.
    shape.stored = d.layouts[0] == 1 ? channels / 2 : channels;
    return 0;
}

namespace {

// Reads the window rows [first, first + n) as stored, in the file's byte order.
int readRows(const std::string& name, const SpectrumShape& shape, const int base[2],
             const int range[2], int first, int n, unsigned char* into, std::string& reason) {
    // Moves the window's base down by `first` rows and reads `n` rows uncompressed (null factors).
    // For 1-D the second base is 0 and the second range is 1. `into` must hold n * r[1] elements.
    const bool two = shape.dimensions == 2;
    const int b[2] = {base[0] + first, two ? base[1] : 0};
    const int r[2] = {n, two ? range[1] : 1};
    const size_t elements = size_t(n) * size_t(r[1]);
    if (KAPreadWindow(name.c_str(), shape.dimensions, b, r, nullptr, shape.types[0], into,
                      elements) != 0)
        return fail(reason);
    return 0;
}

} // namespace

// On success, `rows` points either into a store view, with no copy made, or into `scratch`.
// Without counts, every channel reads as zero and is marked native.
int readStoredRows(const std::string& name, const SpectrumShape& shape, const int base[2],
                   const int range[2], int first, int n, std::vector<unsigned char>& scratch,
                   StoredRows& rows, std::string& reason) {
    const int type = shape.types[0];
    if (!kap::validType(type))
        return refuse(KAP_STATUS_DATA_ACCESS, "array 1 has no element type", reason);
    const bool two = shape.dimensions == 2;
    const size_t width = two ? size_t(range[1]) : 1, size = typeSize(type);
    const size_t bytes = size_t(n) * width * size;
    if (!shape.hasCounts) {
        scratch.assign(bytes, 0);
        rows = {scratch.data(), true};
        return 0;
    }
    // A half array holds the channels up to `stored` in row order: the rows of the window
    // it holds whole, then at most one it holds in part; the rest read as zero.
    const int64_t rowLength = two ? shape.ranges[1] : 1;
    // `start` is the stored row-major index of the run's first channel. `room` is how far the
    // stored channels reach past the end of that first row.
    const int64_t start = (int64_t(base[0]) + first - shape.bases[0]) * rowLength +
                          (two ? int64_t(base[1]) - shape.bases[1] : 0);
    const int64_t room = shape.stored - start - int64_t(width);
    // Worked example: ranges [4,10], window base [0,2] with range [4,5], first 0, n 4, stored 25.
    // Then start = 2, room = 25 - 2 - 5 = 18, and whole = 18 / 10 + 1 = 2.
    const int whole = room < 0 ? 0 : int(std::min<int64_t>(n, room / rowLength + 1));
    if (whole == n) {
        const int b[2] = {base[0] + first, two ? base[1] : 0};
        const int r[2] = {n, two ? range[1] : 1};
        // A store view is used only when every row is fully held, the call returns nonzero, and
        // the view has exactly `bytes` bytes. Otherwise the rows are copied into `scratch` below.
        KAPview view;
        if (KAPviewWindow(name.c_str(), shape.dimensions, b, r, type, &view) &&
            view.bytes == bytes) {
            rows = {view.counts, view.hostOrder != 0};
            return 0;
        }
        // No zeroing is needed here, because `readRows` fills every byte.
        scratch.resize(bytes);
    } else {
        // Zeroed first, because rows past `whole` are read only in part or not at all.
        scratch.assign(bytes, 0);
    }
    if (whole > 0)
        if (int rc = readRows(name, shape, base, range, first, whole, scratch.data(), reason))
            return rc;
    // In the example, part = 25 - (2 + 20) = 3, so row 2 reads channels 22 to 24 and its last two
    // elements stay zero. `part` is always less than the width here, since that row is not fully
    // held.
    const int64_t part = shape.stored - (start + int64_t(whole) * rowLength);
    if (whole < n && two && part > 0) {
        const int r[2] = {1, int(part)};
        if (int rc = readRows(name, shape, base, r, first + whole, 1,
                              scratch.data() + size_t(whole) * width * size, reason))
            return rc;
    }
    // Copied rows are still in the file's byte order, so `native` comes from the shape.
    rows = {scratch.data(), shape.native};
    return 0;
}

// Checks and walks the whole spectrum, using its own base and range as the window.
int walkStoredRows(const std::string& name, const SpectrumShape& shape, RowVisitor visit,
                   void* context, std::string& reason) {
    if (int rc = checkWindow(shape, shape.bases, shape.ranges, reason)) return rc;
    return walkWindow(name, shape, shape.bases, shape.ranges, visit, context, reason);
}

// Factors below 1 count as 1. Channels that do not fill a whole block are dropped: range 1000 with
// factor 3 gives 333 bins, and channel 999 is ignored.
int readRebinned(const std::string& name, const int base[2], const int range[2], const int rebin[2],
                 RebinMode mode, std::vector<double>& out, std::string& reason) {
    SpectrumShape shape;
    if (int rc = describe(name, shape, reason)) return rc;
    if (int rc = checkWindow(shape, base, range, reason)) return rc;
    const bool two = shape.dimensions == 2;
    const int f0 = std::max(1, rebin[0]), f1 = two ? std::max(1, rebin[1]) : 1;
    const size_t n0 = size_t(range[0] / f0), n1 = two ? size_t(range[1] / f1) : 1;
    out.assign(n0 * n1, 0.0);
    if (n0 == 0 || n1 == 0 || !shape.hasCounts) return 0;

    if (mode == RebinMode::max && (f0 > 1 || f1 > 1) && shape.layouts[0] != 1) {
        // The store's own block maximum, as every compressed read defines it; host order.
        const int type = shape.types[0];
        if (!kap::validType(type))
            return refuse(KAP_STATUS_DATA_ACCESS, "array 1 has no element type", reason);
        std::vector<unsigned char> buffer(out.size() * typeSize(type));
        const int factors[2] = {f0, f1};
        if (KAPreadWindow(name.c_str(), shape.dimensions, base, range, factors, type, buffer.data(),
                          out.size()) != 0)
            return fail(reason);
        toDoubles(type, buffer.data(), out.size(), true, out.data());
        return 0;
    }
    // The plain counts: each run converted straight into place.
    if (f0 == 1 && f1 == 1) {
        // Without rebinning, output row `first` starts at first * width, so each run converts
        // straight into its final place.
        struct Plain {
            double* out;
            int type;
            size_t width;
        } p{out.data(), shape.types[0], two ? size_t(range[1]) : 1};
        return walkWindow(
            name, shape, base, range,
            [](void* context, int first, int n, const void* counts, bool native) {
                const Plain& x = *static_cast<Plain*>(context);
                toDoubles(x.type, counts, size_t(n) * x.width, native,
                          x.out + size_t(first) * x.width);
            },
            &p, reason);
    }

    // Block sums, row by row; block maxima too for a half array, which cannot be read
    // compressed past the channels it holds (those it does not hold read as zero here).
    struct Context {
        std::vector<double>* out;
        int type, f0, f1;
        size_t n0, n1, width;
        bool maximum;
        std::vector<double> values;
    } c{&out, shape.types[0], f0, f1, n0, n1, two ? size_t(range[1]) : 1, mode == RebinMode::max,
        {}};
    // Every number replaces -inf. A NaN never replaces a bin's value, because std::max returns its
    // first argument when the comparison is false.
    if (c.maximum) std::fill(out.begin(), out.end(), -std::numeric_limits<double>::infinity());
    return walkWindow(
        name, shape, base, range,
        [](void* context, int first, int n, const void* counts, bool native) {
            Context& x = *static_cast<Context*>(context);
            x.values.resize(size_t(n) * x.width);
            toDoubles(x.type, counts, x.values.size(), native, x.values.data());
            for (int row = 0; row < n; ++row) {
                // For example, with f0 = 3 and range 10, n0 = 3 and row 9 falls in block 3, which
                // is past the end. Rows only increase within a run, so the rest of the run is
                // skipped too.
                const size_t block = size_t(first + row) / size_t(x.f0);
                if (block >= x.n0) break;
                double* target = x.out->data() + block * x.n1;
                const double* v = x.values.data() + size_t(row) * x.width;
                const size_t f = size_t(x.f1);
                if (x.maximum) {
                    // Column j goes to bin j / f. With f1 = 2, column 5 goes to bin 2. Columns
                    // from n1 * f onward are left out, like leftover rows.
                    for (size_t j = 0; j < x.n1 * f; ++j)
                        target[j / f] = std::max(target[j / f], v[j]);
                    continue;
                }
                for (size_t j = 0; j < x.n1; ++j) {
                    double s = 0;
                    for (size_t k = 0; k < f; ++k)
                        s += v[j * f + k];
                    target[j] += s;
                }
            }
        },
        &c, reason);
}

// Without counts, the result is a total of 0 and a maximum of 0 at the spectrum's base.
int countStats(const std::string& name, CountStats& stats, std::string& reason) {
    SpectrumShape shape;
    if (int rc = describe(name, shape, reason)) return rc;
    stats = CountStats{
        0.0, 0.0, {shape.bases[0], shape.dimensions == 2 ? shape.bases[1] : 0}, shape.hasCounts};
    if (!shape.hasCounts) return 0;
    const size_t width = shape.dimensions == 2 ? size_t(shape.ranges[1]) : 1;
    // Integer counts add exactly in 64 bits; floats in double.
    long long whole = 0;
    double fraction = 0;
    // Only FLOAT32 counts are summed as doubles; every other type is cast to long long before
    // adding.
    const bool isFloat = shape.types[0] == KAP_TYPE_FLOAT32;
    // A NaN count is never the maximum: nothing compares greater than -inf but numbers.
    stats.maximum = -std::numeric_limits<double>::infinity();
    int rc = walkRows(
        name, shape,
        [&](int row, int n, const double* v) {
            const size_t count = size_t(n) * width;
            if (isFloat)
                for (size_t i = 0; i < count; ++i)
                    fraction += v[i];
            else
                for (size_t i = 0; i < count; ++i)
                    whole += (long long)v[i];
            for (size_t i = 0; i < count; ++i) {
                // Strict comparison keeps the first channel, in walk order, among equal maxima.
                if (v[i] > stats.maximum) {
                    stats.maximum = v[i];
                    // The store refuses shapes whose channels pass INT_MAX; the sum is taken
                    // wider all the same.
                    stats.maxChannel[0] = int(int64_t(shape.bases[0]) + row + int64_t(i / width));
                    if (width > 1 || shape.dimensions == 2)
                        stats.maxChannel[1] = int(int64_t(shape.bases[1]) + int64_t(i % width));
                }
            }
        },
        reason);
    if (std::isinf(stats.maximum) && stats.maximum < 0) stats.maximum = 0; // all NaN
    stats.total = isFloat ? fraction : double(whole);
    return rc;
}

// Starts with a 256-byte buffer. If the store reports a length that needs more room and is below
// kMaxText, the buffer grows to length + 1 and the read is retried; a length of 600, for example,
// gives 601 bytes. The text ends at the first NUL.
int readText(const std::string& name, int kind, int number, std::string& text,
             std::string& reason) {
    std::vector<char> buffer(256);
    for (;;) {
        unsigned length = 0;
        if (KAPreadString(name.c_str(), kind, number, buffer.data(), buffer.size(), &length) == 0) {
            text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
            return 0;
        }
        // The retry cannot repeat without end: the buffer grows only when the reported length no
        // longer fits.
        if (KAPerrno == KAP_STATUS_COUNT_TOO_SMALL && length + 1 > buffer.size() &&
            length < kMaxText) {
            buffer.resize(size_t(length) + 1);
            continue;
        }
        reason = KAPerrorReason();
        return int(KAPerrno);
    }
}

// Any read failure yields an empty vector, and the reason is discarded.
std::vector<double> calibration(const std::string& name, int dimension) {
    std::string text, reason;
    if (readText(name, KAP_STRING_CALIBRATION, dimension, text, reason) != 0) return {};
    return parseCalibration(text);
}

// At most KAP_CALIBRATION_MAX coefficients are kept. A count of zero or below gives an empty
// vector.
std::vector<double> parseCalibration(const std::string& text) {
    double a[KAP_CALIBRATION_MAX];
    const int n = KAPparseCalibration(text.c_str(), a, KAP_CALIBRATION_MAX);
    return n > 0 ? std::vector<double>(a, a + n) : std::vector<double>{};
}

// Evaluates the coefficients at `channel` through the store, passing their count along.
double polynomial(const std::vector<double>& coefficients, double channel) {
    return KAPcalibrationEnergy(coefficients.data(), int(coefficients.size()), channel);
}

} // namespace vornview
