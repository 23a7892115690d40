/*
 * sortfill.c -- a simulated gamma-ray sort program filling spectra while others read them.
 *
 * Each event emits one to three gamma rays: lines at 511, 662, 1173, 1332 and 1460 keV on a
 * falling background, with 1173 and 1332 keV emitted together (a cascade).  Energies go
 * into a 1-D spectrum of 4096 channels (0.5 keV each) and every pair of gammas of an event
 * into a 2-D coincidence matrix of 512 x 512 channels (4 keV each), both ways round.  Counts
 * appear in the spectrum files as they are filled, so a display (or any script) can watch
 * them grow; several copies may run at once on the same spectra.
 *
 *   cc -I. examples/sortfill.c -Lbuild -lvaravodededor -lm -Wl,-rpath,$PWD/build -o sortfill
 *   ./sortfill /tmp/gamma /tmp/gg 30
 */
#include "api/kapaccess.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define CHANNELS 4096
#define MATRIX 512
#define BATCH 4096 /* events per fill call */

static uint64_t state = 88172645463325252ull;

static double uniform(void) { /* xorshift64*: (0, 1) */
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return ((state * 2685821657736338717ull) >> 11) * (1.0 / 9007199254740992.0) + 1e-17;
}

static double gauss(double mean, double sigma) {
    return mean + sigma * sqrt(-2.0 * log(uniform())) * cos(6.283185307179586 * uniform());
}

/* Energies (keV) of one event's gamma rays; returns how many. */
static int event(double* e) {
    static const double lines[] = {511, 662, 1460};
    int n = 0;
    if (uniform() < 0.3) { /* the cascade */
        e[n++] = 1173.2;
        e[n++] = 1332.5;
    } else {
        e[n++] = lines[(int)(uniform() * 3)];
    }
    if (uniform() < 0.5) e[n++] = -300.0 * log(uniform()); /* background */
    for (int i = 0; i < n; ++i)
        e[i] = gauss(e[i], 0.8 + 0.0015 * e[i]); /* detector resolution */
    return n;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

/* Attaches to name, creating the spectrum first when there is none. */
static KAPfill* attach(const char* name, int dims) {
    KAPfill* f = KAPattachSpectrum(name, KAP_FILL_SHARED);
    if (f == NULL && VORNerrno == KAP_STATUS_STORE + 4) {
        int made = dims == 1 ? KAPcreate1dSpectrum(name, 0, CHANNELS, 0, 5)
                             : KAPcreate2dSpectrum(name, 0, MATRIX, 0, MATRIX, 0, 5);
        /* Another sorter may have created it meanwhile. */
        if (made == 0 || VORNerrno == KAP_STATUS_STORE + 4)
            f = KAPattachSpectrum(name, KAP_FILL_SHARED);
    }
    if (f == NULL) fprintf(stderr, "%s: %s\n", name, KAPerrorMessage(VORNerrno));
    return f;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s spectrum1d spectrum2d seconds [seed]\n", argv[0]);
        return 2;
    }
    const char* names[2] = {argv[1], argv[2]};
    const double seconds = atof(argv[3]);
    if (argc > 4) state += strtoull(argv[4], NULL, 10) * 0x9E3779B97F4A7C15ull;

    KAPfill* fill[2] = {attach(names[0], 1), attach(names[1], 2)};
    if (!fill[0] || !fill[1]) return 1;

    static int32_t energy[3 * BATCH], row[6 * BATCH], col[6 * BATCH];
    const double start = now();
    double report = start + 1.0;
    unsigned long long events = 0;
    while (now() - start < seconds) {
        size_t n1 = 0, n2 = 0;
        for (int k = 0; k < BATCH; ++k) {
            double e[3];
            int n = event(e);
            for (int i = 0; i < n; ++i) {
                energy[n1++] = (int32_t)floor(e[i] * 2.0);
                for (int j = 0; j < n; ++j)
                    if (i != j) {
                        row[n2] = (int32_t)floor(e[i] / 4.0);
                        col[n2++] = (int32_t)floor(e[j] / 4.0);
                    }
            }
        }
        if (KAPfill1dSpectrum(fill[0], energy, n1) != 0 ||
            KAPfill2dSpectrum(fill[1], row, col, n2) != 0)
            return 1;
        events += BATCH;

        if (now() >= report) {
            report += 1.0;
            for (int s = 0; s < 2; ++s) {
                uint64_t outside = 0, saturated = 0;
                if (KAPinquireFill(fill[s], &outside, &saturated) == 1) {
                    /* Deleted or re-created under us: go on with the new spectrum. */
                    printf("%s was replaced; attaching again\n", names[s]);
                    KAPdetachSpectrum(fill[s]);
                    if (!(fill[s] = attach(names[s], s + 1))) return 1;
                }
            }
            printf("%.0f s: %llu events\n", now() - start, events);
            fflush(stdout);
        }
    }
    uint64_t outside[2] = {0, 0}, saturated[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        KAPinquireFill(fill[s], &outside[s], &saturated[s]);
        KAPdetachSpectrum(fill[s]);
    }
    printf("%llu events; outside %llu and %llu, saturated %llu and %llu\n", events,
           (unsigned long long)outside[0], (unsigned long long)outside[1],
           (unsigned long long)saturated[0], (unsigned long long)saturated[1]);
    return 0;
}
