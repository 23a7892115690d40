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

/* Element type codes of stored arrays and caller buffers; 0/1, 2/3 and 4/5 are twins (same
 * size, other signedness). */
#define VORN_TYPE_UCHAR 0
#define VORN_TYPE_CHAR 1
#define VORN_TYPE_UINT16 2
#define VORN_TYPE_INT16 3
#define VORN_TYPE_UINT32 4
#define VORN_TYPE_INT32 5
#define VORN_TYPE_FLOAT 6
#define VORN_NTYPES 7

/* Type word of a write: the element type code in bits 0-7, plus VORN_HOST_ORDER when the
 * caller's data is in host byte order (clear: the reverse of host order). */
#define VORN_TYPE_MASK 0xFFu
#define VORN_HOST_ORDER 0x100u

/* Status word marks: every element that does not fit the destination type ORs
 * VORN_STATUS_RANGE into the caller's status word; finished runs OR VORN_STATUS_DONE as
 * each routine describes. */
#define VORN_STATUS_RANGE 0xFFFFFFFEu
#define VORN_STATUS_DONE 0x1u

/* Element sizes in bytes, indexed by type code 0..6. Validate a code before indexing. */
VORN_EXPORT extern int32_t vornTypeSize[VORN_NTYPES];

/* Unconditional byte reversal; callers decide by testing the magic word. */
VORN_EXPORT uint32_t wordswap(uint32_t word);
/* The bit pattern of value with its 4 bytes reversed, as an integer: a reversed float
 * pattern is not a meaningful (and possibly a signalling) float. */
VORN_EXPORT int32_t floatswap(float value);
/* The two bytes exchanged, as a signed value: shortswap(0x0180) == (int16_t)0x8001. */
VORN_EXPORT int16_t shortswap(uint16_t value);
VORN_EXPORT uint64_t w64swap(uint64_t value);

/* Reverses the bytes of each of count elements of size 2 or 4 in place. Any other size, or
 * count * size not positive, leaves the buffer untouched. */
VORN_EXPORT void byte_swap_buffer(void* buffer, int32_t count, int32_t size);

/*
 * Run converters. magic is the spectrum file's first word exactly as it reads on this host:
 * 0x189C5E39 means native, anything else swapped (stored counts byte-reversed).
 *
 * vornRetype (read direction) copies count stored elements of srcType at source into
 * destination as dstType. The result is always in the file's byte order: host order for a
 * native file, byte-reversed elements for a swapped one. Out-of-range elements are
 * converted (low-order bits, no clamping) and mark the status word; VORN_STATUS_DONE is
 * ORed in except for a same-type or twin copy out of a swapped file. Same-type and twin
 * copies are overlap-safe; the source and destination of any other run must not overlap.
 * A count <= 0, a type code outside 0..6 or a null source or destination converts nothing.
 * Returns destination. source must hold count elements of srcType, destination count of
 * dstType.
 */
VORN_EXPORT void* vornRetype(uint32_t magic, const void* source, void* destination, int32_t count,
                             int32_t srcType, int32_t dstType, uint32_t* status);
/* Converts the one element at source into destination (host order for both when magic is
 * native; with any other magic the source is taken byte-reversed and the result stored in
 * host order). Marks the status word when out of range; never ORs VORN_STATUS_DONE. */
VORN_EXPORT void* vornRetype1(uint32_t magic, const void* source, void* destination,
                              int32_t srcType, int32_t dstType, uint32_t* status);

/* ---- array windows (window) ---- */

/*
 * Windows over stored arrays. header is the mapped 512-byte spectrum header; the routines
 * read its magic (offset 0), dimensions (40), base[8] (84) and range[8] (116), through
 * wordswap when the file is swapped. Arrays are row-major with the last dimension fastest.
 * A window is given by window base (absolute first channel per dimension) and window
 * range (channels per dimension), arrays of 8 of which the first `dimensions` are used;
 * offset skips that many window elements (output elements for a compressed read) and
 * count is the number moved.
 *
 * The routines check everything they can see: dimensions 0..8, type codes 0..6, every
 * window dimension non-empty and inside the array's channels, the array no larger than
 * 2^31 - 1 bytes, an array and a caller buffer given, a non-negative offset; a count beyond
 * the window elements left after the offset stops at the window's end. A refused call sets
 * KAPerrno and errmsg, moves nothing and returns null (vornMakeWindow, vornGetWindow2) or
 * KAP_ERROR (vornPutWindow).
 *
 * PRECONDITION the routines cannot check (they are not given the sizes): the array pointer
 * must be followed by at least vornWindowEnd(header, arrayType, windowBase, windowRange)
 * bytes of the array's reserved space, and the caller's buffer must hold count elements of
 * its type. The store checks the first against the array's blocks and the mapping.
 */

/* Byte offset, from the array's first element, one past the last stored element that a
 * window touches (every read or write through it stays below this); -1 when the header or
 * the window would be refused. With 0 dimensions it is the size of one element. */
VORN_EXPORT int64_t vornWindowEnd(const void* header, int32_t arrayType, const int32_t* windowBase,
                                  const int32_t* windowRange);

/* Element index of absolute coordinates in the array described by base/range (pointers at
 * the header's arrays, read through wordswap unless magic is native). 0 with 0 dimensions.
 * Unsigned 32-bit arithmetic. */
VORN_EXPORT uint32_t vornGetIndex(uint32_t magic, const uint32_t* coordinates, const int32_t* base,
                                  const int32_t* range, int32_t dimensions);
/* Odometer over all dimensions but the last: moves coordinates to the first element of
 * the window's next row and returns 0, or returns -1 when no row is left. */
VORN_EXPORT int32_t vornNextRow(uint32_t* coordinates, const int32_t* windowBase,
                                const int32_t* windowRange, int32_t dimensions);
/* Reads count window elements, from window element offset on, into destination as
 * destType (file byte order, as vornRetype), row by row. Returns destination, or null
 * when refused. */
VORN_EXPORT void* vornMakeWindow(const void* array, void* destination, const void* header,
                                 int32_t arrayType, int32_t destType, const int32_t* windowBase,
                                 const int32_t* windowRange, int32_t offset, int32_t count,
                                 uint32_t* status);
/* Writes count elements of source (type and byte order from typeWord) into the window from
 * window element offset on, converting to arrayType in the file's byte order. The source
 * is only read. Stored elements outside the window keep their values. The status word is
 * marked for out-of-range elements, with VORN_STATUS_DONE added when any mark was set.
 * A type word with bits other than the type code and VORN_HOST_ORDER is refused. Returns 0,
 * or KAP_ERROR when refused. */
VORN_EXPORT int32_t vornPutWindow(void* array, const void* source, const void* header,
                                  int32_t arrayType, int32_t typeWord, const int32_t* windowBase,
                                  const int32_t* windowRange, int32_t offset, int32_t count,
                                  uint32_t* status);

/* ---- compressed window read (window2, resize2) ---- */

/*
 * Every read of counts. factors holds 8 compression factors; entries below 2 among the
 * first `dimensions` are rewritten to 1 in the caller's array. With all factors 1 the
 * window is copied as by vornMakeWindow, in the file's byte order. Otherwise each block of
 * factors[0] x factors[1] channels becomes one output element, its block maximum (at least
 * 0; a not-a-number never wins), delivered in HOST byte order and converted to destType;
 * offset and count then count output elements, and channels beyond the last whole block
 * are not read. A one-dimensional compressed read resets entry 1 of windowBase,
 * windowRange and factors to 0, 1, 1. More than 2 dimensions with a factor above 1 is
 * refused: null, KAPerrno = KAP_ERR_DATA_ACCESS, status word untouched. Returns
 * destination on success. The window precondition above applies.
 */
VORN_EXPORT void* vornGetWindow2(const void* array, void* destination, const void* header,
                                 int32_t arrayType, int32_t destType, int32_t* windowBase,
                                 int32_t* windowRange, int32_t* factors, int32_t offset,
                                 int32_t count, uint32_t* status);

/* The compressed read for each stored element type; same contract as vornGetWindow2 with
 * a factor above 1 (they do not rewrite factors below 2 themselves). */
VORN_EXPORT void* vornResize2_uchar(const void* array, void* destination, const void* header,
                                    int32_t arrayType, int32_t destType, int32_t* windowBase,
                                    int32_t* windowRange, int32_t* factors, int32_t offset,
                                    int32_t count, uint32_t* status);
VORN_EXPORT void* vornResize2_char(const void* array, void* destination, const void* header,
                                   int32_t arrayType, int32_t destType, int32_t* windowBase,
                                   int32_t* windowRange, int32_t* factors, int32_t offset,
                                   int32_t count, uint32_t* status);
VORN_EXPORT void* vornResize2_uint16(const void* array, void* destination, const void* header,
                                     int32_t arrayType, int32_t destType, int32_t* windowBase,
                                     int32_t* windowRange, int32_t* factors, int32_t offset,
                                     int32_t count, uint32_t* status);
VORN_EXPORT void* vornResize2_int16(const void* array, void* destination, const void* header,
                                    int32_t arrayType, int32_t destType, int32_t* windowBase,
                                    int32_t* windowRange, int32_t* factors, int32_t offset,
                                    int32_t count, uint32_t* status);
VORN_EXPORT void* vornResize2_uint32(const void* array, void* destination, const void* header,
                                     int32_t arrayType, int32_t destType, int32_t* windowBase,
                                     int32_t* windowRange, int32_t* factors, int32_t offset,
                                     int32_t count, uint32_t* status);
VORN_EXPORT void* vornResize2_int32(const void* array, void* destination, const void* header,
                                    int32_t arrayType, int32_t destType, int32_t* windowBase,
                                    int32_t* windowRange, int32_t* factors, int32_t offset,
                                    int32_t count, uint32_t* status);
VORN_EXPORT void* vornResize2_float(const void* array, void* destination, const void* header,
                                    int32_t arrayType, int32_t destType, int32_t* windowBase,
                                    int32_t* windowRange, int32_t* factors, int32_t offset,
                                    int32_t count, uint32_t* status);

#ifdef __cplusplus
}
#endif

#endif /* VORNWINDOW_H */
