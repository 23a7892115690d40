/*
 * fuzz_formats.cpp -- one exchange-format reader on damaged files.  Built once per harness with
 * VV_FUZZ_READERS naming the readers of the table that take each input (the two RadWare
 * matrices share their reader, as text and CSV do); the input is the file itself.
 *
 * A file a reader accepts must make a sound value (as many counts as its shape says), which
 * every writer then writes without failing on anything but the value's own counts or shape.
 * Only HDF5's reader forks (its library runs in a child): the others run here, thousands of
 * inputs a second.
 */
#include "formats/value.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef VV_FUZZ_READERS
#error "VV_FUZZ_READERS names the readers of the harness"
#endif

namespace {

void readAndWrite(const vvfmt::Format& f, const uint8_t* data, size_t size, bool everyWriter) {
    vvfmt::ReadOptions options;
    // A file of several spectra: each of the first few, by the input's length.
    options.spectrum = int(size % 4);
    options.variant = f.variant;
    vvfmt::Value value;
    vvfmt::Messages m;
    if (!f.read(data, size, options, value, m)) {
        if (m.error.empty()) std::abort(); // a refusal always says why
        return;
    }
    const size_t n = value.channels();
    if (n == 0 || value.counts.size() != n * vvfmt::typeSize(value.type)) std::abort();
    if (n > (1u << 16)) return; // writers of large values only cost time here
    for (const vvfmt::Format* w = vvfmt::kFormats; w->name; ++w) {
        if (!w->write) continue;
        // HDF5's writer, its library making a file image in memory, costs more than all the
        // others together: outside the HDF5 harness it writes one value in sixteen.
        if (!everyWriter && std::strcmp(w->name, "hdf5") == 0 && size % 16 != 0) continue;
        vvfmt::WriteOptions wo;
        wo.saturate = size % 2;
        wo.variant = w->variant;
        vvfmt::Output out;
        vvfmt::Messages wm;
        if (!w->write(value, wo, out, wm) && wm.error.empty()) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<const vvfmt::Format*> readers = [] {
        std::vector<const vvfmt::Format*> found;
        std::istringstream names(VV_FUZZ_READERS);
        for (std::string name; names >> name;)
            if (const vvfmt::Format* f = vvfmt::findFormat(name))
                found.push_back(f);
            else
                std::abort();
        return found;
    }();
    static const bool hdf5 = readers.front() == vvfmt::findFormat("hdf5");
    for (const vvfmt::Format* f : readers)
        readAndWrite(*f, data, size, hdf5);
    return 0;
}
