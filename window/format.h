/*
 * format.h -- the one place that knows the spectrum file's words and the element types:
 * magic words, the header offsets the window layer reads, element sizes, which byte order a
 * file is in, and the type list with its dispatch. It sits with the element types (the
 * lowest layer that has them) so that window/, store/, the interfaces and the tests all
 * take it from here. Internal to the project: not installed.
 */
#ifndef VORN_FORMAT_H
#define VORN_FORMAT_H

#include "window/vornwindow.h"

#include <cstddef>
#include <cstdint>

namespace vornfmt {

// The magic word as the creating host stored it, and as a host of the other order reads it.
constexpr uint32_t kNativeMagic = 0x189C5E39u;
constexpr uint32_t kSwappedMagic = 0x395E9C18u;
static_assert(kSwappedMagic == __builtin_bswap32(kNativeMagic), "one magic, two byte orders");

// Byte offsets of the header words read without the header's C type (the window layer is
// below the store that defines it; the store asserts these against its layout).
constexpr size_t kMagicAt = 0, kDimensionsAt = 40, kBaseAt = 84, kRangeAt = 116;
constexpr int kMaxDims = 8;

// The library's own element sizes: vornTypeSize is writable by callers, so nothing inside
// the library reads it.
constexpr int32_t kElemSize[VORN_NTYPES] = {1, 1, 2, 2, 4, 4, 4};

constexpr bool validType(int32_t t) {
    return t >= 0 && t < VORN_NTYPES;
}
// Size of a valid type code; an unknown code sizes as 4 bytes, the count-length rule of the
// file format.
constexpr int32_t elemSize(int32_t t) {
    return validType(t) ? kElemSize[t] : 4;
}

constexpr bool isSpectrumMagic(uint32_t magic) {
    return magic == kNativeMagic || magic == kSwappedMagic;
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

// C++ type of each element type code.
template <int Code> struct Elem;
template <> struct Elem<VORN_TYPE_UCHAR> { using type = uint8_t; };
template <> struct Elem<VORN_TYPE_CHAR> { using type = int8_t; };
template <> struct Elem<VORN_TYPE_UINT16> { using type = uint16_t; };
template <> struct Elem<VORN_TYPE_INT16> { using type = int16_t; };
template <> struct Elem<VORN_TYPE_UINT32> { using type = uint32_t; };
template <> struct Elem<VORN_TYPE_INT32> { using type = int32_t; };
template <> struct Elem<VORN_TYPE_FLOAT> { using type = float; };

// What visitType hands its function: the code and its C++ type.
template <int Code> struct TypeTag {
    static constexpr int32_t code = Code;
    using type = typename Elem<Code>::type;
    static_assert(sizeof(type) == size_t(kElemSize[Code]), "element size table");
};

// Calls f(TypeTag<code>{}) and returns what it returns. Validate the code first where an
// unknown one is an error; an unknown code is visited as VORN_TYPE_INT32, which matches the
// format's 4-byte rule for sizes.
template <class F> decltype(auto) visitType(int32_t code, F&& f) {
    switch (code) {
    case VORN_TYPE_UCHAR:
        return f(TypeTag<VORN_TYPE_UCHAR>{});
    case VORN_TYPE_CHAR:
        return f(TypeTag<VORN_TYPE_CHAR>{});
    case VORN_TYPE_UINT16:
        return f(TypeTag<VORN_TYPE_UINT16>{});
    case VORN_TYPE_INT16:
        return f(TypeTag<VORN_TYPE_INT16>{});
    case VORN_TYPE_UINT32:
        return f(TypeTag<VORN_TYPE_UINT32>{});
    case VORN_TYPE_FLOAT:
        return f(TypeTag<VORN_TYPE_FLOAT>{});
    default:
        return f(TypeTag<VORN_TYPE_INT32>{});
    }
}

// Calls f(TypeTag<code>{}) for every code of the list, in code order (for tables and tests).
template <class F> void forEachType(F&& f) {
    for (int32_t t = 0; t < VORN_NTYPES; ++t)
        visitType(t, f);
}

} // namespace vornfmt

#endif /* VORN_FORMAT_H */
