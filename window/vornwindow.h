/*
 * vornwindow.h -- element types, conversion with out-of-range marking, byte-order
 * primitives, rectangular windows over stored arrays, and compressed window reads.
 */
#ifndef VORNWINDOW_H
#define VORNWINDOW_H

#include "support/vornsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- element types, conversion and byte order (wordswap) ---- */

/* ---- array windows (window) ---- */

/* ---- compressed window read (window2, resize2) ---- */

#ifdef __cplusplus
}
#endif

#endif /* VORNWINDOW_H */
