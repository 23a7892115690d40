/*
 * wordswap -- element sizes and the unconditional byte-order primitives. Whether a value
 * needs reversing is the caller's decision (it tests the file's magic word).
 */
#include "window/format.h"
#include "window/vornwindow.h"

#include <cstring>

extern "C" {

// Writable as the interface has always exported it; the library itself never reads it, so
// a caller that scribbles on it cannot make a window routine overrun.
// Its initial values are the library's own sizes.
static_assert(VORN_NTYPES == 7, "one initial size per type code");
VORN_EXPORT int32_t vornTypeSize[VORN_NTYPES] = {
    vornfmt::kElemSize[0], vornfmt::kElemSize[1], vornfmt::kElemSize[2], vornfmt::kElemSize[3],
    vornfmt::kElemSize[4], vornfmt::kElemSize[5], vornfmt::kElemSize[6]};

VORN_EXPORT uint32_t wordswap(uint32_t word) {
    return __builtin_bswap32(word);
}

VORN_EXPORT int32_t floatswap(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<int32_t>(__builtin_bswap32(bits));
}

VORN_EXPORT int16_t shortswap(uint16_t value) {
    return static_cast<int16_t>(__builtin_bswap16(value));
}

VORN_EXPORT uint64_t w64swap(uint64_t value) {
    return __builtin_bswap64(value);
}

} // extern "C"
