/*
 * vvformats.h -- spectra in and out of exchange formats (libvaravodededor_formats.so.1).
 *
 * Import reads a file of one of the formats below into a new spectrum; export writes a
 * spectrum into a file.  Both go through the KAP interface of libvaravodededor.so.1 and share
 * its process-wide state: call them from one thread at a time, as every KAP function.
 *
 *   name     file                                           direction  dimensions
 *   iaea     IAEA/IEC 1455 SPE text (.spe)                  read/write 1
 *   n42      ANSI N42.42 XML, 2006 and 2012 (.n42 .xml)     read/write 1 (writes 2012)
 *   chn      Ortec CHN (.chn)                               read/write 1
 *   spc      Ortec SPC, integer or real (.spc)              read       1
 *   cnf      Canberra CNF (.cnf)                            read       1
 *   radware  RadWare .spe: float, Fortran records           read/write 1
 *   mat      RadWare .mat: int16 rows of 4096 channels      read/write 2
 *   m4b      RadWare .m4b/.spn: int32 rows of 4096 channels read/write 2
 *   text     one column of counts, or channel and count     read       1
 *   csv      the same, separated by commas (.csv)           read/write 1
 *   hdf5     HDF5, the layout of doc/FORMAT.md (.h5)        read/write 1 and 2
 *
 * Metadata travel on the spectrum's texts: the energy calibration on calibration text 1 (and
 * 2 of a matrix) as "poly a b c ...", live and real time, start time, title and detector on
 * information texts "live_time 98.5" and so on (doc/FORMAT.md lists them).
 *
 * Every function returns 0 on success or one of the VV_FORMAT_* codes, or a KAP public status
 * code (0x3000N) when the store refused; vvFormatReason() then says why, naming the format
 * and the line or byte offset of a damaged file.  Nothing is created or replaced on failure.
 */
#ifndef VVFORMATS_H
#define VVFORMATS_H

#ifndef VORN_EXPORT
#if defined(__GNUC__)
#define VORN_EXPORT __attribute__((visibility("default")))
#else
#define VORN_EXPORT
#endif
#endif

#define VV_FORMAT_BAD_ARGUMENT 0x40001 /* unknown format or type, bad option */
#define VV_FORMAT_UNKNOWN 0x40002      /* the file's format could not be told */
#define VV_FORMAT_DAMAGED 0x40003      /* the file is not a sound file of its format */
#define VV_FORMAT_CANNOT_HOLD 0x40004  /* a count the target type cannot hold */
#define VV_FORMAT_EXISTS 0x40005       /* the spectrum exists (import without force) */
#define VV_FORMAT_SYSTEM 0x40006       /* a system call failed (reason: the system's text) */
#define VV_FORMAT_UNSUPPORTED 0x40007  /* the format cannot hold this spectrum at all */

/* Flags */
#define VV_FORMAT_FORCE 1    /* import: replace an existing spectrum */
#define VV_FORMAT_SATURATE 2 /* counts that do not fit become the nearest that does */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads `path` into the new spectrum `name`.  `format` is one of the names above, or null or
 * "" to tell it from the content, else from the extension.  `spectrum` chooses one of several
 * spectra in the file (from 1; 0 for the first).  `type` is the element type code (0 to 6)
 * or -1 for the one that holds the file's counts best.  The spectrum is built beside `name`,
 * without a name, and published under it only complete; with VV_FORMAT_FORCE it replaces an
 * existing spectrum, never a file that is no spectrum.
 */
VORN_EXPORT int vvImportFile(const char* path, const char* name, const char* format, int spectrum,
                             int type, int flags);

/*
 * Writes spectrum `name` into `path`, in `format`, or when null or "" the format of the
 * extension.  The file is written beside `path` and renamed over it; only a regular file or a
 * missing name is replaced.
 */
VORN_EXPORT int vvExportFile(const char* name, const char* path, const char* format, int flags);

/* Why the last call failed; "" after a success.  Valid until the next call. */
VORN_EXPORT const char* vvFormatReason(void);

/* What the last call could not carry over, or what the reader noted (the list of spectra in a
 * file of several), one line each; "" when nothing.  Valid until the next call. */
VORN_EXPORT const char* vvFormatNotes(void);

/* The format the last successful call read or wrote. */
VORN_EXPORT const char* vvFormatUsed(void);

#ifdef __cplusplus
}
#endif

#endif /* VVFORMATS_H */
