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

/* The lookup of a declined view must leave no log record: the read that follows logs its
 * own failure once. */
SpectrumHeader* quietLookup(const char* name) {
    const int logging = kapLogging;
    kapLogging = 0;
    SpectrumHeader* h = vornLookupSpectrum(name, nullptr);
    kapLogging = logging;
    return h;
}

} // namespace

VORN_EXPORT int vornViewWindow(const char* name, int32_t a, int32_t dimensions,
                               const int32_t* bases, const int32_t* ranges, int32_t type,
                               SpectrumView* view) {
    // Debug lines describe each read as the read itself goes; a view would leave them out.
    if (kapDebug != 0 || !view || !bases || !ranges || (a != 1 && a != 2)) return 0;
    if (dimensions < 1 || dimensions > SPECTRUM_MAX_DIMENSIONS) return 0;
    SpectrumHeader* h = quietLookup(name);
    KAPerrno = 0;
    if (!h || vornHeaderWord(h, &h->dimensions) != dimensions) return 0;
    if (vornHeaderWord(h, &h->arrays[a - 1].type) != type || type < 0 || type >= VORN_NTYPES)
        return 0;

    int32_t b[SPECTRUM_MAX_DIMENSIONS], r[SPECTRUM_MAX_DIMENSIONS];
    uint64_t elements = 1;
    for (int32_t d = 0; d < SPECTRUM_MAX_DIMENSIONS; ++d) {
        b[d] = d < dimensions ? bases[d] : 1;
        r[d] = d < dimensions ? ranges[d] : 1;
        elements *= d < dimensions && r[d] > 0 ? uint64_t(r[d]) : 1u;
    }
    // The checks of a read, silently: the window inside the spectrum's channels, inside the
    // array's count length, and counts located and aligned.
    const int logging = kapLogging;
    kapLogging = 0;
    int32_t count = -1;
    const int inside = vornCheckRange(h->magic, name, b, r, h->base, h->range, dimensions, &count);
    kapLogging = logging;
    KAPerrno = 0;
    if (inside != KAP_OK) return 0;
    const char* counts = vornCountPointer(&DirectDesc, a, nullptr);
    KAPerrno = 0;
    const int64_t size = vornTypeSize[type];
    const int64_t end = vornWindowEnd(h, type, b, r);
    const int32_t length = vornGetCountLength(h, a);
    KAPerrno = 0;
    if (!counts || end < 0 || length < 0 || end > length ||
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
    view->native = h->magic == SPECTRUM_MAGIC ? 1 : 0;
    return 1;
}
