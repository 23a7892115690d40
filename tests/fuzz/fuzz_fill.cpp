/*
 * fuzz_fill.cpp -- a damaged spectrum file through a fill handle.
 *
 * The input is the whole file.  Attaching must refuse it with a status or give a handle
 * whose fills, at every edge of the geometry, change nothing but array 1's counts: every
 * other byte of the file stays as the attach left it.
 */
#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "scratch.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* Larger count spaces are refused here, so that no input fills the disc. */
constexpr long long kMaxCountBytes = 1 << 20;

std::vector<uint8_t> readAll() {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(scratch::spectrum.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

/* Channels at and around each edge of [base, base + range), and the extremes. */
std::vector<int32_t> edges(int base, int range) {
    const long long b = base, e = b + (range < 0 ? 0 : range);
    std::vector<int32_t> out = {INT32_MIN, INT32_MAX, 0, -1};
    for (long long c : {b - 1, b, b + 1, e - 2, e - 1, e, e + 1})
        if (c >= INT32_MIN && c <= INT32_MAX) out.push_back(int32_t(c));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scratch::setUp("fuzzfill");
    scratch::writeInput(data, size);
    const char* name = scratch::spectrum.c_str();

    int dims = 0, bases[8] = {0}, ranges[8] = {0}, layouts[2], types[2];
    long long countBytes = 4;
    const bool found = KAPinquireSpectrum(name, &dims, bases, ranges, layouts, types) == 0;
    // Stops once past the bound: eight large ranges would overflow the product.
    for (int d = 0; found && d < dims && d < 8 && countBytes <= kMaxCountBytes; ++d)
        countBytes *= ranges[d] < 1 ? 1 : ranges[d];
    if (found && countBytes <= kMaxCountBytes) {
        KAPfill* fill = KAPattachSpectrum(name, size % 2 ? KAP_FILL_SHARED : KAP_FILL_EXCLUSIVE);
        SpectrumDescription s;
        const SpectrumHeader* h = fill ? vornLookupSpectrum(name, &s) : nullptr;
        if (h) {
            // Array 1's counts, where the attach put them: the only bytes a fill may change.
            const long long from = s.countPosition, length = vornGetCountLength(h, 1);
            const std::vector<uint8_t> before = readAll();
            if (from < 0 || length < 0 || from + length > (long long)before.size()) std::abort();
            const std::vector<int32_t> c1 = edges(bases[0], ranges[0]);
            const std::vector<int32_t> c2 = edges(bases[1], ranges[1]);
            for (int32_t x : c1) {
                if (dims == 1) KAPfill1dSpectrum(fill, &x, 1);
                for (int32_t y : c2)
                    if (dims == 2) KAPfill2dSpectrum(fill, &x, &y, 1);
            }
            // One call large enough for the tally path.
            std::vector<int32_t> many(256), other(256);
            for (size_t i = 0; i < many.size(); ++i) {
                many[i] = c1[i % c1.size()];
                other[i] = c2[(i / c1.size()) % c2.size()];
            }
            if (dims == 1) KAPfill1dSpectrum(fill, many.data(), many.size());
            if (dims == 2) KAPfill2dSpectrum(fill, many.data(), other.data(), many.size());
            std::vector<uint8_t> after = readAll();
            if (after.size() != before.size()) std::abort();
            std::memcpy(after.data() + from, before.data() + from, size_t(length));
            if (after != before) std::abort();
        }
        if (fill) KAPdetachSpectrum(fill);
    }
    KAPdeleteSpectrum(name);
    // The next input must be looked at afresh, never through this one's mapping.
    vornUnmapFile(&DirectDesc);
    return 0;
}
