/*
 * resize2 -- block-maximum compressed reads, one member per stored element type.
 *
 * The window is reduced a strip of output columns at a time: accumulators on the stack are
 * folded with each stored row of the blocks in turn, so the counts are read row by row,
 * once, in address order. Common block widths get their own vectorisable loops.
 */
#include "window/windowint.h"

#include <algorithm>

using namespace vornwin;

namespace {

// Output columns per strip; the accumulators must stay on the stack (no allocation).
constexpr size_t kStrip = 512;
// Output columns per vectorised step inside a strip.
constexpr size_t kStep = 16;

// A not-a-number never replaces the accumulator: the comparison is false for it.
template <class T> inline T maxOf(T acc, T v) {
    return v > acc ? v : acc;
}

// Stored elements of a whole step of columns, in host order: reversed ones pass through a
// local copy first, so the folding loops never hold a byte swap (which does not vectorise).
template <class T, bool Swap, size_t Elems> struct HostRun {
    alignas(16) uint8_t local[Swap && sizeof(T) > 1 ? Elems * sizeof(T) : 1];
    const uint8_t* operator()(const uint8_t* p) {
        if constexpr (Swap && sizeof(T) > 1) {
            swapVectors<typename Bits<sizeof(T)>::type, Elems>(local, p);
            return local;
        } else {
            return p;
        }
    }
};

// acc[c] = max(acc[c], the by elements of row from c * by on), for c < n.
template <class T, bool Swap, int BY>
void foldRow(T* __restrict acc, const uint8_t* __restrict row, size_t n, uint32_t by) {
    size_t c = 0;
    if constexpr (BY > 0) {
        HostRun<T, Swap, kStep * BY> host;
        for (; c + kStep <= n; c += kStep) {
            const uint8_t* p = host(row + c * BY * sizeof(T));
            for (size_t i = 0; i < kStep; ++i) {
                T m = acc[c + i];
                for (int l = 0; l < BY; ++l)
                    m = maxOf(m, load<T, false>(p + (i * BY + size_t(l)) * sizeof(T)));
                acc[c + i] = m;
            }
        }
    }
    for (; c < n; ++c) {
        T m = acc[c];
        const uint8_t* p = row + c * size_t(by) * sizeof(T);
        for (uint32_t l = 0; l < by; ++l)
            m = maxOf(m, load<T, Swap>(p + l * sizeof(T)));
        acc[c] = m;
    }
}

// Blocks a whole number of vectors wide: per column, one accumulator per vector lane, so the
// rows fold with plain vertical maxima; the lanes are folded together once at the end.
template <class T, bool Swap, int BY>
void foldLanes(T* __restrict lanes, const uint8_t* __restrict row, size_t n) {
    constexpr size_t L = 16 / sizeof(T);
    HostRun<T, Swap, kStep * BY> host;
    size_t c = 0;
    for (; c + kStep <= n; c += kStep) {
        const uint8_t* p = host(row + c * BY * sizeof(T));
        for (size_t i = 0; i < kStep; ++i)
            for (size_t b = 0; b < BY / L; ++b)
                for (size_t j = 0; j < L; ++j) {
                    T& a = lanes[(c + i) * L + j];
                    a = maxOf(a, load<T, false>(p + (i * BY + b * L + j) * sizeof(T)));
                }
    }
    for (; c < n; ++c)
        for (size_t e = 0; e < size_t(BY); ++e) {
            T& a = lanes[c * L + e % L];
            a = maxOf(a, load<T, Swap>(row + (c * BY + e) * sizeof(T)));
        }
}

// One strip of n output columns: acc[c] = the block maximum (at least 0) of column c over
// rows stored rows rowBytes apart, starting at first.
template <class T> using StripFn = void (*)(T*, const uint8_t*, size_t, uint32_t, size_t, uint32_t);

template <class T, bool Swap, int BY>
void reduceStrip(T* acc, const uint8_t* first, size_t rowBytes, uint32_t rows, size_t n,
                 uint32_t by) {
    constexpr size_t L = 16 / sizeof(T);
    if constexpr (BY > 0 && BY % L == 0) {
        alignas(16) T lanes[kStrip * L];
        std::fill(lanes, lanes + n * L, T(0));
        for (uint32_t k = 0; k < rows; ++k)
            foldLanes<T, Swap, BY>(lanes, first + k * rowBytes, n);
        for (size_t c = 0; c < n; ++c) {
            T m = T(0);
            for (size_t j = 0; j < L; ++j)
                m = maxOf(m, lanes[c * L + j]);
            acc[c] = m;
        }
    } else {
        std::fill(acc, acc + n, T(0));
        for (uint32_t k = 0; k < rows; ++k)
            foldRow<T, Swap, BY>(acc, first + k * rowBytes, n, by);
    }
}

template <class T, bool Swap> StripFn<T> pickStrip(uint32_t by) {
    switch (by) {
    case 1:
        return reduceStrip<T, Swap, 1>;
    case 2:
        return reduceStrip<T, Swap, 2>;
    case 4:
        return reduceStrip<T, Swap, 4>;
    case 8:
        return reduceStrip<T, Swap, 8>;
    case 16:
        return reduceStrip<T, Swap, 16>;
    default:
        return reduceStrip<T, Swap, 0>;
    }
}

template <int Type>
void* compressedRead(const void* array, void* destination, const void* header, int32_t arrayType,
                     int32_t destType, int32_t* wbase, int32_t* wrange, int32_t* factors,
                     int32_t offset, int32_t count, uint32_t* status) {
    using T = typename Elem<Type>::type;
    Geometry g;
    if (!loadGeometry(header, g)) return nullptr;
    if (g.dims > 2) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot compress a spectrum of more than 2 dimensions");
        return nullptr;
    }
    if (g.dims < 1) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot compress a spectrum without dimensions");
        return nullptr;
    }
    if (arrayType != Type) {
        vornFailLog(KAP_ERR_PARAMETER, "Invalid element type");
        return nullptr;
    }
    if (factors == nullptr) {
        vornFailLog(KAP_ERR_PARAMETER, "Compression factors not given");
        return nullptr;
    }
    uint64_t elements;
    if (!checkTransfer(g, Type, destType, array, destination, wbase, wrange, offset, elements))
        return nullptr;
    if (g.dims == 1) {
        wbase[1] = 0;
        wrange[1] = 1;
        factors[1] = 1;
    }
    const uint32_t cx = uint32_t(std::max(factors[0], 1));
    const uint32_t cy = g.dims == 2 ? uint32_t(std::max(factors[1], 1)) : 1u;
    const uint32_t nx = uint32_t(wrange[0]) / cx;
    const uint32_t ny = g.dims == 2 ? uint32_t(wrange[1]) / cy : 1u;

    // A one-dimensional window is one row of nx blocks of cx channels; a two-dimensional one
    // is nx rows of ny blocks, each cx stored rows of cy channels.
    size_t start, rowStride;
    uint32_t outRows, outCols, blockRows, blockCols;
    if (g.dims == 1) {
        start = size_t(uint32_t(wbase[0]) - uint32_t(g.base[0]));
        rowStride = 0;
        outRows = 1, outCols = nx, blockRows = 1, blockCols = cx;
    } else {
        rowStride = size_t(g.range[1]);
        start = size_t(uint32_t(wbase[0]) - uint32_t(g.base[0])) * rowStride +
                size_t(uint32_t(wbase[1]) - uint32_t(g.base[1]));
        outRows = nx, outCols = ny, blockRows = cx, blockCols = cy;
    }

    uint32_t scratch = 0;
    if (status == nullptr) status = &scratch;
    uint32_t left = clampCount(uint64_t(outRows) * outCols, offset, count);
    if (left > 0) {
        const StripFn<T> strip =
            g.swapped ? pickStrip<T, true>(blockCols) : pickStrip<T, false>(blockCols);
        const uint8_t* counts = static_cast<const uint8_t*>(array);
        uint8_t* out = static_cast<uint8_t*>(destination);
        const size_t dsize = size_t(kElemSize[destType]);
        bool bad = false;
        uint32_t r = uint32_t(offset) / outCols, c = uint32_t(offset) % outCols;
        T acc[kStrip];
        while (left > 0) {
            const uint32_t end = uint32_t(std::min<uint64_t>(outCols, uint64_t(c) + left));
            for (uint32_t cs = c; cs < end; cs += uint32_t(kStrip)) {
                const size_t len = std::min<size_t>(kStrip, end - cs);
                const size_t first =
                    size_t(r) * blockRows * rowStride + start + size_t(cs) * blockCols;
                strip(acc, counts + first * sizeof(T), rowStride * sizeof(T), blockRows, len,
                      blockCols);
                if (destType == Type)
                    std::memcpy(out, acc, len * sizeof(T));
                else
                    bad |= convertRun(kHostToHost, Type, destType, acc, out, len);
                out += len * dsize;
            }
            left -= end - c;
            ++r;
            c = 0;
        }
        if (bad) *status |= VORN_STATUS_RANGE;
    }
    *status |= VORN_STATUS_DONE;
    return destination;
}

} // namespace

#define VORN_RESIZE_MEMBER(name, type)                                                             \
    VORN_EXPORT void* name(const void* array, void* destination, const void* header,               \
                           int32_t arrayType, int32_t destType, int32_t* windowBase,               \
                           int32_t* windowRange, int32_t* factors, int32_t offset, int32_t count,  \
                           uint32_t* status) {                                                     \
        return compressedRead<type>(array, destination, header, arrayType, destType, windowBase,   \
                                    windowRange, factors, offset, count, status);                  \
    }

extern "C" {
VORN_RESIZE_MEMBER(vornResize2_uchar, VORN_TYPE_UCHAR)
VORN_RESIZE_MEMBER(vornResize2_char, VORN_TYPE_CHAR)
VORN_RESIZE_MEMBER(vornResize2_uint16, VORN_TYPE_UINT16)
VORN_RESIZE_MEMBER(vornResize2_int16, VORN_TYPE_INT16)
VORN_RESIZE_MEMBER(vornResize2_uint32, VORN_TYPE_UINT32)
VORN_RESIZE_MEMBER(vornResize2_int32, VORN_TYPE_INT32)
VORN_RESIZE_MEMBER(vornResize2_float, VORN_TYPE_FLOAT)
} // extern "C"
