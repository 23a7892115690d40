/*
 * kapaccess.h -- the public function interface of VaraVodEdedor.
 *
 * Each KAP function bounds and copies the spectrum name, shapes its arguments for the
 * spectrum-file library, calls one library operation and records a public status code.
 * The library is not reentrant: call it from one thread at a time.
 */
#ifndef KAPACCESS_H
#define KAPACCESS_H

#include "support/vornsupport.h"
#include "window/vornwindow.h"
#include "store/vornstore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- spectrum management ---- */

/* ---- data transfer ---- */

/* ---- strings and directory listing ---- */

#ifdef __cplusplus
}
#endif

#endif /* KAPACCESS_H */
