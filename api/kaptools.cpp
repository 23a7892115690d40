/*
 * kaptools.cpp -- the part of the public interface written for tools: a description in one
 * call, reads with their own compressions, views of counts, a listing without a working
 * directory, spectra published whole, element types by name and calibration texts.
 */
#include "api/apiint.h"
#include "api/kapaccess.h"
#include "store/storeint.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>

using namespace kapapi;

// Owns a spectrum under construction from KAPnewSpectrum until KAPpublishSpectrum or
// KAPdiscardSpectrum deletes it; the destructor unmaps only while map is still set, which is why
// publishing clears it after its own munmap.
struct KAPnew {
    NewSpectrumFile file;
    char name[KAP_NAME_MAX + 1];
    std::string reach; // the name the unpublished spectrum is reached by
    // The file mapped for KAPnewSpectrumCounts, released before publishing.
    char* map = nullptr;
    size_t mapLength = 0;
    // Points into map at the count position; it stays null until KAPnewSpectrumCounts first
    // succeeds, and once set, later calls return it without mapping again.
    char* counts = nullptr;
    size_t countBytes = 0;
    ~KAPnew() {
        if (map != nullptr) munmap(map, mapLength);
    }
};

namespace {

/* A date field as a terminated text, without the blanks or zero bytes that pad it. */
void copyDate(char* to, const char* from) {
    // strnlen stops at SPECTRUM_DATE_SIZE, so a field filled to its end without a zero byte still
    // ends, and `to` needs room for that many bytes plus the terminator; a field "12-MAR-24  "
    // comes out as "12-MAR-24".
    size_t n = strnlen(from, SPECTRUM_DATE_SIZE);
    while (n > 0 && from[n - 1] == ' ')
        --n;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

/* The store's masks number strings from bit 31 down; the interface's from bit 0 up. */
uint32_t fromTop(uint32_t mask) {
    // Reverses the bit order: store bit 31 becomes bit 0 and bit 0 becomes bit 31, so 0x80000000
    // gives 1 and 0x40000000 gives 2.
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i)
        if (mask & (0x80000000u >> i)) r |= 1u << i;
    return r;
}

/* Window tables of `dimensions` entries as the store takes them: eight each. */
bool windowOf(int dimensions, const int* bases, const int* ranges, int32_t* b, int32_t* r) {
    // Unused entries past `dimensions` get base 1 and range 1, and more than eight dimensions is
    // refused, so the fixed eight-entry tables always fit.
    if (dimensions < 1 || dimensions > 8 || bases == nullptr || ranges == nullptr) return false;
    for (int i = 0; i < 8; ++i) {
        b[i] = i < dimensions ? bases[i] : 1;
        r[i] = i < dimensions ? ranges[i] : 1;
    }
    return true;
}

// Carries the caller's visitor and its context through the single context pointer that
// vornListNames hands to forward.
struct Listing {
    int (*visit)(void*, const char*, int);
    void* context;
};

// Returns the visitor's own result to vornListNames unchanged.
int forward(void* listing, const char* entry, int kind) {
    Listing* l = static_cast<Listing*>(listing);
    return l->visit(l->context, entry, kind);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isSeparator(char c) {
    return isBlank(c) || c == ',';
}

} // namespace

extern "C" {

// Reads whichever status word lastWord points at; the new-spectrum calls below point it at
// VORNerrno first.
VORN_EXPORT uint32_t KAPlastStatus(void) {
    return *lastWord;
}

// Returns 0 and fills the description, or -1 with the status set; names are checked by acceptName
// and looked up through nameCopy.
VORN_EXPORT int KAPdescribeSpectrum(const char* name, KAPdescription* description) {
    if (!acceptName(name, VORNerrno)) return -1;
    if (description == nullptr) return refuse(VORNerrno);
    SpectrumDescription s;
    KAPerrno = 0;
    const SpectrumHeader* h = vornLookupSpectrum(nameCopy, &s);
    if (h == nullptr) return finishCall(-1, VORNerrno);
    KAPdescription& d = *description;
    // Zeroing first leaves every base, range and unset field at 0 beyond the spectrum's
    // dimensions.
    std::memset(&d, 0, sizeof d);
    d.dimensions = s.dimensions;
    for (int i = 0; i < 8; ++i) {
        d.bases[i] = i < s.dimensions ? s.base[i] : 0;
        d.ranges[i] = i < s.dimensions ? s.range[i] : 0;
    }
    d.layouts[0] = s.layout1;
    d.layouts[1] = s.layout2;
    d.types[0] = s.type1;
    d.types[1] = s.type2;
    d.hostOrder = vornHeaderSwapped(h) ? 0 : 1;
    // A count position of -1 marks a spectrum with no count array yet, as KAPnewSpectrumCounts
    // relies on.
    d.hasCounts = s.countPosition != -1;
    copyDate(d.created, s.created);
    copyDate(d.modified, s.modified);
    d.informationMask = fromTop(s.informationMask);
    d.annotationMask = fromTop(s.annotationMask);
    d.calibrationMask = fromTop(s.calibrationMask);
    d.efficiencyMask = fromTop(s.efficiencyMask);
    return finishCall(0, VORNerrno);
}

VORN_EXPORT int KAPreadWindow(const char* name, int dimensions, const int* bases, const int* ranges,
                              const int* compressions, int type, void* counts, size_t capacity) {
    if (!acceptName(name, VORNerrno)) return -1;
    int32_t b[8], r[8], c[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    if (!windowOf(dimensions, bases, ranges, b, r) || counts == nullptr ||
        !vornfmt::validType(type))
        return refuse(VORNerrno);
    // The element count is the product of range divided by compression, so a partial last group is
    // dropped: range 10 with compression 3 gives 3 elements.
    unsigned long long elements = 1;
    for (int i = 0; i < dimensions; ++i) {
        if (compressions != nullptr && compressions[i] > 1) c[i] = compressions[i];
        // A negative range is refused before it can enter the product as a huge unsigned value.
        if (r[i] < 0) return refuse(VORNerrno, "Invalid range value");
        elements *= static_cast<unsigned long long>(r[i] / c[i]);
        // Checked after each factor, so the product never grows past INT32_MAX times one range and
        // fits the int32_t passed below.
        if (elements > INT32_MAX) return refuse(VORNerrno, "Window too large");
    }
    // `capacity` is compared with the element count, not with a byte count.
    if (elements > capacity) {
        errmsg = "Buffer smaller than the window";
        VORNerrno = KAP_STATUS_COUNT_TOO_SMALL;
        return -1;
    }
    uint32_t status = 0;
    KAPerrno = 0;
    int result = vornReadWindow(nameCopy, 1, dimensions, 0, static_cast<int32_t>(elements), b, r, c,
                                type, counts, &status);
    return finishCall(result, VORNerrno);
}

VORN_EXPORT int KAPviewWindow(const char* name, int dimensions, const int* bases, const int* ranges,
                              int type, KAPview* view) {
    // Unlike the other calls this returns 1 on success and 0 on failure.
    if (!acceptName(name, VORNerrno)) return 0;
    int32_t b[8], r[8];
    if (view == nullptr || !windowOf(dimensions, bases, ranges, b, r)) {
        refuse(VORNerrno);
        return 0;
    }
    SpectrumView v;
    if (vornViewWindow(nameCopy, 1, dimensions, b, r, type, &v) != 1) return 0;
    view->counts = v.counts;
    view->bytes = v.bytes;
    view->hostOrder = v.native;
    VORNerrno = KAP_STATUS_OK;
    return 1;
}

VORN_EXPORT int KAPlistDirectory(const char* name,
                                 int (*visit)(void* context, const char* entry, int kind),
                                 void* context) {
    char path[KAP_NAME_MAX + 1];
    // acceptName writes the accepted name into path, which is what is listed.
    if (!acceptName(name, VORNerrno, path)) return -1;
    if (visit == nullptr) return refuse(VORNerrno);
    Listing listing = {visit, context};
    KAPerrno = 0;
    return finishCall(vornListNames(path, forward, &listing), VORNerrno);
}

VORN_EXPORT int KAPmatchPattern(const char* pattern, const char* name) {
    // Returns 1 only when both texts are given and vornPatternMatch reports 0.
    return pattern != nullptr && name != nullptr && vornPatternMatch(pattern, name) == 0;
}

VORN_EXPORT int KAPhasSpectrumMagic(const char* path) {
    if (path == nullptr) return 0;
    // O_NONBLOCK keeps a FIFO from blocking the open and O_NOFOLLOW refuses a symbolic link as the
    // last component; the S_ISREG test below then reads only regular files.
    const vornres::ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    uint32_t magic = 0;
    // A file shorter than four bytes fails the exact-length read and gives 0.
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           read(fd.get(), &magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
           vornmagic::isSpectrumMagic(magic);
}

VORN_EXPORT KAPnew* KAPnewSpectrum(const char* name, int dimensions, const int* bases,
                                   const int* ranges, int layout, int type) {
    if (!acceptName(name, VORNerrno)) return nullptr;
    int32_t b[8], r[8];
    // Layout -1 (undefined) would make a spectrum whose counts no call can reach.
    if (!windowOf(dimensions, bases, ranges, b, r) || !vornfmt::validType(type) ||
        (layout != 0 && layout != 1)) {
        // The message tells an unknown type apart from any other bad dimension, window or layout.
        refuse(VORNerrno, vornfmt::validType(type) ? "Invalid parameter" : "Type out of range");
        return nullptr;
    }
    // A new spectrum needs at least one channel per dimension, where reading accepts a range of 0.
    for (int i = 0; i < dimensions; ++i)
        if (r[i] < 1) {
            refuse(VORNerrno, "Invalid range value");
            return nullptr;
        }
    KAPnew* spectrum = new (std::nothrow) KAPnew;
    if (spectrum == nullptr) {
        errmsg = "Out of memory";
        VORNerrno = KAP_STATUS_DATA_ACCESS;
        return nullptr;
    }
    std::memcpy(spectrum->name, nameCopy, sizeof spectrum->name);
    // Both layout and both type slots get the single value asked for.
    const int32_t layouts[2] = {layout, layout}, types[2] = {type, type};
    KAPerrno = 0;
    if (vornBuildSpectrum(nameCopy, dimensions, b, r, layouts, types, &spectrum->file) != KAP_OK) {
        finishCall(-1, VORNerrno);
        delete spectrum;
        return nullptr;
    }
    // The library reaches a file by name only: an unnamed file by its descriptor's.
    if (spectrum->file.temp.empty())
        spectrum->reach = "/proc/self/fd/" + std::to_string(spectrum->file.fd);
    else
        spectrum->reach = spectrum->file.temp;
    finishCall(0, VORNerrno);
    return spectrum;
}

VORN_EXPORT const char* KAPnewSpectrumName(const KAPnew* spectrum) {
    return spectrum != nullptr ? spectrum->reach.c_str() : nullptr;
}

// Maps the new file's count array on the first call; the steps must run in order: describe, create
// the array if absent, look up its position again, check it lies inside the file, map.
VORN_EXPORT void* KAPnewSpectrumCounts(KAPnew* spectrum, size_t* bytes) {
    // Set before anything can fail, so KAPlastStatus reports this call's status.
    lastWord = &VORNerrno;
    if (spectrum == nullptr || bytes == nullptr) {
        refuse(VORNerrno);
        return nullptr;
    }
    if (spectrum->counts == nullptr) {
        const char* name = spectrum->reach.c_str();
        KAPdescription d;
        if (KAPdescribeSpectrum(name, &d) != 0) return nullptr;
        // One written count gives the array its zeroed counts.
        const uint64_t zero = 0;
        int ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        // Writing one zero count at the bases, with every range 1, makes the store create the
        // whole array; its counts start at zero, as the comment above states.
        if (!d.hasCounts && ZQwriteSpectrum(name, d.dimensions, d.bases, ones, &zero,
                                            d.types[0] | VORN_HOST_ORDER) != 0)
            return nullptr;
        // The name is accepted again before the header is looked up through nameCopy.
        if (!acceptName(name, VORNerrno)) return nullptr;
        SpectrumDescription s;
        KAPerrno = 0;
        const SpectrumHeader* h = vornLookupSpectrum(nameCopy, &s);
        if (h == nullptr) {
            finishCall(-1, VORNerrno);
            return nullptr;
        }
        const int64_t length = vornGetCountLength(h, 1);
        struct stat st {};
        // Refuses a count array that would run past the file's end or start off an element
        // boundary, since the returned pointer is used as an array of that type.
        if (fstat(spectrum->file.fd, &st) != 0 || s.countPosition < 0 || length < 0 ||
            s.countPosition + length > st.st_size ||
            s.countPosition % vornfmt::elemSize(s.type1) != 0) {
            errmsg = "The new spectrum's counts lie outside its file";
            VORNerrno = KAP_STATUS_DATA_ACCESS;
            return nullptr;
        }
        // Maps the whole file from offset 0, because the count position need not be page aligned;
        // MAP_SHARED makes the caller's writes land in the file.
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                         spectrum->file.fd, 0);
        if (map == MAP_FAILED) {
            errmsg = "Cannot map the new spectrum";
            VORNerrno = KAP_STATUS_DATA_ACCESS;
            return nullptr;
        }
#ifdef MADV_POPULATE_WRITE
        // The caller writes every page: one call maps them all, where page faults would take
        // them one by one (older kernels refuse the advice, and fault as before).
        madvise(map, size_t(st.st_size), MADV_POPULATE_WRITE);
#endif
        spectrum->map = static_cast<char*>(map);
        spectrum->mapLength = size_t(st.st_size);
        spectrum->counts = spectrum->map + s.countPosition;
        spectrum->countBytes = size_t(length);
    }
    *bytes = spectrum->countBytes;
    VORNerrno = KAP_STATUS_OK;
    return spectrum->counts;
}

// The handle is deleted whether publishing succeeds or fails, so the caller must not use it
// afterwards; the mapping is dropped first and map cleared so the destructor does not unmap again.
VORN_EXPORT int KAPpublishSpectrum(KAPnew* spectrum, int replace) {
    lastWord = &VORNerrno;
    if (spectrum == nullptr) return refuse(VORNerrno);
    if (spectrum->map != nullptr) munmap(spectrum->map, spectrum->mapLength);
    spectrum->map = nullptr;
    KAPerrno = 0;
    int result = vornPublishSpectrum(spectrum->name, &spectrum->file, replace != 0);
    delete spectrum;
    return finishCall(result, VORNerrno);
}

// Always returns 0 for a handle, after which the handle is gone.
VORN_EXPORT int KAPdiscardSpectrum(KAPnew* spectrum) {
    lastWord = &VORNerrno;
    if (spectrum == nullptr) return refuse(VORNerrno);
    vornDiscardSpectrum(&spectrum->file);
    delete spectrum;
    VORNerrno = KAP_STATUS_OK;
    return 0;
}

VORN_EXPORT int KAPtypeCode(const char* name) {
    if (name == nullptr) return -1;
    // Names and aliases match without regard to case, and the first type that matches wins.
    for (int t = 0; t < VORN_NTYPES; ++t)
        if (strcasecmp(name, vornfmt::kTypeName[t]) == 0 ||
            strcasecmp(name, vornfmt::kTypeAlias[t]) == 0)
            return t;
    return -1;
}

VORN_EXPORT const char* KAPtypeName(int code) {
    return vornfmt::validType(code) ? vornfmt::kTypeName[code] : nullptr;
}

VORN_EXPORT int KAPtypeSize(int code) {
    // Gives 0 for an unknown code, which no valid type has as its size.
    return vornfmt::validType(code) ? vornfmt::elemSize(code) : 0;
}

// Accepts "poly" followed by numbers split by blanks or commas: "poly 1.5, 0.25" gives {1.5, 0.25}
// and returns 2; "poly" alone, a word that is not wholly a finite number, or more than `max`
// numbers gives -1.
VORN_EXPORT int KAPparseCalibration(const char* text, double* coefficients, int max) {
    if (text == nullptr || coefficients == nullptr || max < 1) return -1;
    const char* p = text;
    while (isBlank(*p))
        ++p;
    if (strncasecmp(p, "poly", 4) != 0 || !isSeparator(p[4])) return -1;
    p += 4;
    int count = 0;
    for (;;) {
        while (isSeparator(*p))
            ++p;
        if (*p == '\0') break;
        const char* word = p;
        while (*p != '\0' && !isSeparator(*p))
            ++p;
        // Copying the word lets `end` be checked against its exact length, so "1.5x" is refused
        // rather than read as 1.5.
        const std::string w(word, static_cast<size_t>(p - word));
        char* end = nullptr;
        errno = 0;
        const double a = std::strtod(w.c_str(), &end);
        if (end != w.c_str() + w.size() || !std::isfinite(a) || count == max) return -1;
        coefficients[count++] = a;
    }
    return count > 0 ? count : -1;
}

// Horner's rule with coefficients[k] as the factor of channel to the k: {1, 2} at channel 3 gives
// 2, then 2*3+1 = 7; a count of 0 or less gives 0.
VORN_EXPORT double KAPcalibrationEnergy(const double* coefficients, int count, double channel) {
    double e = 0;
    for (int k = count - 1; k >= 0; --k)
        e = e * channel + coefficients[k];
    return e;
}

} // extern "C"
