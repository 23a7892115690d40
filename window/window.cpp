/*
 * window -- run converters and rectangular windows over stored arrays.
 *
 * A run is converted by one kernel chosen once from a table indexed by byte order, source
 * type and destination type; every kernel is the same template, which works in fixed-size
 * chunks so that the compiler vectorises it even at -O2.
 */
#include "window/windowint.h"

#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornwin {
namespace {

// Elements per vectorised chunk; the tail of a run goes through the same code one by one.
constexpr size_t kChunk = 64;

// Float to integer: truncation toward zero into a signed intermediate of this width (its
// most negative value when the float does not fit or is not a number), the destination
// keeping the low-order bits. The range test uses the float itself, except for uint16,
// which tests the intermediate -- so a not-a-number is out of range only there.
template <class D> struct FloatRule;
template <> struct FloatRule<uint8_t> {
    using I = int16_t;
    static constexpr bool kTestIntermediate = false;
    static constexpr float kLo = 0.0f, kHi = 255.0f;
};
template <> struct FloatRule<int8_t> {
    using I = int16_t;
    static constexpr bool kTestIntermediate = false;
    static constexpr float kLo = -128.0f, kHi = 127.0f;
};
template <> struct FloatRule<uint16_t> {
    using I = int32_t;
    static constexpr bool kTestIntermediate = true;
    static constexpr float kLo = 0.0f, kHi = 65535.0f;
};
template <> struct FloatRule<int16_t> {
    using I = int16_t;
    static constexpr bool kTestIntermediate = false;
    static constexpr float kLo = -32768.0f, kHi = 32767.0f;
};
template <> struct FloatRule<uint32_t> {
    using I = int64_t;
    static constexpr bool kTestIntermediate = false;
    static constexpr float kLo = 0.0f, kHi = 4294967296.0f;
};
template <> struct FloatRule<int32_t> {
    using I = int32_t;
    static constexpr bool kTestIntermediate = false;
    static constexpr float kLo = -2147483648.0f, kHi = 2147483648.0f;
};

// One element; sets bad to non-zero when v does not fit D. Never clamps. Exact is false on
// the fast pass of float to uint32, which covers [-2^31, 2^32) and sets rare for any other
// value; the chunk is then converted again with Exact set.
template <class S, class D, bool Exact> inline D convertValue(S v, unsigned& bad, unsigned& rare) {
    (void)rare;
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else if constexpr (std::is_integral_v<S> && std::is_integral_v<D>) {
        // Compared in the source type, against the destination's limits where they are
        // narrower: no 64-bit lanes.
        using SL = std::numeric_limits<S>;
        using DL = std::numeric_limits<D>;
        if constexpr (int64_t(DL::min()) > int64_t(SL::min())) bad |= unsigned(v < S(DL::min()));
        if constexpr (uint64_t(DL::max()) < uint64_t(SL::max())) bad |= unsigned(v > S(DL::max()));
        return D(std::make_unsigned_t<D>(v)); // low-order bits, two's complement
    } else if constexpr (std::is_same_v<S, uint32_t>) {
        // Unsigned to float without an unsigned vector conversion: both halves convert
        // exactly, the scaling is exact, and the one addition rounds to nearest, ties to even.
        return float(int32_t(v >> 16)) * 65536.0f + float(int32_t(v & 0xFFFFu));
    } else if constexpr (std::is_integral_v<S>) {
        return float(v); // round to nearest, ties to even
    } else {
        using R = FloatRule<D>;
        using I = typename R::I;
        constexpr float lowest = float(std::numeric_limits<I>::min());
        // Values in (lowest - 1, lowest) truncate to lowest, which is also what a misfit
        // yields, so testing against lowest itself loses nothing. NaN fails both tests.
        // Bitwise & rather than &&: a second comparison made conditional could trap, which
        // keeps the compiler from vectorising the loop.
        const bool fits = (v >= lowest) & (v < -lowest);
        if constexpr (std::is_same_v<I, int64_t> && !Exact) {
            // In 32-bit lanes. Floats in [2^31, 2^32) all have exponent 31, so their value is
            // the mantissa with its leading 1, shifted up by 8.
            const bool fast = (v >= -2147483648.0f) & (v < 4294967296.0f);
            rare |= unsigned(!fast);
            const bool high = v >= 2147483648.0f;
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            const uint32_t highValue = ((bits & 0x7FFFFFu) | 0x800000u) << 8;
            const float low = (fast & !high) ? v : 0.0f;
            bad |= unsigned(v < R::kLo) | unsigned(v > R::kHi);
            return D(high ? highValue : uint32_t(int32_t(low)));
        }
        if constexpr (sizeof(I) < 4) {
            // A 16-bit intermediate is held in 32 bits, the width the vector unit truncates
            // to: it has the same low-order bits, and the lanes never change width.
            const int32_t t =
                fits ? int32_t(fits ? v : 0.0f) : int32_t(std::numeric_limits<I>::min());
            bad |= unsigned(v < R::kLo) | unsigned(v > R::kHi);
            return D(std::make_unsigned_t<D>(uint32_t(t)));
        } else {
            const I t = fits ? I(fits ? v : 0.0f) : std::numeric_limits<I>::min();
            if constexpr (R::kTestIntermediate)
                bad |= unsigned(t < I(R::kLo)) | unsigned(t > I(R::kHi));
            else
                bad |= unsigned(v < R::kLo) | unsigned(v > R::kHi);
            return D(std::make_unsigned_t<D>(std::make_unsigned_t<I>(t)));
        }
    }
}

#if defined(__SSE2__)
// Float to the integers with a 16-bit intermediate: uchar, char and int16.
template <class S, class D>
constexpr bool kFloatToSmall = std::is_same_v<S, float> &&
                               (std::is_same_v<D, uint8_t> || std::is_same_v<D, int8_t> ||
                                std::is_same_v<D, int16_t>);

// The same rule as convertValue, 16 elements at a time (N a multiple of 16). SSE2 has no
// truncating narrowing, and the compiler emulates one with chains of unpacks that cost more
// than the conversion; sign-extending the low-order bits the destination keeps makes the
// saturating packs exact.
template <class D, size_t N> inline unsigned floatToSmallChunk(const uint8_t* s, uint8_t* d) {
    static_assert(N % 16 == 0, "whole groups of 16 only");
    using R = FloatRule<D>;
    constexpr int keep = 32 - 8 * int(sizeof(D));
    const __m128 lowest = _mm_set1_ps(-32768.0f), limit = _mm_set1_ps(32768.0f);
    const __m128 lo = _mm_set1_ps(R::kLo), hi = _mm_set1_ps(R::kHi);
    const __m128i misfit = _mm_set1_epi32(-32768);
    __m128i bad = _mm_setzero_si128();
    for (size_t i = 0; i < N; i += 16) {
        __m128i t[4];
        for (size_t k = 0; k < 4; ++k) {
            const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(s + (i + 4 * k) * 4));
            const __m128i fits =
                _mm_castps_si128(_mm_and_ps(_mm_cmpge_ps(v, lowest), _mm_cmplt_ps(v, limit)));
            const __m128i x = _mm_or_si128(_mm_and_si128(fits, _mm_cvttps_epi32(v)),
                                           _mm_andnot_si128(fits, misfit));
            bad = _mm_or_si128(
                bad, _mm_castps_si128(_mm_or_ps(_mm_cmplt_ps(v, lo), _mm_cmpgt_ps(v, hi))));
            t[k] = _mm_srai_epi32(_mm_slli_epi32(x, keep), keep);
        }
        const __m128i a = _mm_packs_epi32(t[0], t[1]), b = _mm_packs_epi32(t[2], t[3]);
        if constexpr (sizeof(D) == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packs_epi16(a, b));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i + 16), b);
        }
    }
    return unsigned(_mm_movemask_epi8(bad));
}
#endif

template <class S, class D, size_t N, bool Exact>
inline unsigned convertChunk(const uint8_t* __restrict s, uint8_t* __restrict d, unsigned& rare) {
#if defined(__SSE2__)
    if constexpr (kFloatToSmall<S, D>) return floatToSmallChunk<D, N>(s, d);
#endif
    unsigned bad = 0;
    for (size_t i = 0; i < N; ++i)
        store<D, false>(d + i * sizeof(D),
                        convertValue<S, D, Exact>(load<S, false>(s + i * sizeof(S)), bad, rare));
    return bad;
}

// Host-order conversion of whole chunks, with reversed sources brought into host order in a
// local chunk first and reversed results passing through another: every loop stays simple
// enough to vectorise.
template <class S, class D, bool SwapIn, bool SwapOut>
bool convertKernel(const void* src, void* dst, size_t n) {
    constexpr bool swapIn = SwapIn && sizeof(S) > 1, swapOut = SwapOut && sizeof(D) > 1;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    alignas(16) uint8_t in[kChunk * sizeof(S)];
    alignas(16) uint8_t out[kChunk * sizeof(D)];
    unsigned bad = 0, rare = 0;
    size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        const uint8_t* cs = s + i * sizeof(S);
        uint8_t* cd = d + i * sizeof(D);
        if constexpr (swapIn) {
            swapVectors<typename Bits<sizeof(S)>::type, kChunk>(in, cs);
            cs = in;
        }
        uint8_t* target = swapOut ? out : cd;
        unsigned b = convertChunk<S, D, kChunk, false>(cs, target, rare);
        if (rare) { // only float to uint32 ever sets it
            b = convertChunk<S, D, kChunk, true>(cs, target, rare);
            rare = 0;
        }
        if constexpr (swapOut) swapVectors<typename Bits<sizeof(D)>::type, kChunk>(cd, out);
        bad |= b;
    }
    for (; i < n; ++i)
        store<D, SwapOut>(d + i * sizeof(D),
                          convertValue<S, D, true>(load<S, SwapIn>(s + i * sizeof(S)), bad, rare));
    return bad != 0;
}

using Kernel = bool (*)(const void*, void*, size_t);

template <int Mode, int Pair> bool kernelFor(const void* src, void* dst, size_t n) {
    using S = typename Elem<Pair / VORN_NTYPES>::type;
    using D = typename Elem<Pair % VORN_NTYPES>::type;
    return convertKernel < S, D, Mode == kSwapToSwap || Mode == kSwapToHost,
           Mode == kSwapToSwap || Mode == kHostToSwap > (src, dst, n);
}

template <int Mode, int... Pair>
constexpr std::array<Kernel, VORN_NTYPES * VORN_NTYPES>
kernelRow(std::integer_sequence<int, Pair...>) {
    return {{&kernelFor<Mode, Pair>...}};
}

using PairSeq = std::make_integer_sequence<int, VORN_NTYPES * VORN_NTYPES>;
constexpr std::array<std::array<Kernel, VORN_NTYPES * VORN_NTYPES>, 4> kKernels = {
    {kernelRow<kHostToHost>(PairSeq{}), kernelRow<kSwapToSwap>(PairSeq{}),
     kernelRow<kHostToSwap>(PairSeq{}), kernelRow<kSwapToHost>(PairSeq{})}};

// OR of all elements: its top bit is set when any element's is. Reversal commutes with OR,
// so a swapped run is reversed once at the end.
template <class B> bool topBitKernel(const void* src, size_t n, bool swapped) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    B acc = 0;
    size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        B part = 0;
        for (size_t j = 0; j < kChunk; ++j)
            part |= load<B, false>(s + (i + j) * sizeof(B));
        acc |= part;
    }
    for (; i < n; ++i)
        acc |= load<B, false>(s + i * sizeof(B));
    if (swapped) acc = bswap(acc);
    return (acc >> (8 * sizeof(B) - 1)) != 0;
}

// In place (dst == src) or between buffers that do not overlap.
void swapRun(void* dst, const void* src, size_t n, int32_t size) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (size == 2)
        swapElements<uint16_t>(d, s, n);
    else if (size == 4)
        swapElements<uint32_t>(d, s, n);
}

// A same-type run into counts: each element stored whole (size 1, 2 or 4).
void copyRun(void* dst, const void* src, size_t n, int32_t size) {
    if (size == 1)
        copyWhole<uint8_t>(dst, src, n);
    else if (size == 2)
        copyWhole<uint16_t>(dst, src, n);
    else
        copyWhole<uint32_t>(dst, src, n);
}

inline bool windowDebug() {
    return (kapDebug & KAP_DEBUG_WINDOW) != 0;
}

// Addresses for the debug lines only; computed as integers since they may lie outside any
// object.
inline const void* addr(const void* p, int64_t delta) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(delta));
}

inline void conversionLine(void* destination, int32_t count, int32_t dstType) {
    if (!windowDebug()) return;
    const int64_t m = validType(dstType) ? int64_t(count) * kElemSize[dstType] : 0;
    vornDebugMessage("Writing %d bytes to buffer at 0x%p to 0x%p (%d bytes)\n", int(m), destination,
                     addr(destination, 8191), 8192);
}

inline uint32_t readWord(const void* header, size_t offset) {
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(header) + offset, sizeof w);
    return w;
}

// Window walk shared by reads and writes: calls run(elementIndex, length) for each run of
// stored elements, in window order, for count elements from window element offset on.
// The caller has validated the window and clamped count to the elements left.
template <class Run>
void walkWindow(const Geometry& g, const int32_t* wbase, const int32_t* wrange, uint32_t offset,
                uint32_t count, Run run) {
    if (count == 0) return;
    if (g.dims <= 1 || isContiguous(g, wbase, wrange)) {
        uint32_t coords[kMaxDims];
        for (int d = 0; d < g.dims; ++d)
            coords[d] = uint32_t(wbase[d]);
        run(indexOf(g, coords) + offset, count);
        return;
    }
    const int last = g.dims - 1;
    uint32_t coords[kMaxDims];
    vornGetCoords(coords, wbase, wrange, g.dims, offset);
    uint32_t len = uint32_t(wbase[last]) + uint32_t(wrange[last]) - coords[last];
    for (;;) {
        if (len > count) len = count;
        run(indexOf(g, coords), len);
        count -= len;
        if (count == 0 || vornNextRow(coords, wbase, wrange, g.dims) != 0) return;
        len = uint32_t(wrange[last]);
    }
}

} // namespace

bool convertRun(Order order, int32_t srcType, int32_t dstType, const void* src, void* dst,
                size_t n) {
    if (!validType(srcType) || !validType(dstType) || n == 0) return false;
    return kKernels[size_t(order)][size_t(srcType * VORN_NTYPES + dstType)](src, dst, n);
}

bool anyTopBit(int32_t type, bool swapped, const void* src, size_t n) {
    if (!validType(type)) return false;
    return visitType(type, [&](auto t) {
        using B = typename Bits<sizeof(typename decltype(t)::type)>::type;
        return topBitKernel<B>(src, n, swapped);
    });
}

bool loadGeometry(const void* header, Geometry& g) {
    if (header == nullptr) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot find spectrum header");
        return false;
    }
    g.magic = readWord(header, kMagicAt);
    g.swapped = foreignOrder(g.magic);
    const int32_t dims = int32_t(hostWord(g.magic, readWord(header, kDimensionsAt)));
    if (dims < 0 || dims > kMaxDims) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "Invalid number of dimensions in spectrum header");
        return false;
    }
    g.dims = dims;
    for (int d = 0; d < kMaxDims; ++d) {
        g.base[d] = int32_t(hostWord(g.magic, readWord(header, kBaseAt + 4 * size_t(d))));
        g.range[d] = int32_t(hostWord(g.magic, readWord(header, kRangeAt + 4 * size_t(d))));
    }
    return true;
}

bool checkWindow(const Geometry& g, int32_t arrayType, const int32_t* wbase, const int32_t* wrange,
                 uint64_t& elements) {
    if (!validType(arrayType)) {
        vornFailLog(KAP_ERR_PARAMETER, "Invalid element type");
        return false;
    }
    if (g.dims > 0 && (wbase == nullptr || wrange == nullptr)) {
        vornFailLog(KAP_ERR_PARAMETER, "Window not given");
        return false;
    }
    uint64_t bytes = uint64_t(kElemSize[arrayType]);
    elements = 1;
    for (int d = 0; d < g.dims; ++d) {
        if (g.range[d] <= 0) {
            vornFailLog(KAP_ERR_DATA_ACCESS, "Invalid range in spectrum header");
            return false;
        }
        bytes *= uint64_t(g.range[d]);
        if (bytes > uint64_t(std::numeric_limits<int32_t>::max())) {
            vornFailLog(KAP_ERR_DATA_ACCESS, "Spectrum array too large");
            return false;
        }
        const int64_t first = wbase[d], n = wrange[d];
        if (n <= 0 || first < g.base[d] || first + n > int64_t(g.base[d]) + g.range[d]) {
            vornFailLog(KAP_ERR_PARAMETER, "Window outside the spectrum");
            return false;
        }
        elements *= uint64_t(n);
    }
    return true;
}

bool checkTransfer(const Geometry& g, int32_t arrayType, int32_t callerType, const void* array,
                   const void* buffer, const int32_t* wbase, const int32_t* wrange, int32_t offset,
                   uint64_t& elements) {
    if (!checkWindow(g, arrayType, wbase, wrange, elements)) return false;
    if (!validType(callerType)) {
        vornFailLog(KAP_ERR_PARAMETER, "Invalid element type");
        return false;
    }
    if (array == nullptr || buffer == nullptr) {
        vornFailLog(KAP_ERR_PARAMETER, "Counts or buffer not given");
        return false;
    }
    if (offset < 0) {
        vornFailLog(KAP_ERR_PARAMETER, "Invalid window offset");
        return false;
    }
    return true;
}

bool isContiguous(const Geometry& g, const int32_t* wbase, const int32_t* wrange) {
    for (int d = 1; d < g.dims; ++d)
        if (wbase[d] != g.base[d] || wrange[d] != g.range[d]) return false;
    return true;
}

uint32_t indexOf(const Geometry& g, const uint32_t* coords) {
    uint32_t index = 0, stride = 1;
    for (int d = g.dims - 1; d >= 0; --d) {
        index += (coords[d] - uint32_t(g.base[d])) * stride;
        stride *= uint32_t(g.range[d]);
    }
    return index;
}

} // namespace vornwin

using namespace vornwin;

extern "C" {

VORN_EXPORT void byte_swap_buffer(void* buffer, int32_t count, int32_t size) {
    if (buffer == nullptr || int64_t(count) * size <= 0) return;
    swapRun(buffer, buffer, size_t(count), size);
}

void byte_swap_copy(void* destination, const void* source, int32_t count, int32_t size) {
    if (count <= 0 || destination == nullptr || source == nullptr) return;
    if (size == 1)
        copyWhole<uint8_t>(destination, source, size_t(count));
    else
        swapRun(destination, source, size_t(count), size);
}

VORN_EXPORT void* vornRetype(uint32_t magic, const void* source, void* destination, int32_t count,
                             int32_t srcType, int32_t dstType, uint32_t* status) {
    uint32_t scratch = 0;
    if (status == nullptr) status = &scratch;
    // Converters never fail: a run they cannot address is not converted.
    if (!validType(srcType) || source == nullptr || destination == nullptr) return destination;
    const int64_t n = int64_t(count) * kElemSize[srcType];
    const bool native = !foreignOrder(magic);
    if (windowDebug()) {
        vornDebugMessage("vornRetype: Reading %d bytes from %p to 0x%p\n", int(n), source,
                         addr(source, n - 1));
        vornDebugMessage("And copying it to 0x%p\n", destination);
        if (native) {
            vornDebugMessage("reType: Reading %d bytes up to 0x%p\n", int(n), addr(source, n));
        } else {
            vornDebugMessage("reTypeSwapped: Reading %d bytes up to 0x%p\n", int(n),
                             addr(source, n));
            vornDebugMessage("ReTypeSwapped: from type %d to %d\n", srcType, dstType);
        }
    }
    const size_t elems = count > 0 ? size_t(count) : 0;
    if (srcType == dstType || isTwin(srcType, dstType)) {
        // A plain copy keeps the file's byte order; only a native copy reports bit 0.
        if (srcType != dstType && anyTopBit(srcType, !native, source, elems))
            *status |= VORN_STATUS_RANGE;
        if (native) *status |= VORN_STATUS_DONE;
        if (elems) std::memmove(destination, source, elems * size_t(kElemSize[srcType]));
        return destination;
    }
    conversionLine(destination, count, dstType);
    if (validType(dstType) && convertRun(native ? kHostToHost : kSwapToSwap, srcType, dstType,
                                         source, destination, elems))
        *status |= VORN_STATUS_RANGE;
    *status |= VORN_STATUS_DONE;
    return destination;
}

void* vornRetypeWrite(uint32_t magic, const void* source, void* destination, int32_t count,
                      int32_t typeWord, int32_t dstType, uint32_t* status) {
    uint32_t scratch = 0;
    if (status == nullptr) status = &scratch;
    const int32_t srcType = int32_t(uint32_t(typeWord) & VORN_TYPE_MASK);
    if (!validType(srcType) || !validType(dstType)) return destination;
    const bool hostOrder = (uint32_t(typeWord) & VORN_HOST_ORDER) != 0;
    const bool fileSwapped = foreignOrder(magic);
    const bool srcSwapped = !hostOrder;
    const int64_t n = int64_t(count) * kElemSize[srcType];
    const size_t elems = count > 0 ? size_t(count) : 0;
    if (windowDebug()) {
        vornDebugMessage("Writing %d bytes from 0x%p to 0x%p\n", int(n), destination,
                         addr(destination, n));
        if (fileSwapped && (hostOrder || srcType != dstType)) {
            vornDebugMessage("reTypeWrSwapped: Reading %d bytes up to 0x%p\n", int(n),
                             addr(source, n));
            vornDebugMessage("And writing it (swapped) to 0x%p\n", destination);
        } else {
            vornDebugMessage("reTypeWr: Reading %d bytes up to 0x%p\n", int(n), addr(source, n));
            vornDebugMessage("And copying it to 0x%p\n", destination);
        }
    }
    if (srcType == dstType || isTwin(srcType, dstType)) {
        if (srcType != dstType && anyTopBit(srcType, srcSwapped, source, elems))
            *status |= VORN_STATUS_RANGE;
        if (srcSwapped == fileSwapped)
            copyRun(destination, source, elems, kElemSize[srcType]);
        else
            byte_swap_copy(destination, source, count, kElemSize[srcType]);
    } else {
        conversionLine(destination, count, dstType);
        if (convertRun(orderOf(srcSwapped, fileSwapped), srcType, dstType, source, destination,
                       elems))
            *status |= VORN_STATUS_RANGE;
    }
    if (*status & ~VORN_STATUS_DONE) *status |= VORN_STATUS_DONE;
    return destination;
}

VORN_EXPORT void* vornRetype1(uint32_t magic, const void* source, void* destination,
                              int32_t srcType, int32_t dstType, uint32_t* status) {
    if (!validType(srcType) || !validType(dstType) || source == nullptr || destination == nullptr)
        return destination;
    if (convertRun(!foreignOrder(magic) ? kHostToHost : kSwapToHost, srcType, dstType, source,
                   destination, 1) &&
        status != nullptr)
        *status |= VORN_STATUS_RANGE;
    return destination;
}

VORN_EXPORT int64_t vornWindowEnd(const void* header, int32_t arrayType, const int32_t* windowBase,
                                  const int32_t* windowRange) {
    Geometry g;
    uint64_t elements;
    if (!loadGeometry(header, g) || !checkWindow(g, arrayType, windowBase, windowRange, elements))
        return -1;
    uint32_t lastCoords[kMaxDims];
    for (int d = 0; d < g.dims; ++d)
        lastCoords[d] = uint32_t(windowBase[d]) + uint32_t(windowRange[d]) - 1u;
    return (int64_t(indexOf(g, lastCoords)) + 1) * kElemSize[arrayType];
}

VORN_EXPORT uint32_t vornGetIndex(uint32_t magic, const uint32_t* coordinates, const int32_t* base,
                                  const int32_t* range, int32_t dimensions) {
    if (dimensions <= 0 || coordinates == nullptr || base == nullptr || range == nullptr) return 0;
    if (dimensions > kMaxDims) dimensions = kMaxDims;
    uint32_t index = 0, stride = 1;
    for (int d = dimensions - 1; d >= 0; --d) {
        index += (coordinates[d] - hostWord(magic, uint32_t(base[d]))) * stride;
        stride *= hostWord(magic, uint32_t(range[d]));
    }
    return index;
}

uint32_t vornGetCoords(uint32_t* coordinates, const int32_t* windowBase, const int32_t* windowRange,
                       int32_t dimensions, uint32_t offset) {
    if (dimensions > kMaxDims) dimensions = kMaxDims;
    uint32_t stride[kMaxDims];
    uint32_t s = 1;
    for (int d = dimensions - 1; d >= 0; --d) {
        stride[d] = s;
        s *= uint32_t(windowRange[d]);
    }
    for (int d = 0; d < dimensions; ++d) {
        coordinates[d] = offset / stride[d] + uint32_t(windowBase[d]);
        offset %= stride[d];
    }
    return offset;
}

VORN_EXPORT int32_t vornNextRow(uint32_t* coordinates, const int32_t* windowBase,
                                const int32_t* windowRange, int32_t dimensions) {
    if (coordinates == nullptr || windowBase == nullptr || windowRange == nullptr) return -1;
    if (dimensions > kMaxDims) dimensions = kMaxDims;
    for (; dimensions > 1; --dimensions) {
        const int fastest = dimensions - 1;
        coordinates[fastest] = uint32_t(windowBase[fastest]);
        coordinates[fastest - 1] += 1;
        if (coordinates[fastest - 1] - uint32_t(windowBase[fastest - 1]) <
            uint32_t(windowRange[fastest - 1]))
            return 0;
    }
    return -1;
}

VORN_EXPORT void* vornMakeWindow(const void* array, void* destination, const void* header,
                                 int32_t arrayType, int32_t destType, const int32_t* windowBase,
                                 const int32_t* windowRange, int32_t offset, int32_t count,
                                 uint32_t* status) {
    if (windowDebug()) vornDebugMessage("Make up window from non contiguous block\n");
    Geometry g;
    uint64_t elements;
    if (!loadGeometry(header, g) || !checkTransfer(g, arrayType, destType, array, destination,
                                                   windowBase, windowRange, offset, elements))
        return nullptr;
    const uint32_t n = clampCount(elements, offset, count);
    const size_t size = size_t(kElemSize[arrayType]), dsize = size_t(kElemSize[destType]);
    const uint8_t* a = static_cast<const uint8_t*>(array);
    uint8_t* out = static_cast<uint8_t*>(destination);
    walkWindow(g, windowBase, windowRange, uint32_t(offset), n, [&](uint32_t index, uint32_t len) {
        vornRetype(g.magic, a + size_t(index) * size, out, int32_t(len), arrayType, destType,
                   status);
        out += size_t(len) * dsize;
    });
    if (count > 0 && uint32_t(count) > n && windowDebug())
        vornDebugMessage("vornMakeWindow out of range\n");
    return destination;
}

VORN_EXPORT int32_t vornPutWindow(void* array, const void* source, const void* header,
                                  int32_t arrayType, int32_t typeWord, const int32_t* windowBase,
                                  const int32_t* windowRange, int32_t offset, int32_t count,
                                  uint32_t* status) {
    // Any bit besides the type code and the host-order bit leaves no valid type.
    const int32_t srcType = int32_t(uint32_t(typeWord) & ~VORN_HOST_ORDER);
    Geometry g;
    uint64_t elements;
    if (!loadGeometry(header, g) || !checkTransfer(g, arrayType, srcType, array, source, windowBase,
                                                   windowRange, offset, elements))
        return KAP_ERROR;
    const bool contiguous = g.dims <= 1 || isContiguous(g, windowBase, windowRange);
    if (windowDebug())
        vornDebugMessage(contiguous ? "Put window to contiguous block\n"
                                    : "Insert window from non contiguous block\n");
    const uint32_t n = clampCount(elements, offset, count);
    const size_t size = size_t(kElemSize[arrayType]), ssize = size_t(kElemSize[srcType]);
    uint8_t* a = static_cast<uint8_t*>(array);
    const uint8_t* in = static_cast<const uint8_t*>(source);
    walkWindow(g, windowBase, windowRange, uint32_t(offset), n, [&](uint32_t index, uint32_t len) {
        vornRetypeWrite(g.magic, in, a + size_t(index) * size, int32_t(len), typeWord, arrayType,
                        status);
        in += size_t(len) * ssize;
    });
    if (count > 0 && uint32_t(count) > n && windowDebug())
        vornDebugMessage("vornInsertWindow out of range\n");
    return KAP_OK;
}

} // extern "C"
