/*
 * windowint.h -- helpers shared by the modules of the window layer only (not installed as
 * an interface of the library; every name here is hidden from the shared object).
 */
#ifndef VORN_WINDOWINT_H
#define VORN_WINDOWINT_H

#include "window/format.h"
#include "support/kaperror.h"
#include "window/vornwindow.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

extern "C" {
/* Write-direction converter: count elements of the type in typeWord's low byte, in the order
 * its host-order bit gives, into dstType at destination in the file's byte order (magic as
 * in vornRetype). The source is only read. ORs VORN_STATUS_DONE into the status word when
 * any other bit of it is set. Source and destination must not overlap unless the run is a
 * plain copy. */
void* vornRetypeWrite(uint32_t magic, const void* source, void* destination, int32_t count,
                      int32_t typeWord, int32_t dstType, uint32_t* status);
/* Sizes 2 and 4: each source element byte-reversed into a destination that does not
 * overlap the source. Size 1: overlap-safe copy of count bytes. Other sizes, or count <= 0:
 * nothing. */
void byte_swap_copy(void* destination, const void* source, int32_t count, int32_t size);
/* Absolute coordinates of window element offset (row-major over the window ranges, which
 * must all be positive); returns the remainder, 0 whenever dimensions >= 1. */
uint32_t vornGetCoords(uint32_t* coordinates, const int32_t* windowBase, const int32_t* windowRange,
                       int32_t dimensions, uint32_t offset);
}

namespace vornwin {

// Format and type knowledge comes from its one home.
using namespace vornfmt;

inline bool isTwin(int32_t a, int32_t b) {
    return a != b && a < VORN_TYPE_FLOAT && b < VORN_TYPE_FLOAT && (a >> 1) == (b >> 1);
}

// Unaligned loads and stores of an element that reverse the bytes when Swap is set (counts
// may sit at any address in a caller's buffer).
template <size_t N> struct Bits;
template <> struct Bits<1> { using type = uint8_t; };
template <> struct Bits<2> { using type = uint16_t; };
template <> struct Bits<4> { using type = uint32_t; };

inline uint8_t bswap(uint8_t v) {
    return v;
}
inline uint16_t bswap(uint16_t v) {
    return __builtin_bswap16(v);
}
inline uint32_t bswap(uint32_t v) {
    return __builtin_bswap32(v);
}

// Vector forms of the reversal, in shifts and masks: the baseline instruction set has no
// byte shuffle, and the compiler does not vectorise a loop of scalar byte swaps.
typedef uint16_t V8u16 __attribute__((vector_size(16)));
typedef uint32_t V4u32 __attribute__((vector_size(16)));
inline V8u16 bswapVec(V8u16 v) {
    return v << 8 | v >> 8;
}
inline V4u32 bswapVec(V4u32 v) {
    return v << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
}

// Reverses each of N elements of B (a whole number of vectors) from s into d.
template <class B, size_t N> inline void swapVectors(uint8_t* d, const uint8_t* s) {
    using V = std::conditional_t<sizeof(B) == 2, V8u16, V4u32>;
    static_assert(sizeof(B) > 1 && N * sizeof(B) % sizeof(V) == 0, "whole vectors only");
    for (size_t i = 0; i < N * sizeof(B); i += sizeof(V)) {
        V v;
        std::memcpy(&v, s + i, sizeof v);
        storeWholeVector<B>(d + i, bswapVec(v));
    }
}

// Reverses each of n elements of B from s into d, each stored whole; d may equal s (not
// otherwise overlap).
template <class B> inline void swapElements(uint8_t* d, const uint8_t* s, size_t n) {
    if constexpr (sizeof(B) == 1) {
        if (d != s) copyWhole<B>(d, s, n);
    } else {
        using V = std::conditional_t<sizeof(B) == 2, V8u16, V4u32>;
        constexpr size_t per = sizeof(V) / sizeof(B);
        size_t i = 0;
        for (; i + per <= n; i += per) {
            V v;
            std::memcpy(&v, s + i * sizeof(B), sizeof v);
            storeWholeVector<B>(d + i * sizeof(B), bswapVec(v));
        }
        for (; i < n; ++i) {
            B b;
            std::memcpy(&b, s + i * sizeof(B), sizeof b);
            storeWhole<B>(d + i * sizeof(B), bswap(b));
        }
    }
}

template <class T, bool Swap> inline T load(const uint8_t* p) {
    T v;
    if constexpr (Swap && sizeof(T) > 1) {
        typename Bits<sizeof(T)>::type b;
        std::memcpy(&b, p, sizeof b);
        b = bswap(b);
        std::memcpy(&v, &b, sizeof v);
    } else {
        std::memcpy(&v, p, sizeof v);
    }
    return v;
}

// One element stored by one plain store of its width (a converted run is no copy, so no
// compiler makes a library call of it, and vectorised it stores whole vectors).
template <class T, bool Swap> inline void store(uint8_t* p, T v) {
    if constexpr (Swap && sizeof(T) > 1) {
        typename Bits<sizeof(T)>::type b;
        std::memcpy(&b, &v, sizeof b);
        *reinterpret_cast<typename Whole<decltype(b)>::Scalar*>(p) = bswap(b);
    } else {
        *reinterpret_cast<typename Whole<T>::Scalar*>(p) = v;
    }
}

// Byte order of a run's source and destination.
enum Order : int { kHostToHost = 0, kSwapToSwap = 1, kHostToSwap = 2, kSwapToHost = 3 };
inline Order orderOf(bool srcSwapped, bool dstSwapped) {
    return srcSwapped ? (dstSwapped ? kSwapToSwap : kSwapToHost)
                      : (dstSwapped ? kHostToSwap : kHostToHost);
}

// Converts n elements element by element (valid type codes; source and destination do not
// overlap). Returns true when any element was out of range for dstType.
bool convertRun(Order order, int32_t srcType, int32_t dstType, const void* src, void* dst,
                size_t n);
// True when any of n elements has the top bit of its value set; swapped: stored reversed.
bool anyTopBit(int32_t type, bool swapped, const void* src, size_t n);

// The parts of a spectrum header the window routines use, in host order.
struct Geometry {
    uint32_t magic;
    bool swapped;
    int32_t dims;
    int32_t base[kMaxDims];
    int32_t range[kMaxDims];
};

// Reads the geometry; refuses a null header or dimensions outside 0..8.
bool loadGeometry(const void* header, Geometry& g);
// Refuses an invalid type, a window not inside the array in every used dimension, or an
// array beyond 2^31 - 1 bytes. On success, elements = number of window elements.
bool checkWindow(const Geometry& g, int32_t arrayType, const int32_t* windowBase,
                 const int32_t* windowRange, uint64_t& elements);
// checkWindow, then refuses an invalid caller element type, a null array or caller buffer,
// or a negative offset: everything a transfer between the two needs.
bool checkTransfer(const Geometry& g, int32_t arrayType, int32_t callerType, const void* array,
                   const void* buffer, const int32_t* windowBase, const int32_t* windowRange,
                   int32_t offset, uint64_t& elements);
// True when the window's elements form one run of stored elements.
bool isContiguous(const Geometry& g, const int32_t* windowBase, const int32_t* windowRange);
// Element index of absolute coordinates in the array.
uint32_t indexOf(const Geometry& g, const uint32_t* coordinates);

// Lowers count to the elements left after offset (none when offset lies beyond them), so
// that no run passes the window's end whatever the caller's count says.
inline uint32_t clampCount(uint64_t elements, int32_t offset, int32_t count) {
    if (count <= 0 || offset < 0 || uint64_t(offset) >= elements) return 0;
    const uint64_t left = elements - uint64_t(offset);
    return uint32_t(uint64_t(count) < left ? uint64_t(count) : left);
}

} // namespace vornwin

#endif /* VORN_WINDOWINT_H */
