/*
 * kaptypes.h -- the element types for C++ callers: the C++ type of each type code, and one
 * dispatch from a code to typed code.  The library's own code takes its types from here, so
 * a program that converts or draws counts works from the same table as the library.  It
 * lives with the element types and includes nothing, so every layer may use it.
 */
#ifndef KAPTYPES_H
#define KAPTYPES_H

/* The element type codes, as kapaccess.h names them too (the two must stay token for token
 * alike: a compiler seeing both checks it). */
#define KAP_TYPE_UINT8 0
#define KAP_TYPE_INT8 1
#define KAP_TYPE_UINT16 2
#define KAP_TYPE_INT16 3
#define KAP_TYPE_UINT32 4
#define KAP_TYPE_INT32 5
#define KAP_TYPE_FLOAT32 6
#define KAP_NTYPES 7

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kap {

// C++ type of each element type code.
template <int Code> struct Elem;
template <> struct Elem<KAP_TYPE_UINT8> { using type = uint8_t; };
template <> struct Elem<KAP_TYPE_INT8> { using type = int8_t; };
template <> struct Elem<KAP_TYPE_UINT16> { using type = uint16_t; };
template <> struct Elem<KAP_TYPE_INT16> { using type = int16_t; };
template <> struct Elem<KAP_TYPE_UINT32> { using type = uint32_t; };
template <> struct Elem<KAP_TYPE_INT32> { using type = int32_t; };
template <> struct Elem<KAP_TYPE_FLOAT32> { using type = float; };

// What visitType hands its function: the code and its C++ type.
template <int Code> struct TypeTag {
    static constexpr int32_t code = Code;
    using type = typename Elem<Code>::type;
};

constexpr bool validType(int32_t code) {
    return code >= 0 && code < KAP_NTYPES;
}

// Calls f(TypeTag<code>{}) and returns what it returns: one dispatch, then typed code.
// Validate the code first where an unknown one is an error; an unknown code is visited as
// KAP_TYPE_INT32, which matches the file format's 4-byte rule for sizes.
template <class F> constexpr decltype(auto) visitType(int32_t code, F&& f) {
    switch (code) {
    case KAP_TYPE_UINT8:
        return f(TypeTag<KAP_TYPE_UINT8>{});
    case KAP_TYPE_INT8:
        return f(TypeTag<KAP_TYPE_INT8>{});
    case KAP_TYPE_UINT16:
        return f(TypeTag<KAP_TYPE_UINT16>{});
    case KAP_TYPE_INT16:
        return f(TypeTag<KAP_TYPE_INT16>{});
    case KAP_TYPE_UINT32:
        return f(TypeTag<KAP_TYPE_UINT32>{});
    case KAP_TYPE_FLOAT32:
        return f(TypeTag<KAP_TYPE_FLOAT32>{});
    default:
        return f(TypeTag<KAP_TYPE_INT32>{});
    }
}

// Calls f(TypeTag<code>{}) for every code, in code order.
template <class F> constexpr void forEachType(F&& f) {
    for (int32_t t = 0; t < KAP_NTYPES; ++t)
        visitType(t, f);
}

// Bytes of an element of a valid code; an unknown code sizes as 4 bytes.
constexpr int32_t typeSize(int32_t code) {
    return visitType(code, [](auto tag) { return int32_t(sizeof(typename decltype(tag)::type)); });
}

// The type code of T, -1 when T is none of the element types.
template <class T> constexpr int32_t typeOf() {
    int32_t found = -1;
    forEachType([&](auto tag) {
        if (std::is_same_v<T, typename decltype(tag)::type>) found = tag.code;
    });
    return found;
}

} // namespace kap

#endif /* __cplusplus */

#endif /* KAPTYPES_H */
