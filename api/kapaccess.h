/*
 * kapaccess.h -- the public function interface of VaraVodEdedor.
 *
 * Each KAP function bounds and copies the spectrum name, shapes its arguments for the
 * spectrum-file library, calls one library operation and records a public status code.
 * The library is not reentrant: call it from one thread at a time.
 *
 * This header stands alone and declares only what a caller of the KAP functions needs, so
 * that it can be included beside any program's own names.  The spectrum-file library below
 * it (support/vornsupport.h, window/vornwindow.h, store/vornstore.h) declares the rest; the
 * definitions here are the same as there, so both may be included together.
 */
#ifndef KAPACCESS_H
#define KAPACCESS_H

#include <stddef.h>
#include <stdint.h>

#ifndef VORN_EXPORT
#if defined(__GNUC__)
#define VORN_EXPORT __attribute__((visibility("default")))
#else
#define VORN_EXPORT
#endif
#endif

/* ---- status codes ---- */

/* Public status codes (VORNerrno): class in the high half, detail in the low half. */
#define KAP_STATUS_PENDING 0x10002u
#define KAP_STATUS_NAME_TOO_LONG 0x10003u
#define KAP_STATUS_STORE 0x30000u

/* Every status of class 3 a call can leave, by name: the store's verdict on the operation.
 * KAP_STATUS_OK (the class alone) is success; the others carry the store error code's
 * number (KAP_ERR_*) in their low half. */
#define KAP_STATUS_OK 0x30000u
#define KAP_STATUS_AUTHENTICATION 0x30001u
#define KAP_STATUS_IN_USE 0x30002u /* locked, or a fill mode that conflicts */
#define KAP_STATUS_CAPABILITY 0x30003u
#define KAP_STATUS_PATHNAME 0x30004u     /* no such file, or the name is taken */
#define KAP_STATUS_PARAMETER 0x30005u    /* a bad argument or window */
#define KAP_STATUS_NOT_SPECTRUM 0x30006u /* the file is not a spectrum */
#define KAP_STATUS_NOT_DIRECTORY 0x30007u
#define KAP_STATUS_DATA_ACCESS 0x30008u     /* no counts, no write access, a damaged file */
#define KAP_STATUS_COUNT_TOO_SMALL 0x30009u /* the caller's buffer is too small */
#define KAP_STATUS_RPC 0x3FFFFu

/* Store error codes (KAPerrno): facility 0x101 plus a number.  A public status of class 3
 * carries the number in its low half: KAP_STATUS_PARAMETER (0x30005) for KAP_ERR_PARAMETER. */
#define KAP_ERR_BASE 0x1010000u
#define KAP_ERR_AUTHENTICATION 0x1010001u
#define KAP_ERR_IN_USE 0x1010002u
#define KAP_ERR_CAPABILITY 0x1010003u
#define KAP_ERR_PATHNAME 0x1010004u
#define KAP_ERR_PARAMETER 0x1010005u
#define KAP_ERR_NOT_SPECTRUM 0x1010006u
#define KAP_ERR_NOT_DIRECTORY 0x1010007u
#define KAP_ERR_DATA_ACCESS 0x1010008u
#define KAP_ERR_COUNT_TOO_SMALL 0x1010009u
#define KAP_ERR_RPC 0xFFFFu

/* ---- element types ---- */

/* Element type codes of stored arrays and caller buffers. */
#define VORN_TYPE_UCHAR 0
#define VORN_TYPE_CHAR 1
#define VORN_TYPE_UINT16 2
#define VORN_TYPE_INT16 3
#define VORN_TYPE_UINT32 4
#define VORN_TYPE_INT32 5
#define VORN_TYPE_FLOAT 6
#define VORN_NTYPES 7

/* Type word of a write: the element type code in bits 0-7, plus VORN_HOST_ORDER when the
 * caller's data is in host byte order. */
#define VORN_TYPE_MASK 0xFFu
#define VORN_HOST_ORDER 0x100u

/* The same codes and words under the interface's own prefix, by the names users see. */
#define KAP_TYPE_UINT8 0
#define KAP_TYPE_INT8 1
#define KAP_TYPE_UINT16 2
#define KAP_TYPE_INT16 3
#define KAP_TYPE_UINT32 4
#define KAP_TYPE_INT32 5
#define KAP_TYPE_FLOAT32 6
#define KAP_NTYPES 7
#define KAP_TYPE_MASK 0xFFu
#define KAP_HOST_ORDER 0x100u

/* String kinds. Information strings are numbered 1 to 32; the other kinds 1 to the
 * spectrum's dimensions. */
#define KAP_STRING_INFORMATION 0
#define KAP_STRING_ANNOTATION 1
#define KAP_STRING_CALIBRATION 2
#define KAP_STRING_EFFICIENCY 3

#ifdef __cplusplus
extern "C" {
#endif

VORN_EXPORT extern uint32_t KAPerrno;  /* store code of the last string call */
VORN_EXPORT extern uint32_t VORNerrno; /* public status code of the last call */

/* Message of a public status code; never null. */
VORN_EXPORT const char* KAPerrorMessage(int32_t status);

/* The store's own text of the last failure: why it failed, where the status code only says
 * what failed ("File exists but is not a spectrum", the system's text of a failed call, ...).
 * Never null; empty before any failure.  The text stays valid until the next call of the
 * library. */
VORN_EXPORT const char* KAPerrorReason(void);

/* The logging switch (0 off, 1 on) and the debug flag word. */
VORN_EXPORT int KAPgetSpectrumLogging(void);
VORN_EXPORT int KAPsetSpectrumLogging(int on);
VORN_EXPORT int KAPgetSpectrumDebug(void);
VORN_EXPORT int KAPsetSpectrumDebug(int flags);

/* ---- spectrum management ---- */

/* Longest spectrum or directory name a KAP function accepts; longer names fail with
 * KAP_STATUS_NAME_TOO_LONG in the status word before anything else is done. */
#define KAP_NAME_MAX 1024

/* Call protocol of every function taking a name: VORNerrno is KAP_STATUS_NAME_TOO_LONG on
 * entry, KAP_STATUS_PENDING once the name is accepted, and KAP_STATUS_STORE plus the low half
 * of KAPerrno after the library operation.  Results are 0 on success and -1 on failure.  A
 * null name or null output pointer fails with KAP_STATUS_PARAMETER. */

/* Creates a spectrum; both arrays get the same layout and element type code.  A type outside
 * 0 to 6 or a range below 1 is refused with KAP_STATUS_PARAMETER and no file is made. */
VORN_EXPORT int KAPcreate1dSpectrum(const char* name, int base, int range, int layout, int type);
VORN_EXPORT int KAPcreate2dSpectrum(const char* name, int base1, int range1, int base2, int range2,
                                    int layout, int type);
VORN_EXPORT int KAPdeleteSpectrum(const char* name);
/* Sets every count of array 1 to zero; array 2 is left alone. */
VORN_EXPORT int KAPzeroSpectrum(const char* name);
/* Describes a spectrum.  bases and ranges need one entry per dimension (at most 8), layouts
 * and types two entries each (arrays 1 and 2).  VORNerrno stays KAP_STATUS_PENDING on
 * success. */
VORN_EXPORT int KAPinquireSpectrum(const char* name, int* dimensions, int* bases, int* ranges,
                                   int* layouts, int* types);
/* endian becomes 1 when the file is in host byte order, 0 when it is byte-swapped. */
VORN_EXPORT int KAPinquireEndianness(const char* name, int* endian);

/*
 * Bounds the wait of every structural change (creation over an existing spectrum, count
 * allocation, zeroing, option changes, texts, deletion) for the lock of the spectrum file:
 * milliseconds, 0 for no wait, -1 for no limit; the default is 10000.  A change that does
 * not get the lock in time fails with KAP_STATUS_IN_USE, "Spectrum locked by another
 * process".  Any process that can read a spectrum can hold the lock (shared), and so delay
 * changes by up to this bound.  Reads, writes of allocated counts and look-ups take no lock.
 * Returns 0, or -1 with KAP_STATUS_PARAMETER for a value below -1 (nothing changes).
 */
VORN_EXPORT int KAPsetLockTimeout(int milliseconds);
/* The bound KAPsetLockTimeout set, in milliseconds. */
VORN_EXPORT int KAPinquireLockTimeout(void);

/* ---- data transfer ---- */

/*
 * Default compressions: one factor per dimension, applied by every read in the process.
 * Each of the 8 entries of `compressions` is stored as given when at least 1, else as 1.
 * Takes no name and leaves the status globals alone.  Always returns 0.
 */
VORN_EXPORT int KAPsetDefaultCompression(const int* compressions);

/*
 * Copies the 8 default compressions into `compressions` exactly as they stand: each entry
 * is -1 until the first KAPsetDefaultCompression, and at least 1 after it.  A reader that
 * sizes its own buffers must use these factors, counting any value below 1 as 1, since
 * they decide how many elements a read delivers.  Always returns 0.
 */
VORN_EXPORT int KAPgetDefaultCompression(int* compressions);

/*
 * Writes a window of counts into array 1.  `counts` holds the product of the ranges
 * elements of the type in bits 0-7 of `type`; bit 0x100 says they are in host byte order.
 * `counts` is only read: byte reversal and conversion happen on the way into the file.
 * Returns 0, or -1 with VORNerrno set.
 */
VORN_EXPORT int KAPwrite1dSpectrum(const char* name, int base, int range, const void* counts,
                                   int type);
VORN_EXPORT int KAPwrite2dSpectrum(const char* name, int base1, int range1, int base2, int range2,
                                   const void* counts, int type);
/* `dimensions` at most 8 (more is refused with KAP_ERR_PARAMETER, KAP_STATUS_PARAMETER). */
VORN_EXPORT int ZQwriteSpectrum(const char* name, int dimensions, const int* bases,
                                const int* ranges, const void* counts, int type);

/*
 * Reads a window of array 1 into `counts` as elements of type code `type` (0 to 6),
 * compressed by the default compressions.  An uncompressed read delivers the file's byte
 * order, a compressed one host order.  `counts` must hold the delivered elements: range
 * divided by the factor of each dimension (the 2-D read asks for
 * ((range1 * range2) / c1) / c2 elements but the library delivers only whole blocks,
 * (range1 / c1) * (range2 / c2)).  The 1-D read takes only 1-D spectra and the 2-D read
 * only 2-D ones; another spectrum is refused as a bad window (KAP_STATUS_PARAMETER).
 * Failures are reported in this order: the lookup's (KAP_STATUS_PATHNAME for no such file,
 * KAP_STATUS_NOT_SPECTRUM, ...), an array without counts (KAP_STATUS_DATA_ACCESS), then the
 * window (KAP_STATUS_PARAMETER).  Returns 0, or -1 with VORNerrno set.
 */
VORN_EXPORT int KAPread1dSpectrum(const char* name, int base, int range, void* counts, int type);
VORN_EXPORT int KAPread2dSpectrum(const char* name, int base1, int range1, int base2, int range2,
                                  void* counts, int type);
/* `dimensions` at most 8 (more is refused with KAP_ERR_PARAMETER, KAP_STATUS_PARAMETER).  The
 * dimensions of the spectrum beyond `dimensions` are read at channel 1. */
VORN_EXPORT int KAPreadSpectrum(const char* name, int dimensions, const int* bases,
                                const int* ranges, void* counts, int type);
/*
 * Whether a read of this window of array 1 (`dimensions` 1 to 8, one base and range each)
 * would pass every check the 1-D and 2-D reads make before they read, with the same
 * failures in the same order: for a caller that sizes its buffer from the window and would
 * rather not allocate for a window the spectrum cannot hold.  Returns 0, or -1 with
 * VORNerrno set as the read would set it.
 */
VORN_EXPORT int KAPcheckReadWindow(const char* name, int dimensions, const int* bases,
                                   const int* ranges);

/* ---- strings and directory listing ---- */

/* String kinds are the KAP_STRING_* codes above. */

/* String functions.  They follow the call protocol on KAPerrno instead of VORNerrno, and a
 * success leaves a non-zero code there (0x30002 after a write -- the class of the store over
 * the pending detail, not KAP_STATUS_IN_USE -- and KAP_STATUS_PENDING after a read): judge
 * them by their result.  number is 1-32 for information strings and 1 to the spectrum's
 * dimensions for the others.  An empty text deletes the string. */
VORN_EXPORT int KAPwriteInformation(const char* name, int number, const char* text);
VORN_EXPORT int KAPwriteAnnotation(const char* name, int number, const char* text);
VORN_EXPORT int KAPwriteCalibration(const char* name, int number, const char* text);
VORN_EXPORT int KAPwriteEfficiency(const char* name, int number, const char* text);
/* The buffer must hold the stored text and its terminator; an absent string reads as "".
 * Callers that cannot bound the stored length use KAPreadString. */
VORN_EXPORT int KAPreadInformation(const char* name, int number, char* buffer);
VORN_EXPORT int KAPreadAnnotation(const char* name, int number, char* buffer);
VORN_EXPORT int KAPreadCalibration(const char* name, int number, char* buffer);
VORN_EXPORT int KAPreadEfficiency(const char* name, int number, char* buffer);
/* Bounded string read of any kind.  *length receives the stored length.  When the text and
 * its terminator do not fit in size bytes, nothing is copied and the call fails with KAPerrno
 * KAP_STATUS_COUNT_TOO_SMALL; the caller may retry with *length + 1 bytes. */
VORN_EXPORT int KAPreadString(const char* name, int kind, int number, char* buffer, size_t size,
                              unsigned* length);

/* Longest entry name a listing delivers through KAPinquireDirectory: entries of a wildcard
 * listing are paths below the base directory, bounded by the listing's path buffers. */
#define KAP_ENTRY_NAME_MAX 4096

/* Directory listing, one entry per call; one listing per process.  The listing changes the
 * process's working directory to the listed directory.  Results: the entry's kind (1 spectrum,
 * 2 directory), 0 when the listing has no more entries, -1 on failure (status in VORNerrno).
 * entry must hold KAP_ENTRY_NAME_MAX + 1 bytes. */
VORN_EXPORT int KAPinquireDirectory(const char* name, char* entry);
VORN_EXPORT int KAPinquireDirectoryMore(char* entry);
/* The same with the size of entry given.  An entry whose name and terminator do not fit fails
 * with VORNerrno KAP_STATUS_COUNT_TOO_SMALL and is not consumed, so a retry with a larger buffer
 * delivers it. */
VORN_EXPORT int KAPinquireDirectorySized(const char* name, char* entry, size_t size);
VORN_EXPORT int KAPinquireDirectoryMoreSized(char* entry, size_t size);

/* ---- filling spectra event by event ---- */

/*
 * A fill handle adds 1 to channels of array 1 straight in a shared mapping of the spectrum
 * file, so that displays see the counts at once and a crashed sorter loses nothing already
 * filled.  Each handle has its own descriptor and mapping, apart from the library's one
 * cached file, so any number of handles live at once and the other calls are undisturbed.
 *
 * Caveats:
 * - Attach and detach use the library's process-wide state: call them from one thread at a
 *   time.  Fills and KAPinquireFill may run in any number of threads, on one handle or many;
 *   they touch VORNerrno only when they fail.
 * - A handle inherited through fork shares its descriptor and its mode with the parent;
 *   attach afresh in the child when the child is to count as a filler of its own.
 * - The mode is an advisory lock on the file (byte 1, open-file-description lock): it binds
 *   fill handles only, and the kernel releases it when the process ends.
 * - Counts never wrap: an integer count at its type's largest value stays there and the fill
 *   is counted as saturated.  A float count adds 1.0; from 2^24 on 1.0 no longer changes it,
 *   and such fills are counted as saturated too.
 * - Layout 1 (half) arrays hold the first half of their geometry, as reads and writes
 *   address it; fills beyond that half count as outside.
 * - Filling does not stamp the spectrum's modification time.
 * - Hand over many channels per call: a shared call of 64 or more tallies them privately
 *   and adds each channel it touched with one atomic operation, so its counts appear in the
 *   file while the call ends; smaller calls, float spectra and spectra of more than 2^22
 *   channels add fill by fill, one atomic operation (some ten plain additions' time) each.
 *   The private tally takes 8 bytes per channel of the largest spectrum a thread filled.
 */
typedef struct KAPfill KAPfill;

#define KAP_FILL_SHARED 0    /* atomic additions: any number of shared handles at once */
#define KAP_FILL_EXCLUSIVE 1 /* plain additions: the only fill handle of the spectrum */

/*
 * Attaches a handle to a 1-D or 2-D spectrum, giving array 1 its (zeroed) counts when it has
 * none.  Null on failure, with VORNerrno as for every call taking a name:
 * KAP_STATUS_IN_USE when the mode conflicts with a handle attached anywhere (an exclusive
 * handle excludes every other, shared handles exclude an exclusive one);
 * KAP_STATUS_PATHNAME for no such spectrum; KAP_STATUS_PARAMETER for a bad mode, or a
 * spectrum of other than 1 or 2 dimensions; KAP_STATUS_NOT_SPECTRUM; KAP_STATUS_DATA_ACCESS
 * for no write access, or an undefined array type or layout.
 * An attach refused for its mode, its arguments or the file's permissions changes nothing.
 */
VORN_EXPORT KAPfill* KAPattachSpectrum(const char* name, int mode);
/*
 * Adds 1 to each listed channel (numbered from the spectrum's base, as reads number them);
 * the 2-D form to each pair (channels1[i], channels2[i]).  Channels outside the spectrum are
 * counted and never written.  0, or -1 with VORNerrno KAP_STATUS_PARAMETER (nothing filled)
 * for a null handle, null channels with n > 0, or a fill of the other dimensionality.
 */
VORN_EXPORT int KAPfill1dSpectrum(KAPfill* fill, const int32_t* channels, size_t n);
VORN_EXPORT int KAPfill2dSpectrum(KAPfill* fill, const int32_t* channels1, const int32_t* channels2,
                                  size_t n);
/* The same from 64-bit channels, as numpy's generators give them: every channel is compared
 * in full, so one beyond 32 bits is outside like any other. */
VORN_EXPORT int KAPfill1dSpectrum64(KAPfill* fill, const int64_t* channels, size_t n);
VORN_EXPORT int KAPfill2dSpectrum64(KAPfill* fill, const int64_t* channels1,
                                    const int64_t* channels2, size_t n);
/*
 * Weighted fills: adds weights[i] (not 1) at each listed channel or pair, atomically per
 * count in shared mode.  A count that cannot take all of its weight takes what fits and
 * stays at its type's largest value; a float count takes the whole weight or, when the sum
 * rounds back to it, none.  The handle's totals count these fills in counts, not fills: a
 * fill outside adds its weight to the outside total, and the part of a weight that did not
 * fit to the saturated one.  Errors as for the plain fills, also for null weights with n > 0.
 */
VORN_EXPORT int KAPfill1dSpectrumWeighted(KAPfill* fill, const int64_t* channels,
                                          const uint64_t* weights, size_t n);
VORN_EXPORT int KAPfill2dSpectrumWeighted(KAPfill* fill, const int64_t* channels1,
                                          const int64_t* channels2, const uint64_t* weights,
                                          size_t n);
/*
 * Adds a window of counts (range elements from channel base; the 2-D form range1 rows of
 * range2 counts, row by row) to array 1, each count as a weighted fill adds it: atomically
 * in shared mode, so partial spectra merge into one beside running sorters, and saturating,
 * with the counts that did not fit added to the handle's saturated total.  A window not
 * wholly inside the spectrum (for layout 1, inside its stored half) is refused with
 * VORNerrno KAP_STATUS_PARAMETER and nothing is added, as is a null handle or counts, or an
 * add of the other dimensionality.
 */
VORN_EXPORT int KAPadd1dSpectrum(KAPfill* fill, int32_t base, int32_t range,
                                 const uint64_t* counts);
VORN_EXPORT int KAPadd2dSpectrum(KAPfill* fill, int32_t base1, int32_t range1, int32_t base2,
                                 int32_t range2, const uint64_t* counts);
/*
 * Totals of the handle since its attach: fills that fell outside the spectrum and fills that
 * met a count already at its largest value (either pointer may be null).  Returns 0 while the
 * name still names the file the handle fills, and 1 once that spectrum was deleted or
 * re-created: the handle then goes on filling its own, now unnamed, file; detach and attach
 * again to fill the new one.  -1 with VORNerrno KAP_STATUS_PARAMETER for a null handle.
 */
VORN_EXPORT int KAPinquireFill(KAPfill* fill, uint64_t* outside, uint64_t* saturated);
/* Releases the handle, its mapping and its mode.  0, or -1 (status + 5) for a null handle. */
VORN_EXPORT int KAPdetachSpectrum(KAPfill* fill);

/* ---- the interface for tools ---- */

/*
 * Beside the functions above, whose behaviour these leave alone: what a program showing,
 * summing or converting spectra needs, so that it never reaches into the library below.
 *
 * Status words: every function taking a name reports through VORNerrno, except the string
 * functions, which report through KAPerrno; KAPinquireDirectoryMore*, KAPsetLockTimeout,
 * KAPattachSpectrum and KAPdetachSpectrum report through VORNerrno.  Fills report a failure
 * through VORNerrno and touch nothing on success.  KAPlastStatus reads the word the last of
 * these calls (fills apart, which may run in other threads) reported through.
 */
VORN_EXPORT uint32_t KAPlastStatus(void);

/* A spectrum described by one call.  Dates are terminated texts ("" when blank); bit i of a
 * mask is set when string number i + 1 of that kind exists; every number in host order. */
typedef struct KAPdescription {
    int32_t dimensions;
    int32_t bases[8];
    int32_t ranges[8];
    int32_t layouts[2]; /* arrays 1 and 2: 0 full, 1 half, -1 undefined */
    int32_t types[2];   /* element type codes, -1 undefined */
    int32_t hostOrder;  /* 1 when the file is in host byte order */
    int32_t hasCounts;  /* 1 when array 1 holds counts */
    char created[21];
    char modified[21];
    uint32_t informationMask;
    uint32_t annotationMask;
    uint32_t calibrationMask;
    uint32_t efficiencyMask;
} KAPdescription;

/* Fills *description: 0, or -1 with VORNerrno set as KAPinquireSpectrum sets it. */
VORN_EXPORT int KAPdescribeSpectrum(const char* name, KAPdescription* description);

/*
 * Reads a window of array 1 (one base and range per dimension; `dimensions` must be the
 * spectrum's) into counts as elements of type `type`, each dimension reduced by its factor
 * in `compressions` (block maximum; null or a factor below 2 for none).  The process's
 * default compressions are neither used nor changed.  `capacity` is the number of elements
 * counts holds; a read delivering more (the product of range / factor) is refused with
 * KAP_STATUS_COUNT_TOO_SMALL before anything is read.  Byte order as KAPreadSpectrum's:
 * an uncompressed read delivers the file's order, a compressed one host order.  0, or -1
 * with VORNerrno set.
 */
VORN_EXPORT int KAPreadWindow(const char* name, int dimensions, const int* bases, const int* ranges,
                              const int* compressions, int type, void* counts, size_t capacity);

/* A window of counts where it lies in the spectrum's mapping. */
typedef struct KAPview {
    const void* counts; /* first count of the window: read only */
    size_t bytes;       /* the window's length in bytes */
    int32_t hostOrder;  /* 1 when the counts are in host byte order */
} KAPview;

/*
 * Points *view at the counts of a window of array 1 (as KAPreadWindow without compression
 * would deliver them, in element type `type`) without copying: 1 when the window lies as
 * one run in the mapping and needs no conversion, 0 when it cannot be viewed (another type,
 * a window of several runs, a spectrum that cannot be read): KAPreadWindow then copies it
 * and reports why it fails, if it does.  Lifetime: the view stays readable until the next
 * call of this library; it shows the counts as they change.  A spectrum replaced or deleted
 * meanwhile leaves the view on the old file's counts.
 */
VORN_EXPORT int KAPviewWindow(const char* name, int dimensions, const int* bases, const int* ranges,
                              int type, KAPview* view);

/*
 * Lists the spectra and directories of a directory, or of a wildcard path, as
 * KAPinquireDirectory lists them (the same entries, kinds, order and pattern syntax), in one
 * call that keeps no listing state and never changes the working directory: calls
 * visit(context, entry, kind) for each entry (kind 1 spectrum, 2 directory) until visit
 * returns non-zero.  Entry texts last only for their visit.  Files a creation is still
 * building under hidden names are never listed.  0, or -1 with VORNerrno set (the base
 * directory cannot be opened, no visit function).
 */
VORN_EXPORT int KAPlistDirectory(const char* name,
                                 int (*visit)(void* context, const char* entry, int kind),
                                 void* context);

/* Whether name matches a listing's pattern in full, with the syntax KAPinquireDirectory
 * takes ("*", "?", "[a,b-c,1-10]"): 1 when it does, 0 when not or either text is null. */
VORN_EXPORT int KAPmatchPattern(const char* pattern, const char* name);
/* 1 when the regular file at path (a symbolic link is not followed) begins with the spectrum
 * file's magic word in either byte order, else 0 (no such file, unreadable, or another
 * file).  It reads one word and judges nothing else, so a spectrum whose header the library
 * refuses still counts: it tells a damaged spectrum from a file that never was one.  No
 * status word changes. */
VORN_EXPORT int KAPhasSpectrumMagic(const char* path);

/*
 * Publishing a new spectrum whole: KAPnewSpectrum builds a spectrum (shape as
 * KAPcreate1dSpectrum takes it, `dimensions` 1 to 8, layout 0 or 1, both arrays alike,
 * counts not yet allocated) beside `name`'s
 * path, without that name (an unnamed file, or one under a hidden temporary name); fill it
 * through the name KAPnewSpectrumName gives, with any call of this interface; then
 * KAPpublishSpectrum puts it under `name` in one step, or KAPdiscardSpectrum drops it.  No
 * other process ever sees the spectrum half filled, and a process killed before publishing
 * leaves nothing under any name.  Null, or -1, with VORNerrno set on failure.
 */
typedef struct KAPnew KAPnew;
VORN_EXPORT KAPnew* KAPnewSpectrum(const char* name, int dimensions, const int* bases,
                                   const int* ranges, int layout, int type);
/* The name under which the new spectrum is reached until published; valid while the
 * handle lives. */
VORN_EXPORT const char* KAPnewSpectrumName(const KAPnew* spectrum);
/* The counts of array 1 of the new spectrum, to be filled in place before publishing:
 * zeroed at first, in host byte order and the spectrum's element type, row after row as the
 * reads deliver them; *bytes receives their length (for layout 1 half the bytes of the
 * whole geometry, of which the whole elements are the counts stored).  The
 * pointer stays valid until the spectrum is published or discarded.  Null with VORNerrno
 * set on failure (KAP_STATUS_PARAMETER for a null argument). */
VORN_EXPORT void* KAPnewSpectrumCounts(KAPnew* spectrum, size_t* bytes);
/* Puts the spectrum under its name and frees the handle, whatever the outcome.  Without
 * replace a name already taken fails with KAP_STATUS_PATHNAME ("Spectrum already
 * exists"); with replace an existing spectrum is replaced (its mappings elsewhere stay valid
 * on the old file), but a file that is no sound spectrum never is. */
VORN_EXPORT int KAPpublishSpectrum(KAPnew* spectrum, int replace);
VORN_EXPORT int KAPdiscardSpectrum(KAPnew* spectrum);

/*
 * Element types by name.  The names shown to users are numpy's: uint8 int8 uint16 int16
 * uint32 int32 float32 for codes 0 to 6.  KAPtypeCode also takes the older names uchar,
 * char and float as aliases, each name in any case; -1 for an unknown name.  KAPtypeName
 * gives the user name of a code, null for an unknown code; KAPtypeSize its bytes (0).
 */
VORN_EXPORT int KAPtypeCode(const char* name);
VORN_EXPORT const char* KAPtypeName(int code);
VORN_EXPORT int KAPtypeSize(int code);

/*
 * Calibration texts: "poly" (any case) and its coefficients c0 c1 ..., each word parted
 * from the next by blanks, commas or both; blanks and commas before the first coefficient
 * (after "poly" at least one) and after the last are allowed, as are blanks before "poly".  The
 * energy of channel c is c0 + c1 c + c2 c^2 ..., c being the channel number, the centre of
 * the channel's bin.  KAPparseCalibration stores at most `max` coefficients and returns
 * their number (1 or more), or -1 for a text of any other form (no coefficient, a word that
 * is not a number, a number not finite, more than `max`).  Sets no status word.
 */
#define KAP_CALIBRATION_MAX 16
VORN_EXPORT int KAPparseCalibration(const char* text, double* coefficients, int max);
VORN_EXPORT double KAPcalibrationEnergy(const double* coefficients, int count, double channel);

/*
 * The rules every picture of a spectrum follows, so that spectool's pictures, the server's
 * page and the Tk viewer label and colour alike.  None sets a status word.
 *
 * KAPaxisTicks: about `want` (1 to 200) round values, 1, 2 or 5 times a power of ten, over
 * [lo, hi].  Without coefficients (count < 1) they are the axis coordinates themselves.  With
 * a calibration, [lo, hi) are the coordinates of a channel axis, channel k covering [k, k + 1)
 * and its energy being poly(k); the ticks are round energies, each placed at the coordinate of
 * that energy (none where the calibration cannot reach it).  positions[i] is a tick's place on
 * the axis, values[i] the number its label shows; both hold KAP_TICKS_MAX.  *step (may be
 * null) is the labels' step for KAPformatTick.  Returns the number of ticks: 0 for ends that
 * are no finite numbers, the two ends alone where a double cannot step between them.
 *
 * KAPcountTicks: the count axis of a histogram of counts in [minimum, maximum]: *lo and *hi
 * its extent, with headroom above the largest count, and values its ticks (KAP_TICKS_MAX).
 * Linear, the axis starts at 0 or the minimum and ends on a tick; log, it runs from half the
 * decade of the smallest positive count (at most 0.5) and the ticks are powers of ten
 * (*step 0: label them as powers).
 *
 * KAPformatTick: a tick's label with the decimals its step needs, the shortest distinct form
 * for the very large or small; the length written, or -1 when `size` is too small.
 *
 * KAPmapColour: red, green and blue (0 to 1) of the colour maps' ramp at t in [0, 1], dark to
 * light; it runs linearly between KAP_COLOUR_STOPS stops at t = k / (KAP_COLOUR_STOPS - 1).
 */
#define KAP_TICKS_MAX 256
#define KAP_COLOUR_STOPS 5
VORN_EXPORT int KAPaxisTicks(double lo, double hi, int want, const double* coefficients, int count,
                             double* positions, double* values, double* step);
VORN_EXPORT int KAPcountTicks(double minimum, double maximum, double smallestPositive, int log,
                              double* values, double* lo, double* hi, double* step);
VORN_EXPORT int KAPformatTick(double value, double step, char* buffer, size_t size);
VORN_EXPORT void KAPmapColour(double t, double rgb[3]);

#ifdef __cplusplus
}
#endif

#endif /* KAPACCESS_H */
