/*
 * view.cpp -- read-only views of counts where they lie in the mapping.
 *
 * A read that neither compresses, converts nor reverses bytes would only copy its window
 * out of the mapping; a caller that encodes the counts anyway (as Base64, run-length or
 * numbers) can work on them in place instead. A view is granted only for what
 * vornReadSpectrum would deliver unchanged, checked the same way, and declined in every
 * other case, so the caller falls back to the read, which then reports any failure itself.
 */
#include "store/storeint.h"

#include <cstdint>

namespace {

/* A declined view leaves no log record and no status: the read that follows reports its
 * own failure, once. */
struct Quiet {
    int logging = kapLogging;
    Quiet() { kapLogging = 0; }
    ~Quiet() {
        kapLogging = logging;
        KAPerrno = 0;
    }
};

} // namespace

VORN_EXPORT int vornViewWindow(const char* name, int32_t a, int32_t dimensions,
                               const int32_t* bases, const int32_t* ranges, int32_t type,
                               SpectrumView* view) {
    // Debug lines describe each read as the read itself goes; a view would leave them out.
    if (kapDebug != 0 || !view || !bases || !ranges || (a != 1 && a != 2)) return 0;
    if (dimensions < 1 || dimensions > SPECTRUM_MAX_DIMENSIONS) return 0;
    if (!vornfmt::validType(type)) return 0;
    Quiet quiet;
    SpectrumHeader* h = vornLookupSpectrum(name, nullptr);
    if (!h || vornHeaderWord(h, &h->dimensions) != dimensions ||
        vornHeaderWord(h, &h->arrays[a - 1].type) != type)
        return 0;

    int32_t b[SPECTRUM_MAX_DIMENSIONS], r[SPECTRUM_MAX_DIMENSIONS];
    uint64_t elements = 1;
    for (int32_t d = 0; d < SPECTRUM_MAX_DIMENSIONS; ++d) {
        b[d] = d < dimensions ? bases[d] : 1;
        r[d] = d < dimensions ? ranges[d] : 1;
    }
    // The checks of a read: the window inside the spectrum's channels, inside the array's
    // count length, and counts located and aligned.
    int32_t count = -1;
    if (vornCheckRange(h->magic, name, b, r, h->base, h->range, dimensions, &count) != KAP_OK)
        return 0;
    for (int32_t d = 0; d < dimensions; ++d)
        elements *= uint64_t(r[d]);
    // The room comes from the same reading of the header as the pointer: the header may have
    // changed since the look-up checked it.
    int32_t room = 0;
    const char* counts = vornCountPointer(&DirectDesc, a, &room);
    const int64_t size = vornfmt::elemSize(type);
    const int64_t end = vornWindowEnd(h, type, b, r);
    const int32_t length = vornGetCountLength(h, a);
    if (!counts || end < 0 || length < 0 || end > length || end > room ||
        reinterpret_cast<uintptr_t>(counts) % uintptr_t(size) != 0)
        return 0;

    // One run of bytes only when the window's first element lies exactly its length before
    // its end: every dimension it cuts short is preceded by dimensions of one channel.
    const int64_t bytes = int64_t(elements) * size;
    const int64_t start = int64_t(vornGetIndex(h->magic, reinterpret_cast<const uint32_t*>(b),
                                               h->base, h->range, dimensions)) *
                          size;
    if (start != end - bytes) return 0;

    view->counts = counts + start;
    view->bytes = size_t(bytes);
    view->native = vornfmt::foreignOrder(h->magic) ? 0 : 1;
    return 1;
}
