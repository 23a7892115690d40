/*
 * kapfill.c -- a C program using the public interface: creates a 1-D spectrum, fills it,
 * reads it back compressed and prints it.  Build it against the build folder with
 *
 *   cc -I. examples/kapfill.c -Lbuild -lvaravodededor -Wl,-rpath,$PWD/build -o kapfill
 *   ./kapfill /tmp/kapfill.spec
 */
#include "api/kapaccess.h"

#include <stdio.h>

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "/tmp/kapfill.spec";
    int32_t counts[64];
    for (int i = 0; i < 64; ++i)
        counts[i] = 10 + (i == 20 ? 500 : 0) + (i == 41 ? 250 : 0);

    KAPdeleteSpectrum(name); /* a leftover from an earlier run may stand in the way */
    if (KAPcreate1dSpectrum(name, 0, 64, 0, 5) != 0 ||
        KAPwrite1dSpectrum(name, 0, 64, counts, 5 | 0x100) != 0) {
        fprintf(stderr, "%s: %s\n", name, KAPerrorMessage(VORNerrno));
        return 1;
    }
    int compression[8] = {8, 1, 1, 1, 1, 1, 1, 1};
    KAPsetDefaultCompression(compression);
    int32_t peaks[8];
    if (KAPread1dSpectrum(name, 0, 64, peaks, 5) != 0) {
        fprintf(stderr, "%s: %s\n", name, KAPerrorMessage(VORNerrno));
        return 1;
    }
    for (int i = 0; i < 8; ++i)
        printf("channels %2d-%2d: largest %d\n", 8 * i, 8 * i + 7, peaks[i]);
    KAPdeleteSpectrum(name);
    return 0;
}
