/*
 * spectfio.cpp -- name resolution, the library's one file descriptor, plain file
 * operations, and the count space of a spectrum file.
 */
#include "store/storeint.h"
#include "support/tempname.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <ctime>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
VORN_EXPORT DirectDescriptor DirectDesc = {nullptr, nullptr, -1, 0,       0,       0,
                                           0,       0,       0,  nullptr, nullptr, 0};
}

namespace {

DirectDescriptor* pDirectDesc = &DirectDesc;

/* Room for the resolved path: a relative name of the longest accepted length still resolves
 * under a deep home directory, and nothing the system could open is refused. */
constexpr size_t PATH_ROOM = PATH_MAX;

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
    return vornFailLog(KAP_ERR_PATHNAME, refusal, 4, desc->pathname);
}

/* Leaves the descriptor naming nothing, so that no operation can reach the file named
 * before. */
DirectDescriptor* refuseName(DirectDescriptor* desc, const char* name, const char* why) {
    vornUnmapFile(desc);
    replaceText(&desc->pathname, "");
    replaceText(&desc->filename, "");
    desc->refused = 1;
    refusal = why;
    vornFailLog(KAP_ERR_PATHNAME, why, 4, name);
    return desc;
}

/* The header of desc when the count space of array a may be changed through it: present
 * (else `missing` is reported), sound against the mapping, and writable, since a store into
 * a read-only mapping would fault rather than fail. Null with KAPerrno set otherwise. */
SpectrumHeader* changeableHeader(DirectDescriptor* desc, int a, const char* missing) {
    if (!desc || !desc->header) {
        vornFailLog(KAP_ERR_PATHNAME, missing, 4, desc ? desc->pathname : nullptr);
        return nullptr;
    }
    if (a != 1 && a != 2) {
        vornFailLog(KAP_ERR_PARAMETER, "Invalid array number", 4, desc->pathname);
        return nullptr;
    }
    if (vornCheckHeader(desc) != 0) return nullptr;
    SpectrumHeader* h = vornWritableHeader(desc);
    if (!h) vornFailLog(KAP_ERR_DATA_ACCESS, "No write Access", 5, desc->pathname);
    return h;
}

char* at(SpectrumHeader* h, int64_t offset) {
    return reinterpret_cast<char*>(h) + offset;
}

/* The structural lock: the descriptor it is held on (an open-file-description lock lives as
 * long as its descriptor, and dies with the process) and how many nested holders share it. */
int lockFd = -1;
int lockDepth = 0;
uint64_t lockedDevice = 0, lockedInode = 0; /* the file the lock is held on */
/* How long a structural change waits for the lock, in milliseconds: 0 not at all, -1 without
 * limit. Any process that can read a spectrum can hold a shared lock on it, so an unbounded
 * wait would let it stall the owner's changes for good. */
int32_t lockTimeout = 10000;

/* The header of desc as the file now holds it, under the lock: another process may have
 * changed or replaced the file since this one mapped it. */
SpectrumHeader* currentHeader(DirectDescriptor* desc) {
    if (!vornGetSpectrum(desc)) return nullptr;
    SpectrumHeader* h = vornWritableHeader(desc);
    if (!h) vornFailLog(KAP_ERR_DATA_ACCESS, "No write Access", 5, desc->pathname);
    return h;
}

/* Whether a symbolic link (lstat in link) in the directory of path may be followed: not in a
 * sticky, world-writable directory unless it belongs to the caller or to the directory's
 * owner, the rule of the kernel's protected_symlinks, which many hosts leave off. Anyone may
 * plant a link in such a directory, and following it would make the caller change a file of
 * the link's choosing with the caller's rights. */
bool linkTrusted(const char* path, const struct stat& link) {
    const char* slash = strrchr(path, '/');
    const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    struct stat d;
    if (stat(dir.c_str(), &d) != 0) return false;
    const bool guarded = (d.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !guarded || link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

/* 64 unpredictable bits, for temporary names another user cannot plant in advance. */
uint64_t randomBits() {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) == ssize_t(sizeof r)) return r;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    static uint64_t mix = 0x9E3779B97F4A7C15u;
    mix = (mix ^ uint64_t(t.tv_nsec) ^ (uint64_t(getpid()) << 32)) * 0xBF58476D1CE4E5B9u;
    return mix ^ (mix >> 31);
}

/* The directory part of path, with its slash ("" for a bare name). */
std::string directoryOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return std::string(path, slash ? size_t(slash - path + 1) : 0);
}

bool unnamedAllowed = true;

/* The building byte of a file, for F_OFD_SETLK(W) or F_OFD_GETLK. */
struct flock buildingByte(short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kBuildingByte;
    fl.l_len = 1;
    return fl;
}

/* Holds fd's building byte until fd closes. A sweeper holds it only for the moment it takes
 * to remove the file, so this waits. Where the file system has no locks nobody sweeps, so
 * the file goes on unheld. */
void holdBuilding(int fd) {
    struct flock fl = buildingByte(F_WRLCK);
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
    }
}

/* Whether name is still a link to the file open on fd. */
bool namesFile(int at, const char* name, int fd) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/* Tries random hidden names in the directory of path until make(name) succeeds (true) or
 * fails other than with EEXIST. Names are independent of the spectrum's own (whose length
 * may reach the limit) and unpredictable, so another user who plants names beside the
 * spectrum cannot take them all. The name made, in *temp, or false with *temp empty. */
template <class Make> bool makeRandomName(const char* path, std::string* temp, Make make) {
    const std::string dir = directoryOf(path);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[40];
        vorntemp::makeName(name, sizeof name, randomBits());
        *temp = dir + name;
        if (make(temp->c_str())) return true;
        if (errno != EEXIST) break;
    }
    temp->clear();
    return false;
}

/* Takes the lock described by fl on fd, waiting until lockTimeout milliseconds after start
 * at most: polled, since a blocking wait cannot be bounded without a signal, which belongs to
 * the caller. 0, or -1 with errno (EAGAIN when the time ran out). */
int lockWithin(int fd, struct flock* fl, const struct timespec& start) {
    if (lockTimeout < 0) {
        int rc;
        while ((rc = fcntl(fd, F_OFD_SETLKW, fl)) != 0 && errno == EINTR) {
        }
        return rc;
    }
    struct timespec now;
    long pause = 1000000; // ns; doubles up to 50 ms
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, fl) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited =
            (int64_t(now.tv_sec) - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
        const int64_t left = int64_t(lockTimeout) * 1000000 - waited;
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        struct timespec nap = {0, long(std::min<int64_t>(pause, left))};
        nanosleep(&nap, nullptr);
        pause = std::min(pause * 2, 50000000L);
    }
}

/* Grows the file to at least size bytes, in whole blocks; 0 or -1. *grownFrom becomes the
 * offset where the bytes new to the file begin (its length before), or the mapped length
 * when it did not grow. */
int growTo(DirectDescriptor* desc, int64_t size, int64_t* grownFrom) {
    *grownFrom = int64_t(desc->mapSize);
    if (size <= int64_t(desc->mapSize)) return 0;
    if (size > INT32_MAX) {
        vornFailLog(KAP_ERR_PARAMETER, "Spectrum file would exceed 2 GiB", 4, desc->pathname);
        return -1;
    }
    const int64_t blocks = (size - int64_t(desc->mapSize) + SPECTRUM_BLOCK - 1) / SPECTRUM_BLOCK;
    const char* added = vornExtendSpectrum(desc, int32_t(blocks));
    if (!added) return -1;
    *grownFrom = added - desc->mapAddress;
    return 0;
}

/* Places the counts of array a, which holds none, and makes them known to the header. The
 * steps are ordered so that a process killed at any point leaves a sound file that reads as
 * before or as after: the string area is copied whole to a place clear of the new counts
 * before stringStart moves to it, the counts' blocks are zeroed while nothing refers to
 * them, and array a's offset, stored last, commits the allocation. */
int placeArray(DirectDescriptor* desc, int a) {
    SpectrumHeader* h = desc->header;
    const int32_t len = vornGetCountLength(h, a);
    if (len < 0) return -1;
    const int64_t added = vornReservedBytes(len);
    const int32_t countStart = vornHeaderWord(h, &h->countStart);

    // First fit: behind the other array's blocks, or at the start of the count space, or,
    // for a new count space, right behind the header (blocks a released count space left
    // there are unreferenced).
    int64_t place = countStart == -1 ? SPECTRUM_HEADER_SIZE : countStart;
    int64_t spaceEnd =
        countStart == -1 ? place : countStart + vornHeaderWord(h, &h->countExtent) + 1;
    if (countStart != -1) {
        int64_t room;
        const int64_t other = vornLocateArray(h, 3 - a, &room);
        if (other >= 0) place = std::max(place, countStart + other + room);
    }
    // Both ways below grow the file to at least needEnd, and growTo refuses more than 2 GiB.
    const int64_t needEnd = place + added;
    int64_t grownFrom; // bytes from here on are new to the file, zero by construction

    const int32_t stringStart = vornHeaderWord(h, &h->stringStart);
    if (stringStart != -1 && stringStart < needEnd) {
        // Moving the texts in place, up by the counts' size, would overwrite them while the
        // header still names their old place.
        const int64_t strings = int64_t(vornHeaderWord(h, &h->stringExtent)) + 1;
        const int64_t from = std::max<int64_t>(desc->mapSize, needEnd);
        const int64_t to = (from + SPECTRUM_BLOCK - 1) / SPECTRUM_BLOCK * SPECTRUM_BLOCK;
        if (growTo(desc, to + strings, &grownFrom) != 0) return -1;
        h = desc->header;
        std::memcpy(at(h, to), at(h, stringStart), size_t(strings));
        vornPublishWord(h, &h->stringStart, int32_t(to));
    } else if (growTo(desc, needEnd, &grownFrom) != 0) {
        return -1;
    }
    h = desc->header;

    // Only blocks the file held before need zeroing: grown ones are zero already, and
    // writing them would touch every page of a large new spectrum for nothing.
    const int64_t held = std::min(place + added, grownFrom) - place;
    if (held > 0) std::memset(at(h, place), 0, size_t(held));
    const uint32_t used = h->countUsed == -1 ? 0u : uint32_t(vornHeaderWord(h, &h->countUsed));
    vornPublishWord(h, &h->countUsed, int32_t(used + uint32_t(len)));
    const int64_t start = countStart == -1 ? place : countStart;
    vornPublishWord(h, &h->countExtent, int32_t(std::max(spaceEnd, needEnd) - start - 1));
    if (countStart == -1) vornPublishWord(h, &h->countStart, int32_t(start));
    vornPublishWord(h, &h->arrays[a - 1].offset, int32_t(place - start));
    return 0;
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

int vornOpenFinal(const char* path, int flags, bool* linkRefused) {
    if (linkRefused) *linkRefused = false;
    flags |= O_CLOEXEC | O_NONBLOCK;
    // A few rounds: the entry may turn from file to link, or be re-linked, as it is judged.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat before;
        if (lstat(path, &before) != 0 || !S_ISLNK(before.st_mode)) {
            const int fd = open(path, flags | O_NOFOLLOW, 0666);
            if (fd >= 0 || errno != ELOOP) return fd;
            continue;
        }
        if (!linkTrusted(path, before)) {
            if (linkRefused) *linkRefused = true;
            errno = EACCES;
            return -1;
        }
        const int fd = open(path, flags, 0666);
        struct stat after;
        if (fd < 0 || (lstat(path, &after) == 0 && after.st_dev == before.st_dev &&
                       after.st_ino == before.st_ino))
            return fd;
        close(fd); // another link came meanwhile: judge that one
    }
    errno = ELOOP;
    return -1;
}

int vornCreateBeside(const char* path, std::string* temp, bool anonymous) {
    temp->clear();
    if (anonymous && unnamedAllowed) {
        // Where the file system has unnamed files, nothing exists under any name until the
        // file is complete: nothing to plant, nothing left behind by a killed process. Held
        // all the same, for the moment it is linked under a hidden name to replace a file.
        const std::string dir = directoryOf(path);
        const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            holdBuilding(fd);
            return fd;
        }
    }
    // Created exclusively and never through a link, so a planted name cannot redirect it.
    int fd = -1;
    if (makeRandomName(path, temp, [&](const char* name) {
            fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) return false;
            holdBuilding(fd);
            if (namesFile(AT_FDCWD, name, fd)) return true;
            // A sweeper took it between its creation and the hold: another name.
            close(fd);
            fd = -1;
            errno = EEXIST;
            return false;
        }))
        return fd;
    vornSetErrno(path, "Could not create file");
    return -1;
}

void vornSweepStaleBuilds(const char* path) {
    const std::string dir = directoryOf(path);
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        if (!vorntemp::isTempName(e->d_name)) continue;
        // Read-write, as a write lock needs; a file this process may not write stays.
        const vornres::ScopedFd fd(
            openat(dirfd(d), e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct flock fl = buildingByte(F_WRLCK);
        struct stat st;
        // Unlinked only while held, and only the file held: builders never take a name that
        // exists, so the name cannot pass to a new builder before it is gone.
        if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            fcntl(fd.get(), F_OFD_SETLK, &fl) == 0 && namesFile(dirfd(d), e->d_name, fd.get()))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

void vornAllowUnnamedFiles(bool allow) {
    unnamedAllowed = allow;
}

int vornLinkNew(int fd, const std::string& temp, const char* to) {
    if (!temp.empty()) return link(temp.c_str(), to);
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

int vornNameNew(int fd, const char* path, std::string* temp) {
    if (!temp->empty()) return 0;
    const bool named = makeRandomName(
        path, temp, [&](const char* name) { return vornLinkNew(fd, std::string(), name) == 0; });
    return named ? 0 : -1;
}

bool vornFillAttached() {
    if (lockDepth == 0 || lockFd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kFillModeByte;
    fl.l_len = 1;
    return fcntl(lockFd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool vornMappingLocked(const DirectDescriptor* desc) {
    return lockDepth > 0 && desc->mapAddress && desc->mapDevice == lockedDevice &&
           desc->mapInode == lockedInode;
}

extern "C" {

VORN_EXPORT DirectDescriptor* vornParsePathname(const char* name) {
    DirectDescriptor* desc = pDirectDesc;
    if (!name) return refuseName(desc, name, "Pathname invalid");

    char resolved[PATH_ROOM];
    int n;
    if (name[0] == '/') {
        n = snprintf(resolved, sizeof resolved, "%s", name);
    } else {
        const struct passwd* home = homeRecord();
        if (!home || !home->pw_dir) return refuseName(desc, name, "Cannot find home directory");
        n = snprintf(resolved, sizeof resolved, "%s/%s", home->pw_dir, name);
    }
    // A cut-off path could name another, existing file.
    if (n < 0 || size_t(n) >= sizeof resolved) return refuseName(desc, name, "Pathname too long");

    const char* slash = strrchr(resolved, '/');
    const char* filePart = slash ? slash + 1 : resolved;
    if (desc->pathname && !desc->refused && strcmp(desc->pathname, resolved) == 0) {
        replaceText(&desc->filename, filePart);
        return desc;
    }
    vornKeepMapping(desc);
    desc->refused = 0;
    replaceText(&desc->pathname, resolved);
    replaceText(&desc->filename, filePart);
    vornTakeKeptMapping(desc);
    return desc;
}

VORN_EXPORT int vornOpenFile(DirectDescriptor* desc) {
    if (!desc) return -1;
    if (desc->refused || !desc->pathname) return refused(desc);
    if (desc->isOpen) return 0;
    // Non-blocking (vornOpenFinal), so that a FIFO at the path is refused below instead of
    // waiting for a writer. Read-only only when the file is (a directory opens so only, to be
    // refused as no spectrum): a read-only mapping made while the file was missing or being
    // replaced would refuse every later change.
    bool linkRefused;
    desc->fd = vornOpenFinal(desc->pathname, O_RDWR, &linkRefused);
    if (desc->fd < 0 && !linkRefused && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
        errno = 0;
        desc->fd = vornOpenFinal(desc->pathname, O_RDONLY, &linkRefused);
    }
    if (desc->fd < 0) {
        desc->fd = -1;
        desc->isOpen = 0;
        if (linkRefused) return vornFailLog(KAP_ERR_PATHNAME, kLinkRefused, 4, desc->pathname);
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
        return vornFail(KAP_ERR_NOT_SPECTRUM, S_ISDIR(st.st_mode) ? "Path is a directory"
                                              : S_ISREG(st.st_mode)
                                                  ? "File exists but is not a spectrum"
                                                  : "File is not a regular file");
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
        // A device, pipe or directory at the path is no spectrum to replace.
        return vornFail(KAP_ERR_NOT_SPECTRUM, "File is not a spectrum");
    }
    if (desc->mapAddress) vornUnmapFile(desc);
    vornCloseFile(desc);
    // The empty file is a new one renamed over the old: emptying the old in place would
    // fault every other process that has it mapped.
    std::string temp;
    vornres::ScopedFd fd(vornCreateBeside(desc->pathname, &temp, false));
    if (!fd || rename(temp.c_str(), desc->pathname) != 0) {
        if (fd) {
            vornSetErrno(desc->pathname, "Could not create file");
            unlink(temp.c_str());
        }
        desc->fd = -1;
        return -1;
    }
    desc->fd = fd.release();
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

VORN_EXPORT int vornLockFile(DirectDescriptor* desc, int exclusive) {
    if (!desc) return -1;
    if (lockDepth > 0) {
        ++lockDepth;
        return 0;
    }
    if (desc->refused || !desc->pathname || !*desc->pathname) return refused(desc);
    // A name replaced (renamed over) or deleted while this process waited for the lock no
    // longer names the locked file: the lock follows the name, a bounded number of times,
    // within one bounded wait.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool writer = exclusive != 0;
        bool linkRefused;
        vornres::ScopedFd fd(
            vornOpenFinal(desc->pathname, writer ? O_RDWR : O_RDONLY, &linkRefused));
        // A read-only file takes a shared lock: the change it was wanted for is refused anyway.
        if (!fd && !linkRefused && writer && (errno == EACCES || errno == EROFS)) {
            writer = false;
            fd.reset(vornOpenFinal(desc->pathname, O_RDONLY, &linkRefused));
        }
        if (!fd) {
            if (linkRefused) return vornFailLog(KAP_ERR_PATHNAME, kLinkRefused, 4, desc->pathname);
            vornSetErrno(desc->pathname, "Cannot open file to lock it");
            return -1;
        }
        struct stat held;
        if (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode))
            return vornFailLog(KAP_ERR_NOT_SPECTRUM, "File is not a spectrum", 4, desc->pathname);
        struct flock fl = {};
        fl.l_type = writer ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        if (lockWithin(fd.get(), &fl, start) != 0) {
            if (errno == EAGAIN)
                return vornFailLog(KAP_ERR_IN_USE, "Spectrum locked by another process", 5,
                                   desc->pathname);
            vornSetErrno(desc->pathname, "Cannot lock file");
            return -1;
        }
        struct stat now;
        if (stat(desc->pathname, &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            lockFd = fd.release();
            lockDepth = 1;
            lockedDevice = uint64_t(now.st_dev);
            lockedInode = uint64_t(now.st_ino);
            // While the lock is held no other process resizes or replaces the file, so a
            // mapping that is current now stays current (see vornMappingLocked).
            if (desc->mapAddress && !vornMappingIsOf(desc, now)) vornUnmapFile(desc);
            return 0;
        }
    }
    return vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot lock file: it keeps being replaced", 5,
                       desc->pathname);
}

VORN_EXPORT int32_t vornSetLockTimeout(int32_t milliseconds) {
    const int32_t previous = lockTimeout;
    if (milliseconds >= -1) lockTimeout = milliseconds;
    return previous;
}

VORN_EXPORT int vornUnlockFile(DirectDescriptor*) {
    if (lockDepth > 0 && --lockDepth == 0) {
        close(lockFd); // releases the lock
        lockFd = -1;
    }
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
        vornFailLog(KAP_ERR_PARAMETER, "Invalid number of blocks", 4, desc->pathname);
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
        vornFailLog(KAP_ERR_PARAMETER, "Spectrum file would exceed 2 GiB", 4, desc->pathname);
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
        vornLogFailure(5, desc->pathname);
        return nullptr;
    }
    if (desc->mapSize < oldSize + added) { /* shrunk by another process meanwhile */
        vornFailLog(KAP_ERR_DATA_ACCESS, "Cannot extend (ftruncate) file", 5, desc->pathname);
        return nullptr;
    }
    return desc->mapAddress + oldSize;
}

VORN_EXPORT int vornAllocateCountSpace(DirectDescriptor* desc, int a) {
    if (!changeableHeader(desc, a, "vornAllocateCountSpace - No spectrum header")) return -1;
    FileLock lock(desc, true);
    if (!lock.held()) return -1;
    SpectrumHeader* h = currentHeader(desc);
    if (!h) return -1;

    // An array that already holds counts gets fresh ones, as clearing would give it; placing
    // a second copy would strand the first and, for array 1, move countStart under array 2.
    if (vornHeaderWord(h, &h->arrays[a - 1].offset) != -1 &&
        vornHeaderWord(h, &h->countStart) != -1)
        return vornClearCountSpace(desc, a);

    if (vornHeaderWord(h, &h->countStart) == -1) {
        // Whatever array 2 records without a count space is unreachable; it starts afresh.
        // Array 2 is addressed from countStart, so array 1 has to be placed first.
        vornPublishWord(h, &h->arrays[1].offset, -1);
        if (a == 2 && placeArray(desc, 1) != 0) return -1;
    }
    return placeArray(desc, a);
}

/* Releases keep the file's length: another process may have it mapped, and a shorter file
 * would fault its next touch of the lost pages. The freed blocks are reused by the next
 * allocation. Each step leaves a sound header: the array's offset goes first. */
VORN_EXPORT int vornDeallocateCountSpace(DirectDescriptor* desc, int a) {
    if (!changeableHeader(desc, a, "vornDeallocateCountSpace - Cannot find spectrum")) return -1;
    FileLock lock(desc, true);
    if (!lock.held()) return -1;
    SpectrumHeader* h = currentHeader(desc);
    if (!h) return -1;

    if (h->arrays[a - 1].offset == -1) {
        h->arrays[1].offset = -1;
        h->arrays[a - 1].offset = -1;
        return 0;
    }
    if (a == 2) {
        // The stored word is copied as it is: both fields are in the file's byte order.
        h->countUsed = h->arrays[1].offset;
        vornPublishWord(h, &h->arrays[1].offset, -1);
        return 0;
    }
    vornPublishWord(h, &h->arrays[0].offset, -1);
    vornPublishWord(h, &h->arrays[1].offset, -1);
    vornPublishWord(h, &h->countStart, -1);
    h->countUsed = -1;
    h->countExtent = -1;
    return 0;
}

VORN_EXPORT int vornClearCountSpace(DirectDescriptor* desc, int a) {
    if (!desc || !desc->header) {
        return vornFailLog(KAP_ERR_PATHNAME, "vornClearCountSpace - Cannot find spectrum");
    }
    FileLock lock(desc, true);
    if (!lock.held()) return -1;
    if (vornDeallocateCountSpace(desc, a) != 0) return -1;
    return vornAllocateCountSpace(desc, a);
}

VORN_EXPORT char* vornCountPointer(DirectDescriptor* desc, int a, int32_t* reserved) {
    if (!desc || !desc->header || !desc->mapAddress || (a != 1 && a != 2) ||
        desc->mapSize < SPECTRUM_HEADER_SIZE)
        return nullptr;
    // One snapshot of the header: another process may change it meanwhile, and the place and
    // the room must come from the same words as the check against the mapping.
    SpectrumHeader h;
    std::memcpy(&h, desc->mapAddress, sizeof h);
    int64_t room;
    const int64_t offset = vornLocateArray(&h, a, &room);
    if (offset < 0) return nullptr;
    const int64_t start = int64_t(vornHeaderWord(&h, &h.countStart)) + offset;
    if (start - offset < SPECTRUM_HEADER_SIZE || start + room > int64_t(desc->mapSize))
        return nullptr;
    if (reserved) *reserved = int32_t(room);
    return desc->mapAddress + start;
}

} // extern "C"
