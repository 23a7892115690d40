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

/* String kinds. Information strings are numbered 1 to 32; the other kinds 1 to the
 * spectrum's dimensions. */
#define KAP_STRING_INFORMATION 0
#define KAP_STRING_ANNOTATION 1
#define KAP_STRING_CALIBRATION 2
#define KAP_STRING_EFFICIENCY 3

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
VORN_EXPORT int vornReadStringBounded(const char* name, int kind, unsigned number,
                                      unsigned* length, char* buffer, unsigned capacity);

/* ---- spectrum name listing (snames) ---- */

/* Entry kinds of a listing. */
#define VORN_NAME_SPECTRUM 1
#define VORN_NAME_DIRECTORY 2

/* One node of the name list. The list head holds the base directory and the search path;
 * entries hold their path relative to the base directory. */
typedef struct NameEntry {
    char* directory;
    char* name;
    int kind;
    int number;
    struct NameEntry* next;
} NameEntry;

/* Reply unit of vornReadNames. name points into the list and stays valid until the list is
 * rebuilt (the next listing from cookie 0 or of another path): copy it at once.
 *
 * Sizing the reply buffer: *buffer must point at an array of NameRecord (so it is aligned
 * for them) of at least size bytes. The byte budget charges 12 bytes once and 16 plus the
 * name length rounded up to 4 per record; independently of that, vornReadNames never fills
 * more than size / sizeof(NameRecord) records, so no record lies beyond size bytes even
 * where a record is larger than 16 bytes. VORN_NAMES_BATCH_RECORDS records cover the
 * customary budget of VORN_NAMES_BATCH_BYTES. */
typedef struct NameRecord {
    const char* name;
    int kind;
    int number;
    struct NameRecord* next;
} NameRecord;

#define VORN_NAMES_BATCH_BYTES 8000
#define VORN_NAMES_BATCH_RECORDS \
    ((VORN_NAMES_BATCH_BYTES + sizeof(NameRecord) - 1) / sizeof(NameRecord))
/* Most records one batch delivers, whatever the budget. */
#define VORN_NAMES_BATCH_MAX 1024

/* Cursors of the list being built, and the counter that numbers walked entries. */
VORN_EXPORT extern NameEntry* current;
VORN_EXPORT extern NameEntry* last;
VORN_EXPORT extern int kucky;

/* Fills the records at *buffer with the next entries of the listing of path after the
 * entry numbered *cookie (0 starts afresh). Returns 0, KAP_ERR_COUNT_TOO_SMALL when not even
 * the next entry fits, or KAPerrno & 0xFFFF when the base directory cannot be entered.
 * Leaves the process's working directory at the listing's base directory. */
VORN_EXPORT int vornReadNames(const char* path, NameRecord** buffer, int size, int* atEnd,
                              int* cookie);
/* Discards the current list and builds one for path; 0 or -1. */
VORN_EXPORT int vornGetNameList(const char* path);
/* Records directory and path in the list head and changes the working directory to
 * directory; 0 or the failing chdir result. */
VORN_EXPORT int vornInitNameDir(const char* directory, const char* path);
/* Appends the entries below prefix/entry that match pattern; always -1. */
VORN_EXPORT int vornDescendDir(const char* prefix, const char* entry, const char* pattern);
/* First spectrum or directory at 0-based position marker or after it; null at the end. */
VORN_EXPORT NameEntry* vornGetSpectrumName(int marker);
/* Frees entry, its name and every entry after it. */
VORN_EXPORT void vornFreeNext(NameEntry* entry);

/* ---- name pattern matching (pattern) ---- */

/* ---- run-length codec (rle) ---- */

#ifdef __cplusplus
}
#endif

#endif /* VORNSUPPORT_H */
