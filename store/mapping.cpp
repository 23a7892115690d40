/*
 * mapping.cpp -- shared memory mapping of the current spectrum file.
 *
 * The whole file is mapped at the size fstat reports when the mapping is made; nothing
 * is ever addressed beyond that size, and the mapping outlives the file descriptor.
 */
#include "store/storeint.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long pageSize = 0; /* read once, on the first synchronisation */

void mappingDebug(const char* line) {
    if (kapDebug & KAP_DEBUG_MAPPING) vornDebugMessage("%s", line);
}

// Closes the descriptor's file on every way out of a mapping attempt: the mapping, once
// made, outlives the file descriptor, and a failed attempt must not keep the file open.
class ClosedOnExit {
  public:
    explicit ClosedOnExit(DirectDescriptor* desc) : desc_(desc) {}
    ~ClosedOnExit() { vornCloseFile(desc_); }
    ClosedOnExit(const ClosedOnExit&) = delete;
    ClosedOnExit& operator=(const ClosedOnExit&) = delete;

  private:
    DirectDescriptor* desc_;
};

/* Mappings of recently named files, kept when another name takes the descriptor, so that a
 * program that cycles through a few spectra does not map each one afresh. A kept mapping is
 * never touched until its name is taken again, and then it is checked like any cached
 * mapping (device, inode and size against the file) before it serves. The least recently
 * kept goes first when all places are taken. */
struct KeptMapping {
    char* path = nullptr; /* owned; null when the place is free */
    char* address = nullptr;
    uint32_t size = 0;
    uint64_t device = 0, inode = 0;
    int writable = 0;
    uid_t owner = 0; /* effective user it was mapped for: another may not write through it */
    uint64_t keptAt = 0;
};
constexpr size_t kKeptMappings = 8;
KeptMapping kept[kKeptMappings];
uint64_t keepCount = 0;

void forget(KeptMapping& k) {
    if (k.address) munmap(k.address, k.size);
    free(k.path);
    k = KeptMapping{};
}

} // namespace

void vornKeepMapping(DirectDescriptor* desc) {
    if (!desc->mapAddress || !desc->pathname || desc->refused) {
        vornUnmapFile(desc);
        return;
    }
    KeptMapping* place = &kept[0];
    for (KeptMapping& k : kept) {
        if (!k.path) {
            place = &k;
            break;
        }
        if (k.keptAt < place->keptAt) place = &k;
    }
    if (place->path) mappingDebug("Unmapping file\n");
    forget(*place);
    place->path = strdup(desc->pathname);
    if (!place->path) {
        vornUnmapFile(desc);
        return;
    }
    place->address = desc->mapAddress;
    place->size = desc->mapSize;
    place->device = desc->mapDevice;
    place->inode = desc->mapInode;
    place->writable = desc->writable;
    place->owner = geteuid();
    place->keptAt = ++keepCount;
    // The descriptor lets go of the mapping without unmapping it.
    desc->mapAddress = nullptr;
    desc->mapSize = 0;
    vornUnmapFile(desc);
}

void vornTakeKeptMapping(DirectDescriptor* desc) {
    if (desc->mapAddress || !desc->pathname) return;
    for (KeptMapping& k : kept)
        if (k.path && strcmp(k.path, desc->pathname) == 0) {
            if (k.owner != geteuid()) {
                forget(k);
                return;
            }
            desc->mapAddress = k.address;
            desc->mapSize = k.size;
            desc->mapDevice = k.device;
            desc->mapInode = k.inode;
            desc->writable = k.writable;
            desc->isMapped = 1;
            desc->header = nullptr; // set by the next vornGetSpecptr, once checked
            k.address = nullptr;
            forget(k);
            return;
        }
}

SpectrumHeader* vornWritableHeader(DirectDescriptor* desc) {
    if (!desc || !desc->header) return nullptr;
    if (desc->writable) return desc->header;
    vornUnmapFile(desc);
    const int logging = kapLogging;
    kapLogging = 0;
    SpectrumHeader* h = vornGetSpectrum(desc);
    kapLogging = logging;
    return h && desc->writable ? h : nullptr;
}

extern "C" {

VORN_EXPORT int vornMapFile(DirectDescriptor* desc) {
    if (!desc) return -1;
    if (desc->mapAddress && vornMappingLocked(desc)) return 0;
    if (desc->mapAddress) {
        // Another process may have resized, replaced or deleted the file since it was
        // mapped: pages past its new end would raise SIGBUS, and a grown file would look
        // damaged through the old, shorter mapping.
        struct stat now;
        if (stat(desc->pathname, &now) == 0 && vornMappingIsOf(desc, now)) {
            mappingDebug("Mapping exists, not Remapping file\n");
            return 0;
        }
        if (vornUnmapFile(desc) != 0) return -1;
    }
    mappingDebug("Mapping file\n");
    if (!desc->isOpen && vornOpenFile(desc) != 0) return -1;
    const ClosedOnExit closed(desc);

    struct stat st;
    if (fstat(desc->fd, &st) != 0) {
        char message[48];
        snprintf(message, sizeof message, "Cannot fstat file, fd = %d", desc->fd);
        vornSetErrno(desc->pathname, message);
        return -1;
    }
    if (st.st_size == 0) {
        return vornFailDetail(KAP_ERR_DATA_ACCESS, "File is empty", 5, desc->pathname, "fd = %d",
                              desc->fd);
    }
    // Offsets in the file are signed 32-bit words: a larger file cannot be a spectrum,
    // and its size would not fit mapSize.
    if (st.st_size > INT32_MAX) {
        return vornFailLog(KAP_ERR_DATA_ACCESS, "File too large to map", 5, desc->pathname);
    }
    desc->mapSize = uint32_t(st.st_size);
    desc->mapDevice = uint64_t(st.st_dev);
    desc->mapInode = uint64_t(st.st_ino);

    errno = 0;
    desc->writable = 1;
    void* addr = mmap(nullptr, desc->mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, desc->fd, 0);
    if (addr == MAP_FAILED && errno == EACCES) {
        // Opened read-only: the spectrum can still be read.
        errno = 0;
        desc->writable = 0;
        addr = mmap(nullptr, desc->mapSize, PROT_READ, MAP_SHARED, desc->fd, 0);
    }
    if (addr == MAP_FAILED) {
        const int err = errno;
        desc->writable = 0;
        desc->mapSize = 0;
        return vornFailDetail(KAP_ERR_DATA_ACCESS, "Cannot mmap file", 5, desc->pathname,
                              "fd = %d, System error %d: %s", desc->fd, err, strerror(err));
    }
    desc->isMapped = 1;
    desc->mapAddress = static_cast<char*>(addr);
    return 0;
}

VORN_EXPORT int vornUnmapFile(DirectDescriptor* desc) {
    if (!desc) return 0;
    mappingDebug("Unmapping file\n");
    int result = 0;
    if (desc->mapAddress && desc->mapSize) {
        if (munmap(desc->mapAddress, desc->mapSize) != 0) {
            int err = errno;
            vornFailDetail(KAP_ERR_DATA_ACCESS, "Cannot munmap file", 5, desc->pathname,
                           "System error %d: %s", err, strerror(err));
            result = -1;
        }
    }
    desc->writable = 0;
    desc->isMapped = 0;
    desc->mapSize = 0;
    desc->mapAddress = nullptr;
    desc->header = nullptr;
    vornCloseFile(desc);
    return result;
}

VORN_EXPORT int vornSyncFile(DirectDescriptor* desc, void* address, uint32_t length) {
    if (!desc || !desc->mapAddress) return 0;
    if (pageSize == 0) pageSize = sysconf(_SC_PAGESIZE);
    // Only the caller's range inside the mapping is synchronised: msync on memory beyond
    // it could touch another mapping of this process.
    uintptr_t base = reinterpret_cast<uintptr_t>(desc->mapAddress);
    uintptr_t addr = reinterpret_cast<uintptr_t>(address);
    if (addr < base || addr > base + desc->mapSize) addr = base;
    uintptr_t start = addr - addr % uintptr_t(pageSize);
    uint64_t len = uint64_t(addr - start) + length;
    uint64_t room = uint64_t(base + desc->mapSize - start);
    if (len > room) len = room;
    if (msync(reinterpret_cast<void*>(start), size_t(len), MS_SYNC | MS_INVALIDATE) != 0) {
        int err = errno;
        vornUnmapFile(desc);
        return vornFailDetail(KAP_ERR_DATA_ACCESS, "Cannot msync file", 5, desc->pathname,
                              "system errno = %d", err);
    }
    return 0;
}

} // extern "C"
