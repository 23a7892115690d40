/*
 * storeint.h -- helpers shared by the store's own modules and the interface above it; not
 * part of the library's interface. Internal to the library: not installed.
 */
#ifndef VORN_STOREINT_H
#define VORN_STOREINT_H

#include "store/vornstore.h"
#include "support/kaperror.h"
#include "support/scoped.h"
#include "window/format.h"

#include <atomic>
#include <cstddef>

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The format's one home and the header's C layout must agree word for word.
static_assert(vornfmt::kNativeMagic == SPECTRUM_MAGIC, "magic word");
static_assert(vornfmt::kSwappedMagic == SPECTRUM_MAGIC_SWAPPED, "reversed magic word");
static_assert(vornfmt::kMagicAt == offsetof(SpectrumHeader, magic), "header layout");
static_assert(vornfmt::kDimensionsAt == offsetof(SpectrumHeader, dimensions), "header layout");
static_assert(vornfmt::kBaseAt == offsetof(SpectrumHeader, base), "header layout");
static_assert(vornfmt::kRangeAt == offsetof(SpectrumHeader, range), "header layout");
static_assert(vornfmt::kMaxDims == SPECTRUM_MAX_DIMENSIONS, "header layout");

/* Checks the mapped header of desc against its mapping: length, magic, then each structural
 * field (dimensions, ranges, count lengths, count space, array offsets, string area, string
 * slots and record lengths). 0 when every region the header names lies inside the mapping,
 * the string records apart, and the string area behind the count space (array 2 counts
 * that cannot be located are tolerated, see vornLocateArray); otherwise -1 with KAPerrno
 * and errmsg set. Every operation that trusts a header
 * word to address the file goes through here, via vornGetSpectrum. */
int vornCheckHeader(DirectDescriptor* desc);

/* Count length of array a (1 or 2) computed without overflow; -1 when the header's shape
 * cannot give one (dimensions outside 0..8, negative range, reserved blocks of 2 GiB or
 * more). Sets nothing. */
int64_t vornCountLength64(const SpectrumHeader* header, int a);

/* Offset from countStart of array a's counts (1 or 2), with their reserved bytes in
 * *reserved, when they lie whole inside the count space the header records and, for array 2,
 * apart from array 1's; -1 when the array holds no counts that can be located. Checks the
 * header only: the count space itself must be checked against the mapping. */
int64_t vornLocateArray(const SpectrumHeader* header, int a, int64_t* reserved);

/* Bytes reserved for a count length: whole 256-byte blocks. */
inline int64_t vornReservedBytes(int64_t countLength) {
    return (countLength + SPECTRUM_BLOCK - 1) / SPECTRUM_BLOCK * SPECTRUM_BLOCK;
}

/* Stores a header word that other processes may follow at once, without a lock: the fence
 * keeps every earlier store (what the word points to) ahead of it. */
inline void vornPublishWord(SpectrumHeader* h, int32_t* field, int32_t value) {
    std::atomic_thread_fence(std::memory_order_release);
    vornSetHeaderWord(h, field, value);
}

/* Whether desc's mapping is of the file st describes, at its present size. */
inline bool vornMappingIsOf(const DirectDescriptor* desc, const struct stat& st) {
    return uint64_t(st.st_dev) == desc->mapDevice && uint64_t(st.st_ino) == desc->mapInode &&
           uint64_t(st.st_size) == desc->mapSize;
}

/* Why a symbolic link at a spectrum's name was not followed (see vornOpenFinal). */
constexpr const char* kLinkRefused = "Symbolic link not followed";

/* Opens path with flags (O_CLOEXEC and O_NONBLOCK added, so a FIFO never blocks). A symbolic
 * link as the last component is followed only where the kernel's protected_symlinks rule
 * would: in a sticky, world-writable directory only a link of the caller or of the
 * directory's owner. Anything else there is opened with O_NOFOLLOW, so a link swapped in
 * after the decision fails instead of winning. The descriptor, or -1 with errno set and
 * *linkRefused (when given) true when a link was refused. Sets no KAPerrno. */
int vornOpenFinal(const char* path, int flags, bool* linkRefused);

/* Creates a new, empty file in the directory of path, for a replacement to be built and put
 * in place: unnamed (O_TMPFILE, *temp empty) when anonymous is asked for and the file system
 * has it, else under a random hidden name in *temp, created exclusively and not through a
 * link. The descriptor (read-write), or -1 with KAPerrno set. */
int vornCreateBeside(const char* path, std::string* temp, bool anonymous);
/* Links the new file (named temp, or unnamed on fd) to `to`, which must not exist: 0, or -1
 * with errno (EEXIST when it does). */
int vornLinkNew(int fd, const std::string& temp, const char* to);
/* Gives an unnamed new file a random hidden name beside path in *temp, to be renamed over an
 * existing file; a named one keeps its name. 0, or -1 with errno. */
int vornNameNew(int fd, const char* path, std::string* temp);

/* A new spectrum file not yet under its name: unnamed (temp empty) or under a hidden
 * temporary name beside the path it is for. */
struct NewSpectrumFile {
    int fd = -1;
    std::string temp;
};
/* Builds a new spectrum (as vornCreateSpectrum shapes it, the name field from name) beside
 * the path name resolves to, without giving it that name. KAP_OK with file->fd open
 * read-write, or KAP_ERROR with KAPerrno set and nothing left behind. */
int vornBuildSpectrum(const char* name, int32_t n, const int32_t* bases, const int32_t* ranges,
                      const int32_t layouts[2], const int32_t types[2], NewSpectrumFile* file);
/* Puts the file under name in one step: on a free name, or with replace over a sound
 * spectrum (never over another file). The file is released either way. KAP_OK or KAP_ERROR
 * ("Spectrum already exists" under KAP_ERR_PATHNAME when the name is taken). */
int vornPublishSpectrum(const char* name, NewSpectrumFile* file, bool replace);
/* Releases a file never published: closed, its temporary name removed. */
void vornDiscardSpectrum(NewSpectrumFile* file);

/* Byte of a spectrum file on which fill handles hold their mode lock (byte 0 is the
 * structural lock). */
constexpr off_t kFillModeByte = 1;
/* Byte of a new file that its builder holds from creation until the file is published or
 * dropped: a hidden temporary whose byte nobody holds was left by a builder that died. */
constexpr off_t kBuildingByte = 2;
/* Removes the hidden temporaries in the directory of path that no builder holds (those whose
 * building byte this process can lock); never one held, never another name. */
void vornSweepStaleBuilds(const char* path);
/* For tests: false makes every new file take a hidden name, as on a file system without
 * unnamed files. */
void vornAllowUnnamedFiles(bool allow);
/* While this process holds the structural lock: whether any fill handle, of any process,
 * is attached to the locked file. */
bool vornFillAttached();

/* desc's header when its mapping allows writing. A read-only mapping is made afresh first:
 * the file may have become writable since it was mapped, and a change asked for now must
 * not fail for a permission the file no longer lacks. Null (nothing reported) when the file
 * still cannot be written or looked up. */
SpectrumHeader* vornWritableHeader(DirectDescriptor* desc);

/* True while this process holds the structural lock on the file desc has mapped: the
 * mapping was current when the lock was taken (or made since), and no other process resizes
 * or replaces a locked file, so it needs no check against the file. */
bool vornMappingLocked(const DirectDescriptor* desc);

/* When another name takes the descriptor, its mapping is kept (up to eight, the least
 * recently kept unmapped first) instead of unmapped; vornTakeKeptMapping hands a kept mapping
 * of the descriptor's new name back to it, to be checked against the file by vornMapFile. */
void vornKeepMapping(DirectDescriptor* desc);
void vornTakeKeptMapping(DirectDescriptor* desc);

/* Holds the structural lock of desc's file for a scope (see vornLockFile). */
class FileLock {
  public:
    FileLock(DirectDescriptor* desc, bool exclusive)
        : desc_(desc), held_(vornLockFile(desc, exclusive ? 1 : 0) == 0) {}
    ~FileLock() {
        if (held_) vornUnlockFile(desc_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

  private:
    DirectDescriptor* desc_;
    bool held_;
};

#endif
