/*
 * vornstore.h -- the spectrum file store: the file format, the single cached file
 * descriptor with its mapping, count space, and the operations that create, describe,
 * change, read and write a spectrum.
 */
#ifndef VORNSTORE_H
#define VORNSTORE_H

#include "support/vornsupport.h"
#include "window/vornwindow.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- spectrum file format (getspect) ---- */

/* ---- file access and memory mapping (mapping, spectfio) ---- */

/* ---- count space management (spectfio) ---- */

/* ---- creation, lookup and maintenance (spectrum, data) ---- */

/* ---- data read and write (spectrum) ---- */

#ifdef __cplusplus
}
#endif

#endif /* VORNSTORE_H */
