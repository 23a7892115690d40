/*
 * scratch.h -- the one spectrum file a fuzzing process works on: in a private temporary
 * folder (TMPDIR or /tmp), removed when the process ends.
 */
#ifndef VORN_FUZZ_SCRATCH_H
#define VORN_FUZZ_SCRATCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace scratch {

inline std::string folder, spectrum;

/* Makes the folder on the first call; tag names it, so that harnesses are told apart. */
inline void setUp(const char* tag) {
    if (!folder.empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    folder = buf.data();
    spectrum = folder + "/s";
    std::atexit([] {
        unlink(spectrum.c_str());
        rmdir(folder.c_str());
    });
}

/* The input becomes the whole file, as a new file: nothing of the last input's mapping stays. */
inline void writeInput(const uint8_t* data, size_t size) {
    unlink(spectrum.c_str());
    FILE* f = std::fopen(spectrum.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

} // namespace scratch

#endif
