/*
 * sumkernels.h -- the loops of spectool's sum: adding stored counts of any type and byte
 * order into sums, and storing the sums as elements of the output's type, saturated.
 */
#ifndef VORNVIEW_SUMKERNELS_H
#define VORNVIEW_SUMKERNELS_H

#include "view/spectrumdata.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vornview {

// acc[i] += input[i]: one loop per stored type, byte order and accumulator, over the mapped
// counts. Integer inputs into an integer output add exactly in 64 bits (2^31 inputs of
// 32-bit counts fit); with floats among them the sums are doubles.
// The first input sets acc instead, which spares clearing it.
template <class T, class Acc, bool first>
void addRun(Acc* acc, const void* counts, size_t n, bool native) {
    const T* in = static_cast<const T*>(counts);
    if (native)
        for (size_t i = 0; i < n; ++i)
            acc[i] = (first ? Acc(0) : acc[i]) + Acc(in[i]);
    else
        for (size_t i = 0; i < n; ++i)
            acc[i] = (first ? Acc(0) : acc[i]) + Acc(byteSwapped(in[i]));
}

// Stores the sums as whole, aligned elements of the output's type, saturated at its limits
// (integer sums of float inputs drop their fractions); returns the saturated channels. A NaN
// sum has no integer value: it is stored as 0 and counted among the saturated channels (a
// float output keeps it).
template <class T, class Acc> size_t storeRun(void* target, const Acc* acc, size_t n) {
    T* out = static_cast<T*>(target);
    const Acc lo = Acc(std::numeric_limits<T>::lowest());
    const Acc hi = Acc(std::numeric_limits<T>::max());
    size_t saturated = 0;
    for (size_t i = 0; i < n; ++i) {
        Acc v = acc[i];
        if constexpr (std::is_integral<T>::value && !std::is_integral<Acc>::value) {
            v = std::trunc(v);
            const bool nan = v != v;
            saturated += size_t((v < lo) | (v > hi) | nan);
            v = nan ? Acc(0) : v < lo ? lo : v > hi ? hi : v;
        } else {
            saturated += size_t((v < lo) | (v > hi));
            v = v < lo ? lo : v > hi ? hi : v;
        }
        out[i] = T(v);
    }
    return saturated;
}

// One run added or stored, by the element type code: a dispatch per run, not per count.
template <class Acc>
void addInput(bool first, int type, Acc* acc, const void* counts, size_t n, bool native) {
    kap::visitType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        (first ? addRun<T, Acc, true> : addRun<T, Acc, false>)(acc, counts, n, native);
    });
}

template <class Acc> size_t storeSums(int type, void* target, const Acc* acc, size_t n) {
    return kap::visitType(type, [&](auto tag) {
        return storeRun<typename decltype(tag)::type, Acc>(target, acc, n);
    });
}

} // namespace vornview

#endif
