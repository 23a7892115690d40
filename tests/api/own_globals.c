/*
 * own_globals.c -- a program with globals of the same names as the library's own: it must
 * compile beside the public header, and the library must go on using its own variables.
 */
#include "api/kapaccess.h"

#include <stdio.h>
#include <string.h>

static int last;
double current[16];
int kucky = -7;
char username[3] = "me";
const char* errmsg = "mine";

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    char name[1100];
    char entry[KAP_ENTRY_NAME_MAX + 1];
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
        snprintf(name, sizeof name, "%s/s%d", argv[1], i);
        int32_t counts[4] = {i, i, i, i};
        if (KAPcreate1dSpectrum(name, 0, 4, 0, 5) != 0 ||
            KAPwrite1dSpectrum(name, 0, 4, counts, 5 | 0x100) != 0)
            ++failures;
    }
    /* The listing keeps its list in the library's `current`, `last` and `kucky`. */
    int spectra = 0;
    for (int r = KAPinquireDirectory(argv[1], entry); r > 0; r = KAPinquireDirectoryMore(entry))
        spectra += r == 1;
    /* A failure sets the library's `errmsg`, and VORNerrno is seen by the program. */
    int refused = KAPinquireEndianness("/nonexistent/s", &last) != 0;
    last = spectra;
    printf("spectra %d refused %d status 0x%x failures %d own %g %d %s %s\n", last, refused,
           (unsigned)VORNerrno, failures, current[0], kucky, username, errmsg);
    for (int i = 0; i < 3; ++i) {
        snprintf(name, sizeof name, "%s/s%d", argv[1], i);
        KAPdeleteSpectrum(name);
    }
    return 0;
}
