/*
 * spectrumdata.h -- what spectool and the spectrum server need from a spectrum beyond the KAP
 * calls: its shape, its counts reduced by blocks, and the totals of its counts.
 *
 * Every function returns 0, or a public status code (0x3000N) with `reason` set to the
 * store's text of the failure (KAPerrorReason()).  They go through the KAP calls alone and
 * leave the default compressions alone, but the library is not reentrant: callers
 * serialise.  Counts are walked a window of rows at a time, straight from the mapping where
 * the store offers a view, so no spectrum is ever copied whole.
 */
#ifndef VORNVIEW_SPECTRUMDATA_H
#define VORNVIEW_SPECTRUMDATA_H

#include "api/kapaccess.h"
#include "api/kapaccess.h"
#include "window/kaptypes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace vornview {

struct SpectrumShape {
    int dimensions;
    int bases[2];
    int ranges[2];
    int types[2]; /* element type codes of arrays 1 and 2; -1 undefined */
    int layouts[2];
    bool native;    /* stored in this host's byte order */
    bool hasCounts; /* array 1 was ever written (else every count reads as zero) */
    /* Channels of array 1 the file holds, in row order: all of them, or the first half for
     * the half layout (layout 1), whose other channels read as zero. */
    int64_t stored;
    std::string created, modified;
};

struct CountStats {
    double total;
    double maximum;
    int maxChannel[2]; /* first channel (row-major) holding the maximum */
    bool hasCounts;
};

enum class RebinMode { sum, max };

/* Longest text a string read delivers; longer stored texts are refused as damaged. */
constexpr size_t kMaxText = 1 << 20;

int describe(const std::string& name, SpectrumShape& shape, std::string& reason);

/* Window [base, base+range) per dimension (the second ignored in 1-D), rebin factors per
 * dimension (at least 1); out gets whole blocks only (range / rebin per dimension), row-major,
 * as doubles: block sums, or block maxima as the compressed read delivers them.  A spectrum
 * never written reads as zeros. */
int readRebinned(const std::string& name, const int base[2], const int range[2], const int rebin[2],
                 RebinMode mode, std::vector<double>& out, std::string& reason);

/* Total and largest count of the whole spectrum (1-D or 2-D). */
int countStats(const std::string& name, CountStats& stats, std::string& reason);

/* A string of any kind (KAP_STRING_*), "" when absent. */
int readText(const std::string& name, int kind, int number, std::string& text, std::string& reason);

/* Coefficients of a calibration text (KAPparseCalibration's grammar), empty when absent or
 * of another form. */
std::vector<double> calibration(const std::string& name, int dimension);
std::vector<double> parseCalibration(const std::string& text);
/* Energy of a channel by the coefficients (KAPcalibrationEnergy). */
double polynomial(const std::vector<double>& coefficients, double channel);

/* A stored element of the other byte order, as this host reads it. */
template <class T> T byteSwapped(T v) {
    if constexpr (sizeof(T) == 1) {
        return v;
    } else {
        using Word = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
        Word w;
        std::memcpy(&w, &v, sizeof w);
        if constexpr (sizeof(T) == 2)
            w = __builtin_bswap16(w);
        else
            w = __builtin_bswap32(w);
        std::memcpy(&v, &w, sizeof w);
        return v;
    }
}

/* Element type names as users see them (uint8 ... float32), "undefined" for another code; the
 * code of a name, of one of its aliases (uchar ... float) or of a digit 0-6, else -1; bytes
 * of a type, 0 for another code. */
const char* typeName(int type);
int typeCode(const std::string& word);
size_t typeSize(int type);
/* The type words for a usage text: the names, the aliases and the codes. */
std::string typeWords();

// Stored names and texts are bytes of unknown encoding. The length of the valid UTF-8
// sequence starting at s[i] (1 to 4; 0 when none starts there: a stray byte, an overlong
// form, a surrogate or a code point past U+10FFFF).
size_t utf8Sequence(const std::string& s, size_t i);
// s with every byte that starts no valid sequence replaced by U+FFFD.
std::string validUtf8(const std::string& s);

/*
 * Walks array 1 of a spectrum in runs of whole rows (a row is one channel of a 1-D spectrum,
 * or a line along dimension 2 of a 2-D one), calling visit(first, n, values) with host-order
 * doubles of rows [first, first + n).  A never-written spectrum is walked as zeros.  Stops
 * early with the status of a failed read.
 */
template <class Visit>
int walkRows(const std::string& name, const SpectrumShape& shape, Visit&& visit,
             std::string& reason);

/* The typed form of walkRows: visit(first, n, pointer, native) with the stored elements of
 * rows [first, first + n), in the file's byte order, valid until the next library call.
 * `type` is the stored type code. */
using RowVisitor = void (*)(void* context, int first, int n, const void* counts, bool native);
int walkStoredRows(const std::string& name, const SpectrumShape& shape, RowVisitor visit,
                   void* context, std::string& reason);

/* Rows [first, first + n) of the window [base, base + range) of array 1 (rows counted from
 * base[0]) as stored: straight in the mapping where the store offers a view (valid until the
 * next library call), else read into scratch.  Zeros for a never-written spectrum. */
struct StoredRows {
    const void* counts;
    bool native; /* counts in host byte order */
};
int readStoredRows(const std::string& name, const SpectrumShape& shape, const int base[2],
                   const int range[2], int first, int n, std::vector<unsigned char>& scratch,
                   StoredRows& rows, std::string& reason);

/* Stored elements (type code, file order when !native) to host-order doubles. */
void toDoubles(int type, const void* counts, size_t n, bool native, double* out);

template <class Visit>
int walkRows(const std::string& name, const SpectrumShape& shape, Visit&& visit,
             std::string& reason) {
    struct Context {
        Visit* visit;
        int type;
        std::vector<double> values;
        size_t width;
    } context{&visit, shape.types[0], {}, size_t(shape.dimensions == 2 ? shape.ranges[1] : 1)};
    return walkStoredRows(
        name, shape,
        [](void* c, int first, int n, const void* counts, bool native) {
            Context& x = *static_cast<Context*>(c);
            x.values.resize(size_t(n) * x.width);
            toDoubles(x.type, counts, x.values.size(), native, x.values.data());
            (*x.visit)(first, n, x.values.data());
        },
        &context, reason);
}

} // namespace vornview

#endif
