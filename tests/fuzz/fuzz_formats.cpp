/*
 * fuzz_formats.cpp -- every exchange-format reader on damaged files.
 *
 * The first byte chooses the reader (its index in the table of formats) and, in its high
 * bits, which of several spectra to read; the rest is the file.  A file a reader accepts must
 * make a sound value (as many counts as its shape says), which every writer then writes
 * without failing on anything but the value's own counts or shape.
 */
#include "formats/value.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t formats = 0;
    while (vvfmt::kFormats[formats].name)
        ++formats;
    const vvfmt::Format& f = vvfmt::kFormats[data[0] % formats];
    vvfmt::ReadOptions options;
    options.spectrum = data[0] / 16 % 4;
    options.variant = f.variant;
    vvfmt::Value value;
    vvfmt::Messages m;
    if (!f.read(data + 1, size - 1, options, value, m)) {
        if (m.error.empty()) std::abort(); // a refusal always says why
        return 0;
    }
    const size_t n = value.channels();
    if (n == 0 || value.counts.size() != n * vvfmt::kTypeSize[value.type]) std::abort();
    if (n > (1u << 16)) return 0; // writers of large values only cost time here
    for (const vvfmt::Format* w = vvfmt::kFormats; w->name; ++w) {
        if (!w->write) continue;
        vvfmt::WriteOptions wo;
        wo.saturate = data[0] & 0x80;
        wo.variant = w->variant;
        vvfmt::Output out;
        vvfmt::Messages wm;
        if (!w->write(value, wo, out, wm) && wm.error.empty()) std::abort();
    }
    return 0;
}
