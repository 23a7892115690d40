/*
 * strings.cpp -- descriptive strings kept in the string area of a spectrum file.
 *
 * A string record is a 32-bit length word (in the file's byte order) followed by the text,
 * padded to whole 256-byte blocks. Header slots hold record offsets from stringStart, or -1.
 * Records go into the first gap of the area that holds them; when none does, the area grows
 * at the end of the file by four times the record. Every slot and length word comes from a
 * file that may be damaged, so each is checked against the area before it is followed.
 *
 * Writes run under the exclusive lock of the file, reads under the shared one. A text is
 * never rewritten where it lies: the new record is written to free blocks first and the
 * slot, switched last, commits it, so that a process killed at any instant leaves the old
 * text or the new one.
 */
#include "support/vornsupport.h"
#include "store/storeint.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const int32_t kBlock = SPECTRUM_BLOCK;
const unsigned kInformationStrings = 32;
const size_t kPreview = 36;

const char* kindName(int kind) {
    static const char* const names[] = {"Information", "Annotation", "Calibration", "Efficiency"};
    return kind >= 0 && kind <= 3 ? names[kind] : "Unknown";
}

// Blocks of a record holding a text of length bytes: the fewest that hold 4 + length.
int64_t recordBlocks(uint32_t length) {
    return (static_cast<int64_t>(length) + 3) / kBlock + 1;
}

// The first 36 bytes of text at most, cut at a zero byte, marked when it reached 36.
std::string preview(const char* text, uint32_t length) {
    size_t n = std::min<size_t>(length, kPreview);
    size_t cut = text ? strnlen(text, n) : 0;
    std::string shown(text ? text : "", cut);
    if (shown.size() == kPreview) shown += "...";
    return shown;
}

void stampModified(SpectrumHeader* header) {
    memcpy(header->modified, vornDateString(), SPECTRUM_DATE_SIZE);
}

// The string area of a mapped spectrum, checked against the mapping once per operation.
struct Area {
    SpectrumHeader* header = nullptr;
    uint32_t magic = 0;  // the header's, deciding the length words' byte order
    bool exists = false; // stringStart is not -1
    int32_t start = -1;  // stringStart
    int64_t size = 0;    // stringExtent + 1
    unsigned char* base = nullptr;

    uint32_t lengthAt(int64_t offset) const {
        uint32_t word;
        memcpy(&word, base + offset, sizeof word);
        return vornfmt::headerWord(magic, word);
    }
    void putLength(int64_t offset, uint32_t length) {
        uint32_t word = vornfmt::headerWord(magic, length);
        memcpy(base + offset, &word, sizeof word);
    }
};

// Reads the area fields; false (reported) when they do not lie within the mapping.
bool openArea(const DirectDescriptor* desc, SpectrumHeader* header, const char* name, Area* area) {
    area->header = header;
    area->magic = header->magic;
    area->start = vornHeaderWord(header, &header->stringStart);
    area->exists = header->stringStart != -1;
    if (!area->exists) return true;
    int64_t extent = vornHeaderWord(header, &header->stringExtent);
    if (area->start < SPECTRUM_HEADER_SIZE || extent < 0 ||
        area->start + extent + 1 > static_cast<int64_t>(desc->mapSize)) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "String area beyond the end of the file", 5, name);
        return false;
    }
    area->size = extent + 1;
    area->base = reinterpret_cast<unsigned char*>(header) + area->start;
    return true;
}

// The record a slot points at: its offset, its text length and, for writes, its blocks,
// all within the area. false (reported) when the slot or the length word lies outside it;
// a read needs only the text inside, a write needs the record's whole blocks.
bool recordAt(const Area& area, int32_t slotWord, const char* name, bool whole, int64_t* offset,
              uint32_t* length) {
    int64_t o = slotWord;
    if (!area.exists || o < 0 || o + 4 > area.size) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "String record beyond the string area", 5, name);
        return false;
    }
    uint32_t len = area.lengthAt(o);
    int64_t end = whole ? o + recordBlocks(len) * kBlock : o + 4 + static_cast<int64_t>(len);
    if (end > area.size) {
        vornFailLog(KAP_ERR_DATA_ACCESS, "String record beyond the string area", 5, name);
        return false;
    }
    *offset = o;
    *length = len;
    return true;
}

// Slots in the order the gap search lists them: information 1 to 32, then annotation,
// calibration and efficiency of each dimension.
std::vector<int32_t*> allSlots(SpectrumHeader* header, int dimensions) {
    std::vector<int32_t*> slots;
    slots.reserve(kInformationStrings + 3 * SPECTRUM_MAX_DIMENSIONS);
    for (unsigned i = 0; i < kInformationStrings; ++i)
        slots.push_back(&header->information[i]);
    for (int d = 0; d < dimensions; ++d) {
        slots.push_back(&header->annotation[d]);
        slots.push_back(&header->calibration[d]);
        slots.push_back(&header->efficiency[d]);
    }
    return slots;
}

// First fit by address for a record of need bytes, ignoring the slot being rewritten.
// Returns 1 with *at set, 0 when no gap holds it, -1 (reported) on a damaged slot.
int findGap(const Area& area, int dimensions, const int32_t* ignore, int64_t need, const char* name,
            int64_t* at) {
    std::vector<std::pair<int64_t, int64_t>> used;
    used.reserve(size_t(3 * dimensions + 34));
    used.emplace_back(0, 0);
    for (int32_t* slot : allSlots(area.header, dimensions)) {
        if (slot == ignore || *slot == -1) continue;
        int64_t o;
        uint32_t len;
        if (!recordAt(area, vornHeaderWord(area.header, slot), name, true, &o, &len)) return -1;
        used.emplace_back(o, o + recordBlocks(len) * kBlock);
    }
    used.emplace_back(area.size, area.size);
    std::sort(used.begin(), used.end());
    // The furthest end so far, not the previous pair's end: overlapping records in a
    // damaged file must never make their shared space look free.
    int64_t reached = 0;
    for (size_t i = 0; i + 1 < used.size(); ++i) {
        reached = std::max(reached, used[i].second);
        if (used[i + 1].first - reached >= need) {
            *at = reached;
            return 1;
        }
    }
    return 0;
}

// Locates the slot of string number of kind; null with errmsg/KAPerrno set when the kind or
// number is out of range (number 0 first, then the kind, then the kind's limit).
int32_t* slotOf(SpectrumHeader* header, int dimensions, int kind, unsigned number) {
    if (number == 0) {
        vornFail(KAP_ERR_PARAMETER, "String number out of range");
        return nullptr;
    }
    if (kind < KAP_STRING_INFORMATION || kind > KAP_STRING_EFFICIENCY) {
        vornFail(KAP_ERR_PARAMETER, "Invalid string type");
        return nullptr;
    }
    unsigned limit =
        kind == KAP_STRING_INFORMATION ? kInformationStrings : static_cast<unsigned>(dimensions);
    if (number > limit) {
        vornFail(KAP_ERR_PARAMETER, "String number out of range");
        return nullptr;
    }
    switch (kind) {
    case KAP_STRING_INFORMATION:
        return &header->information[number - 1];
    case KAP_STRING_ANNOTATION:
        return &header->annotation[number - 1];
    case KAP_STRING_CALIBRATION:
        return &header->calibration[number - 1];
    default:
        return &header->efficiency[number - 1];
    }
}

// Dimensions as far as they can address slots; vornGetSpectrum refuses worse headers, this
// only keeps a slot index inside the header whatever it let through.
int usableDimensions(SpectrumHeader* header) {
    int32_t dims = vornHeaderWord(header, &header->dimensions);
    return std::max(0, std::min<int32_t>(dims, SPECTRUM_MAX_DIMENSIONS));
}

void writeRecord(Area& area, int64_t at, int64_t extent, uint32_t length, const char* text) {
    memset(area.base + at, 0, static_cast<size_t>(extent));
    area.putLength(at, length);
    if (length > 0) memcpy(area.base + at + 4, text, length);
}

// One string write as it goes on under the structural lock.
struct StringWrite {
    DirectDescriptor* desc;
    SpectrumHeader* header;
    int32_t* slot;
    Area area;
    const char* name;
    const char* detail; // log detail: kind and number
    int dimensions;
    int32_t used;    // stringUsed, lowered to the old record when it was the last one
    uint32_t length; // of the new text, not 0
    const char* text;
    int64_t blocks; // of the new record
};

// The slot goes; stringUsed comes back to the record when it was the last one.
int deleteString(StringWrite& w, bool present, int64_t oldAt, int64_t oldBlocks) {
    if (present) {
        if (w.used <= oldAt + oldBlocks * kBlock)
            vornSetHeaderWord(w.header, &w.header->stringUsed, static_cast<int32_t>(oldAt));
        *w.slot = -1;
    }
    stampModified(w.header);
    return KAP_OK;
}

// The new record into the first gap of the area that holds it (the old record, if any,
// still counts as taken). 1 when written, 0 when no gap holds it, -1 (reported) on a
// damaged slot.
int writeInGap(StringWrite& w) {
    const int64_t extent = w.blocks * kBlock;
    int64_t at = 0;
    const int found = findGap(w.area, w.dimensions, nullptr, extent, w.name, &at);
    if (found != 1) return found;
    writeRecord(w.area, at, extent, w.length, w.text);
    if (w.used <= at) w.used = static_cast<int32_t>(at + extent);
    vornSetHeaderWord(w.header, &w.header->stringUsed, w.used);
    vornPublishWord(w.header, w.slot, static_cast<int32_t>(at));
    stampModified(w.header);
    return 1;
}

// Grows the area at the end of the file by four times the record, or makes the first area
// there, and puts the new record right behind the old area. The lookup has refused any
// header whose count space lies behind the strings, so no counts are overwritten.
int writeAtEnd(StringWrite& w) {
    const int64_t extent = w.blocks * kBlock;
    // Offsets are signed 32-bit words: the file must stay below 2 GiB.
    const int64_t grow = 4 * extent;
    if (static_cast<int64_t>(w.desc->mapSize) + grow > INT32_MAX)
        return vornFailLog(KAP_ERR_PARAMETER, "String too long for a spectrum file", 4, w.name,
                           w.detail);
    const ptrdiff_t slotOffset =
        reinterpret_cast<char*>(w.slot) - reinterpret_cast<char*>(w.header);
    char* added = vornExtendSpectrum(w.desc, static_cast<int32_t>(4 * w.blocks));
    if (!added) return KAP_ERROR;
    // The new space starts at the former end of the file, wherever the mapping now lies.
    const int64_t formerFileSize = added - w.desc->mapAddress;
    SpectrumHeader* header = vornGetSpectrum(w.desc);
    if (!header) {
        vornLogFailure(5, w.name);
        return KAP_ERROR;
    }
    int32_t* slot = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(header) + slotOffset);
    // The record goes into the added blocks before any header word names them; then the area
    // takes them in, and the slot, stored last, commits the text.
    Area& area = w.area;
    const int64_t areaStart = area.exists ? area.start : formerFileSize;
    const int64_t at = area.exists ? area.size : 0;
    area.base = reinterpret_cast<unsigned char*>(header) + areaStart;
    writeRecord(area, at, extent, w.length, w.text);
    const int64_t oldExtent = area.exists ? area.size - 1 : -1;
    vornPublishWord(header, &header->stringExtent, static_cast<int32_t>(oldExtent + grow));
    if (!area.exists)
        vornPublishWord(header, &header->stringStart, static_cast<int32_t>(formerFileSize));
    vornSetHeaderWord(header, &header->stringUsed, static_cast<int32_t>(at + extent));
    vornPublishWord(header, slot, static_cast<int32_t>(at));
    stampModified(header);
    return KAP_OK;
}

// A new text never overwrites the old one: it goes to free blocks (a gap, or the end of the
// file) and the slot, switched last, commits it; only then are the old blocks free. So a
// failure or a killed process at any point leaves the old text whole.
int writeString(const char* name, int kind, unsigned number, unsigned length, const char* text) {
    DirectDescriptor* desc = vornParsePathname(name ? name : "");
    SpectrumHeader* header = vornGetSpectrum(desc);
    if (!header) {
        vornLogFailure(4, name);
        return KAP_ERROR;
    }
    char detail[64];
    snprintf(detail, sizeof detail, "type = %d, number = %d", kind, static_cast<int>(number));

    if (!vornWritableHeader(desc))
        return vornFailLog(KAP_ERR_DATA_ACCESS, "No write Access", 5, name);
    // Under the lock the header is read again: another process may have changed the texts,
    // or replaced the file, since the lookup above.
    FileLock lock(desc, true);
    if (!lock.held() || !(header = vornGetSpectrum(desc))) {
        vornLogFailure(5, name);
        return KAP_ERROR;
    }
    if (!(header = vornWritableHeader(desc)))
        return vornFailLog(KAP_ERR_DATA_ACCESS, "No write Access", 5, name);
    const int dimensions = usableDimensions(header);

    if (kapDebug & KAP_DEBUG_STRINGS)
        vornDebugMessage("Writing %s string %d (\"%s\")\n", kindName(kind),
                         static_cast<int>(number), preview(text, length).c_str());

    int32_t* slot = slotOf(header, dimensions, kind, number);
    if (!slot) {
        stampModified(header);
        vornLogFailure(4, name, detail);
        return KAP_ERROR;
    }
    if (length > 0 && !text)
        return vornFailLog(KAP_ERR_PARAMETER, "No string text given", 4, name, detail);

    StringWrite w{desc, header, slot, Area(), name, detail, dimensions, 0, length, text, 0};
    if (!openArea(desc, header, name, &w.area)) return KAP_ERROR;
    w.used = vornHeaderWord(header, &header->stringUsed);

    // The record being replaced, if any.
    const bool present = *slot != -1;
    int64_t oldAt = 0;
    uint32_t oldLength = 0;
    if (present && !recordAt(w.area, vornHeaderWord(header, slot), name, true, &oldAt, &oldLength))
        return KAP_ERROR;
    const int64_t oldBlocks = present ? recordBlocks(oldLength) : 0;

    if (length == 0) return deleteString(w, present, oldAt, oldBlocks);

    w.blocks = recordBlocks(length);
    // The old record is released once the slot moves off it; the header is changed only once
    // the new place is certain, so a failed growth keeps the old text.
    if (present && w.used <= oldAt + oldBlocks * kBlock) w.used = static_cast<int32_t>(oldAt);
    if (w.area.exists) {
        const int found = writeInGap(w);
        if (found < 0) return KAP_ERROR;
        if (found == 1) return KAP_OK;
    }
    return writeAtEnd(w);
}

int readString(const char* name, int kind, unsigned number, unsigned* length, char* buffer,
               unsigned capacity) {
    // A file another process has grown meanwhile is mapped afresh by the lookup; the shared
    // lock keeps writers of texts out while this one is read.
    DirectDescriptor* desc = vornParsePathname(name ? name : "");
    SpectrumHeader* header = vornGetSpectrum(desc);
    char detail[64];
    snprintf(detail, sizeof detail, "type = %d, number = %d", kind, static_cast<int>(number));
    if (!header) {
        vornLogFailure(4, name);
        return KAP_ERROR;
    }
    FileLock lock(desc, false);
    if (!lock.held() || !(header = vornGetSpectrum(desc))) {
        vornLogFailure(4, name);
        return KAP_ERROR;
    }
    int32_t* slot = slotOf(header, usableDimensions(header), kind, number);
    if (!slot) {
        vornLogFailure(4, name, detail);
        return KAP_ERROR;
    }
    if (!length) {
        return vornFailLog(KAP_ERR_PARAMETER, "No length word given", 4, name, detail);
    }

    // An absent string reads as a record of length 0.
    const unsigned char* record = nullptr;
    uint32_t stored = 0;
    if (*slot != -1) {
        Area area;
        int64_t at;
        if (!openArea(desc, header, name, &area) ||
            !recordAt(area, vornHeaderWord(header, slot), name, false, &at, &stored))
            return KAP_ERROR;
        record = area.base + at;
    }
    *length = stored;
    if (!buffer) return KAP_OK; // a query of the length alone
    if (stored > capacity) {
        return vornFailLog(KAP_ERR_COUNT_TOO_SMALL, "String longer than the buffer", 4, name,
                           detail);
    }
    if (stored > 0) memcpy(buffer, record + 4, stored);

    if (kapDebug & KAP_DEBUG_STRINGS)
        vornDebugMessage("Reading %s string %d (\"%s\")\n", kindName(kind),
                         static_cast<int>(number), preview(buffer, stored).c_str());
    return KAP_OK;
}

} // namespace

extern "C" {

VORN_EXPORT int vornWriteString(const char* name, int kind, unsigned number, unsigned length,
                                const char* text) {
    try {
        return writeString(name, kind, number, length, text);
    } catch (...) {
        return vornFail(KAP_ERR_DATA_ACCESS, "Out of memory");
    }
}

VORN_EXPORT int vornReadStringBounded(const char* name, int kind, unsigned number, unsigned* length,
                                      char* buffer, unsigned capacity) {
    try {
        return readString(name, kind, number, length, buffer, capacity);
    } catch (...) {
        return vornFail(KAP_ERR_DATA_ACCESS, "Out of memory");
    }
}

VORN_EXPORT int vornReadString(const char* name, int kind, unsigned number, unsigned* length,
                               char* buffer) {
    // The caller vouches that buffer holds the stored length.
    return vornReadStringBounded(name, kind, number, length, buffer, ~0u);
}

} // extern "C"
