/*
 * vornsupport.h -- support services of the spectrum-file library: error codes, messages
 * and logging, date stamps, spectrum string kinds, spectrum name listing, name pattern matching
 * and the run-length codec.
 *
 * Caveats: every function here uses process-wide, unlocked state (the status globals, the
 * switches, the name list); call the library from one thread at a time.
 */
#ifndef VORNSUPPORT_H
#define VORNSUPPORT_H

#include <stdint.h>
#include <stddef.h>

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

/* Store error codes (KAPerrno): facility 0x101 plus a number. 0 is success. */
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

/* Public status codes (VORNerrno): class in the high half, detail in the low half. */
#define KAP_CLASS_ZQ 1
#define KAP_CLASS_STORE 3
#define KAP_STATUS_PENDING 0x10002u
#define KAP_STATUS_NAME_TOO_LONG 0x10003u
#define KAP_STATUS_STORE 0x30000u

/* Debug categories of kapDebug. */
#define KAP_DEBUG_NAMELIST 0x0002u
#define KAP_DEBUG_READNAMES 0x0008u
#define KAP_DEBUG_STRINGS 0x0010u
#define KAP_DEBUG_SPECTRUM 0x0020u
#define KAP_DEBUG_WINDOW 0x0080u
#define KAP_DEBUG_MAPPING 0x0200u
#define KAP_DEBUG_LOG 0x4000u

/* Size of the buffer behind a vornSetErrno text; vornGenerateErrorReport never copies more
 * than this many bytes (terminator included), so an output buffer of this size is enough. */
#define VORN_ERRMSG_SIZE 256

VORN_EXPORT extern uint32_t KAPerrno;  /* store error code of the last library operation */
VORN_EXPORT extern uint32_t VORNerrno; /* public status code of the last public call */
VORN_EXPORT extern const char* errmsg; /* text of the last failure; null until one is set */
VORN_EXPORT extern int kapLogging;     /* 0 off, 1 on */
VORN_EXPORT extern uint32_t kapDebug;  /* KAP_DEBUG_* bits */

/* Message of a public status code; never null. */
VORN_EXPORT const char* KAPerrorMessage(int32_t status);
/* The store's own text of the last failure (errmsg); never null, empty before any. */
VORN_EXPORT const char* KAPerrorReason(void);
/* Message of a store error code, full (0x1010004) or low half (4); never null. */
VORN_EXPORT const char* vornkapErrMsg(int32_t code);
/* Prints KAPerrno and its message to standard error, optionally prefixed; returns it. */
VORN_EXPORT const char* vornkapPerror(const char* prefix);
/* Copies errmsg (at most VORN_ERRMSG_SIZE bytes with the terminator) into out; returns
 * KAP_OK when KAPerrno is 0, else KAP_ERROR. */
VORN_EXPORT int vornGenerateErrorReport(char* out);
/* Classifies errno into KAPerrno and errmsg; logs name, message and the text when on. */
VORN_EXPORT void vornSetErrno(const char* name, const char* message);

VORN_EXPORT int vornGetLogging(void);
VORN_EXPORT int vornSetLogging(int on);
VORN_EXPORT int vornGetDebug(void);
VORN_EXPORT int vornSetDebug(int flags);
VORN_EXPORT int KAPgetSpectrumLogging(void);
VORN_EXPORT int KAPsetSpectrumLogging(int on);
VORN_EXPORT int KAPgetSpectrumDebug(void);
VORN_EXPORT int KAPsetSpectrumDebug(int flags);

/* printf to standard output; callers test their kapDebug bit first. */
VORN_EXPORT void vornDebugMessage(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Composes "name: message, (detail)"; echoed on standard output under KAP_DEBUG_LOG.
 * Callers test kapLogging first. */
VORN_EXPORT void vornLogMessage(int severity, const char* name, const char* detail,
                                const char* message);

/* ---- date stamps (gettime) ---- */

/* Current UTC time as "06-Dec-2026 21:01:43", in a static buffer the next call overwrites. */
VORN_EXPORT const char* vornDateString(void);

/* ---- spectrum string kinds ---- */

/* String kinds. Information strings are numbered 1 to 32; the other kinds 1 to the
 * spectrum's dimensions. */
#define KAP_STRING_INFORMATION 0
#define KAP_STRING_ANNOTATION 1
#define KAP_STRING_CALIBRATION 2
#define KAP_STRING_EFFICIENCY 3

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
    int entryType; /* d_type the directory read gave the entry; 0 (DT_UNKNOWN) when none */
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
#define VORN_NAMES_BATCH_RECORDS                                                                   \
    ((VORN_NAMES_BATCH_BYTES + sizeof(NameRecord) - 1) / sizeof(NameRecord))
/* Most records one batch delivers, whatever the budget. */
#define VORN_NAMES_BATCH_MAX 1024

/* Cursors of the list being built, and the counter that numbers walked entries. */
VORN_EXPORT extern NameEntry* current;
VORN_EXPORT extern NameEntry* last;
VORN_EXPORT extern int kucky;

/* Fills the records at *buffer with the next entries of the listing of path after the
 * entry numbered *cookie (0 starts afresh). Returns 0, KAP_ERR_COUNT_TOO_SMALL when not even
 * the next entry fits, or KAPerrno & 0xFFFF when the base directory cannot be entered or
 * the list cannot be built (a directory that cannot be read, memory exhausted). Leaves
 * the process's working directory at the listing's base directory. */
VORN_EXPORT int vornReadNames(const char* path, NameRecord** buffer, int size, int* atEnd,
                              int* cookie);
/* Discards the current list and builds one for path; 0 or -1. */
VORN_EXPORT int vornGetNameList(const char* path);
/* Records directory and path in the list head and changes the working directory to
 * directory; 0 or the failing chdir result. */
VORN_EXPORT int vornInitNameDir(const char* directory, const char* path);
/* Appends the entries below prefix/entry that match pattern; always -1. */
VORN_EXPORT int vornDescendDir(const char* prefix, const char* entry, const char* pattern);
/* Lists path as vornReadNames does (the same entries, kinds, order and pattern syntax), in
 * one pass and without a list or a change of the working directory: calls
 * visit(context, entry, kind) for each spectrum and directory, until it returns non-zero.
 * KAP_OK, or KAP_ERROR with KAPerrno set when the base directory cannot be opened or read. */
VORN_EXPORT int vornListNames(const char* path,
                              int (*visit)(void* context, const char* entry, int kind),
                              void* context);
/* First spectrum or directory at 0-based position marker or after it; null at the end. */
VORN_EXPORT NameEntry* vornGetSpectrumName(int marker);
/* Frees entry, its name and every entry after it. */
VORN_EXPORT void vornFreeNext(NameEntry* entry);

/* ---- name pattern matching (pattern) ---- */

/* 0 when name matches pattern in full ("*", "?", "[a,b-c,1-10]"), -1 otherwise. */
VORN_EXPORT int vornPatternMatch(const char* pattern, const char* name);

/* ---- Base64 (base64) ---- */

/* Characters of the Base64 text of n bytes: 4 per started group of 3. */
#define VORN_BASE64_LENGTH(n) (((n) + 2) / 3 * 4)

/* Encoder levels: every level gives the same bytes; higher ones are faster where the
 * processor has them. */
#define VORN_BASE64_SCALAR 0
#define VORN_BASE64_SSSE3 1
#define VORN_BASE64_AVX2 2

/* The highest level this processor runs, chosen on first use. */
VORN_EXPORT int vornBase64Level(void);
/* Writes exactly VORN_BASE64_LENGTH(n) characters of RFC 4648 Base64 (standard alphabet,
 * "=" padding, no line breaks, no terminator) to out, with the fastest encoder. in is only
 * read, and never beyond n bytes. */
VORN_EXPORT void vornBase64Encode(const unsigned char* in, size_t n, char* out);
/* The same with the encoder of the given level; -1 (nothing written) when this processor
 * does not run it. */
VORN_EXPORT int vornBase64EncodeWith(int level, const unsigned char* in, size_t n, char* out);

/* ---- run-length codec (rle) ---- */

/* Largest encoded size of n input bytes: what RLE_Compress's output buffer must hold. */
#define RLE_MAX_ENCODED(n) (1u + (n) + (n) / 256u)

/* Encodes insize bytes; returns the encoded size (0 for empty input). out must hold
 * RLE_MAX_ENCODED(insize) bytes. */
VORN_EXPORT unsigned int RLE_Compress(const unsigned char* in, unsigned char* out,
                                      unsigned int insize);
/* Decodes insize encoded bytes into out, which the caller sizes for the decoded length.
 * Never reads past insize; a token cut short by the end of input is dropped. Prefer
 * RLE_UncompressChecked, which also bounds the writes. */
VORN_EXPORT void RLE_Uncompress(const unsigned char* in, unsigned char* out, unsigned int insize);
/* Decodes insize encoded bytes into out of outsize bytes. Returns 0 when the stream is
 * well formed and decodes to exactly outsize bytes, -1 otherwise (truncated token, stream
 * too long or too short); out may then hold a partial result. */
VORN_EXPORT int RLE_UncompressChecked(const unsigned char* in, unsigned int insize,
                                      unsigned char* out, unsigned int outsize);

#ifdef __cplusplus
}
#endif

#endif /* VORNSUPPORT_H */
