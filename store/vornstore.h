/*
 * vornstore.h -- the spectrum file store: the file format, the single cached file
 * descriptor with its mapping, count space, and the operations that create, describe,
 * change, read and write a spectrum.
 *
 * Sharing spectra between processes (one host):
 *  - Structural changes -- creation, replacement, deletion, count-space allocation and
 *    release, array options, zeroing, text writes and deletions -- run under an exclusive
 *    open-file-description lock on byte 0 of the file (vornLockFile), and re-read the header
 *    under it. Text reads hold the lock shared. Byte 1 belongs to fill handles (kapaccess.h);
 *    while one is attached, array 1's options stay. The wait for the lock is bounded
 *    (vornSetLockTimeout): anyone who can read a file can hold its lock shared.
 *  - Reads and writes of allocated counts, and lookups, take no lock and no system call
 *    beyond the stat that validates the cached mapping.
 *  - No file another process may map is shrunk or emptied in place: creation renames a
 *    complete new file over the old one (or links it to a free name), deletion unlinks,
 *    releases keep the file's length. Every call compares device, inode and size of the
 *    named file with its mapping and maps afresh when they differ. An unlocked lookup may
 *    read a header mid-change: it checks and follows one private copy of the header, and
 *    refuses a header only when the check, repeated under the shared lock, refuses again.
 *  - A file is mapped read-only only when it cannot be opened for writing (EACCES, EROFS);
 *    a change asked of a read-only mapping opens the file afresh first.
 *  - In a sticky, world-writable directory a symbolic link at a spectrum's name is followed
 *    only when it belongs to the caller or to the directory's owner (vornOpenFinal).
 *  - A process killed at any instant leaves each spectrum as before or as after its
 *    operation: every change is ordered so that one header word, stored last, commits it.
 *    Counts are changed in place, each count as it was or as written.
 *  - Not covered: power loss (nothing is synchronised to disc), file systems without
 *    coherent locks or mappings, and other programs that truncate or rewrite a mapped file.
 */
#ifndef VORNSTORE_H
#define VORNSTORE_H

#include "support/vornsupport.h"
#include "window/vornwindow.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- spectrum file format (getspect) ---- */

/* Magic word as the creating host stored it, and as a host of the other byte order reads it. */
#define SPECTRUM_MAGIC 0x189C5E39u
#define SPECTRUM_MAGIC_SWAPPED 0x395E9C18u

#define SPECTRUM_BLOCK 256       /* files grow and shrink in blocks of this many bytes */
#define SPECTRUM_HEADER_SIZE 512 /* the header is two blocks */
#define SPECTRUM_MAX_DIMENSIONS 8
#define SPECTRUM_NAME_SIZE 32
#define SPECTRUM_DATE_SIZE 20

/* One array's descriptor inside the header (20 bytes). All words are in the file's byte
 * order; read them through vornHeaderWord. */
typedef struct ArrayDescriptor {
    int32_t layout;      /* -1 undefined, 0 full, 1 half */
    int32_t type;        /* element type code 0..6, -1 undefined */
    uint8_t reserved[8]; /* preserved, never interpreted */
    int32_t offset;      /* counts start at countStart + offset; -1 when there are none */
} ArrayDescriptor;

/* The 512-byte spectrum header exactly as it lies at offset 0 of a spectrum file. Numeric
 * words are in the byte order of the creating host: a swapped file (magic reads
 * SPECTRUM_MAGIC_SWAPPED) needs wordswap on every numeric word; name and dates are bytes. */
typedef struct SpectrumHeader {
    uint32_t magic;
    uint32_t format;
    char name[SPECTRUM_NAME_SIZE]; /* zero-filled, not terminated when 32 long */
    int32_t dimensions;
    char created[SPECTRUM_DATE_SIZE];  /* "%d-%b-%Y %H:%M:%S", no terminator */
    char modified[SPECTRUM_DATE_SIZE]; /* same format */
    int32_t base[SPECTRUM_MAX_DIMENSIONS];
    int32_t range[SPECTRUM_MAX_DIMENSIONS];
    int32_t information[32];
    int32_t annotation[SPECTRUM_MAX_DIMENSIONS];
    int32_t calibration[SPECTRUM_MAX_DIMENSIONS];
    int32_t efficiency[SPECTRUM_MAX_DIMENSIONS];
    ArrayDescriptor arrays[2];
    int32_t stringStart;
    int32_t stringUsed;
    int32_t stringExtent;
    int32_t countStart;
    int32_t countUsed;
    int32_t countExtent;
    uint8_t reserved[76]; /* preserved, never interpreted */
} SpectrumHeader;

#ifdef __cplusplus
static_assert(sizeof(ArrayDescriptor) == 20, "array descriptor is 20 bytes");
static_assert(sizeof(SpectrumHeader) == SPECTRUM_HEADER_SIZE, "spectrum header is 512 bytes");
static_assert(offsetof(SpectrumHeader, dimensions) == 40, "header layout");
static_assert(offsetof(SpectrumHeader, created) == 44, "header layout");
static_assert(offsetof(SpectrumHeader, modified) == 64, "header layout");
static_assert(offsetof(SpectrumHeader, base) == 84, "header layout");
static_assert(offsetof(SpectrumHeader, range) == 116, "header layout");
static_assert(offsetof(SpectrumHeader, information) == 148, "header layout");
static_assert(offsetof(SpectrumHeader, annotation) == 276, "header layout");
static_assert(offsetof(SpectrumHeader, calibration) == 308, "header layout");
static_assert(offsetof(SpectrumHeader, efficiency) == 340, "header layout");
static_assert(offsetof(SpectrumHeader, arrays) == 372, "header layout");
static_assert(offsetof(SpectrumHeader, stringStart) == 412, "header layout");
static_assert(offsetof(SpectrumHeader, countStart) == 424, "header layout");
static_assert(offsetof(SpectrumHeader, countExtent) == 432, "header layout");
static_assert(offsetof(SpectrumHeader, reserved) == 436, "header layout");
static_assert(offsetof(ArrayDescriptor, offset) == 16, "array descriptor layout");
#endif

/* 1 when the header was written by a host of the other byte order. */
VORN_EXPORT int vornHeaderSwapped(const SpectrumHeader* header);
/* Reads / stores one numeric word of the header (or of the file) in the file's byte order.
 * field must point into the mapping of the file whose header is given. */
VORN_EXPORT int32_t vornHeaderWord(const SpectrumHeader* header, const int32_t* field);
VORN_EXPORT void vornSetHeaderWord(SpectrumHeader* header, int32_t* field, int32_t value);

struct DirectDescriptor;
/* The descriptor's header pointer (may be null); null with KAP_ERR_DATA_ACCESS when no
 * descriptor is given. */
VORN_EXPORT SpectrumHeader* vornGetHeader(struct DirectDescriptor* desc);
/* Bytes of array (1 or 2) counts: element size x ranges, halved for layout 1. -1 with
 * KAPerrno set for a null header or a header whose shape cannot give a length. */
VORN_EXPORT int32_t vornGetCountLength(const SpectrumHeader* header, int array);
/* Maps the file if needed and points desc->header at the mapping; null on failure. */
VORN_EXPORT SpectrumHeader* vornGetSpecptr(struct DirectDescriptor* desc);
/* The entry of every operation on an existing spectrum: maps the file and returns its header
 * only when the file is a spectrum whose header is sound against the mapping (magic, shape,
 * count space, string area); null with KAPerrno/errmsg set otherwise. */
VORN_EXPORT SpectrumHeader* vornGetSpectrum(struct DirectDescriptor* desc);

/* ---- file access and memory mapping (mapping, spectfio) ---- */

/* The library's one file descriptor record: a one-entry cache of the last named file and
 * its shared mapping. The file descriptor proper is open only while a file is created,
 * resized or mapped. */
typedef struct DirectDescriptor {
    char* pathname; /* resolved path (owned); empty after deletion or a refused name */
    char* filename; /* last component of pathname (owned) */
    int fd;         /* meaningful only while isOpen */
    int writable;   /* 1 when the mapping allows writing */
    int isOpen;
    int isMapped;
    uint32_t mapSize;       /* file size when mapped; the mapping never reaches beyond it */
    uint64_t mapDevice;     /* device and inode of the mapped file: a file replaced or */
    uint64_t mapInode;      /* resized behind our back is mapped afresh, never trusted */
    char* mapAddress;       /* start of the mapping, null when none */
    SpectrumHeader* header; /* == mapAddress once vornGetSpecptr ran; null when unmapped */
    int refused;            /* 1 when the last name could not be resolved: every file
                             * operation then fails and no earlier file is touched */
} DirectDescriptor;

VORN_EXPORT extern DirectDescriptor DirectDesc;

/* Resolves a spectrum name (relative names under the effective user's home directory) into
 * DirectDesc and returns it; never null. A name that cannot be resolved (path of PATH_MAX
 * characters or more, no password entry) leaves the descriptor refused and unmapped. */
VORN_EXPORT DirectDescriptor* vornParsePathname(const char* name);
VORN_EXPORT int vornOpenFile(DirectDescriptor* desc);
/* Puts a new, empty file at the path (a replacement renamed over an existing one, so
 * other processes' mappings of the old stay valid) and leaves it open. */
VORN_EXPORT int vornCreateFile(DirectDescriptor* desc);
VORN_EXPORT int vornDeleteFile(DirectDescriptor* desc);
/* The structural lock of the file desc names: an open-file-description lock (fcntl
 * F_OFD_SETLK) on its first byte, exclusive (1) for changes, shared (0) for reads that
 * need a header and texts that stay put. Waits while another holder conflicts, at most the
 * time vornSetLockTimeout allows; follows the
 * name when the file was replaced or deleted meanwhile. Nested calls only count, and the
 * lock goes with the last vornUnlockFile or the process. 0, or -1 with KAPerrno set. */
VORN_EXPORT int vornLockFile(DirectDescriptor* desc, int exclusive);
VORN_EXPORT int vornUnlockFile(DirectDescriptor* desc);
/* Bounds the wait of vornLockFile: milliseconds, 0 for no wait, -1 for no limit (values
 * below -1 change nothing); the default is 10000. A lock not had in time fails with
 * KAP_ERR_IN_USE, "Spectrum locked by another process". Returns the previous bound. */
VORN_EXPORT int32_t vornSetLockTimeout(int32_t milliseconds);
VORN_EXPORT int vornTestFile(DirectDescriptor* desc);
VORN_EXPORT int vornTestSpectrumFile(DirectDescriptor* desc);
VORN_EXPORT int vornIsDir(const char* path);
VORN_EXPORT int vornCloseFile(DirectDescriptor* desc);
VORN_EXPORT int vornMapFile(DirectDescriptor* desc);
VORN_EXPORT int vornUnmapFile(DirectDescriptor* desc);
VORN_EXPORT int vornSyncFile(DirectDescriptor* desc, void* address, uint32_t length);

/* ---- count space management (spectfio) ---- */

/* Grows the file by blocks x 256 zero bytes and remaps it; pointer to the first added byte
 * in the new mapping, null on failure. Header pointers taken before are stale. */
VORN_EXPORT char* vornExtendSpectrum(DirectDescriptor* desc, int32_t blocks);
/* Count space of array 1 or 2 (callers check the number): 0 or -1. Each runs under the
 * exclusive lock on the header as the file now holds it. Allocation reuses free blocks of
 * the count space, else grows the file (the string area, when in the way, is copied whole
 * behind the new counts); release keeps the file's length. */
VORN_EXPORT int vornAllocateCountSpace(DirectDescriptor* desc, int array);
VORN_EXPORT int vornDeallocateCountSpace(DirectDescriptor* desc, int array);
VORN_EXPORT int vornClearCountSpace(DirectDescriptor* desc, int array);
/* Where array (1 or 2) counts lie in the current mapping, checked against it: the pointer,
 * and in *reserved the bytes of whole blocks that belong to the array (at least its count
 * length). Null with KAPerrno unchanged when the array holds no counts. */
VORN_EXPORT char* vornCountPointer(DirectDescriptor* desc, int array, int32_t* reserved);

/* ---- creation, lookup and maintenance (spectrum, data) ---- */

/* What vornLookupSpectrum reports about a spectrum, every number in host byte order. */
typedef struct SpectrumDescription {
    int32_t dimensions;
    char created[SPECTRUM_DATE_SIZE];  /* copied byte for byte, no terminator */
    char modified[SPECTRUM_DATE_SIZE]; /* copied byte for byte, no terminator */
    int32_t base[SPECTRUM_MAX_DIMENSIONS];
    int32_t range[SPECTRUM_MAX_DIMENSIONS];
    uint32_t informationMask; /* bit 31 - i set when information string i + 1 exists */
    uint32_t annotationMask;  /* bit 31 - i set when annotation string i + 1 exists */
    uint32_t calibrationMask;
    uint32_t efficiencyMask;
    int32_t layout1;
    int32_t type1;
    int32_t layout2;
    int32_t type2;
    int32_t countPosition; /* file offset of array 1's counts; -1 when it holds none */
} SpectrumDescription;

/* Creates (or replaces a never-changed) spectrum file with dimensions 0..8 and the given
 * bases and ranges (one per dimension); no counts are allocated. KAP_OK or KAP_ERROR. */
VORN_EXPORT int vornCreateSpectrum(const char* name, int32_t dimensions, const int32_t* bases,
                                   const int32_t* ranges, int32_t layout1, int32_t type1,
                                   int32_t layout2, int32_t type2);
/* Checks a window (first channel and channel count per dimension) against the header's
 * base and range tables as stored under magic, and lowers *count to the window's size.
 * KAP_OK, or KAP_ERROR with KAP_ERR_PARAMETER. */
VORN_EXPORT int vornCheckRange(uint32_t magic, const char* name, const int32_t* bases,
                               const int32_t* ranges, const int32_t* headerBase,
                               const int32_t* headerRange, int32_t dimensions, int32_t* count);
/* Fills description and returns the mapped header; null with KAPerrno set. */
VORN_EXPORT SpectrumHeader* vornLookupSpectrum(const char* name, SpectrumDescription* description);
VORN_EXPORT int vornDeleteSpectrum(const char* name);
/* Zeroes array 1 or 2 at its current count length; modified is left alone. */
VORN_EXPORT int vornZeroSpectrum(const char* name, int32_t array);
/* *native = 1 for a file in this host's byte order, 0 for a swapped one. */
VORN_EXPORT int vornEndianSpectrum(const char* name, int32_t* native);
/* Changes layout (-1..1) and type (-1..6) of array 1 or 2, releasing its counts. */
VORN_EXPORT int vornChangeArrayOptions(const char* name, int32_t array, int32_t layout,
                                       int32_t type);

/* ---- data read and write (spectrum) ---- */

/* Writes count elements of the window (bases/ranges per dimension) of array 1 or 2, starting
 * offset elements into the window. typeWord: element type code | 0x100 when data is in host
 * byte order; data is only read. Allocates the array on first write and
 * stamps modified. Out-of-range conversions are ORed into *status. KAP_OK or KAP_ERROR. */
VORN_EXPORT int vornWriteSpectrum(const char* name, int32_t array, int32_t offset, int32_t count,
                                  const int32_t* bases, const int32_t* ranges, int32_t typeWord,
                                  const void* data, uint32_t* status);
/* Reads count elements of the window into buffer as element type `type`, each dimension
 * reduced by its compression factor (block maximum; below 2 means none). Uncompressed
 * results are in the file's byte order, compressed ones in host order. *status is cleared,
 * then marked by the conversion. KAP_OK or KAP_ERROR. */
VORN_EXPORT int vornReadSpectrum(const char* name, int32_t array, int32_t offset, int32_t count,
                                 const int32_t* bases, const int32_t* ranges,
                                 const int32_t* compression, int32_t type, void* buffer,
                                 uint32_t* status);

/* vornReadSpectrum for a caller that addresses `dimensions` dimensions, bases and ranges
 * holding one entry each: a spectrum of any other number of dimensions is refused with
 * KAP_ERR_PARAMETER, as a window outside it would be, after the lookup and the emptiness
 * checks. A negative `dimensions` checks nothing of the kind (vornReadSpectrum). */
VORN_EXPORT int vornReadWindow(const char* name, int32_t array, int32_t dimensions, int32_t offset,
                               int32_t count, const int32_t* bases, const int32_t* ranges,
                               const int32_t* compression, int32_t type, void* buffer,
                               uint32_t* status);
/* The checks vornReadWindow makes before it reads, and in its order, with its failures
 * (lookup, no counts, array number, dimensions, window), without reading: for a caller that
 * sizes its buffer from the window. KAP_OK or KAP_ERROR. */
VORN_EXPORT int vornCheckReadWindow(const char* name, int32_t array, int32_t dimensions,
                                    const int32_t* bases, const int32_t* ranges);

/* ---- spectrum strings (strings) ---- */

/* String kinds are the KAP_STRING_* codes of vornsupport.h. */

/* Stores length bytes of text as string number of kind in the spectrum called name.
 * A length of 0 deletes the string. KAP_OK, or KAP_ERROR with KAPerrno/errmsg set. */
VORN_EXPORT int vornWriteString(const char* name, int kind, unsigned number, unsigned length,
                                const char* text);
/* Copies the string into buffer (exactly *length bytes, no terminator). An absent string
 * reads with *length 0. The buffer must hold the stored length: callers that cannot know
 * it beforehand use vornReadStringBounded. */
VORN_EXPORT int vornReadString(const char* name, int kind, unsigned number, unsigned* length,
                               char* buffer);
/* As vornReadString, but never writes more than capacity bytes into buffer. *length always
 * receives the stored length. With buffer null only the length is reported (success).
 * A stored text longer than capacity copies nothing and fails with KAP_ERR_COUNT_TOO_SMALL,
 * so the caller may size a buffer from *length and ask again. */
VORN_EXPORT int vornReadStringBounded(const char* name, int kind, unsigned number, unsigned* length,
                                      char* buffer, unsigned capacity);

/* ---- views of counts in the mapping (view) ---- */

/* A window of counts where it lies in the mapping. */
typedef struct SpectrumView {
    const char* counts; /* first byte of the window; read only */
    size_t bytes;       /* the window's length in bytes */
    int32_t native;     /* 1 when the counts are in host byte order, 0 when byte-reversed */
} SpectrumView;

/* Fills view and returns 1 when vornReadSpectrum of this window of array 1 or 2 (the
 * spectrum's own number of dimensions, a base and range for each, no compression, element
 * type `type`) would deliver exactly the window's stored bytes, and those bytes are one run
 * in the mapping. Returns 0 otherwise, also for a spectrum that cannot be read, without a
 * log record: read through vornReadSpectrum then, which reports why. Declines while debug
 * flags are set. The view lasts until the next library call and is only to be read. */
VORN_EXPORT int vornViewWindow(const char* name, int32_t array, int32_t dimensions,
                               const int32_t* bases, const int32_t* ranges, int32_t type,
                               SpectrumView* view);

#ifdef __cplusplus
}
#endif

#endif /* VORNSTORE_H */
