/*
 * data.cpp -- the range check that every read and write of counts passes before any
 * address is computed from a caller's window, and the store's refusal of a bad value.
 */
#include "store/storeint.h"

#include <cstdint>
#include <cstdio>

namespace {

// Longest window that is still a 32-bit count; products above it are held here so that the
// per-dimension multiplication can never wrap, however many huge ranges a header claims.
const uint64_t kCountCeiling = 0x100000000ull;

} // namespace

VORN_EXPORT int vornCheckRange(uint32_t magic, const char* name, const int32_t* bases,
                               const int32_t* ranges, const int32_t* headerBase,
                               const int32_t* headerRange, int32_t dimensions, int32_t* count) {
    // The header holds eight slots per dimension table; a larger (or negative) dimension
    // count can only come from a damaged file or a confused caller, and would index past
    // both the header and the caller's arrays.
    if (static_cast<uint32_t>(dimensions) > 8)
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid dimension value", 4, name, "%d",
                              dimensions);
    if (dimensions > 0 && (!bases || !ranges || !headerBase || !headerRange))
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid base value", 4, name, "%d", 0);
    if (!count) return vornFailDetail(KAP_ERR_PARAMETER, "Invalid count value", 4, name, "%d", 0);

    uint64_t product = 1;
    for (int32_t d = 0; d < dimensions; ++d) {
        // Channel numbers are signed: a spectrum may start at a negative channel, and a
        // window inside it may start on either side of zero, which unsigned comparisons
        // would refuse. Sums are taken in 64 bits, so that no huge range can wrap round into
        // a small window that then runs off the end of the array.
        const int64_t hb = static_cast<int32_t>(vornfmt::hostWord(magic, uint32_t(headerBase[d])));
        const int64_t hr = static_cast<int32_t>(vornfmt::hostWord(magic, uint32_t(headerRange[d])));
        const int64_t b = bases[d];
        const int64_t r = ranges[d];
        const int64_t end = hb + hr;
        if (b < hb || b > end) {
            if (kapDebug & KAP_DEBUG_SPECTRUM)
                vornDebugMessage("check base: dim %d, (%d<%d) || (%d>(%d+%d)(%d))\n", dimensions,
                                 bases[d], static_cast<int32_t>(hb), bases[d],
                                 static_cast<int32_t>(hb), static_cast<int32_t>(hr),
                                 static_cast<int32_t>(static_cast<uint32_t>(end)));
            return vornFailDetail(KAP_ERR_PARAMETER, "Invalid base value", 4, name, "%d", bases[d]);
        }
        if (r <= 0 || b + r > end)
            return vornFailDetail(KAP_ERR_PARAMETER, "Invalid range value", 4, name, "%d",
                                  ranges[d]);
        product *= static_cast<uint64_t>(r);
        if (product > kCountCeiling) product = kCountCeiling;
    }

    uint32_t wanted = static_cast<uint32_t>(*count);
    if (wanted == 0)
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid count value", 4, name, "%d", 0);
    if (wanted > product) *count = static_cast<int32_t>(static_cast<uint32_t>(product));
    return KAP_OK;
}
