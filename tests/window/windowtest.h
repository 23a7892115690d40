// Helpers for the window tests: a spectrum header with just the fields the window routines
// read, written in either byte order, and counts encoded in any element type and order.
#ifndef VORN_TESTS_WINDOWTEST_H
#define VORN_TESTS_WINDOWTEST_H

#include "window/format.h"
#include "window/vornwindow.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace wt {

constexpr uint32_t kMagic = vornfmt::kNativeMagic;         // as this host reads it
constexpr uint32_t kMagicSwapped = vornfmt::kSwappedMagic; // written by the other order

using Bytes = std::vector<uint8_t>;

inline void reverseEach(uint8_t* p, size_t n, size_t size) {
    for (size_t i = 0; i < n; ++i)
        for (size_t a = i * size, b = a + size - 1; a < b; ++a, --b)
            std::swap(p[a], p[b]);
}

// 512-byte header: magic, dimensions, base[8] and range[8] (unused entries -1), with the
// numeric words byte-reversed when swapped.
inline Bytes header(bool swapped, std::vector<int32_t> base, std::vector<int32_t> range) {
    Bytes h(512, 0);
    auto put = [&](size_t off, uint32_t v) {
        if (swapped) v = __builtin_bswap32(v);
        std::memcpy(&h[off], &v, 4);
    };
    const uint32_t magic = swapped ? kMagicSwapped : kMagic;
    std::memcpy(&h[0], &magic, 4);
    put(40, uint32_t(base.size()));
    for (size_t d = 0; d < 8; ++d) {
        put(84 + 4 * d, d < base.size() ? uint32_t(base[d]) : 0xFFFFFFFFu);
        put(116 + 4 * d, d < range.size() ? uint32_t(range[d]) : 0xFFFFFFFFu);
    }
    return h;
}

inline uint32_t magicOf(const Bytes& h) {
    uint32_t m;
    std::memcpy(&m, h.data(), 4);
    return m;
}

// Values of the given element type, each stored in host order or byte-reversed.
inline Bytes encode(int type, const std::vector<double>& values, bool swapped = false) {
    const size_t size = size_t(vornfmt::elemSize(type));
    Bytes out(values.size() * size);
    vornfmt::visitType(type, [&](auto t) {
        using T = typename decltype(t)::type;
        for (size_t i = 0; i < values.size(); ++i) {
            const T x = std::is_floating_point_v<T> ? T(values[i]) : T(int64_t(values[i]));
            std::memcpy(&out[i * size], &x, sizeof x);
        }
    });
    if (swapped) reverseEach(out.data(), values.size(), size);
    return out;
}

inline std::vector<double> decode(int type, const void* data, size_t n, bool swapped = false) {
    const size_t size = size_t(vornfmt::elemSize(type));
    Bytes raw(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n * size);
    if (swapped) reverseEach(raw.data(), n, size);
    std::vector<double> out(n);
    vornfmt::visitType(type, [&](auto t) {
        using T = typename decltype(t)::type;
        for (size_t i = 0; i < n; ++i) {
            T x;
            std::memcpy(&x, &raw[i * size], sizeof x);
            out[i] = double(x);
        }
    });
    return out;
}

// Window base/range arrays of 8 entries, unused entries -1.
struct Win {
    int32_t base[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t range[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    Win(std::vector<int32_t> b, std::vector<int32_t> r) {
        for (size_t d = 0; d < b.size(); ++d)
            base[d] = b[d], range[d] = r[d];
    }
};

} // namespace wt

#endif
