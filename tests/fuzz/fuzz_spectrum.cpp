/*
 * fuzz_spectrum.cpp -- a damaged spectrum file through every KAP operation.
 *
 * The input is the whole file.  Every operation must fail with a status or succeed within
 * the file; none may touch memory outside it, hang, or grow the file without bound.
 */
#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* Largest window a read covers, and the largest count space a write may cause: enough to
 * reach every structure of a small file, without filling the disc from a header that
 * claims gigabytes. */
constexpr long long kMaxWindow = 1 << 14;
constexpr long long kMaxCountBytes = 1 << 20;

/* A window inside what the header claims, cut to kMaxWindow elements in all. */
void window(int dims, const int* bases, const int* ranges, int* b, int* r) {
    long long left = kMaxWindow;
    for (int d = 0; d < dims && d < 2; ++d) {
        b[d] = bases[d];
        long long n = ranges[d] < 1 ? 1 : ranges[d];
        if (n > left) n = left;
        left /= n;
        r[d] = int(n);
    }
}

void readEverything(const char* name, int dims, const int* b, const int* r) {
    static std::vector<uint8_t> counts(kMaxWindow * 4);
    for (int type = 0; type < VORN_NTYPES; ++type) {
        if (dims <= 1) KAPread1dSpectrum(name, b[0], r[0], counts.data(), type);
        if (dims == 2) KAPread2dSpectrum(name, b[0], r[0], b[1], r[1], counts.data(), type);
    }
    const int compressed[8] = {2, 2, 1, 1, 1, 1, 1, 1}, plain[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    KAPsetDefaultCompression(compressed);
    KAPreadSpectrum(name, dims < 2 ? 1 : 2, b, r, counts.data(), VORN_TYPE_FLOAT);
    KAPsetDefaultCompression(plain);
}

void strings(const char* name, bool change) {
    char text[64];
    unsigned length = 0;
    for (int kind = KAP_STRING_INFORMATION; kind <= KAP_STRING_EFFICIENCY; ++kind) {
        for (int number = 0; number <= 33; number += (kind == 0 ? 11 : 1)) {
            KAPreadString(name, kind, number, text, sizeof text, &length);
            if (number > 8 && kind != 0) break;
        }
    }
    if (!change) return;
    KAPwriteInformation(name, 1, "fuzz");
    KAPwriteCalibration(name, 1, "");
    KAPwriteAnnotation(name, 2, "a longer annotation than the one before");
    KAPreadString(name, KAP_STRING_ANNOTATION, 2, text, sizeof text, &length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scratch::setUp("fuzzspec");
    scratch::writeInput(data, size);
    const char* name = scratch::spectrum.c_str();

    int dims = 0, bases[8] = {0}, ranges[8] = {0}, layouts[2], types[2], endian = 0;
    const bool found = KAPinquireSpectrum(name, &dims, bases, ranges, layouts, types) == 0;
    KAPinquireEndianness(name, &endian);
    int b[2] = {0, 0}, r[2] = {1, 1};
    if (found) window(dims, bases, ranges, b, r);
    readEverything(name, dims, b, r);
    // Changes only where the counts the header asks for stay small.
    long long countBytes = 4;
    // Stops once past the bound: eight large ranges would overflow the product.
    for (int d = 0; found && d < dims && d < 8 && countBytes <= kMaxCountBytes; ++d)
        countBytes *= ranges[d] < 1 ? 1 : ranges[d];
    const bool change = found && dims <= 2 && countBytes <= kMaxCountBytes;
    strings(name, change);
    if (change) {
        static std::vector<uint8_t> counts(kMaxWindow * 4, 0x5A);
        if (dims <= 1)
            KAPwrite1dSpectrum(name, b[0], r[0], counts.data(), VORN_TYPE_INT16);
        else
            KAPwrite2dSpectrum(name, b[0], r[0], b[1], r[1], counts.data(),
                               VORN_TYPE_UINT32 | VORN_HOST_ORDER);
        readEverything(name, dims, b, r);
        KAPzeroSpectrum(name);
        vornChangeArrayOptions(name, 2, 0, VORN_TYPE_FLOAT);
        readEverything(name, dims, b, r);
    }
    char entry[KAP_ENTRY_NAME_MAX + 1];
    for (int k = KAPinquireDirectory(scratch::folder.c_str(), entry); k > 0;
         k = KAPinquireDirectoryMore(entry)) {
    }
    KAPdeleteSpectrum(name);
    // The next input must be looked at afresh, never through this one's mapping.
    vornUnmapFile(&DirectDesc);
    return 0;
}
