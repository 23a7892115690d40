/*
 * format.h -- what the library knows of the spectrum file's words and the element types:
 * the header offsets the window layer reads, element sizes and names, which byte order a
 * file is in, and the stores that keep each count whole. The magic word comes from the
 * ground floor, the code-to-type table and its dispatch from the public kaptypes.h, so
 * that each stays one. Internal to the project: not installed.
 */
#ifndef VORN_FORMAT_H
#define VORN_FORMAT_H

#include "window/kaptypes.h"
#include "support/magic.h"
#include "window/vornwindow.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vornfmt {

using vornmagic::isSpectrumMagic;
using vornmagic::kNativeMagic;
using vornmagic::kSwappedMagic;

using kap::Elem;
using kap::forEachType;
using kap::TypeTag;
using kap::validType;
using kap::visitType;
static_assert(VORN_NTYPES == KAP_NTYPES && VORN_TYPE_UCHAR == KAP_TYPE_UINT8 &&
                  VORN_TYPE_FLOAT == KAP_TYPE_FLOAT32,
              "one set of type codes under both prefixes");

// Byte offsets of the header words read without the header's C type (the window layer is
// below the store that defines it; the store asserts these against its layout).
constexpr size_t kMagicAt = 0, kDimensionsAt = 40, kBaseAt = 84, kRangeAt = 116;
constexpr int kMaxDims = 8;

template <size_t... Code>
constexpr std::array<int32_t, sizeof...(Code)> elemSizes(std::index_sequence<Code...>) {
    return {{kap::typeSize(Code)...}};
}
// The library's own element sizes: vornTypeSize is writable by callers, so nothing inside
// the library reads it.
constexpr std::array<int32_t, VORN_NTYPES> kElemSize =
    elemSizes(std::make_index_sequence<VORN_NTYPES>());

// The names users see, numpy's, by code; and the older names the command line and the
// HTTP interface used, still taken as aliases.
constexpr const char* kTypeName[VORN_NTYPES] = {"uint8",  "int8",  "uint16", "int16",
                                                "uint32", "int32", "float32"};
constexpr const char* kTypeAlias[VORN_NTYPES] = {"uchar",  "char",  "uint16", "int16",
                                                 "uint32", "int32", "float"};

// Size of a valid type code; an unknown code sizes as 4 bytes, the count-length rule of the
// file format.
constexpr int32_t elemSize(int32_t t) {
    return kap::typeSize(t);
}

// Two rules, both deliberate. The converters take any magic but the native one as "counts
// lie byte-reversed" (their callers pass a checked header's magic). Header words of an
// unchecked header are reversed only for the exact reversed magic, so that a damaged magic
// reads its words as stored.
constexpr bool foreignOrder(uint32_t magic) {
    return magic != kNativeMagic;
}
constexpr bool swappedHeader(uint32_t magic) {
    return magic == kSwappedMagic;
}
// A stored word in host order under the converters' rule.
constexpr uint32_t hostWord(uint32_t magic, uint32_t stored) {
    return foreignOrder(magic) ? __builtin_bswap32(stored) : stored;
}

// A stored header word in host order under the header rule.
constexpr uint32_t headerWord(uint32_t magic, uint32_t stored) {
    return swappedHeader(magic) ? __builtin_bswap32(stored) : stored;
}

// Stores into counts that other processes map. A process killed at any instant, or a reader
// elsewhere, must find each count as it was or as it is to become, never bytes of both; so
// every count is stored by one instruction that writes it whole: one element, or a vector of
// 16 bytes that starts on an element boundary. A library copy (memmove, memcpy, memset)
// promises neither the width nor the order of its stores -- a sanitizer's goes byte by byte,
// backwards when the runs overlap -- and compilers turn plain copy and fill loops into such
// calls. Volatile stores are never merged, split or turned into a call, and cost no more than
// plain ones. The types may sit at any address; counts in a mapping are aligned to their size
// (the store checks this), which is what makes each element whole.
template <class B> struct Whole {
    typedef B Scalar __attribute__((aligned(1), may_alias));
    typedef B Vector __attribute__((vector_size(16), aligned(1), may_alias));
    static constexpr size_t kPerVector = 16 / sizeof(B);
};

template <class B> inline void storeWhole(void* p, B v) {
    *static_cast<volatile typename Whole<B>::Scalar*>(p) = v;
}
template <class B> inline void storeWholeVector(void* p, typename Whole<B>::Vector v) {
    *static_cast<volatile typename Whole<B>::Vector*>(p) = v;
}
template <class B> inline typename Whole<B>::Vector loadVector(const void* p) {
    return *static_cast<const typename Whole<B>::Vector*>(p);
}

// Copies n elements of B from s into d, each stored whole. The runs may overlap: the copy
// then runs from the end when d lies above s, a vector loaded before it is stored.
template <class B> void copyWhole(void* d, const void* s, size_t n) {
    constexpr size_t per = Whole<B>::kPerVector;
    uint8_t* to = static_cast<uint8_t*>(d);
    const uint8_t* from = static_cast<const uint8_t*>(s);
    if (to > from && to < from + n * sizeof(B)) {
        size_t i = n;
        for (; i % per != 0; --i)
            storeWhole<B>(to + (i - 1) * sizeof(B),
                          *static_cast<const typename Whole<B>::Scalar*>(
                              static_cast<const void*>(from + (i - 1) * sizeof(B))));
        for (; i > 0; i -= per)
            storeWholeVector<B>(to + (i - per) * sizeof(B),
                                loadVector<B>(from + (i - per) * sizeof(B)));
        return;
    }
    size_t i = 0;
    for (; i + per <= n; i += per)
        storeWholeVector<B>(to + i * sizeof(B), loadVector<B>(from + i * sizeof(B)));
    for (; i < n; ++i)
        storeWhole<B>(to + i * sizeof(B), *static_cast<const typename Whole<B>::Scalar*>(
                                              static_cast<const void*>(from + i * sizeof(B))));
}

// Sets bytes bytes from p to zero, 16 at a time and then 4: for counts aligned to their
// size, in a run whose length is a multiple of 4, every count is stored whole.
inline void zeroWhole(void* p, size_t bytes) {
    uint8_t* to = static_cast<uint8_t*>(p);
    const Whole<uint32_t>::Vector zero = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16)
        storeWholeVector<uint32_t>(to + i, zero);
    for (; i + 4 <= bytes; i += 4)
        storeWhole<uint32_t>(to + i, 0);
    for (; i < bytes; ++i)
        storeWhole<uint8_t>(to + i, 0);
}

} // namespace vornfmt

#endif /* VORN_FORMAT_H */
