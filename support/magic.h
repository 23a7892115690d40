/*
 * magic.h -- the first word of every spectrum file, in both byte orders. It sits on the
 * ground floor because the listing below the store tells spectra from other files by it;
 * the file format's other words live with the window layer. Internal to the library.
 */
#ifndef VORN_MAGIC_H
#define VORN_MAGIC_H

#include <cstdint>

namespace vornmagic {

// The magic word as the creating host stored it, and as a host of the other order reads it.
constexpr uint32_t kNativeMagic = 0x189C5E39u;
constexpr uint32_t kSwappedMagic = 0x395E9C18u;
static_assert(kSwappedMagic == __builtin_bswap32(kNativeMagic), "one magic, two byte orders");

constexpr bool isSpectrumMagic(uint32_t magic) {
    return magic == kNativeMagic || magic == kSwappedMagic;
}

} // namespace vornmagic

#endif /* VORN_MAGIC_H */
