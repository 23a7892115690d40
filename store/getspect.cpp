/*
 * getspect.cpp -- access to the spectrum header of the mapped file, and the one check that
 * decides whether a mapped header may be trusted to address the file.
 */
#include "store/storeint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

/* [start, start + size) lies within [lo, hi). */
bool inside(int64_t start, int64_t size, int64_t lo, int64_t hi) {
    return start >= lo && size >= 0 && start + size <= hi;
}

} // namespace

int64_t vornCountLength64(const SpectrumHeader* h, int a) {
    const ArrayDescriptor& arr = h->arrays[a == 2 ? 1 : 0];
    int32_t dims = vornHeaderWord(h, &h->dimensions);
    if (dims < 0 || dims > SPECTRUM_MAX_DIMENSIONS) return -1;
    int64_t len = vornfmt::elemSize(vornHeaderWord(h, &arr.type));
    for (int d = 0; d < dims; ++d) {
        int32_t r = vornHeaderWord(h, &h->range[d]);
        if (r < 0) return -1;
        len *= r;
        if (len > INT32_MAX) /* ranges are below 2^31, so this never overflows int64 */
            return -1;
    }
    if (vornHeaderWord(h, &arr.layout) == 1) len /= 2;
    // The reserved blocks must still be a signed 32-bit size.
    return vornReservedBytes(len) > INT32_MAX ? -1 : len;
}

int64_t vornLocateArray(const SpectrumHeader* h, int a, int64_t* reserved) {
    const int32_t countStart = vornHeaderWord(h, &h->countStart);
    const int32_t offset = vornHeaderWord(h, &h->arrays[a == 2 ? 1 : 0].offset);
    if (countStart == -1 || offset == -1) return -1;
    const int64_t countSize = int64_t(vornHeaderWord(h, &h->countExtent)) + 1;
    const int64_t len = vornCountLength64(h, a);
    if (len < 0) return -1;
    const int64_t room = vornReservedBytes(len);
    if (!inside(offset, room, 0, countSize)) return -1;
    if (a == 2) {
        // A write to array 2 must never land in array 1.
        int64_t room1;
        const int64_t offset1 = vornLocateArray(h, 1, &room1);
        if (offset1 >= 0 && offset1 < offset + room && offset < offset1 + room1) return -1;
    }
    *reserved = room;
    return offset;
}

namespace {

// Dimensions, ranges and the count lengths they give.
int checkShape(const DirectDescriptor* desc, const SpectrumHeader* h) {
    const int32_t dims = vornHeaderWord(h, &h->dimensions);
    if (dims < 0 || dims > SPECTRUM_MAX_DIMENSIONS)
        return vornFailLog(KAP_ERR_DATA_ACCESS, "Invalid number of dimensions in spectrum header",
                           4, desc->pathname);
    // Every channel number, the last one included, must be an int: readers count in them.
    for (int d = 0; d < dims; ++d) {
        const int32_t range = vornHeaderWord(h, &h->range[d]);
        if (range < 0 || int64_t(vornHeaderWord(h, &h->base[d])) + range - 1 > INT32_MAX)
            return vornFailLog(KAP_ERR_DATA_ACCESS, "Invalid range in spectrum header", 4,
                               desc->pathname);
    }
    for (int a = 1; a <= 2; ++a)
        if (vornCountLength64(h, a) < 0)
            return vornFailLog(KAP_ERR_DATA_ACCESS, "Count length too large in spectrum header", 4,
                               desc->pathname);
    return 0;
}

// The count space inside the file, and array 1's counts inside the count space.
int checkCountSpace(const DirectDescriptor* desc, const SpectrumHeader* h) {
    const int32_t countStart = vornHeaderWord(h, &h->countStart);
    const int64_t countSize = int64_t(vornHeaderWord(h, &h->countExtent)) + 1;
    if (countStart != -1) {
        if (countSize < 0 || countSize % SPECTRUM_BLOCK != 0 ||
            !inside(countStart, countSize, SPECTRUM_HEADER_SIZE, desc->mapSize))
            return vornFailLog(KAP_ERR_DATA_ACCESS, "Count space outside spectrum file", 4,
                               desc->pathname);
        int64_t room;
        if (h->arrays[0].offset != -1 && vornLocateArray(h, 1, &room) < 0)
            return vornFailLog(KAP_ERR_DATA_ACCESS, "Array counts outside count space", 4,
                               desc->pathname);
        // Array 2's counts may have been recorded against a count space that array 1 started
        // only later (array 2 allocated first); such counts cannot be located, and array 2
        // reads as empty until it is allocated afresh.
    } else if (h->arrays[0].offset != -1) {
        return vornFailLog(KAP_ERR_DATA_ACCESS, "Array counts outside count space", 4,
                           desc->pathname);
    }
    return 0;
}

// The string area inside the file and behind the count space.
int checkStringArea(const DirectDescriptor* desc, const SpectrumHeader* h) {
    const int32_t stringStart = vornHeaderWord(h, &h->stringStart);
    const int64_t stringSize = int64_t(vornHeaderWord(h, &h->stringExtent)) + 1;
    if (stringStart == -1) return 0;
    if (stringSize < 1 || !inside(stringStart, stringSize, SPECTRUM_HEADER_SIZE, desc->mapSize))
        return vornFailLog(KAP_ERR_DATA_ACCESS, "String area outside spectrum file", 4,
                           desc->pathname);
    // The string area grows at its end and the count space at its own: with the strings in
    // front, either growth would run into the other region.
    const int32_t countStart = vornHeaderWord(h, &h->countStart);
    const int64_t countSize = int64_t(vornHeaderWord(h, &h->countExtent)) + 1;
    if (countStart != -1 && stringStart < countStart + countSize)
        return vornFailLog(KAP_ERR_DATA_ACCESS, "String area overlaps count space", 4,
                           desc->pathname);
    return 0;
}

// Every slot the string operations may follow (information strings, and the others of the
// spectrum's dimensions, dims as checkShape accepted them) must name a whole record (length
// word, text and the blocks it occupies) inside the string area, apart from every other
// record: new records are placed in the gaps between them. The area itself is checked
// already. h is the snapshot; only the length words are read from the mapping, at offsets
// the snapshot vouches for.
int checkStringRecords(const DirectDescriptor* desc, const SpectrumHeader* h, int32_t dims) {
    const int32_t stringStart = vornHeaderWord(h, &h->stringStart);
    const int64_t stringSize = int64_t(vornHeaderWord(h, &h->stringExtent)) + 1;
    const int32_t* groups[4] = {h->information, h->annotation, h->calibration, h->efficiency};
    const int counts[4] = {32, dims, dims, dims};
    const char* area = desc->mapAddress + (stringStart == -1 ? 0 : stringStart);
    std::pair<int64_t, int64_t> records[32 + 3 * SPECTRUM_MAX_DIMENSIONS];
    int n = 0;
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < counts[g]; ++i) {
            int32_t slot = vornHeaderWord(h, &groups[g][i]);
            if (slot == -1) continue;
            if (stringStart == -1 || !inside(slot, 4, 0, stringSize))
                return vornFailLog(KAP_ERR_DATA_ACCESS, "String slot outside string area", 4,
                                   desc->pathname);
            uint32_t len;
            memcpy(&len, area + slot, sizeof len);
            len = vornfmt::headerWord(h->magic, len);
            int64_t extent = (int64_t(len) + 3) / SPECTRUM_BLOCK * SPECTRUM_BLOCK + SPECTRUM_BLOCK;
            if (!inside(slot, extent, 0, stringSize))
                return vornFailLog(KAP_ERR_DATA_ACCESS, "String record outside string area", 4,
                                   desc->pathname);
            records[n++] = {slot, slot + extent};
        }
    std::sort(records, records + n);
    for (int i = 1; i < n; ++i)
        if (records[i].first < records[i - 1].second)
            return vornFailLog(KAP_ERR_DATA_ACCESS, "String records overlap", 4, desc->pathname);
    return 0;
}

} // namespace

// In order: short file, magic, then each structural field, each with its own refusal. Another
// process may change the header while it is checked (unlocked look-ups), so every word is
// read once, into a snapshot, and only the snapshot is checked and followed: a word read
// twice could pass the check with one value and be used with another.
int vornCheckHeader(DirectDescriptor* desc) {
    if (!desc->header || !desc->mapAddress || desc->mapSize < SPECTRUM_HEADER_SIZE)
        return vornFail(KAP_ERR_NOT_SPECTRUM, "File is not a spectrum");
    SpectrumHeader snapshot;
    memcpy(&snapshot, desc->mapAddress, sizeof snapshot);
    const SpectrumHeader* h = &snapshot;
    if (!vornfmt::isSpectrumMagic(h->magic)) {
        // The mapping stays in place until another path is named; only the file goes.
        vornCloseFile(desc);
        return vornFail(KAP_ERR_NOT_SPECTRUM, "File exists but is not a spectrum");
    }
    if (checkShape(desc, h) != 0 || checkCountSpace(desc, h) != 0 ||
        checkStringArea(desc, h) != 0 ||
        checkStringRecords(desc, h, vornHeaderWord(h, &h->dimensions)) != 0)
        return -1;
    return 0;
}

extern "C" {

VORN_EXPORT int vornHeaderSwapped(const SpectrumHeader* header) {
    return header && vornfmt::swappedHeader(header->magic);
}

VORN_EXPORT int32_t vornHeaderWord(const SpectrumHeader* header, const int32_t* field) {
    return int32_t(header ? vornfmt::headerWord(header->magic, uint32_t(*field))
                          : uint32_t(*field));
}

VORN_EXPORT void vornSetHeaderWord(SpectrumHeader* header, int32_t* field, int32_t value) {
    *field =
        int32_t(header ? vornfmt::headerWord(header->magic, uint32_t(value)) : uint32_t(value));
}

VORN_EXPORT SpectrumHeader* vornGetHeader(DirectDescriptor* desc) {
    if (!desc) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot find spectrum header");
        return nullptr;
    }
    return desc->header;
}

VORN_EXPORT int32_t vornGetCountLength(const SpectrumHeader* header, int array) {
    if (!header) {
        return vornFailLog(KAP_ERR_PATHNAME, "Null spectrum header passed", 4, "",
                           "to vornGetCountLength");
    }
    int64_t len = vornCountLength64(header, array);
    if (len < 0) {
        // A damaged shape would overflow the signed arithmetic or index past range[8].
        return vornFail(KAP_ERR_DATA_ACCESS, "Count length too large in spectrum header");
    }
    return int32_t(len);
}

VORN_EXPORT SpectrumHeader* vornGetSpecptr(DirectDescriptor* desc) {
    if (!desc || vornMapFile(desc) != 0) return nullptr;
    desc->header = reinterpret_cast<SpectrumHeader*>(desc->mapAddress);
    return desc->header;
}

VORN_EXPORT SpectrumHeader* vornGetSpectrum(DirectDescriptor* desc) {
    if (!vornGetSpecptr(desc)) return nullptr;
    const int logging = kapLogging;
    kapLogging = 0;
    int checked = vornCheckHeader(desc);
    if (checked != 0) {
        // Unlocked, the check may have read a header another process was changing, or one it
        // had grown past this mapping. A refusal stands only when the check, repeated under
        // the shared lock (which waits for changes to finish and renews a stale mapping),
        // refuses again.
        const char* why = errmsg;
        const uint32_t code = KAPerrno;
        FileLock lock(desc, false);
        kapLogging = logging;
        errmsg = why;
        KAPerrno = code;
        if (lock.held() && !vornGetSpecptr(desc)) return nullptr;
        checked = vornCheckHeader(desc); // with its log record when it refuses
    }
    kapLogging = logging;
    return checked == 0 ? desc->header : nullptr;
}

VORN_EXPORT int vornPutSpectrum(DirectDescriptor*, void*, int32_t) {
    return 0;
}

} // extern "C"
