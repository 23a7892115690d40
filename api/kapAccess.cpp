/*
 * kapAccess.cpp -- the public function interface (the KAP functions).
 *
 * Each function bounds and copies the caller's name, shapes its arguments for the
 * spectrum-file library, makes one library call and records a public status code.  All state
 * is process-wide and unlocked: call from one thread at a time.
 */
#include <cstdint>
#include <cstring>

#include "api/apiint.h"
#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "support/vornsupport.h"
#include "window/format.h"
#include "window/vornwindow.h"

/* ---- call protocol ---- */

namespace kapapi {

char nameCopy[KAP_NAME_MAX + 1];
uint32_t* lastWord = &VORNerrno;

bool acceptName(const char* name, uint32_t& status, char* copy) {
    lastWord = &status;
    status = KAP_STATUS_NAME_TOO_LONG;
    if (name == nullptr) {
        status = KAP_STATUS_PARAMETER;
        return false;
    }
    size_t length = strnlen(name, KAP_NAME_MAX + 1);
    if (length > KAP_NAME_MAX) return false;
    std::memcpy(copy, name, length + 1);
    status = KAP_STATUS_PENDING;
    return true;
}

int finishCall(int result, uint32_t& status) {
    status = result < 0 ? failureStatus() : storeStatus(KAPerrno);
    return result < 0 ? -1 : 0;
}

int refuse(uint32_t& status, const char* why) {
    status = KAP_STATUS_PARAMETER;
    errmsg = why;
    return -1;
}

} // namespace kapapi

using namespace kapapi;

namespace {

/* ---- spectrum management ---- */

/* Filled by lookups, and by the creation calls before they hand its base and range tables
 * to the library. */
SpectrumDescription oursp;

void prepareCreation(int32_t dimensions, int layout, int type) {
    oursp.dimensions = dimensions;
    oursp.layout1 = oursp.layout2 = layout;
    oursp.type1 = oursp.type2 = type;
    std::memset(oursp.created, ' ', sizeof oursp.created);
    std::memset(oursp.modified, ' ', sizeof oursp.modified);
}

/* The store keeps any type and range it is given, since its own callers may mark an array
 * undefined; through this interface a spectrum whose counts could never be read or written
 * is not made at all. */
bool usableShape(int dimensions, const int32_t* ranges, int type) {
    if (type < 0 || type >= VORN_NTYPES) return false;
    for (int i = 0; i < dimensions; ++i)
        if (ranges[i] < 1) return false;
    return true;
}

const char* shapeFault(int type) {
    return type < 0 || type >= VORN_NTYPES ? "Type out of range" : "Invalid range value";
}

} // namespace

extern "C" {

VORN_EXPORT int KAPcreate1dSpectrum(const char* name, int base, int range, int layout, int type) {
    prepareCreation(1, layout, type);
    oursp.base[0] = base;
    oursp.range[0] = range;
    if (!acceptName(name, VORNerrno)) return -1;
    if (!usableShape(1, oursp.range, type)) return refuse(VORNerrno, shapeFault(type));
    int r = vornCreateSpectrum(nameCopy, 1, oursp.base, oursp.range, layout, type, layout, type);
    return finishCall(r, VORNerrno);
}

VORN_EXPORT int KAPcreate2dSpectrum(const char* name, int base1, int range1, int base2, int range2,
                                    int layout, int type) {
    prepareCreation(2, layout, type);
    oursp.base[0] = base1;
    oursp.base[1] = base2;
    oursp.range[0] = range1;
    oursp.range[1] = range2;
    if (!acceptName(name, VORNerrno)) return -1;
    if (!usableShape(2, oursp.range, type)) return refuse(VORNerrno, shapeFault(type));
    int r = vornCreateSpectrum(nameCopy, 2, oursp.base, oursp.range, layout, type, layout, type);
    return finishCall(r, VORNerrno);
}

VORN_EXPORT int KAPdeleteSpectrum(const char* name) {
    if (!acceptName(name, VORNerrno)) return -1;
    return finishCall(vornDeleteSpectrum(nameCopy), VORNerrno);
}

VORN_EXPORT int KAPzeroSpectrum(const char* name) {
    if (!acceptName(name, VORNerrno)) return -1;
    return finishCall(vornZeroSpectrum(nameCopy, 1), VORNerrno);
}

VORN_EXPORT int KAPinquireSpectrum(const char* name, int* dimensions, int* bases, int* ranges,
                                   int* layouts, int* types) {
    if (!acceptName(name, VORNerrno)) return -1;
    if (dimensions == nullptr || bases == nullptr || ranges == nullptr || layouts == nullptr ||
        types == nullptr)
        return refuse(VORNerrno);
    /* The lookup refuses a header of more than eight dimensions, so the copy below stays
     * within the caller's tables. */
    if (vornLookupSpectrum(nameCopy, &oursp) == nullptr) return finishCall(-1, VORNerrno);
    *dimensions = oursp.dimensions;
    for (int i = 0; i < oursp.dimensions; i++) {
        bases[i] = oursp.base[i];
        ranges[i] = oursp.range[i];
    }
    layouts[0] = oursp.layout1;
    layouts[1] = oursp.layout2;
    types[0] = oursp.type1;
    types[1] = oursp.type2;
    return 0; /* VORNerrno stays KAP_STATUS_PENDING */
}

VORN_EXPORT int KAPinquireEndianness(const char* name, int* endian) {
    if (!acceptName(name, VORNerrno)) return -1;
    if (endian == nullptr) return refuse(VORNerrno);
    int32_t native = 0;
    int r = vornEndianSpectrum(nameCopy, &native);
    if (r >= 0) *endian = native;
    return finishCall(r, VORNerrno);
}

} // extern "C"

/* ---- data transfer ---- */

namespace {

/* Default compressions, one per dimension.  The load value -1 reaches the library as it
 * stands until the first KAPsetDefaultCompression, and the library takes it as 1. */
int currentCompression[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

/* The factor a compression stands for in element counts. */
int32_t factorOf(int c) {
    return c >= 1 ? c : 1;
}

/* Element counts cross into the library as 32-bit values; a window whose count does not
 * fit would wrap into a small or negative one. */
bool fitsCount(long long count) {
    return count >= INT32_MIN && count <= INT32_MAX;
}

/* The general transfers take at most 8 dimensions, and tables for the dimensions given. */
bool badShape(int dimensions, const int* bases, const int* ranges) {
    return dimensions > 8 || (dimensions > 0 && (bases == nullptr || ranges == nullptr));
}

int refuseShape(const char* name) {
    if (!acceptName(name, VORNerrno)) return -1;
    return refuse(VORNerrno);
}

int writeWindow(const char* name, int dimensions, const int32_t* bases, const int32_t* ranges,
                const void* counts, int type) {
    if (!acceptName(name, VORNerrno)) return -1;
    if (counts == nullptr || !vornfmt::validType(int32_t(uint32_t(type) & VORN_TYPE_MASK)))
        return refuse(VORNerrno);
    int32_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    long long count = 1;
    for (int i = 0; i < dimensions; ++i) {
        b[i] = bases[i];
        r[i] = ranges[i];
        count *= ranges[i];
        if (!fitsCount(count)) return refuse(VORNerrno, "Window too large");
    }
    uint32_t status = 0;
    KAPerrno = 0;
    int result =
        vornWriteSpectrum(nameCopy, 1, 0, static_cast<int32_t>(count), b, r, type, counts, &status);
    return finishCall(result, VORNerrno);
}

/* checked: whether the spectrum must have exactly `dimensions` dimensions (the 1-D and 2-D
 * reads); the general read fills the others with channel 1, as it always has. */
int readWindow(const char* name, int dimensions, const int32_t* bases, const int32_t* ranges,
               long long count, void* counts, int type, bool checked) {
    if (!acceptName(name, VORNerrno)) return -1;
    if (counts == nullptr || !vornfmt::validType(type) || !fitsCount(count))
        return refuse(VORNerrno);
    int32_t b[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int32_t r[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int32_t c[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < dimensions; ++i) {
        b[i] = bases[i];
        r[i] = ranges[i];
        c[i] = currentCompression[i];
    }
    uint32_t status = 0;
    /* The read keeps whatever code an earlier failure left; clear it so that a successful
     * read reports success. */
    KAPerrno = 0;
    int result = vornReadWindow(nameCopy, 1, checked ? dimensions : -1, 0,
                                static_cast<int32_t>(count), b, r, c, type, counts, &status);
    return finishCall(result, VORNerrno);
}

} // namespace

extern "C" {

VORN_EXPORT int KAPsetDefaultCompression(const int* compressions) {
    if (compressions == nullptr) return 0;
    for (int i = 0; i < 8; ++i)
        currentCompression[i] = compressions[i] >= 1 ? compressions[i] : 1;
    return 0;
}

VORN_EXPORT int KAPsetLockTimeout(int milliseconds) {
    lastWord = &VORNerrno;
    if (milliseconds < -1) {
        VORNerrno = KAP_STATUS_PARAMETER;
        return -1;
    }
    vornSetLockTimeout(milliseconds);
    return 0;
}

VORN_EXPORT int KAPinquireLockTimeout(void) {
    return vornSetLockTimeout(-2); // below -1: changes nothing
}

VORN_EXPORT int KAPgetDefaultCompression(int* compressions) {
    if (compressions == nullptr) return 0;
    for (int i = 0; i < 8; ++i)
        compressions[i] = currentCompression[i];
    return 0;
}

VORN_EXPORT int KAPwrite1dSpectrum(const char* name, int base, int range, const void* counts,
                                   int type) {
    const int32_t bases[1] = {base};
    const int32_t ranges[1] = {range};
    return writeWindow(name, 1, bases, ranges, counts, type);
}

VORN_EXPORT int KAPwrite2dSpectrum(const char* name, int base1, int range1, int base2, int range2,
                                   const void* counts, int type) {
    const int32_t bases[2] = {base1, base2};
    const int32_t ranges[2] = {range1, range2};
    return writeWindow(name, 2, bases, ranges, counts, type);
}

VORN_EXPORT int ZQwriteSpectrum(const char* name, int dimensions, const int* bases,
                                const int* ranges, const void* counts, int type) {
    if (badShape(dimensions, bases, ranges)) return refuseShape(name);
    return writeWindow(name, dimensions < 0 ? 0 : dimensions, bases, ranges, counts, type);
}

VORN_EXPORT int KAPread1dSpectrum(const char* name, int base, int range, void* counts, int type) {
    const int32_t bases[1] = {base};
    const int32_t ranges[1] = {range};
    return readWindow(name, 1, bases, ranges, range / factorOf(currentCompression[0]), counts, type,
                      true);
}

VORN_EXPORT int KAPread2dSpectrum(const char* name, int base1, int range1, int base2, int range2,
                                  void* counts, int type) {
    const int32_t bases[2] = {base1, base2};
    const int32_t ranges[2] = {range1, range2};
    long long count = static_cast<long long>(range1) * range2 / factorOf(currentCompression[0]) /
                      factorOf(currentCompression[1]);
    return readWindow(name, 2, bases, ranges, count, counts, type, true);
}

VORN_EXPORT int KAPreadSpectrum(const char* name, int dimensions, const int* bases,
                                const int* ranges, void* counts, int type) {
    if (badShape(dimensions, bases, ranges)) return refuseShape(name);
    long long count = 1;
    for (int i = 0; i < dimensions; ++i) {
        count *= ranges[i] / factorOf(currentCompression[i]);
        if (!fitsCount(count)) break;
    }
    return readWindow(name, dimensions < 0 ? 0 : dimensions, bases, ranges, count, counts, type,
                      false);
}

VORN_EXPORT int KAPcheckReadWindow(const char* name, int dimensions, const int* bases,
                                   const int* ranges) {
    if (dimensions < 1 || dimensions > 8 || bases == nullptr || ranges == nullptr)
        return refuseShape(name);
    if (!acceptName(name, VORNerrno)) return -1;
    KAPerrno = 0;
    return finishCall(vornCheckReadWindow(nameCopy, 1, dimensions, bases, ranges), VORNerrno);
}

} // extern "C"

/* ---- strings and directory listing ---- */

namespace {

int writestring(const char* name, int kind, int number, const char* text) {
    if (!acceptName(name, KAPerrno)) return -1;
    if (text == nullptr) return refuse(KAPerrno);
    size_t length = std::strlen(text);
    if (length > UINT32_MAX) return refuse(KAPerrno);
    int r = vornWriteString(nameCopy, kind, static_cast<unsigned>(number),
                            static_cast<unsigned>(length), text);
    /* A successful write sets no store code, so KAPerrno reads 0x30002 afterwards. */
    return finishCall(r, KAPerrno);
}

int readstring(const char* name, int kind, int number, char* buffer) {
    if (!acceptName(name, KAPerrno)) return -1;
    if (buffer == nullptr) return refuse(KAPerrno);
    unsigned length = 0;
    if (vornReadString(nameCopy, kind, static_cast<unsigned>(number), &length, buffer) < 0)
        return finishCall(-1, KAPerrno);
    buffer[length] = '\0';
    return 0; /* KAPerrno stays KAP_STATUS_PENDING */
}

} // namespace

extern "C" {

VORN_EXPORT int KAPwriteInformation(const char* name, int number, const char* text) {
    return writestring(name, KAP_STRING_INFORMATION, number, text);
}
VORN_EXPORT int KAPwriteAnnotation(const char* name, int number, const char* text) {
    return writestring(name, KAP_STRING_ANNOTATION, number, text);
}
VORN_EXPORT int KAPwriteCalibration(const char* name, int number, const char* text) {
    return writestring(name, KAP_STRING_CALIBRATION, number, text);
}
VORN_EXPORT int KAPwriteEfficiency(const char* name, int number, const char* text) {
    return writestring(name, KAP_STRING_EFFICIENCY, number, text);
}
VORN_EXPORT int KAPreadInformation(const char* name, int number, char* buffer) {
    return readstring(name, KAP_STRING_INFORMATION, number, buffer);
}
VORN_EXPORT int KAPreadAnnotation(const char* name, int number, char* buffer) {
    return readstring(name, KAP_STRING_ANNOTATION, number, buffer);
}
VORN_EXPORT int KAPreadCalibration(const char* name, int number, char* buffer) {
    return readstring(name, KAP_STRING_CALIBRATION, number, buffer);
}
VORN_EXPORT int KAPreadEfficiency(const char* name, int number, char* buffer) {
    return readstring(name, KAP_STRING_EFFICIENCY, number, buffer);
}

VORN_EXPORT int KAPreadString(const char* name, int kind, int number, char* buffer, size_t size,
                              unsigned* length) {
    if (!acceptName(name, KAPerrno)) return -1;
    if (length == nullptr || (buffer == nullptr && size != 0)) return refuse(KAPerrno);
    /* One byte of the caller's buffer is kept for the terminator. */
    size_t room = size == 0 ? 0 : size - 1;
    unsigned capacity = room > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(room);
    if (vornReadStringBounded(nameCopy, kind, static_cast<unsigned>(number), length,
                              size == 0 ? nullptr : buffer, capacity) < 0)
        return finishCall(-1, KAPerrno);
    if (size != 0) buffer[*length] = '\0';
    return 0;
}

} // extern "C"

namespace {

/* Listing state.  One listing per process; each fetch overwrites the previous batch, which
 * is used up before the next is fetched. */
enum ListingState { LISTING_STARTED = 0, LISTING_FINISHED = 2, LISTING_DELIVERING = 3 };

char VORNIDpropername[KAP_NAME_MAX + 1];
/* The batch buffer is an array of records so that they are aligned; the library fills no
 * more records than the byte budget's worth of whole records, so none can overrun it even
 * though a record is wider than the budget charges on a 64-bit host. */
NameRecord VORNIDdirectbuf[VORN_NAMES_BATCH_RECORDS];
int VORNIDstate = LISTING_STARTED;
int listAtEnd = 0;
int listCookie = 0;
NameRecord* nextEntry = nullptr;

/* Fetches the next batch.  0 with nextEntry set, 0 with the listing finished, or -1 with
 * VORNerrno set and the state unchanged. */
int fetchBatch() {
    NameRecord* head = VORNIDdirectbuf;
    static_assert(sizeof VORNIDdirectbuf >= VORN_NAMES_BATCH_BYTES, "the budget fits the buffer");
    int result =
        vornReadNames(VORNIDpropername, &head, VORN_NAMES_BATCH_BYTES, &listAtEnd, &listCookie);
    if (result != 0) {
        /* The listing reports some failures only through its result. */
        uint32_t detail = KAPerrno & 0xFFFF;
        VORNerrno = storeStatus(detail != 0 ? detail : uint32_t(result));
        return -1;
    }
    VORNerrno = storeStatus(KAPerrno);
    if (head != nullptr && head->name != nullptr) {
        nextEntry = head;
        return 0;
    }
    nextEntry = nullptr;
    if (listAtEnd) {
        VORNIDstate = LISTING_FINISHED;
        return 0;
    }
    /* An empty batch that is not the last would be fetched again with the same cookie for
     * ever. */
    VORNerrno = KAP_STATUS_COUNT_TOO_SMALL;
    return -1;
}

int KAPIDcommon(char* entry, size_t size) {
    lastWord = &VORNerrno;
    if (entry == nullptr || size == 0) {
        VORNerrno = KAP_STATUS_PARAMETER;
        return -1;
    }
    switch (VORNIDstate) {
    case LISTING_FINISHED:
        return 0;
    case LISTING_DELIVERING:
        if (nextEntry != nullptr) break;
        if (listAtEnd) {
            VORNIDstate = LISTING_FINISHED;
            return 0;
        }
        if (fetchBatch() < 0) return -1;
        break;
    default:
        VORNerrno = KAP_STATUS_PENDING;
        listCookie = 0;
        nextEntry = nullptr;
        if (fetchBatch() < 0) return -1;
        break;
    }
    if (VORNIDstate == LISTING_FINISHED) return 0;
    VORNIDstate = LISTING_DELIVERING;

    /* An entry that does not fit stays next in line, so a larger buffer can fetch it. */
    size_t length = std::strlen(nextEntry->name);
    if (length >= size) {
        VORNerrno = KAP_STATUS_COUNT_TOO_SMALL;
        return -1;
    }
    std::memcpy(entry, nextEntry->name, length + 1);
    listCookie = nextEntry->number;
    int kind = nextEntry->kind != 0 ? nextEntry->kind : VORN_NAME_SPECTRUM;
    nextEntry = nextEntry->next;
    return kind;
}

} // namespace

extern "C" {

VORN_EXPORT int KAPinquireDirectorySized(const char* name, char* entry, size_t size) {
    if (!acceptName(name, VORNerrno, VORNIDpropername)) return -1;
    VORNIDstate = LISTING_STARTED;
    return KAPIDcommon(entry, size);
}

VORN_EXPORT int KAPinquireDirectoryMoreSized(char* entry, size_t size) {
    return KAPIDcommon(entry, size);
}

VORN_EXPORT int KAPinquireDirectory(const char* name, char* entry) {
    return KAPinquireDirectorySized(name, entry, KAP_ENTRY_NAME_MAX + 1);
}

VORN_EXPORT int KAPinquireDirectoryMore(char* entry) {
    return KAPIDcommon(entry, KAP_ENTRY_NAME_MAX + 1);
}

} // extern "C"
