/*
 * make_seeds.cpp -- writes the seed corpora of the fuzz harnesses into the folder given
 * (tests/fuzz/corpus): spectrum files made by the library in this host's byte order and,
 * from a header of the other order, filled by the library in that order; run-length
 * streams made by the encoder; and patterns with names.  Small on purpose: the fuzzer
 * grows its own corpus from them.
 */
#include "api/kapaccess.h"
#include "fixtures/specfile.h"
#include "support/vornsupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string out;

void save(const std::string& file, const std::vector<uint8_t>& bytes) {
    vorntest::writeFile(out + "/" + file, bytes);
}

void check(int result, const char* what) {
    if (result != 0) {
        std::fprintf(stderr, "%s failed: 0x%x\n", what, unsigned(VORNerrno));
        std::exit(1);
    }
}

/* Counts, texts and a compressed-friendly shape for the spectrum at path. */
void fill(const std::string& path, int dims, int range1, int range2) {
    const char* p = path.c_str();
    std::vector<int32_t> counts(size_t(range1) * size_t(range2 > 0 ? range2 : 1));
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = int32_t(i * 37 % 200) - 20;
    if (dims == 1)
        check(KAPwrite1dSpectrum(p, 0, range1, counts.data(), VORN_TYPE_INT32 | VORN_HOST_ORDER),
              "write");
    else
        check(KAPwrite2dSpectrum(p, 0, range1, 0, range2, counts.data(),
                                 VORN_TYPE_INT32 | VORN_HOST_ORDER),
              "write");
    KAPwriteInformation(p, 1, "run 42");
    KAPwriteInformation(p, 32, "last information text");
    KAPwriteCalibration(p, 1, "0.5 keV per channel");
    if (dims == 2) KAPwriteAnnotation(p, 2, "y");
}

void spectra(const std::string& scratch) {
    struct Shape {
        const char* file;
        int dims, range1, range2, type;
        bool filled;
    };
    const Shape shapes[] = {
        {"native-1d-int32", 1, 16, 0, VORN_TYPE_INT32, true},
        {"native-1d-uchar-empty", 1, 8, 0, VORN_TYPE_UCHAR, false},
        {"native-2d-int16", 2, 4, 6, VORN_TYPE_INT16, true},
        {"native-2d-float", 2, 3, 3, VORN_TYPE_FLOAT, true},
    };
    for (const Shape& s : shapes) {
        const std::string path = scratch + "/" + s.file;
        if (s.dims == 1)
            check(KAPcreate1dSpectrum(path.c_str(), 0, s.range1, 0, s.type), "create");
        else
            check(KAPcreate2dSpectrum(path.c_str(), 0, s.range1, 0, s.range2, 0, s.type), "create");
        if (s.filled) fill(path, s.dims, s.range1, s.range2);
        save(s.file, vorntest::readFile(path));
    }
    // The other byte order: the header as such a host writes it, the rest by the library,
    // which writes a file in the file's own order.
    struct Swapped {
        const char* file;
        std::vector<int32_t> bases, ranges;
        int type;
    };
    const Swapped swapped[] = {
        {"swapped-1d-uint16", {0}, {12}, VORN_TYPE_UINT16},
        {"swapped-2d-int32", {0, 0}, {4, 4}, VORN_TYPE_INT32},
    };
    for (const Swapped& s : swapped) {
        const std::string path = scratch + "/" + s.file;
        vorntest::SpecFile f = vorntest::SpecFile::make(s.file, s.bases, s.ranges, s.type);
        f.bigEndian = true;
        f.write(path);
        fill(path, int(s.ranges.size()), s.ranges[0], s.ranges.size() > 1 ? s.ranges[1] : 0);
        save(s.file, vorntest::readFile(path));
    }
}

void runLength() {
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {1, 2, 3, 4, 5},
        std::vector<uint8_t>(300, 0),
        std::vector<uint8_t>(4000, 7),
        {0xFF, 0xFF, 0xFF, 0, 0xFF, 1, 1, 1, 1, 1, 2},
    };
    int i = 0;
    for (const auto& in : inputs) {
        // Two bytes of decoded length, then the stream.
        std::vector<uint8_t> seed(2 + RLE_MAX_ENCODED(unsigned(in.size())));
        seed[0] = uint8_t(in.size() >> 8);
        seed[1] = uint8_t(in.size());
        seed.resize(2 + RLE_Compress(in.data(), seed.data() + 2, unsigned(in.size())));
        save("rle-" + std::to_string(i++), seed);
    }
}

void patterns() {
    const char* pairs[][2] = {
        {"run*", "run42"},    {"spec[1-3].dat", "spec2.dat"}, {"[a,b]*x", "bxx"},
        {"r[9-11]?", "r10a"}, {"*[x]*[x]y", "xxxxxxy"},       {"[,]*[,]*x", "aaaa"},
        {"[a*,b]c", "aqqc"},
    };
    int i = 0;
    for (const auto& p : pairs) {
        std::string s = std::string(p[0]) + '\0' + p[1];
        save("pattern-" + std::to_string(i++), std::vector<uint8_t>(s.begin(), s.end()));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    vorntest::TempDir scratch;
    for (const char* sub : {"", "/spectrum", "/rle", "/pattern", "/fill"})
        mkdir((std::string(argv[1]) + sub).c_str(), 0755);
    out = std::string(argv[1]) + "/spectrum";
    spectra(scratch.path());
    // The fill harness takes the same whole files.
    vorntest::TempDir scratchForFills;
    out = std::string(argv[1]) + "/fill";
    spectra(scratchForFills.path());
    out = std::string(argv[1]) + "/rle";
    runLength();
    out = std::string(argv[1]) + "/pattern";
    patterns();
    return 0;
}
