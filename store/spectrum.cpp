/*
 * spectrum.cpp -- operations on a spectrum as a whole: creation, lookup, deletion,
 * zeroing, byte order, array options, and the reads and writes of counts.
 *
 * Every operation names its spectrum, resolves it through the one descriptor, and works on
 * the header that vornGetSpectrum returns: that header has been checked against the
 * mapping, so its fields may be used, but every pointer into the count space is still taken
 * from vornCountPointer and every window is measured with vornWindowEnd against the bytes
 * that pointer may reach.
 */
#include "store/storeint.h"

#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kNoWriteAccess[] = "No write Access";

// The lookup found no spectrum. Its own code says why (no such file, not a spectrum,
// damaged header); only when it left none is "Pathname invalid" supplied, so that a failed
// call can never read as success.
int noSpectrum(const char* name, uint32_t lookupCode) {
    if (!lookupCode) return vornFailLog(KAP_ERR_PATHNAME, "Pathname invalid", 4, name);
    return vornFailLog(lookupCode, errmsg, 4, name);
}

// The lookup and byte-order inquiries report every failed lookup as a bad path.
int notFound(const char* name) {
    return vornFailLog(KAP_ERR_PATHNAME, errmsg, 4, name);
}

// Resolves and looks up with a fresh KAPerrno, so that a failed lookup leaves its own code
// rather than one left over from an earlier call.
SpectrumHeader* lookUp(const char* name, DirectDescriptor** desc, uint32_t* lookupCode) {
    *desc = vornParsePathname(name);
    KAPerrno = 0;
    SpectrumHeader* header = vornGetSpectrum(*desc);
    *lookupCode = KAPerrno;
    KAPerrno = 0;
    return header;
}

inline int32_t word(const SpectrumHeader* h, const int32_t& field) {
    return vornHeaderWord(h, &field);
}

void stampModified(SpectrumHeader* h) {
    const char* now = vornDateString();
    char stamp[SPECTRUM_DATE_SIZE] = {};
    std::memcpy(stamp, now, strnlen(now, SPECTRUM_DATE_SIZE));
    std::memcpy(h->modified, stamp, SPECTRUM_DATE_SIZE);
}

// Whether an existing spectrum holds anything a re-creation would destroy. The time
// stamps alone cannot tell: a write within the same second as the creation leaves
// modified equal to created. So any string slot in use, or any array with counts, counts as
// a change as well: a first write allocates its counts under the lock and stores them after
// it, so allocated counts, even all zero, may be a write in progress whose counts a
// replacement would lose.
bool holdsData(const SpectrumHeader* h) {
    if (std::memcmp(h->created, h->modified, SPECTRUM_DATE_SIZE) != 0) return true;
    for (int32_t slot : h->information)
        if (slot != -1) return true;
    for (int i = 0; i < SPECTRUM_MAX_DIMENSIONS; ++i)
        if (h->annotation[i] != -1 || h->calibration[i] != -1 || h->efficiency[i] != -1)
            return true;
    return h->arrays[0].offset != -1 || h->arrays[1].offset != -1;
}

// Whether the file at the path, if any, may be replaced by a new spectrum: nothing there, a
// file without the spectrum magic, or a sound spectrum that holds no data. A file that
// carries the magic but fails the header checks is refused, so that a damaged spectrum whose
// counts may still be recovered is never destroyed. KAP_OK, or KAP_ERROR with the reason.
int mayReplace(const char* name, DirectDescriptor* desc) {
    struct stat st;
    if (stat(desc->pathname, &st) != 0) return KAP_OK;
    // The lookup's complaint about a file that is no spectrum is no failure of the creation,
    // so it is neither logged nor kept.
    int logging = kapLogging;
    kapLogging = 0;
    SpectrumHeader* existing = vornGetSpectrum(desc);
    kapLogging = logging;
    if (existing) {
        if (holdsData(existing))
            return vornFailLog(KAP_ERR_PATHNAME, "Spectrum already exists", 4, name);
    } else if (S_ISREG(st.st_mode)) {
        const char* why = errmsg;
        const uint32_t code = KAPerrno;
        uint32_t magic = 0;
        const vornres::ScopedFd fd(vornOpenFinal(desc->pathname, O_RDONLY, nullptr));
        const bool carries = fd && pread(fd.get(), &magic, sizeof magic, 0) == sizeof magic &&
                             vornfmt::isSpectrumMagic(magic);
        if (carries) return vornFailLog(code ? code : KAP_ERR_DATA_ACCESS, why, 4, name);
    }
    vornSucceed();
    return KAP_OK;
}

// The header of a new native spectrum of n dimensions (n and the arrays already checked)
// with empty arrays and no texts. False (reported) for a base of -1 or a negative range in
// any dimension, each dimension reported, or for counts that could never be allocated.
bool newHeader(const char* name, const DirectDescriptor* desc, int32_t n, const int32_t* bases,
               const int32_t* ranges, const int32_t layouts[2], const int32_t types[2],
               SpectrumHeader* h) {
    std::memset(h, 0, sizeof *h);
    h->magic = vornfmt::kNativeMagic;
    h->format = 2;
    if (desc->filename)
        std::memcpy(h->name, desc->filename, strnlen(desc->filename, SPECTRUM_NAME_SIZE));
    h->dimensions = n;
    const char* now = vornDateString();
    std::memcpy(h->created, now, strnlen(now, SPECTRUM_DATE_SIZE));
    std::memcpy(h->modified, h->created, SPECTRUM_DATE_SIZE);

    bool bad = false;
    for (int32_t d = 0; d < SPECTRUM_MAX_DIMENSIONS; ++d) {
        if (d < n) {
            const char* format = nullptr;
            if (bases[d] == -1)
                format = "Invalid base value for dimension %d";
            else if (ranges[d] < 0) // no spectrum with a negative range could be opened
                format = "Invalid range value for dimension %d";
            else if (int64_t(bases[d]) + ranges[d] - 1 > INT32_MAX) // channel numbers are int
                format = "Invalid range value for dimension %d";
            if (format) {
                vornFailFormat(KAP_ERR_PARAMETER, 4, name, "-1", format, d);
                bad = true;
            } else {
                h->base[d] = bases[d];
                h->range[d] = ranges[d];
            }
        } else {
            h->base[d] = -1;
            h->range[d] = -1;
        }
        h->annotation[d] = -1;
        h->calibration[d] = -1;
        h->efficiency[d] = -1;
    }
    for (int32_t& slot : h->information)
        slot = -1;
    for (int a = 0; a < 2; ++a) {
        h->arrays[a].layout = layouts[a];
        h->arrays[a].type = types[a];
        h->arrays[a].offset = -1;
    }
    h->stringStart = h->stringUsed = h->stringExtent = -1;
    h->countStart = h->countUsed = h->countExtent = -1;
    if (bad) return false;

    // Counts of 2 GiB or more could never be allocated, and such a header would be refused
    // as damaged by every later operation: refuse the shape now rather than report success.
    if (vornCountLength64(h, 1) < 0 || vornCountLength64(h, 2) < 0) {
        vornFailLog(KAP_ERR_PARAMETER, "Spectrum too large", 4, name);
        return false;
    }
    return true;
}

// Judges, under the lock of the file at the path, whether a new spectrum may take its
// name: KAP_OK, or KAP_ERROR with the reason.
using ReplaceRule = int (*)(const char* name, DirectDescriptor* desc);

// Whether publishing may replace the file at the path: any sound spectrum, never a file
// that is no spectrum (or a damaged one, whose counts may still be recovered).
int replaceSpectrum(const char* name, DirectDescriptor* desc) {
    struct stat st;
    if (stat(desc->pathname, &st) != 0) return KAP_OK;
    if (!vornGetSpectrum(desc))
        return vornFailLog(KAPerrno ? KAPerrno : KAP_ERR_NOT_SPECTRUM, errmsg, 4, name);
    vornSucceed();
    return KAP_OK;
}

int refuseExisting(const char* name, DirectDescriptor*) {
    return vornFailLog(KAP_ERR_PATHNAME, "Spectrum already exists", 4, name);
}

// Puts a new file, built whole beside the path, in place: linked to a free name, or renamed
// over a file the rule lets it replace, judged under that file's lock. Either way the name
// switches in one step, so a process killed at any instant leaves the old file or the new
// one, and other processes' mappings of the old stay valid. The file's temporary name, if
// any, is gone afterwards.
int putInPlace(const char* name, DirectDescriptor* desc, int fd, std::string* temp,
               ReplaceRule mayTake) {
    int result = KAP_ERROR;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (vornLinkNew(fd, *temp, desc->pathname) == 0) {
            result = KAP_OK;
            break;
        }
        if (errno != EEXIST) {
            // A file system without hard links: the name is taken over unguarded.
            if ((errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) && !temp->empty() &&
                rename(temp->c_str(), desc->pathname) == 0) {
                temp->clear();
                return KAP_OK;
            }
            vornSetErrno(desc->pathname, "Could not create file");
            break;
        }
        FileLock lock(desc, true);
        if (!lock.held()) {
            if (errno == ENOENT) continue; // deleted meanwhile: the name is free again
            break;
        }
        if (mayTake(name, desc) != KAP_OK) break;
        vornUnmapFile(desc);
        if (vornNameNew(fd, desc->pathname, temp) == 0 &&
            rename(temp->c_str(), desc->pathname) == 0) {
            temp->clear();
            return KAP_OK;
        }
        vornSetErrno(desc->pathname, "Could not create file");
        break;
    }
    if (!temp->empty()) unlink(temp->c_str());
    temp->clear();
    vornUnmapFile(desc);
    return result;
}

// The new file beside desc's path, holding header: its descriptor, or -1 (reported).
int buildBeside(DirectDescriptor* desc, const SpectrumHeader& header, std::string* temp) {
    vornUnmapFile(desc);
    vornres::ScopedFd fd(vornCreateBeside(desc->pathname, temp, true));
    if (!fd) return -1;
    int rc = posix_fallocate(fd.get(), 0, SPECTRUM_HEADER_SIZE);
    if (rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL) rc = 0;
    if (rc == 0 && pwrite(fd.get(), &header, SPECTRUM_HEADER_SIZE, 0) != SPECTRUM_HEADER_SIZE)
        rc = errno ? errno : EIO;
    if (rc == 0) return fd.release();
    errno = rc;
    vornSetErrno(desc->pathname, "Cannot extend (ftruncate) file");
    if (!temp->empty()) unlink(temp->c_str());
    temp->clear();
    return -1;
}

int install(const char* name, DirectDescriptor* desc, const SpectrumHeader& header) {
    if (desc->refused) return vornOpenFile(desc); // reports why the name was refused
    std::string temp;                             // empty while the new file has no name
    vornres::ScopedFd fd(buildBeside(desc, header, &temp));
    if (!fd) return KAP_ERROR;
    // The new file is complete before its name appears.
    return putInPlace(name, desc, fd.get(), &temp, mayReplace);
}

// Checks the creation's arguments and builds the header of a new spectrum.
int buildHeader(const char* name, DirectDescriptor* desc, int32_t n, const int32_t* bases,
                const int32_t* ranges, const int32_t layouts[2], const int32_t types[2],
                SpectrumHeader* header) {
    if (static_cast<uint32_t>(n) > SPECTRUM_MAX_DIMENSIONS)
        return vornFailDetail(KAP_ERR_PARAMETER, "Dimension too large", 4, name, "%d", n);
    if (n > 0 && (!bases || !ranges))
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid base value", 4, name, "%d", 0);
    return newHeader(name, desc, n, bases, ranges, layouts, types, header) ? KAP_OK : KAP_ERROR;
}

// The header as the file holds it under this process's lock: another process may have
// changed, replaced or deleted it since the unlocked lookup. Null (reported) otherwise.
SpectrumHeader* relook(const char* name, DirectDescriptor* desc, const FileLock& lock) {
    SpectrumHeader* h = lock.held() ? vornGetSpectrum(desc) : nullptr;
    if (!h) {
        if (KAPerrno == 0) vornFail(KAP_ERR_PATHNAME, "Pathname invalid");
        vornLogFailure(5, name);
    }
    return h;
}

bool validArray(int32_t a) {
    return a == 1 || a == 2;
}

// Zeroes array a at its current count length. Counts that can be located (whole inside
// the count space and the mapping, as vornCountPointer vouches) are cleared in place:
// releasing and reallocating them instead would take array 2's counts with array 1's, and
// would grow the file by array 2's blocks on every zeroing. Only an array without counts
// gets its space allocated. Each count is cleared whole, as a write stores it.
int zeroArray(DirectDescriptor* desc, int32_t a) {
    int32_t reserved = 0;
    char* counts = vornCountPointer(desc, a, &reserved);
    if (!counts) return vornClearCountSpace(desc, a);
    vornfmt::zeroWhole(counts, static_cast<size_t>(reserved));
    return KAP_OK;
}

// Whether every byte the window reaches lies within the array's count length, and within
// room, the bytes the located counts may reach; if not, KAPerrno is set. For layout 1 the
// windows still address the full geometry, so only windows inside the first half of it fit.
bool windowFits(const char* name, const SpectrumHeader* h, int32_t a, int32_t storedType,
                const int32_t* bases, const int32_t* ranges, int64_t room = INT32_MAX) {
    int32_t length = vornGetCountLength(h, a);
    int64_t end = vornWindowEnd(h, storedType, bases, ranges);
    if (length < 0 || end < 0 || end > length || end > room) {
        vornFailLog(KAP_ERR_PARAMETER, "Window exceeds the array's counts", 4, name);
        return false;
    }
    return true;
}

// Locates array a's counts for a transfer of the window and proves that everything the
// window routines may touch lies within the array's own bytes: its count length (half the
// full geometry for layout 1), which the reserved blocks that vornCountPointer vouches for
// against the mapping always cover. Returns null with KAPerrno set otherwise.
char* countsForWindow(const char* name, DirectDescriptor* desc, const SpectrumHeader* h, int32_t a,
                      int32_t storedType, const int32_t* bases, const int32_t* ranges) {
    int32_t reserved = 0;
    char* counts = vornCountPointer(desc, a, &reserved);
    if (!counts) {
        if (KAPerrno == 0)
            vornFailLog(KAP_ERR_DATA_ACCESS, "Array is empty", 5, name);
        else
            vornLogFailure(5, name);
        return nullptr;
    }
    // The header may have changed since it was checked: the window is measured against the
    // room of the counts as located, the one check against the mapping.
    if (!windowFits(name, h, a, storedType, bases, ranges, reserved)) return nullptr;
    if (reinterpret_cast<uintptr_t>(counts) %
        static_cast<uintptr_t>(vornfmt::elemSize(storedType))) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "Array counts misaligned", 5, name);
        return nullptr;
    }
    return counts;
}

// Checks the window and the offset into it, and lowers count so that offset + count stays
// within the window: the window routines move count elements from offset on, and a count
// lowered only to the window's size would run past its end.
int checkTransfer(const char* name, const SpectrumHeader* h, const int32_t* bases,
                  const int32_t* ranges, int32_t dimensions, int32_t offset, int32_t* count) {
    int32_t window = -1; // all bits: vornCheckRange lowers it to the window's size
    if (vornCheckRange(h->magic, name, bases, ranges, h->base, h->range, dimensions, &window) !=
        KAP_OK)
        return KAP_ERROR;
    if (vornCheckRange(h->magic, name, bases, ranges, h->base, h->range, dimensions, count) !=
        KAP_OK)
        return KAP_ERROR;
    uint32_t size = static_cast<uint32_t>(window);
    uint32_t skip = static_cast<uint32_t>(offset);
    if (skip >= size)
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid offset value", 4, name, "%d", offset);
    if (static_cast<uint32_t>(*count) > size - skip) *count = static_cast<int32_t>(size - skip);
    return KAP_OK;
}

// Copies the caller's per-dimension values into a full table of eight: the window
// routines may rewrite entries, and the caller's array need only hold `dimensions` of them.
// A dimension count outside 0..8 copies nothing; the range check refuses it.
void copyWindow(int32_t* to, const int32_t* from, int32_t dimensions, int32_t fill) {
    bool usable = from && static_cast<uint32_t>(dimensions) <= SPECTRUM_MAX_DIMENSIONS;
    for (int32_t d = 0; d < SPECTRUM_MAX_DIMENSIONS; ++d)
        to[d] = (usable && d < dimensions) ? from[d] : fill;
}

} // namespace

VORN_EXPORT int vornCreateSpectrum(const char* name, int32_t n, const int32_t* bases,
                                   const int32_t* ranges, int32_t layout1, int32_t type1,
                                   int32_t layout2, int32_t type2) {
    DirectDescriptor* desc = vornParsePathname(name);
    KAPerrno = 0;
    if (mayReplace(name, desc) != KAP_OK) return KAP_ERROR;

    // The header is built in full before any file exists, so a refused shape leaves none.
    SpectrumHeader header;
    const int32_t layouts[2] = {layout1, layout2}, types[2] = {type1, type2};
    if (buildHeader(name, desc, n, bases, ranges, layouts, types, &header) != KAP_OK)
        return KAP_ERROR;
    int result = install(name, desc, header);
    if (kapDebug & KAP_DEBUG_SPECTRUM)
        vornDebugMessage("vornCreateSpectrum: returning %s (%d)\n",
                         result == 0 ? "KAP_OK" : "KAP_ERROR", result);
    return result;
}

VORN_EXPORT SpectrumHeader* vornLookupSpectrum(const char* name, SpectrumDescription* description) {
    DirectDescriptor* desc;
    uint32_t lookupCode;
    SpectrumHeader* h = lookUp(name, &desc, &lookupCode);
    if (!h) {
        notFound(name);
        return nullptr;
    }
    if (!description) return h;

    SpectrumDescription& s = *description;
    s.dimensions = word(h, h->dimensions);
    std::memcpy(s.created, h->created, SPECTRUM_DATE_SIZE);
    std::memcpy(s.modified, h->modified, SPECTRUM_DATE_SIZE);
    for (int d = 0; d < SPECTRUM_MAX_DIMENSIONS; ++d) {
        s.base[d] = word(h, h->base[d]);
        s.range[d] = word(h, h->range[d]);
    }
    // -1 reads the same in either byte order, so the slots are tested as stored.
    s.informationMask = 0;
    for (int i = 0; i < 32; ++i)
        if (h->information[i] != -1) s.informationMask |= 0x80000000u >> i;
    s.annotationMask = s.calibrationMask = s.efficiencyMask = 0;
    for (int i = 0; i < SPECTRUM_MAX_DIMENSIONS; ++i) {
        if (h->annotation[i] != -1) s.annotationMask |= 0x80000000u >> i;
        if (h->calibration[i] != -1) s.calibrationMask |= 0x80000000u >> i;
        if (h->efficiency[i] != -1) s.efficiencyMask |= 0x80000000u >> i;
    }
    s.layout1 = word(h, h->arrays[0].layout);
    s.type1 = word(h, h->arrays[0].type);
    s.layout2 = word(h, h->arrays[1].layout);
    s.type2 = word(h, h->arrays[1].type);
    if (h->countStart == -1 || h->arrays[0].offset == -1)
        s.countPosition = -1;
    else
        s.countPosition = static_cast<int32_t>(static_cast<uint32_t>(word(h, h->countStart)) +
                                               static_cast<uint32_t>(word(h, h->arrays[0].offset)));
    return h;
}

VORN_EXPORT int vornDeleteSpectrum(const char* name) {
    DirectDescriptor* desc;
    uint32_t lookupCode;
    if (!lookUp(name, &desc, &lookupCode)) return noSpectrum(name, lookupCode);

    const bool writable = vornWritableHeader(desc) != nullptr;
    FileLock lock(desc, writable);
    if (!lock.held() || vornUnmapFile(desc) != 0) {
        vornLogFailure(4, name);
        return KAP_ERROR;
    }
    // The lock follows the name, so what goes is the file the name denotes now.
    if (writable) return vornDeleteFile(desc);
    return vornFailLog(KAP_ERR_DATA_ACCESS, kNoWriteAccess, 5, name);
}

VORN_EXPORT int vornZeroSpectrum(const char* name, int32_t a) {
    DirectDescriptor* desc;
    uint32_t lookupCode;
    SpectrumHeader* h = lookUp(name, &desc, &lookupCode);
    // A missing file is a pathname failure, not a permission one.
    if (!h) return noSpectrum(name, lookupCode);
    if (!vornWritableHeader(desc)) return vornFailLog(KAP_ERR_DATA_ACCESS, kNoWriteAccess, 5, name);
    if (!validArray(a))
        return vornFailDetail(KAP_ERR_PARAMETER, "Array Number out of range", 4, name, "%d", a);
    FileLock lock(desc, true);
    if (!relook(name, desc, lock)) return KAP_ERROR;
    return zeroArray(desc, a);
}

VORN_EXPORT int vornEndianSpectrum(const char* name, int32_t* native) {
    DirectDescriptor* desc;
    uint32_t lookupCode;
    SpectrumHeader* h = lookUp(name, &desc, &lookupCode);
    if (!h) return notFound(name);
    if (!native) return vornFailDetail(KAP_ERR_PARAMETER, "Invalid parameter", 4, name, "%d", 0);
    *native = vornfmt::foreignOrder(h->magic) ? 0 : 1;
    return KAP_OK;
}

VORN_EXPORT int vornChangeArrayOptions(const char* name, int32_t a, int32_t layout, int32_t type) {
    DirectDescriptor* desc;
    uint32_t lookupCode;
    SpectrumHeader* h = lookUp(name, &desc, &lookupCode);
    // A missing file is a pathname failure, not a permission one.
    if (!h) return noSpectrum(name, lookupCode);
    if (!vornWritableHeader(desc)) return vornFailLog(KAP_ERR_DATA_ACCESS, kNoWriteAccess, 5, name);
    if (type < -1 || type > 6)
        return vornFailDetail(KAP_ERR_PARAMETER, "Type out of range", 4, name, "%d", type);
    if (!validArray(a))
        return vornFailDetail(KAP_ERR_PARAMETER, "Array Number out of range", 4, name, "%d", a);
    if (layout < -1 || layout > 1)
        return vornFailDetail(KAP_ERR_PARAMETER, "Layout out of range", 4, name, "%d", layout);

    FileLock lock(desc, true);
    if (!(h = relook(name, desc, lock))) return KAP_ERROR;
    if (layout == -1 && type == word(h, h->arrays[a - 1].type)) return zeroArray(desc, a);
    // A fill handle adds words of the type it measured when it attached; re-typed counts
    // would take them as something else, or outside the new array.
    if (a == 1 && vornFillAttached())
        return vornFailLog(KAP_ERR_IN_USE, "Spectrum attached for filling", 4, name);

    // The counts go first, so that no moment pairs them with options they were not made for.
    int result = vornDeallocateCountSpace(desc, a);
    if (result != 0) return result;
    h = vornGetHeader(desc);
    if (!h) return vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot find spectrum header", 4, name);
    vornPublishWord(h, &h->arrays[a - 1].layout, layout);
    vornPublishWord(h, &h->arrays[a - 1].type, type);
    stampModified(h);
    return KAP_OK;
}

VORN_EXPORT int vornWriteSpectrum(const char* name, int32_t a, int32_t offset, int32_t count,
                                  const int32_t* bases, const int32_t* ranges, int32_t typeWord,
                                  const void* data, uint32_t* status) {
    DirectDescriptor* desc;
    uint32_t lookupCode;
    SpectrumHeader* h = lookUp(name, &desc, &lookupCode);
    // A missing or foreign file reports why the lookup failed; "No write Access" would
    // send the user looking for a permission problem that is not there.
    if (!h) return noSpectrum(name, lookupCode);
    if (!(h = vornWritableHeader(desc)))
        return vornFailLog(KAP_ERR_DATA_ACCESS, kNoWriteAccess, 5, name);
    if (!validArray(a))
        return vornFailDetail(KAP_ERR_PARAMETER, "Array Number out of range", 4, name, "%d", a);

    int32_t layout = word(h, h->arrays[a - 1].layout);
    int32_t storedType = word(h, h->arrays[a - 1].type);
    if (layout < 0 || layout > 1)
        return vornFailLog(KAP_ERR_DATA_ACCESS, "Array layout not defined", 5, name);
    if (storedType < 0 || storedType >= VORN_NTYPES)
        return vornFailLog(KAP_ERR_DATA_ACCESS, "Array type not defined", 5, name);
    int32_t sourceType = static_cast<int32_t>(static_cast<uint32_t>(typeWord) & VORN_TYPE_MASK);
    if (sourceType >= VORN_NTYPES)
        return vornFailDetail(KAP_ERR_PARAMETER, "Type out of range", 4, name, "%d", sourceType);
    int32_t dimensions = word(h, h->dimensions);
    if (!data || !status || (dimensions > 0 && (!bases || !ranges)))
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid parameter", 4, name, "%d", 0);
    int32_t b[SPECTRUM_MAX_DIMENSIONS], r[SPECTRUM_MAX_DIMENSIONS];
    copyWindow(b, bases, dimensions, 0);
    copyWindow(r, ranges, dimensions, 0);
    if (checkTransfer(name, h, b, r, dimensions, offset, &count) != KAP_OK) return KAP_ERROR;

    // Measured before any allocation, so that a refused window does not grow the file.
    if (!windowFits(name, h, a, storedType, b, r)) return KAP_ERROR;

    // Counts that cannot be located (recorded without a count space, or array 2's against
    // one that array 1 started later) are allocated afresh, under the lock.
    if (!vornCountPointer(desc, a, nullptr)) {
        FileLock lock(desc, true);
        if (!(h = relook(name, desc, lock))) return KAP_ERROR;
        // Another process may have allocated them meanwhile, and written: those counts stay.
        // Allocating array 2 gives array 1 its (zeroed) counts first, so that array 2's
        // place, fixed relative to the count space that array 1 starts, never moves.
        if (!vornCountPointer(desc, a, nullptr) && vornAllocateCountSpace(desc, a) != 0)
            return KAP_ERROR;
        // The resize has moved the mapping, and the file may have been replaced by one of
        // another shape or type meanwhile.
        if (!(h = relook(name, desc, lock))) return KAP_ERROR;
        storedType = word(h, h->arrays[a - 1].type);
        if (storedType < 0 || storedType >= VORN_NTYPES)
            return vornFailLog(KAP_ERR_DATA_ACCESS, "Array type not defined", 5, name);
        if (word(h, h->dimensions) != dimensions ||
            checkTransfer(name, h, b, r, dimensions, offset, &count) != KAP_OK)
            return vornFailLog(KAP_ERR_PARAMETER, "Spectrum replaced meanwhile", 4, name);
    }

    char* counts = countsForWindow(name, desc, h, a, storedType, b, r);
    if (!counts) return KAP_ERROR;
    if (vornPutWindow(counts, data, h, storedType, typeWord, b, r, offset, count, status) != 0) {
        vornLogFailure(4, name);
        return KAP_ERROR;
    }
    stampModified(h);
    return KAP_OK;
}

namespace {

// What the checks of a read found: the header, the descriptor and the window as eight
// entries.
struct ReadPlan {
    DirectDescriptor* desc;
    SpectrumHeader* h;
    int32_t storedType;
    int32_t dimensions;
    int32_t b[SPECTRUM_MAX_DIMENSIONS], r[SPECTRUM_MAX_DIMENSIONS];
};

// The checks of a read up to its window, in the order they are reported: the lookup's own
// failure, a spectrum without counts, the array number, an array without counts, then a
// caller that addresses another number of dimensions than the spectrum has (dimensions >= 0;
// the missing dimensions would be read at channel 1), and the window itself. The status
// word, when given, is cleared once the array is known to hold counts, before the window is
// checked.
int checkRead(const char* name, int32_t a, int32_t dimensions, const int32_t* bases,
              const int32_t* ranges, uint32_t* status, ReadPlan& plan) {
    uint32_t lookupCode;
    SpectrumHeader* h = plan.h = lookUp(name, &plan.desc, &lookupCode);
    if (!h) return noSpectrum(name, lookupCode);
    if (h->countStart == -1) return vornFailLog(KAP_ERR_DATA_ACCESS, "Array is empty", 5, name);
    if (!validArray(a))
        return vornFailDetail(KAP_ERR_PARAMETER, "Array Number out of range", 4, name, "%d", a);
    if (h->arrays[a - 1].offset == -1)
        return vornFailLog(KAP_ERR_DATA_ACCESS, "Array is empty", 5, name);
    plan.dimensions = word(h, h->dimensions);
    if (dimensions >= 0 && dimensions != plan.dimensions)
        return vornFailFormat(KAP_ERR_PARAMETER, 4, name, "",
                              "Window of %d dimensions for a spectrum of %d", dimensions,
                              plan.dimensions);
    if (plan.dimensions > 0 && (!bases || !ranges))
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid parameter", 4, name, "%d", 0);
    if (status) *status = 0;
    plan.storedType = word(h, h->arrays[a - 1].type);
    if (plan.storedType < 0 || plan.storedType >= VORN_NTYPES)
        return vornFailLog(KAP_ERR_DATA_ACCESS, "Array type not defined", 5, name);
    copyWindow(plan.b, bases, plan.dimensions, 1);
    copyWindow(plan.r, ranges, plan.dimensions, 1);
    int32_t window = -1; // all bits: vornCheckRange lowers it to the window's size
    if (vornCheckRange(h->magic, name, plan.b, plan.r, h->base, h->range, plan.dimensions,
                       &window) != KAP_OK)
        return KAP_ERROR;
    return windowFits(name, h, a, plan.storedType, plan.b, plan.r) ? KAP_OK : KAP_ERROR;
}

} // namespace

VORN_EXPORT int vornCheckReadWindow(const char* name, int32_t a, int32_t dimensions,
                                    const int32_t* bases, const int32_t* ranges) {
    ReadPlan plan;
    return checkRead(name, a, dimensions, bases, ranges, nullptr, plan);
}

VORN_EXPORT int vornReadWindow(const char* name, int32_t a, int32_t dimensions, int32_t offset,
                               int32_t count, const int32_t* bases, const int32_t* ranges,
                               const int32_t* compression, int32_t type, void* buffer,
                               uint32_t* status) {
    ReadPlan plan;
    if (checkRead(name, a, dimensions, bases, ranges, status, plan) != KAP_OK) return KAP_ERROR;
    if (!buffer || !status)
        return vornFailDetail(KAP_ERR_PARAMETER, "Invalid parameter", 4, name, "%d", 0);
    if (type < 0 || type >= VORN_NTYPES)
        return vornFailDetail(KAP_ERR_PARAMETER, "Type out of range", 4, name, "%d", type);

    SpectrumHeader* h = plan.h;
    int32_t c[SPECTRUM_MAX_DIMENSIONS];
    copyWindow(c, compression, plan.dimensions, 1);
    if (checkTransfer(name, h, plan.b, plan.r, plan.dimensions, offset, &count) != KAP_OK)
        return KAP_ERROR;

    char* counts = countsForWindow(name, plan.desc, h, a, plan.storedType, plan.b, plan.r);
    if (!counts) return KAP_ERROR;
    if (kapDebug & KAP_DEBUG_SPECTRUM)
        vornDebugMessage("vornReadSpectrum: Spectrum at 0x%p, offset %d\n",
                         static_cast<void*>(counts), offset);
    void* result = vornGetWindow2(counts, buffer, h, plan.storedType, type, plan.b, plan.r, c,
                                  offset, count, status);
    if (kapDebug & KAP_DEBUG_SPECTRUM)
        vornDebugMessage("vornReadSpectrum: Data now at %p\n", result);
    // A refused window (a compressed read of more than two dimensions) has delivered
    // nothing: reporting success would hand the caller an unfilled buffer.
    if (!result) {
        if (KAPerrno == 0)
            return vornFailLog(KAP_ERR_DATA_ACCESS, "Window cannot be read", 4, name);
        vornLogFailure(4, name);
        return KAP_ERROR;
    }
    return KAP_OK;
}

VORN_EXPORT int vornReadSpectrum(const char* name, int32_t a, int32_t offset, int32_t count,
                                 const int32_t* bases, const int32_t* ranges,
                                 const int32_t* compression, int32_t type, void* buffer,
                                 uint32_t* status) {
    return vornReadWindow(name, a, -1, offset, count, bases, ranges, compression, type, buffer,
                          status);
}

int vornBuildSpectrum(const char* name, int32_t n, const int32_t* bases, const int32_t* ranges,
                      const int32_t layouts[2], const int32_t types[2], NewSpectrumFile* file) {
    file->fd = -1;
    file->temp.clear();
    DirectDescriptor* desc = vornParsePathname(name);
    KAPerrno = 0;
    if (desc->refused) return vornOpenFile(desc);
    SpectrumHeader header;
    if (buildHeader(name, desc, n, bases, ranges, layouts, types, &header) != KAP_OK)
        return KAP_ERROR;
    // Builders killed before they published left their files; nothing else removes them.
    vornSweepStaleBuilds(desc->pathname);
    file->fd = buildBeside(desc, header, &file->temp);
    return file->fd < 0 ? KAP_ERROR : KAP_OK;
}

int vornPublishSpectrum(const char* name, NewSpectrumFile* file, bool replace) {
    DirectDescriptor* desc = vornParsePathname(name);
    KAPerrno = 0;
    int result = desc->refused ? vornOpenFile(desc)
                               : putInPlace(name, desc, file->fd, &file->temp,
                                            replace ? replaceSpectrum : refuseExisting);
    vornDiscardSpectrum(file);
    return result < 0 ? KAP_ERROR : KAP_OK;
}

void vornDiscardSpectrum(NewSpectrumFile* file) {
    if (!file->temp.empty()) unlink(file->temp.c_str());
    file->temp.clear();
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
}
