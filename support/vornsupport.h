/*
 * vornsupport.h -- support services of the spectrum-file library: error codes, messages
 * and logging, date stamps, spectrum strings, spectrum name listing, name pattern matching
 * and the run-length codec.
 *
 * Caveats: every function here uses process-wide, unlocked state (the status globals, the
 * switches, the name list); call the library from one thread at a time.
 */
#ifndef VORNSUPPORT_H
#define VORNSUPPORT_H

#include <stdint.h>

#if defined(__GNUC__)
#define VORN_EXPORT __attribute__((visibility("default")))
#else
#define VORN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return convention of the whole library. */
#define KAP_OK 0
#define KAP_ERROR (-1)

/* ---- errors, messages and logging (kaperror, logging) ---- */

/* ---- date stamps (gettime) ---- */

/* ---- spectrum strings (strings) ---- */

/* ---- spectrum name listing (snames) ---- */

/* ---- name pattern matching (pattern) ---- */

/* ---- run-length codec (rle) ---- */

#ifdef __cplusplus
}
#endif

#endif /* VORNSUPPORT_H */
