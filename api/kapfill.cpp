/*
 * kapfill.cpp -- fill handles: sort programs add counts to array 1 of a spectrum, event by
 * event, straight in a shared mapping of its file.
 *
 * A handle owns a descriptor and a mapping of its own; the library's cached descriptor is
 * used only while attaching, to find the spectrum and to give it counts.  The mapping stays
 * valid for the life of the file it maps: the store never shrinks a file in place, and a
 * deleted or re-created spectrum leaves the old inode (and this mapping) intact.
 *
 * Modes are open-file-description locks on byte 1 of the file (byte 0 is the store's
 * structural lock): a shared handle holds a read lock, an exclusive one a write lock, both
 * taken without waiting, so a conflict refuses the attach.  Such locks belong to the open
 * file description, so two handles of one process conflict like handles of two processes,
 * and the kernel drops them with the process.  The attaches that give a spectrum its counts
 * are serialised by the structural lock on byte 0, and the geometry is read under it (shared),
 * so that a change of the array's options either sees the handle and refuses, or completes
 * before the handle measures the array.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "api/apiint.h"
#include "api/kapaccess.h"
#include "store/storeint.h"

namespace {

/* Lock byte of a spectrum file, beside the store's structural lock on byte 0. */
constexpr off_t kModeByte = kFillModeByte;

/* ---- additions, per element type ---- */

template <typename Word> Word reversed(Word w) {
    if constexpr (sizeof(Word) == 2)
        return __builtin_bswap16(w);
    else if constexpr (sizeof(Word) == 4)
        return __builtin_bswap32(w);
    else
        return w;
}

/* A count as the file stores it: Word is the stored word (byte-reversed when Swapped), Value
 * the element type. */
template <typename W, typename V, bool Swapped> struct Element {
    using Word = W;
    using Value = V;
    static constexpr bool integer = std::is_integral_v<V>;

    static Value value(Word stored) {
        Word host = Swapped ? reversed(stored) : stored;
        Value v;
        std::memcpy(&v, &host, sizeof v);
        return v;
    }
    static Word stored(Value v) {
        Word host;
        std::memcpy(&host, &v, sizeof v);
        return Swapped ? reversed(host) : host;
    }
    /* The stored word after adding 1; false when the count cannot grow: an integer at its
     * largest value, or a float that 1.0 no longer changes (from 2^24 on, infinity, NaN). */
    static bool incremented(Word old, Word* next) {
        const Value v = value(old);
        if constexpr (integer) {
            Value w;
            if (__builtin_add_overflow(v, Value(1), &w)) return false;
            *next = stored(w);
            return true;
        } else {
            *next = stored(v + Value(1));
            return *next != old;
        }
    }
    /* The stored word after adding up to k, and in *added how much of it fitted: for an
     * integer as much as reaches its largest value, for a float all of k or (when the sum
     * rounds back to the old count, as from 2^24 on for k = 1) nothing. */
    static Word plus(Word old, uint64_t k, uint64_t* added) {
        const Value v = value(old);
        if constexpr (integer) {
            const uint64_t room = uint64_t(int64_t(std::numeric_limits<Value>::max()) - int64_t(v));
            *added = k < room ? k : room;
            return stored(Value(int64_t(v) + int64_t(*added)));
        } else {
            const Word next = stored(v + Value(k));
            *added = next != old ? k : 0;
            return next;
        }
    }
};

/*
 * Adds 1 to one mapped count; false when it is saturated.  Shared mode is a compare-and-swap
 * loop on the stored word.  A fetch-and-add would be no faster (both are one locked
 * instruction), and it cannot saturate: an adder that checked the count and was then
 * descheduled may add after others have brought it to its largest value, and the count
 * wraps.  The loop only ever stores a successor of the value it read, so it never does.
 * Exclusive mode is the same without the lock prefix; the relaxed atomic load and store cost
 * plain moves and keep each store whole for readers in other processes.
 */
template <class E, bool Shared> bool addOne(typename E::Word* p) {
    typename E::Word old = __atomic_load_n(p, __ATOMIC_RELAXED), next;
    if constexpr (Shared) {
        do {
            if (!E::incremented(old, &next)) return false;
        } while (
            !__atomic_compare_exchange_n(p, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    } else {
        if (!E::incremented(old, &next)) return false;
        __atomic_store_n(p, next, __ATOMIC_RELAXED);
    }
    return true;
}

/* Adds k to one mapped count, as far as it fits, in one compare-and-swap (shared) or one
 * plain store; returns how much of k did not fit. */
template <class E, bool Shared> uint64_t addMany(typename E::Word* p, uint64_t k) {
    typename E::Word old = __atomic_load_n(p, __ATOMIC_RELAXED), next;
    uint64_t added;
    if constexpr (Shared) {
        do {
            next = E::plus(old, k, &added);
            if (added == 0) break;
        } while (
            !__atomic_compare_exchange_n(p, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    } else {
        next = E::plus(old, k, &added);
        if (added != 0) __atomic_store_n(p, next, __ATOMIC_RELAXED);
    }
    return k - added;
}

/* What a fill loop needs of its handle, in host numbers. */
struct Geometry {
    char* counts;
    int32_t base[2];
    uint64_t range[2];
    uint64_t elements; /* counts the array holds: fewer than the geometry for layout 1 */
};

struct Tally {
    uint64_t outside = 0;
    uint64_t saturated = 0;
};

constexpr uint64_t kOutside = ~uint64_t(0);

/*
 * A locked instruction costs ten or more plain additions, so shared fills of a large call are
 * first tallied per channel in private memory and then added with one compare-and-swap per
 * channel touched: sort programs fill thousands of events per call into peaks and a
 * background of limited width, and every channel hit twice saves an atomic addition.  The
 * tally lives per thread (a handle may be filled from many) and is left zeroed by every
 * call.  Smaller calls, floats (whose repeated +1.0 is not one +k) and spectra too large for
 * a tally of bounded size are filled one atomic addition per fill.
 */
constexpr size_t kTallyMinFills = 64;
constexpr uint64_t kTallyMaxElements = uint64_t(1) << 22; /* 32 MiB of tally at most */
constexpr size_t kTallyChunk = size_t(1) << 24;           /* keeps each tally below 2^32 */

struct Scratch {
    uint32_t* tally = nullptr;   /* per element, zero between calls */
    uint32_t* touched = nullptr; /* elements with a non-zero tally, in first-touch order */
    uint64_t size = 0;
    ~Scratch() {
        std::free(tally);
        std::free(touched);
    }
};
thread_local Scratch scratch;

/* The thread's tally, large enough for elements; null when memory is short. */
Scratch* scratchFor(uint64_t elements) {
    if (scratch.size >= elements) return &scratch;
    // A 32-bit host cannot size a tally of 2^30 or more words: the byte count would wrap.
    if (elements > SIZE_MAX / sizeof(uint32_t)) return nullptr;
    const size_t n = size_t(elements);
    uint32_t* tally = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    uint32_t* touched = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
    if (!tally || !touched) {
        std::free(tally);
        std::free(touched);
        return nullptr;
    }
    std::free(scratch.tally);
    std::free(scratch.touched);
    scratch.tally = tally;
    scratch.touched = touched;
    scratch.size = elements;
    return &scratch;
}

/* Fills n channels, element i at index(i) (kOutside when it lies outside the array). */
template <class E, bool Shared, class Index>
void fillAll(const Geometry& g, size_t n, Index index, Tally& t) {
    using Word = typename E::Word;
    Word* w = reinterpret_cast<Word*>(g.counts);
    uint64_t outside = 0, saturated = 0;
    Scratch* s = nullptr;
    if constexpr (Shared && E::integer)
        if (n >= kTallyMinFills && g.elements <= kTallyMaxElements) s = scratchFor(g.elements);
    if (s) {
        for (size_t from = 0; from < n; from += kTallyChunk) {
            const size_t to = n - from < kTallyChunk ? n : from + kTallyChunk;
            size_t touched = 0;
            for (size_t i = from; i < to; ++i) {
                const uint64_t k = index(i);
                if (k == kOutside)
                    ++outside;
                else if (s->tally[k]++ == 0)
                    s->touched[touched++] = uint32_t(k);
            }
            for (size_t j = 0; j < touched; ++j) {
                const uint32_t k = s->touched[j];
                saturated += addMany<E, true>(w + k, s->tally[k]);
                s->tally[k] = 0;
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint64_t k = index(i);
            if (k == kOutside)
                ++outside;
            else if (!addOne<E, Shared>(w + k))
                ++saturated;
        }
    }
    t.outside += outside;
    t.saturated += saturated;
}

/* Adds weights[i] at index(i) for each of n fills; what falls outside or does not fit is
 * tallied in counts, not fills, so that a weight of 1 tallies as a plain fill does. */
template <class E, bool Shared, class Index>
void fillWeighted(const Geometry& g, size_t n, Index index, const uint64_t* weights, Tally& t) {
    using Word = typename E::Word;
    Word* w = reinterpret_cast<Word*>(g.counts);
    uint64_t outside = 0, saturated = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = index(i), weight = weights[i];
        if (weight == 0) continue;
        if (k == kOutside)
            outside += weight;
        else
            saturated += addMany<E, Shared>(w + k, weight);
    }
    t.outside += outside;
    t.saturated += saturated;
}

/* Offset of channel c from base when it lies within range, else kOutside.  Unsigned
 * arithmetic: a channel below base wraps to a huge offset, and no 64-bit channel overflows. */
inline uint64_t offset(int64_t c, int64_t base, uint64_t range) {
    const uint64_t k = uint64_t(c) - uint64_t(base);
    return k < range ? k : kOutside;
}

/* The element index of fill i of a 1-D or 2-D fill, from channels of 32 or 64 bits. */
template <class C> auto index1(const Geometry& g, const C* c) {
    const int64_t base = g.base[0];
    // A layout-1 array ends before its geometry does.
    const uint64_t limit = g.range[0] < g.elements ? g.range[0] : g.elements;
    return [=](size_t i) { return offset(c[i], base, limit); };
}

template <class C> auto index2(const Geometry& g, const C* c1, const C* c2) {
    const int64_t base1 = g.base[0], base2 = g.base[1];
    const uint64_t range1 = g.range[0], range2 = g.range[1], elements = g.elements;
    return [=](size_t i) {
        const uint64_t k1 = offset(c1[i], base1, range1);
        const uint64_t k2 = offset(c2[i], base2, range2);
        if (k1 == kOutside || k2 == kOutside) return kOutside;
        const uint64_t k = k1 * range2 + k2; // ranges are below 2^31: no overflow
        return k < elements ? k : kOutside;
    };
}

template <class E, bool Shared> struct Filler {
    template <class C> static void one(const Geometry& g, const C* c, size_t n, Tally& t) {
        fillAll<E, Shared>(g, n, index1(g, c), t);
    }
    template <class C>
    static void two(const Geometry& g, const C* c1, const C* c2, size_t n, Tally& t) {
        fillAll<E, Shared>(g, n, index2(g, c1, c2), t);
    }
    static void oneWeighted(const Geometry& g, const int64_t* c, const uint64_t* weights, size_t n,
                            Tally& t) {
        fillWeighted<E, Shared>(g, n, index1(g, c), weights, t);
    }
    static void twoWeighted(const Geometry& g, const int64_t* c1, const int64_t* c2,
                            const uint64_t* weights, size_t n, Tally& t) {
        fillWeighted<E, Shared>(g, n, index2(g, c1, c2), weights, t);
    }
    /* Adds n counts to the elements from first on, which the caller has checked. */
    static void run(const Geometry& g, uint64_t first, const uint64_t* counts, size_t n, Tally& t) {
        using Word = typename E::Word;
        Word* w = reinterpret_cast<Word*>(g.counts) + first;
        uint64_t saturated = 0;
        for (size_t i = 0; i < n; ++i)
            if (counts[i] != 0) saturated += addMany<E, Shared>(w + i, counts[i]);
        t.saturated += saturated;
    }
};

struct Fillers {
    void (*one32)(const Geometry&, const int32_t*, size_t, Tally&);
    void (*one64)(const Geometry&, const int64_t*, size_t, Tally&);
    void (*two32)(const Geometry&, const int32_t*, const int32_t*, size_t, Tally&);
    void (*two64)(const Geometry&, const int64_t*, const int64_t*, size_t, Tally&);
    void (*oneWeighted)(const Geometry&, const int64_t*, const uint64_t*, size_t, Tally&);
    void (*twoWeighted)(const Geometry&, const int64_t*, const int64_t*, const uint64_t*, size_t,
                        Tally&);
    void (*run)(const Geometry&, uint64_t, const uint64_t*, size_t, Tally&);
};

template <class E, bool Shared> constexpr Fillers fillersOf() {
    using F = Filler<E, Shared>;
    return Fillers{F::template one<int32_t>,
                   F::template one<int64_t>,
                   F::template two<int32_t>,
                   F::template two<int64_t>,
                   F::oneWeighted,
                   F::twoWeighted,
                   F::run};
}

template <typename Word, typename Value> Fillers fillersFor(bool swapped, bool shared) {
    using Native = Element<Word, Value, false>;
    using Reversed = Element<Word, Value, true>;
    if (swapped) return shared ? fillersOf<Reversed, true>() : fillersOf<Reversed, false>();
    return shared ? fillersOf<Native, true>() : fillersOf<Native, false>();
}

/* The fillers of an element type code; Word is the unsigned word of the element's size. */
Fillers fillersOfType(int32_t type, bool swapped, bool shared) {
    return vornfmt::visitType(type, [&](auto tag) {
        using Value = typename decltype(tag)::type;
        using Word = std::conditional_t<sizeof(Value) == 1, uint8_t,
                                        std::conditional_t<sizeof(Value) == 2, uint16_t, uint32_t>>;
        return fillersFor<Word, Value>(swapped, shared);
    });
}
static_assert(sizeof(float) == 4, "float counts are 32-bit words");
} // namespace

/* ---- handles ---- */

struct KAPfill {
    int fd = -1; /* holds the mode lock for as long as the handle lives */
    char* map = nullptr;
    size_t mapSize = 0;
    dev_t device = 0; /* the mapped file, to notice that the name now names another */
    ino_t inode = 0;
    int dimensions = 0;
    Geometry geometry{};
    Fillers fillers{};
    std::atomic<uint64_t> outside{0};
    std::atomic<uint64_t> saturated{0};
    /* The whole resolved path, for messages and to notice replacement: the store refuses
     * names that resolve to PATH_MAX characters or more, so it always fits. */
    char path[PATH_MAX] = {};
};

namespace {

/* Records a refusal the way the store does (errmsg, KAPerrno, log record) and gives the
 * caller its status. */
KAPfill* refuse(const char* path, uint32_t code, const char* text) {
    vornFailLog(code, text, 4, path);
    VORNerrno = kapapi::storeStatus(code);
    return nullptr;
}

/* The library call failed and set its own code. */
KAPfill* failed() {
    VORNerrno = kapapi::failureStatus();
    return nullptr;
}

bool lockByte(int fd, off_t byte, short type, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    int r;
    do
        r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

/* Gives array 1 its counts unless it holds some. The check and the allocation run in one
 * stretch under the store's structural lock, on a fresh mapping: the cached one may predate
 * a change of the file or of its permissions. */
int giveCounts(const char* name) {
    DirectDescriptor* desc = vornParsePathname(name);
    vornUnmapFile(desc);
    KAPerrno = 0;
    if (!vornGetSpectrum(desc)) return -1;
    FileLock lock(desc, true);
    if (!lock.held() || !vornGetSpectrum(desc)) return -1;
    return vornCountPointer(desc, 1, nullptr) ? 0 : vornAllocateCountSpace(desc, 1);
}

/* Why array 1 of the spectrum with header h cannot be filled, with the code to report in
 * *code; null when it can. */
const char* unfillable(const SpectrumHeader* h, uint32_t* code) {
    const int32_t dims = vornHeaderWord(h, &h->dimensions);
    const int32_t type = vornHeaderWord(h, &h->arrays[0].type);
    const int32_t layout = vornHeaderWord(h, &h->arrays[0].layout);
    *code = KAP_ERR_DATA_ACCESS;
    if (!vornfmt::validType(type)) return "Array type not defined";
    if (layout != 0 && layout != 1) return "Array layout not defined";
    *code = KAP_ERR_PARAMETER;
    if (dims != 1 && dims != 2) return "Only 1-D and 2-D spectra can be filled";
    return nullptr;
}

void release(KAPfill* f) {
    if (f->map) munmap(f->map, f->mapSize);
    if (f->fd >= 0) close(f->fd); // drops the mode lock
    delete f;
}

/* Maps f's file and takes the geometry from the mapping itself, checked as the store checks
 * every header, since the file may have changed since the lookup.  0, or -1 with the status
 * set. */
int mapAndMeasure(KAPfill* f, bool shared) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        vornSetErrno(f->path, "Cannot fstat file");
        failed();
        return -1;
    }
    if (st.st_size < SPECTRUM_HEADER_SIZE || st.st_size > INT32_MAX) {
        refuse(f->path, KAP_ERR_NOT_SPECTRUM, "File is not a spectrum");
        return -1;
    }
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->mapSize = size_t(st.st_size);
    void* addr = mmap(nullptr, f->mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
    if (addr == MAP_FAILED) {
        refuse(f->path, KAP_ERR_DATA_ACCESS, "Cannot mmap file");
        return -1;
    }
    f->map = static_cast<char*>(addr);

    DirectDescriptor view;
    std::memset(&view, 0, sizeof view);
    view.pathname = f->path;
    view.fd = -1;
    view.writable = 1;
    view.isMapped = 1;
    view.mapSize = uint32_t(f->mapSize);
    view.mapAddress = f->map;
    view.header = reinterpret_cast<SpectrumHeader*>(f->map);
    if (vornCheckHeader(&view) != 0) {
        failed();
        return -1;
    }
    const SpectrumHeader* h = view.header;
    uint32_t code;
    if (const char* why = unfillable(h, &code)) {
        refuse(f->path, code, why);
        return -1;
    }
    const int32_t dims = vornHeaderWord(h, &h->dimensions);
    const int32_t type = vornHeaderWord(h, &h->arrays[0].type);
    char* counts = vornCountPointer(&view, 1, nullptr);
    if (!counts) {
        refuse(f->path, KAP_ERR_DATA_ACCESS, "Array is empty");
        return -1;
    }
    const int64_t size = vornfmt::elemSize(type);
    // Atomic operations need naturally aligned words.
    if (reinterpret_cast<uintptr_t>(counts) % uintptr_t(size) != 0) {
        refuse(f->path, KAP_ERR_DATA_ACCESS, "Array counts misaligned");
        return -1;
    }
    Geometry& g = f->geometry;
    g.counts = counts;
    for (int d = 0; d < 2; ++d) {
        g.base[d] = d < dims ? vornHeaderWord(h, &h->base[d]) : 0;
        g.range[d] = d < dims ? uint64_t(vornHeaderWord(h, &h->range[d])) : 1;
    }
    // The count length lies within the array's blocks, which lie within the mapping.
    g.elements = uint64_t(vornCountLength64(h, 1) / size);
    f->dimensions = dims;
    f->fillers = fillersOfType(type, vornHeaderSwapped(h) != 0, shared);
    return 0;
}

/* One try at attaching.  Null with the status set; *retry is set when the name came to
 * name another file meanwhile, so that a fresh try may succeed. */
KAPfill* attachOnce(const char* name, int mode, bool* retry) {
    *retry = false;
    // A first look through the store, for its verdict on the file.
    DirectDescriptor* desc = vornParsePathname(name);
    KAPerrno = 0;
    const SpectrumHeader* h = vornGetSpectrum(desc);
    if (!h) return failed();
    char path[sizeof KAPfill::path];
    // A cut path would name, and fill, another spectrum.
    if (std::snprintf(path, sizeof path, "%s", desc->pathname) >= int(sizeof path))
        return refuse(desc->pathname, KAP_ERR_PATHNAME, "Pathname too long");
    uint32_t code;
    if (const char* why = unfillable(h, &code)) return refuse(path, code, why);
    const bool hasCounts = vornCountPointer(desc, 1, nullptr) != nullptr;

    KAPfill* f = new (std::nothrow) KAPfill;
    if (!f) return refuse(path, KAP_ERR_DATA_ACCESS, "Out of memory");
    std::memcpy(f->path, path, sizeof path);
    bool linkRefused;
    f->fd = vornOpenFinal(path, O_RDWR, &linkRefused);
    if (f->fd < 0) {
        const int err = errno;
        release(f);
        if (linkRefused) return refuse(path, KAP_ERR_PATHNAME, kLinkRefused);
        if (err == EACCES || err == EROFS || err == EPERM)
            return refuse(path, KAP_ERR_DATA_ACCESS, "No write Access");
        *retry = err == ENOENT;
        errno = err;
        vornSetErrno(path, "");
        return failed();
    }
    const bool shared = mode == KAP_FILL_SHARED;
    if (!lockByte(f->fd, kModeByte, shared ? F_RDLCK : F_WRLCK, false)) {
        const bool busy = errno == EAGAIN || errno == EACCES;
        if (!busy) vornSetErrno(path, "Cannot lock spectrum file");
        release(f);
        return busy ? refuse(path, KAP_ERR_IN_USE, "Spectrum attached for filling") : failed();
    }
    if (!hasCounts && giveCounts(name) != 0) {
        release(f);
        return failed();
    }
    // The geometry is read under the structural lock: a change of the array's options, which
    // takes it exclusively, has either finished or will see this handle's mode lock.
    FileLock lock(vornParsePathname(name), false);
    if (!lock.held()) {
        release(f);
        return failed();
    }
    // Counts given to a file that replaced ours would not be in our mapping.
    struct stat atPath, ours;
    if (stat(f->path, &atPath) != 0 || fstat(f->fd, &ours) != 0 || atPath.st_dev != ours.st_dev ||
        atPath.st_ino != ours.st_ino) {
        *retry = true;
        release(f);
        return refuse(path, KAP_ERR_PATHNAME, "Spectrum replaced while attaching");
    }
    if (mapAndMeasure(f, shared) != 0) {
        release(f);
        return nullptr;
    }
    return f;
}

void addTally(KAPfill* f, const Tally& t) {
    if (t.outside) f->outside.fetch_add(t.outside, std::memory_order_relaxed);
    if (t.saturated) f->saturated.fetch_add(t.saturated, std::memory_order_relaxed);
}

int refuseFill() {
    VORNerrno = KAP_STATUS_PARAMETER;
    return -1;
}

/* Runs one fill or add of a handle of the given dimensions, when its arguments are sound,
 * and adds its tally to the handle's totals. */
template <class Run> int fillWith(KAPfill* fill, bool argumentsSound, int dimensions, Run run) {
    if (!fill || !argumentsSound || fill->dimensions != dimensions) return refuseFill();
    Tally t;
    run(fill->geometry, t);
    addTally(fill, t);
    return 0;
}

/* Whether range elements from offset first (a channel below the base has wrapped to a huge
 * offset) lie within the first limit elements. */
bool windowInside(uint64_t first, int32_t range, uint64_t limit) {
    return range >= 1 && first < limit && uint64_t(range) <= limit - first;
}

} // namespace

extern "C" {

VORN_EXPORT KAPfill* KAPattachSpectrum(const char* name, int mode) {
    kapapi::lastWord = &VORNerrno;
    VORNerrno = KAP_STATUS_NAME_TOO_LONG;
    if (!name) {
        VORNerrno = KAP_STATUS_PARAMETER;
        return nullptr;
    }
    char copy[KAP_NAME_MAX + 1];
    const size_t length = strnlen(name, KAP_NAME_MAX + 1);
    if (length > KAP_NAME_MAX) return nullptr;
    std::memcpy(copy, name, length + 1);
    VORNerrno = KAP_STATUS_PENDING;
    if (mode != KAP_FILL_SHARED && mode != KAP_FILL_EXCLUSIVE) {
        VORNerrno = KAP_STATUS_PARAMETER;
        return nullptr;
    }
    bool retry = true;
    KAPfill* f = nullptr;
    for (int attempt = 0; !f && retry && attempt < 3; ++attempt)
        f = attachOnce(copy, mode, &retry);
    if (f) VORNerrno = KAP_STATUS_OK;
    return f;
}

VORN_EXPORT int KAPfill1dSpectrum(KAPfill* fill, const int32_t* channels, size_t n) {
    return fillWith(fill, channels || n == 0, 1,
                    [&](const Geometry& g, Tally& t) { fill->fillers.one32(g, channels, n, t); });
}

VORN_EXPORT int KAPfill2dSpectrum(KAPfill* fill, const int32_t* channels1, const int32_t* channels2,
                                  size_t n) {
    return fillWith(fill, (channels1 && channels2) || n == 0, 2, [&](const Geometry& g, Tally& t) {
        fill->fillers.two32(g, channels1, channels2, n, t);
    });
}

VORN_EXPORT int KAPfill1dSpectrum64(KAPfill* fill, const int64_t* channels, size_t n) {
    return fillWith(fill, channels || n == 0, 1,
                    [&](const Geometry& g, Tally& t) { fill->fillers.one64(g, channels, n, t); });
}

VORN_EXPORT int KAPfill2dSpectrum64(KAPfill* fill, const int64_t* channels1,
                                    const int64_t* channels2, size_t n) {
    return fillWith(fill, (channels1 && channels2) || n == 0, 2, [&](const Geometry& g, Tally& t) {
        fill->fillers.two64(g, channels1, channels2, n, t);
    });
}

VORN_EXPORT int KAPfill1dSpectrumWeighted(KAPfill* fill, const int64_t* channels,
                                          const uint64_t* weights, size_t n) {
    return fillWith(fill, (channels && weights) || n == 0, 1, [&](const Geometry& g, Tally& t) {
        fill->fillers.oneWeighted(g, channels, weights, n, t);
    });
}

VORN_EXPORT int KAPfill2dSpectrumWeighted(KAPfill* fill, const int64_t* channels1,
                                          const int64_t* channels2, const uint64_t* weights,
                                          size_t n) {
    return fillWith(fill, (channels1 && channels2 && weights) || n == 0, 2,
                    [&](const Geometry& g, Tally& t) {
                        fill->fillers.twoWeighted(g, channels1, channels2, weights, n, t);
                    });
}

VORN_EXPORT int KAPadd1dSpectrum(KAPfill* fill, int32_t base, int32_t range,
                                 const uint64_t* counts) {
    if (!fill) return refuseFill();
    const Geometry& g = fill->geometry;
    const uint64_t limit = g.range[0] < g.elements ? g.range[0] : g.elements;
    const uint64_t first = uint64_t(int64_t(base) - g.base[0]);
    return fillWith(fill, counts && windowInside(first, range, limit), 1,
                    [&](const Geometry& geometry, Tally& t) {
                        fill->fillers.run(geometry, first, counts, size_t(range), t);
                    });
}

VORN_EXPORT int KAPadd2dSpectrum(KAPfill* fill, int32_t base1, int32_t range1, int32_t base2,
                                 int32_t range2, const uint64_t* counts) {
    if (!fill) return refuseFill();
    const Geometry& g = fill->geometry;
    const uint64_t first1 = uint64_t(int64_t(base1) - g.base[0]);
    const uint64_t first2 = uint64_t(int64_t(base2) - g.base[1]);
    // A layout-1 array holds only the rows of its first half.
    const bool inside =
        windowInside(first1, range1, g.range[0]) && windowInside(first2, range2, g.range[1]) &&
        (first1 + uint64_t(range1) - 1) * g.range[1] + first2 + uint64_t(range2) <= g.elements;
    return fillWith(fill, counts && inside, 2, [&](const Geometry& geometry, Tally& t) {
        for (int32_t r = 0; r < range1; ++r)
            fill->fillers.run(geometry, (first1 + uint64_t(r)) * geometry.range[1] + first2,
                              counts + size_t(r) * size_t(range2), size_t(range2), t);
    });
}

VORN_EXPORT int KAPinquireFill(KAPfill* fill, uint64_t* outside, uint64_t* saturated) {
    if (!fill) return refuseFill();
    if (outside) *outside = fill->outside.load(std::memory_order_relaxed);
    if (saturated) *saturated = fill->saturated.load(std::memory_order_relaxed);
    struct stat st;
    const bool same =
        stat(fill->path, &st) == 0 && st.st_dev == fill->device && st.st_ino == fill->inode;
    return same ? 0 : 1;
}

VORN_EXPORT int KAPdetachSpectrum(KAPfill* fill) {
    if (!fill) return refuseFill();
    release(fill);
    VORNerrno = KAP_STATUS_OK;
    return 0;
}

} // extern "C"
