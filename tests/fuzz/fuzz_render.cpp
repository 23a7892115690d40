/*
 * fuzz_render.cpp -- pictures, totals and sums of a float spectrum whose counts and
 * calibration come from the input: NaN, infinities, huge and tiny counts, and calibrations
 * of any form. Drawing must end, within the picture, without undefined conversions (clang's
 * float-cast-overflow check watches the fuzz build); sums into every type must saturate.
 *
 * Input: a flags byte (bit 0 two dimensions, 1 log axis, 2 energy axis, 3-4 format, 5 no
 * "poly " before the text), the ranges, the calibration's length, the calibration, then the
 * counts as host-order floats (missing ones zero).
 */
#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "view/render.h"
#include "view/spectrumdata.h"
#include "tool/sumkernels.h"
#include "scratch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scratch::setUp("fuzzrender");
    if (size < 4) return 0;
    const uint8_t flags = data[0];
    const bool two = flags & 1;
    const int r1 = 1 + data[1] % 64, r2 = two ? 1 + data[2] % 16 : 1;
    const size_t textLength = std::min<size_t>(data[3] % 64, size - 4);
    std::string text((flags & 32) ? "" : "poly ");
    text.append(reinterpret_cast<const char*>(data + 4), textLength);
    text.resize(strnlen(text.c_str(), text.size())); // a text ends at its first zero
    const size_t n = size_t(r1) * size_t(r2);
    std::vector<float> counts(n, 0.0f);
    const size_t from = 4 + textLength;
    std::memcpy(counts.data(), data + from, std::min(n * sizeof(float), size - from));

    const char* name = scratch::spectrum.c_str();
    unlink(name);
    const int base = int(int8_t(data[2]));
    if ((two ? KAPcreate2dSpectrum(name, base, r1, 0, r2, 0, VORN_TYPE_FLOAT)
             : KAPcreate1dSpectrum(name, base, r1, 0, VORN_TYPE_FLOAT)) != 0)
        return 0;
    if ((two ? KAPwrite2dSpectrum(name, base, r1, 0, r2, counts.data(),
                                  VORN_TYPE_FLOAT | VORN_HOST_ORDER)
             : KAPwrite1dSpectrum(name, base, r1, counts.data(),
                                  VORN_TYPE_FLOAT | VORN_HOST_ORDER)) != 0)
        return 0;
    KAPwriteCalibration(name, 1, text.c_str());
    if (two) KAPwriteCalibration(name, 2, text.c_str());

    vornview::RenderOptions options;
    options.width = 160;
    options.height = 130;
    options.log = flags & 2;
    options.energyAxis = flags & 4;
    const vornview::ImageFormat formats[] = {vornview::ImageFormat::png, vornview::ImageFormat::svg,
                                             vornview::ImageFormat::pdf};
    std::string image, reason;
    vornview::renderSpectrum(name, options, formats[(flags >> 3) % 3], image, reason);
    vornview::CountStats stats;
    vornview::countStats(name, stats, reason);
    std::vector<double> sums;
    const int bases[2] = {base, 0}, ranges[2] = {r1, r2}, rebin[2] = {2, 2};
    vornview::readRebinned(name, bases, ranges, rebin, vornview::RebinMode::sum, sums, reason);

    // The counts summed with themselves into every type.
    std::vector<double> acc(n);
    std::vector<uint32_t> out(n);
    vornview::addInput(true, VORN_TYPE_FLOAT, acc.data(), counts.data(), n, true);
    vornview::addInput(false, VORN_TYPE_FLOAT, acc.data(), counts.data(), n, true);
    for (int type = 0; type < VORN_NTYPES; ++type)
        vornview::storeSums(type, out.data(), acc.data(), n);

    KAPdeleteSpectrum(name);
    vornUnmapFile(&DirectDesc);
    return 0;
}
