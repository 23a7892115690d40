/*
 * make_format_seeds.cpp -- writes the seeds of the format harnesses, each into the corpus of
 * the harness that reads it (formats_NAME): a small spectrum and a matrix exported to every
 * writable format, CSV for the text reader, and the SPC and CNF files the tests build.
 * Usage: fuzz_format_seeds tests/fuzz/corpus
 */
#include "fixtures/specfile.h"
#include "fixtures/vendorfiles.h"
#include "formats/value.h"
#include "formats/vvformats.h"

#include <cstdio>
#include <fstream>
#include <string>

// Builds a 64-channel 1-D spectrum and a 2×4096 matrix in a temporary folder, exports each to
// every format that has a writer, and stores each result, plus hand-made text, SPC and CNF images,
// in argv[1]/formats_HARNESS. It returns 2 on wrong usage and 1 when a spectrum or an export
// fails.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    vorntest::TempDir dir;
    const std::string one = dir.file("one"), two = dir.file("two");
    std::vector<int32_t> counts(64), matrix(2 * 4096);
    // Counts are i*i mod 50, a small uneven shape: channel 8 gives 64 % 50 = 14.
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = int32_t(i * i % 50);
    // Only every 97th element is set (to i mod 300) and the rest stay zero, so the matrix is
    // sparse.
    for (size_t i = 0; i < matrix.size(); i += 97)
        matrix[i] = int32_t(i % 300);
    // The || chain stops at the first call that returns nonzero, so no export is tried on a
    // half-made spectrum.
    if (KAPcreate1dSpectrum(one.c_str(), 0, 64, 0, VORN_TYPE_INT32) ||
        KAPwrite1dSpectrum(one.c_str(), 0, 64, counts.data(), VORN_TYPE_INT32 | VORN_HOST_ORDER) ||
        KAPwriteInformation(one.c_str(), 1, "title seed") ||
        KAPwriteInformation(one.c_str(), 2, "live_time 9.5") ||
        KAPwriteInformation(one.c_str(), 3, "real_time 10") ||
        KAPwriteInformation(one.c_str(), 4, "start_time 2020-01-02T03:04:05") ||
        KAPwriteCalibration(one.c_str(), 1, "poly 1 0.5 0.001") ||
        KAPcreate2dSpectrum(two.c_str(), 0, 2, 0, 4096, 0, VORN_TYPE_INT32) ||
        KAPwrite2dSpectrum(two.c_str(), 0, 2, 0, 4096, matrix.data(),
                           VORN_TYPE_INT32 | VORN_HOST_ORDER)) {
        std::fprintf(stderr, "cannot make the spectra\n");
        return 1;
    }
    // The formats_HARNESS folders must already exist, because std::ofstream does not create
    // folders.
    auto seed = [&](const char* harness, const std::string& name, const std::string& bytes) {
        std::ofstream(std::string(argv[1]) + "/formats_" + harness + "/" + name, std::ios::binary)
            << bytes;
    };
    // kFormats ends at an entry whose name is null. Formats with no writer get no seed.
    for (const vvfmt::Format* f = vvfmt::kFormats; f->name; ++f) {
        if (!f->write) continue;
        const std::string name = f->name;
        const std::string file = dir.file("seed." + name);
        // mat and m4b take the matrix, and both land in the formats_mat corpus. csv goes to
        // formats_text, and every other format goes to a corpus of its own name.
        const bool matrix2 = name == "mat" || name == "m4b";
        if (vvExportFile((matrix2 ? two : one).c_str(), file.c_str(), f->name, 0) != 0) {
            std::fprintf(stderr, "%s: %s\n", f->name, vvFormatReason());
            return 1;
        }
        const auto b = vorntest::readFile(file);
        seed(matrix2         ? "mat"
             : name == "csv" ? "text"
                             : f->name,
             name, std::string(b.begin(), b.end()));
    }
    // This covers a header line, a comment line, and integer, decimal and exponent values.
    seed("text", "text", "channel count\n# a comment\n0 1\n1 2.5\n2 1e3\n");
    std::vector<uint32_t> few(256);
    for (size_t i = 0; i < few.size(); ++i)
        few[i] = uint32_t(i * 7 % 40);
    seed("spc", "spc", vorntest::spcFile(few));
    std::string real = vorntest::spcFile(few);
    // This second SPC seed matches the first except for byte 2.
    real[2] = 5; // float32 counts
    seed("spc", "spc-real", real);
    seed("cnf", "cnf", vorntest::cnfFile(few));
    return 0;
}
