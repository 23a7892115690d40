/*
 * spectfio.cpp -- name resolution, the library's one file descriptor, plain file
 * operations, and the count space of a spectrum file.
 */
#include "store/storeint.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

extern "C" {
VORN_EXPORT DirectDescriptor DirectDesc = {nullptr, nullptr, -1, 0,       0,       0,
                                           0,       0,       0,  nullptr, nullptr, 0};
}

namespace {

DirectDescriptor* pDirectDesc = &DirectDesc;

/* Room for the resolved path: 127 characters and the terminator. */
constexpr size_t PATH_ROOM = 128;

/* Why the last name was refused; repeated by every file operation on the refused
 * descriptor, since callers may reset KAPerrno between resolving and acting. */
const char* refusal = "Pathname invalid";

char* copyText(const char* text) {
    size_t n = strlen(text) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p) memcpy(p, text, n);
    return p;
}

void replaceText(char** slot, const char* text) {
    free(*slot);
    *slot = copyText(text);
}

int refused(DirectDescriptor* desc) {
    errmsg = refusal;
    KAPerrno = KAP_ERR_PATHNAME;
    if (kapLogging) vornLogMessage(4, desc->pathname ? desc->pathname : "", "", errmsg);
    return -1;
}

/* Leaves the descriptor naming nothing, so that no operation can reach the file named
 * before. */
DirectDescriptor* refuseName(DirectDescriptor* desc, const char* name, const char* why) {
    vornUnmapFile(desc);
    replaceText(&desc->pathname, "");
    replaceText(&desc->filename, "");
    desc->refused = 1;
    refusal = why;
    errmsg = why;
    KAPerrno = KAP_ERR_PATHNAME;
    if (kapLogging) vornLogMessage(4, name ? name : "", "", why);
    return desc;
}

int failWith(const DirectDescriptor* desc, uint32_t code, const char* message, int severity) {
    errmsg = message;
    KAPerrno = code;
    if (kapLogging) vornLogMessage(severity, desc->pathname ? desc->pathname : "", "", message);
    return -1;
}

/* The header of desc when the count space of array a may be changed through it: present
 * (else `missing` is reported), sound against the mapping, and writable, since a store into
 * a read-only mapping would fault rather than fail. Null with KAPerrno set otherwise. */
SpectrumHeader* changeableHeader(DirectDescriptor* desc, int a, const char* missing) {
    if (!desc || !desc->header) {
        errmsg = missing;
        KAPerrno = KAP_ERR_PATHNAME;
        if (kapLogging) vornLogMessage(4, desc && desc->pathname ? desc->pathname : "", "", errmsg);
        return nullptr;
    }
    if (a != 1 && a != 2) {
        failWith(desc, KAP_ERR_PARAMETER, "Invalid array number", 4);
        return nullptr;
    }
    if (vornCheckHeader(desc) != 0) return nullptr;
    if (!desc->writable) {
        failWith(desc, KAP_ERR_DATA_ACCESS, "No write Access", 5);
        return nullptr;
    }
    return desc->header;
}

char* at(SpectrumHeader* h, int64_t offset) {
    return reinterpret_cast<char*>(h) + offset;
}

/* The effective user's password-database record, read once per effective user id:
 * getpwuid reads the database afresh on every call, and a home-relative name is resolved on
 * every operation. A changed effective id is looked up again; a failed lookup is not kept. */
struct HomeRecord {
    bool known = false;
    uid_t uid = 0;
    struct passwd entry {};
    std::vector<char> text; /* the strings entry points at */
} home;

struct passwd* lookUpHome() {
    const uid_t uid = geteuid();
    if (home.known && home.uid == uid) return &home.entry;
    home.known = false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    home.text.resize(size > 0 ? size_t(size) : 1024);
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &home.entry, home.text.data(), home.text.size(), &found)) ==
               ERANGE &&
           home.text.size() < (size_t(1) << 20))
        home.text.resize(home.text.size() * 2);
    if (rc != 0 || !found) return nullptr;
    home.known = true;
    home.uid = uid;
    return &home.entry;
}

/* Out of memory reads as no record: no exception may leave the C interface. */
struct passwd* homeRecord() {
    try {
        return lookUpHome();
    } catch (...) {
        return nullptr;
    }
}

} // namespace

VORN_EXPORT char username[16];
VORN_EXPORT struct passwd* passwdentry = nullptr;

extern "C" {

VORN_EXPORT DirectDescriptor* vornParsePathname(const char* name) {
    DirectDescriptor* desc = pDirectDesc;
    if (!name) return refuseName(desc, name, "Pathname invalid");

    char resolved[PATH_ROOM];
    int n;
    if (name[0] == '/') {
        n = snprintf(resolved, sizeof resolved, "%s", name);
    } else {
        passwdentry = homeRecord();
        if (!passwdentry || !passwdentry->pw_dir)
            return refuseName(desc, name, "Cannot find home directory");
        snprintf(username, sizeof username, "%s", passwdentry->pw_name ? passwdentry->pw_name : "");
        n = snprintf(resolved, sizeof resolved, "%s/%s", passwdentry->pw_dir, name);
    }
    // A cut-off path could name another, existing file.
    if (n < 0 || size_t(n) >= sizeof resolved) return refuseName(desc, name, "Pathname too long");

    const char* slash = strrchr(resolved, '/');
    const char* filePart = slash ? slash + 1 : resolved;
    if (desc->pathname && !desc->refused && strcmp(desc->pathname, resolved) == 0) {
        replaceText(&desc->filename, filePart);
        return desc;
    }
    vornUnmapFile(desc);
    desc->refused = 0;
    replaceText(&desc->pathname, resolved);
    replaceText(&desc->filename, filePart);
    return desc;
}

VORN_EXPORT int vornOpenFile(DirectDescriptor* desc) {
    if (!desc) return -1;
    if (desc->refused || !desc->pathname) return refused(desc);
    if (desc->isOpen) return 0;
    // Non-blocking, so that a FIFO at the path is refused below instead of waiting for a
    // writer; regular files ignore the flag.
    desc->fd = open(desc->pathname, O_RDWR | O_CLOEXEC | O_NONBLOCK, 0666);
    if (desc->fd < 0) {
        errno = 0;
        desc->fd = open(desc->pathname, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (desc->fd < 0) {
        desc->fd = -1;
        desc->isOpen = 0;
        vornSetErrno(desc->pathname, "");
        return -1;
    }
    desc->isOpen = 1;
    struct stat st;
    if (fstat(desc->fd, &st) != 0) {
        vornSetErrno(desc->pathname, "");
        vornCloseFile(desc);
        return -1;
    }
    if (st.st_size < SPECTRUM_HEADER_SIZE || !S_ISREG(st.st_mode)) {
        vornCloseFile(desc);
        errmsg = "File is not a spectrum";
        KAPerrno = KAP_ERR_NOT_SPECTRUM;
        return -1;
    }
    return 0;
}

VORN_EXPORT int vornCreateFile(DirectDescriptor* desc) {
    if (!desc) return -1;
    if (desc->refused || !desc->pathname) return refused(desc);
    struct stat st;
    if (stat(desc->pathname, &st) != 0) {
        if (errno != ENOENT) {
            vornSetErrno(desc->pathname, "Could not create file");
            return -1;
        }
    } else if (!S_ISREG(st.st_mode)) {
        // A device, pipe or directory at the path is no spectrum to replace: opening it
        // would not empty it, and a failed creation would then remove it.
        errmsg = "File is not a spectrum";
        KAPerrno = KAP_ERR_NOT_SPECTRUM;
        return -1;
    }
    // Emptying a file under a live mapping would leave that mapping pointing past the end.
    if (desc->mapAddress) vornUnmapFile(desc);
    vornCloseFile(desc);
    desc->fd = open(desc->pathname, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (desc->fd < 0) {
        desc->fd = -1;
        vornSetErrno(desc->pathname, "Could not create file");
        return -1;
    }
    desc->isOpen = 1;
    return 0;
}

VORN_EXPORT int vornDeleteFile(DirectDescriptor* desc) {
    if (!desc) return -1;
    if (desc->refused || !desc->pathname) return refused(desc);
    // The mapping of a deleted file must not serve the next operation on this descriptor.
    vornUnmapFile(desc);
    if (unlink(desc->pathname) != 0 && errno != ENOENT) {
        vornSetErrno(desc->pathname, "Could not delete file");
        return -1;
    }
    if (errno == ENOENT) errno = 0;
    replaceText(&desc->pathname, "");
    return 0;
}

VORN_EXPORT int vornTestFile(DirectDescriptor* desc) {
    if (!desc || desc->refused || !desc->pathname) return -1;
    struct stat st;
    if (stat(desc->pathname, &st) != 0) {
        vornUnmapFile(desc);
        return -1;
    }
    return 0;
}

VORN_EXPORT int vornTestSpectrumFile(DirectDescriptor* desc) {
    return vornTestFile(desc);
}

VORN_EXPORT int vornIsDir(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return 0;
}

VORN_EXPORT int vornCloseFile(DirectDescriptor* desc) {
    if (!desc) return 0;
    if (desc->isOpen) {
        close(desc->fd);
        desc->isOpen = 0;
    }
    desc->fd = -1;
    return 0;
}

VORN_EXPORT char* vornExtendSpectrum(DirectDescriptor* desc, int32_t blocks) {
    if (!desc) return nullptr;
    if (desc->refused) {
        refused(desc);
        return nullptr;
    }
    if (blocks < 0) {
        failWith(desc, KAP_ERR_PARAMETER, "Invalid number of blocks", 4);
        return nullptr;
    }
    if (desc->mapAddress && vornUnmapFile(desc) != 0) return nullptr;
    // Creation leaves its emptied file open, so only files long enough to open as a
    // spectrum are opened here.
    if (!desc->isOpen && vornOpenFile(desc) != 0) return nullptr;
    struct stat st;
    if (fstat(desc->fd, &st) != 0) {
        vornSetErrno(desc->pathname, "kapExtend cannot fstat file");
        vornCloseFile(desc);
        return nullptr;
    }
    const int64_t oldSize = st.st_size;
    const int64_t added = int64_t(blocks) * SPECTRUM_BLOCK;
    if (oldSize + added > INT32_MAX) {
        vornCloseFile(desc);
        failWith(desc, KAP_ERR_PARAMETER, "Spectrum file would exceed 2 GiB", 4);
        return nullptr;
    }
    if (added > 0) {
        // Reserve the disc space now: a sparse extension that the disc cannot back would
        // fault on first touch through the mapping instead of failing here.
        int rc = posix_fallocate(desc->fd, off_t(oldSize), off_t(added));
        if (rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL)
            rc = ftruncate(desc->fd, off_t(oldSize + added)) == 0 ? 0 : errno;
        if (rc != 0) {
            // Give back whatever part of the extension was made.
            if (ftruncate(desc->fd, off_t(oldSize)) != 0) { /* nothing more to do */
            }
            errno = rc;
            vornSetErrno(desc->pathname, "Cannot extend (ftruncate) file");
            vornCloseFile(desc);
            return nullptr;
        }
    }
    if (!vornGetSpecptr(desc)) {
        if (kapLogging) vornLogMessage(5, desc->pathname, "", errmsg);
        return nullptr;
    }
    if (desc->mapSize < oldSize + added) { /* shrunk by another process meanwhile */
        failWith(desc, KAP_ERR_DATA_ACCESS, "Cannot extend (ftruncate) file", 5);
        return nullptr;
    }
    return desc->mapAddress + oldSize;
}

VORN_EXPORT SpectrumHeader* vornTruncateSpectrum(DirectDescriptor* desc, int32_t blocks) {
    if (!desc || !desc->header) return nullptr;
    if (vornUnmapFile(desc) != 0) return nullptr;
    if (!desc->isOpen && vornOpenFile(desc) != 0) return nullptr;
    struct stat st;
    if (fstat(desc->fd, &st) != 0) {
        vornSetErrno(desc->pathname, "vornTruncate cannot fstat file");
        vornCloseFile(desc);
        return nullptr;
    }
    const int64_t newSize = int64_t(st.st_size) - int64_t(blocks) * SPECTRUM_BLOCK;
    // Never cut into the header, nor lengthen the file through a negative count.
    if (blocks < 0 || newSize < SPECTRUM_HEADER_SIZE) {
        vornCloseFile(desc);
        failWith(desc, KAP_ERR_PARAMETER, "Invalid number of blocks", 4);
        return nullptr;
    }
    if (ftruncate(desc->fd, off_t(newSize)) != 0) {
        vornSetErrno(desc->pathname, "Cannot shorten (ftruncate) file");
        vornCloseFile(desc);
        return nullptr;
    }
    SpectrumHeader* h = vornGetSpectrum(desc);
    if (!h && kapLogging) vornLogMessage(5, desc->pathname, "", errmsg);
    return h;
}

VORN_EXPORT int vornAllocateCountSpace(DirectDescriptor* desc, int a) {
    SpectrumHeader* h = changeableHeader(desc, a, "vornAllocateCountSpace - No spectrum header");
    if (!h) return -1;

    // An array that already holds counts gets fresh ones, as clearing would give it; placing
    // a second copy would strand the first and, for array 1, move countStart under array 2.
    if (vornHeaderWord(h, &h->arrays[a - 1].offset) != -1 &&
        vornHeaderWord(h, &h->countStart) != -1)
        return vornClearCountSpace(desc, a);

    if (vornHeaderWord(h, &h->countStart) == -1) {
        // Whatever count space a file without array 1 counts records is unreachable; start
        // afresh so that the count fields describe only what is allocated from here on.
        h->countExtent = -1;
        h->countUsed = -1;
        h->arrays[0].offset = -1;
        h->arrays[1].offset = -1;
        // Array 2 is addressed from countStart, so array 1 has to be placed first.
        if (a == 2) {
            if (vornAllocateCountSpace(desc, 1) != 0) return -1;
            h = desc->header;
        }
    }

    const int32_t len = vornGetCountLength(h, a);
    if (len < 0) return -1;
    const int32_t blocks = int32_t(vornReservedBytes(len) / SPECTRUM_BLOCK);
    const int32_t added = blocks * SPECTRUM_BLOCK;

    char* oldEnd = vornExtendSpectrum(desc, blocks);
    if (!oldEnd) return -1;
    h = desc->header;
    const int64_t oldSize = oldEnd - at(h, 0);
    // Header fields change only once the file has grown, so a failed extension leaves the
    // header as it was.
    int32_t countStart = vornHeaderWord(h, &h->countStart);
    const int32_t stringStart = vornHeaderWord(h, &h->stringStart);
    // The new counts go where the count space ends, or, for a new count space, where the
    // string area begins (else at the old end of the file). Whatever lies from there on
    // moves up behind them, so the string area keeps following the count space and its old
    // place is handed, zeroed, to the counts.
    const int64_t place = countStart != -1
                              ? int64_t(countStart) + vornHeaderWord(h, &h->countExtent) + 1
                          : stringStart != -1 ? stringStart
                                              : oldSize;
    if (place < oldSize) {
        memmove(at(h, place + added), at(h, place), size_t(oldSize - place));
        memset(at(h, place), 0, size_t(added));
    }
    if (stringStart != -1 && stringStart >= place)
        vornSetHeaderWord(h, &h->stringStart, stringStart + added);
    if (countStart == -1) {
        countStart = int32_t(place);
        vornSetHeaderWord(h, &h->countStart, countStart);
    }
    vornSetHeaderWord(h, &h->countExtent, vornHeaderWord(h, &h->countExtent) + added);
    // countUsed is never read back; unsigned, so a damaged value wraps instead of overflowing.
    const uint32_t used = h->countUsed == -1 ? 0u : uint32_t(vornHeaderWord(h, &h->countUsed));
    vornSetHeaderWord(h, &h->countUsed, int32_t(used + uint32_t(len)));
    vornSetHeaderWord(h, &h->arrays[a - 1].offset, int32_t(place - countStart));
    return vornPutSpectrum(desc, at(h, place), blocks);
}

VORN_EXPORT int vornDeallocateCountSpace(DirectDescriptor* desc, int a) {
    SpectrumHeader* h =
        changeableHeader(desc, a, "vornDeallocateCountSpace - Cannot find spectrum");
    if (!h) return -1;

    if (h->arrays[a - 1].offset == -1) {
        h->arrays[1].offset = -1;
        h->arrays[a - 1].offset = -1;
        return 0;
    }
    if (a == 2) {
        // The stored word is copied as it is: both fields are in the file's byte order.
        h->countUsed = h->arrays[1].offset;
        h->arrays[1].offset = -1;
        return 0;
    }
    const int32_t countStart = vornHeaderWord(h, &h->countStart);
    auto forgetCounts = [](SpectrumHeader* hdr) {
        hdr->countStart = -1;
        hdr->countUsed = -1;
        hdr->countExtent = -1;
        hdr->arrays[0].offset = -1;
        hdr->arrays[1].offset = -1;
    };
    if (countStart == -1) {
        forgetCounts(h);
        return 0;
    }
    const int32_t countSize = vornHeaderWord(h, &h->countExtent) + 1;
    const int64_t countEnd = int64_t(countStart) + countSize;
    const int32_t stringStart = vornHeaderWord(h, &h->stringStart);
    // Whatever follows the count space (the string area) moves down into its place, and
    // the file loses the count space's length at its end.
    memmove(at(h, countStart), at(h, countEnd), size_t(int64_t(desc->mapSize) - countEnd));
    if (stringStart != -1 && stringStart >= countEnd)
        vornSetHeaderWord(h, &h->stringStart, stringStart - countSize);
    // The counts are overwritten by now: the header must not name them even if the file
    // cannot be shortened, so the fields are cleared before the truncation.
    forgetCounts(h);
    SpectrumHeader* nh = vornTruncateSpectrum(desc, countSize / SPECTRUM_BLOCK);
    if (!nh) return failWith(desc, KAP_ERR_DATA_ACCESS, "Cannot truncate spectrum", 6);
    forgetCounts(nh);
    return 0;
}

VORN_EXPORT int vornClearCountSpace(DirectDescriptor* desc, int a) {
    if (!desc || !desc->header) {
        errmsg = "vornClearCountSpace - Cannot find spectrum";
        KAPerrno = KAP_ERR_PATHNAME;
        if (kapLogging) vornLogMessage(4, "", "", errmsg);
        return -1;
    }
    if (vornDeallocateCountSpace(desc, a) != 0) return -1;
    return vornAllocateCountSpace(desc, a);
}

VORN_EXPORT char* vornCountPointer(DirectDescriptor* desc, int a, int32_t* reserved) {
    if (!desc || !desc->header || (a != 1 && a != 2)) return nullptr;
    SpectrumHeader* h = desc->header;
    int64_t room;
    const int64_t offset = vornLocateArray(h, a, &room);
    if (offset < 0) return nullptr;
    // The count space is checked against the mapping again: the header may have changed
    // since it was last validated.
    const int64_t start = int64_t(vornHeaderWord(h, &h->countStart)) + offset;
    if (start - offset < SPECTRUM_HEADER_SIZE || start + room > int64_t(desc->mapSize))
        return nullptr;
    if (reserved) *reserved = int32_t(room);
    return at(h, start);
}

} // extern "C"
