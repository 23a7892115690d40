/*
 * snames.cpp -- the list of spectrum and directory names under a search path.
 *
 * A listing is built once (one directory read, or a walk that matches each component of a
 * wildcard path) and then handed out in batches; entries are classified lazily, so a file
 * removed after the list was built is skipped when its turn comes. The walk works relative
 * to the base directory, which becomes the process's working directory: nothing else in the
 * library resolves names against the working directory, so this is safe for the library,
 * but callers sharing the process must not rely on it either.
 */
#include "support/vornsupport.h"
#include "support/kaperror.h"
#include "support/scoped.h"
#include "support/tempname.h"
#include "support/magic.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Head of the one list: directory is the base directory, name the search path it was built
// for; next is the first entry.
NameEntry KapNameDir = {nullptr, nullptr, 0, 0, nullptr, 0};
NameEntry* const pKapNameDir = &KapNameDir;

// Cached position: last_entry is the entry at 0-based position last_marker, or null when
// the list is exhausted from there on.
int last_marker = 0;
NameEntry* last_entry = nullptr;

const char kWildcards[] = "*?[";

char* copyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// Set when memory ran out while the current list was built: the list is then incomplete
// and must not be handed out as the whole listing.
bool listCut = false;

void setOutOfMemory() {
    vornFail(KAP_ERR_DATA_ACCESS, "Out of memory");
    listCut = true;
}

// Appends one unclassified entry at the tail. False only when memory runs out.
bool appendEntry(const std::string& name, int number, int entryType) {
    NameEntry* entry = static_cast<NameEntry*>(calloc(1, sizeof(NameEntry)));
    if (!entry) return false;
    entry->name = copyText(name.data(), name.size());
    if (!entry->name) {
        free(entry);
        return false;
    }
    entry->number = number;
    entry->entryType = entryType;
    if (!last) last = pKapNameDir;
    last->next = entry;
    last = current = entry;
    return true;
}

// Appends an entry the walk found, numbered in walk order. False when memory ran out.
bool appendWalked(const std::string& name, int entryType) {
    if (appendEntry(name, ++kucky, entryType)) return true;
    setOutOfMemory();
    return false;
}

void clearList() {
    vornFreeNext(pKapNameDir->next);
    pKapNameDir->next = nullptr;
    free(pKapNameDir->directory);
    free(pKapNameDir->name);
    pKapNameDir->directory = nullptr;
    pKapNameDir->name = nullptr;
    current = last = pKapNameDir;
    last_marker = 0;
    last_entry = nullptr;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the first word of a regular file; 1 when it is either form of the spectrum magic,
// 0 when it is not, -1 (with the error reported) when the file cannot be read.
int hasSpectrumMagic(int at, const char* name) {
    // O_NONBLOCK: the file was a regular file when examined, but must not hang the listing
    // if it has been replaced by a fifo since.
    const vornres::ScopedFd fd(openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        vornSetErrno(name, "Cannot open file");
        return -1;
    }
    uint32_t word = 0;
    const ssize_t got = read(fd.get(), &word, sizeof word);
    if (got < 0) {
        vornSetErrno(name, "Cannot read file");
        return -1;
    }
    return got == static_cast<ssize_t>(sizeof word) && vornmagic::isSpectrumMagic(word);
}

// The kind of a listed entry (a path relative to the directory at): VORN_NAME_SPECTRUM,
// VORN_NAME_DIRECTORY, or 0 for an entry the listing skips, with the reason recorded.
int classify(int at, const char* name, int entryType) {
    vornSucceed();
    errno = 0;
    // A spectrum still being built under a hidden name is not one of the directory's yet.
    if (vorntemp::isTempName(name)) return 0;
    // A regular file by its directory entry is opened straight away: reading its first word
    // proves it is still there, and a stat per entry would double the system calls of the
    // common listing, most of whose entries are regular files. Everything else (directories,
    // links, file systems that give no type) is examined by stat.
    bool regular = entryType == DT_REG;
    if (!regular) {
        struct stat st;
        if (fstatat(at, name, &st, 0) != 0) {
            vornSetErrno(name, "Cannot stat file");
            return 0;
        }
        if (S_ISDIR(st.st_mode)) return VORN_NAME_DIRECTORY;
        regular = S_ISREG(st.st_mode);
    }
    if (regular) {
        int magic = hasSpectrumMagic(at, name);
        if (magic < 0) return 0;
        if (magic == 1) return VORN_NAME_SPECTRUM;
    }
    vornFail(KAP_ERR_NOT_SPECTRUM, "File neither spectrum nor directory");
    return 0;
}

// Opens the directory at path, relative to the directory at.
DIR* openDirAt(int at, const std::string& path) {
    const int fd =
        openat(at, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) close(fd);
    return dir;
}

// The search path as a full path: a relative one lies below the effective user's home
// directory. False when the user has no password entry.
bool fullSearchPath(const std::string& given, std::string* full) {
    if (!given.empty() && given[0] == '/') {
        *full = given;
        return true;
    }
    struct passwd* entry = getpwuid(geteuid());
    if (!entry) return false;
    *full = std::string(entry->pw_dir ? entry->pw_dir : "") + "/" + given;
    return true;
}

// Splits a full wildcard path into the directory the walk starts from and the pattern of
// the rest. Wildcards count only in the given path, never in the home directory put before
// it.
void splitPattern(std::string full, size_t givenLength, std::string* base, std::string* pattern) {
    size_t given_at = full.size() - givenLength;
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    // The full path starts with "/" or has one just before the given path, so a "/"
    // always precedes the wildcard.
    size_t wildcard = full.find_first_of(kWildcards, given_at);
    size_t slash = full.rfind('/', wildcard);
    *base = slash == 0 ? "/" : full.substr(0, slash);
    *pattern = full.substr(slash + 1);
}

// Appends to a list every entry below prefix/entry (relative to the directory at) that
// matches pattern, one component per level. add(path, d_type) returns false to stop.
template <class Add>
bool descendAt(int at, const std::string& prefix, const char* entry, const char* pattern,
               Add& add) {
    std::string path = !prefix.empty() ? prefix + "/" + entry : entry;
    const vornres::ScopedDir dir(openDirAt(at, path));
    if (!dir) {
        vornSetErrno(path.c_str(), "Cannot open directory");
        return true;
    }
    const char* slash = strchr(pattern, '/');
    if (slash) {
        std::string component(pattern, static_cast<size_t>(slash - pattern));
        const char* rest = slash + 1;
        while (struct dirent* d = readdir(dir.get())) {
            if (isDotOrDotDot(d->d_name)) continue;
            if (vornPatternMatch(component.c_str(), d->d_name) == 0 &&
                !descendAt(at, path, d->d_name, rest, add))
                return false;
        }
        return true;
    }
    if (!path.empty()) path += '/';
    while (struct dirent* d = readdir(dir.get())) {
        if (vornPatternMatch(pattern, d->d_name) != 0) continue;
        if (!add(path + d->d_name, d->d_type)) return false;
    }
    return true;
}

// Every entry of a directory read at once (the listing without wildcards).
template <class Add> bool readAll(DIR* dir, Add& add) {
    while (struct dirent* d = readdir(dir))
        if (!add(std::string(d->d_name), d->d_type)) return false;
    return true;
}

int readNames(const char* path, NameRecord** buffer, int size, int* atEnd, int* cookie) {
    KAPerrno = 0;
    if (!path || !buffer || !*buffer || !atEnd || !cookie) {
        vornFailLog(KAP_ERR_PARAMETER, "Invalid argument to vornReadNames", 4, path);
        return static_cast<int>(KAPerrno & 0xFFFF);
    }
    *atEnd = 0;
    NameRecord* start = *buffer;

    // Batches of one listing come from one snapshot; a new listing or path rebuilds it.
    int built = 0;
    if (*cookie == 0 || !pKapNameDir->next || !pKapNameDir->name ||
        strcmp(path, pKapNameDir->name) != 0) {
        built = vornGetNameList(path);
    }

    const char* base = pKapNameDir->directory;
    if (!base) {
        // No base directory was ever set (the user could not be resolved).
        errno = ENOENT;
        vornSetErrno("", "Cannot change to directory");
        return static_cast<int>(KAPerrno & 0xFFFF);
    }
    if (chdir(base) != 0) {
        vornSetErrno(base, "Cannot change to directory");
        return static_cast<int>(KAPerrno & 0xFFFF);
    }
    // A directory that could not be read (or a list cut short) must not pass for an empty
    // or complete listing.
    if (built != 0) {
        if (KAPerrno == 0) vornFail(KAP_ERR_DATA_ACCESS, errmsg);
        return static_cast<int>(KAPerrno & 0xFFFF);
    }

    // The byte budget is the caller's contract: 12 bytes once, then 16 plus the name rounded
    // up to a word per record. A record here is larger than 16 bytes on 64-bit hosts, so the
    // array's real capacity bounds the batch as well and no record lands beyond size bytes.
    long long budget = static_cast<long long>(size) - 12;
    size_t capacity = size > 0 ? static_cast<size_t>(size) / sizeof(NameRecord) : 0;
    int marker = *cookie;
    size_t count = 0;
    int result = 0;
    for (;;) {
        NameEntry* entry = vornGetSpectrumName(marker);
        if (!entry) {
            *atEnd = 1;
            break;
        }
        size_t length = strlen(entry->name);
        budget -= 16 + static_cast<long long>((length + 3) & ~static_cast<size_t>(3));
        if (budget < 0 || count >= capacity) break;
        NameRecord* record = &start[count];
        record->name = entry->name;
        record->kind = entry->kind;
        record->number = entry->number;
        record->next = record + 1;
        marker = entry->number;
        if (++count == VORN_NAMES_BATCH_MAX) break;
    }

    if (count > 0) {
        start[count - 1].next = nullptr;
    } else if (*atEnd) {
        if (capacity > 0) start[0].name = nullptr;
    } else {
        result = static_cast<int>(KAP_ERR_COUNT_TOO_SMALL);
    }

    if (kapDebug & KAP_DEBUG_READNAMES)
        vornDebugMessage("KAP: read names returning cookie = %d\n", *cookie);

    *buffer = count > 0 ? start : nullptr;
    return result;
}

int getNameList(const char* path) {
    // Copied first: path may be the search path the list head owns and is about to free.
    std::string given(path ? path : "");
    clearList();
    listCut = false;
    path = given.c_str();
    if (kapDebug & KAP_DEBUG_NAMELIST) vornDebugMessage("KAP: search path = %s\n", path);

    // The full path is held as a growing string; a path too long for the system is refused
    // by chdir itself (ENAMETOOLONG) and reported like any directory that cannot be entered.
    std::string full;
    if (!fullSearchPath(given, &full)) return -1;

    auto add = appendWalked;
    if (given.find_first_of(kWildcards) == std::string::npos) {
        // A list is never built from whatever directory happened to be current: when the
        // base cannot be entered there is no list, and the read reports the chdir failure.
        if (vornInitNameDir(full.c_str(), path) != 0) return -1;
        const vornres::ScopedDir dir(opendir("."));
        if (!dir) {
            vornSetErrno(path, "Cannot open directory");
            return vornFail(KAP_ERR_DATA_ACCESS, "Cannot find list of spectra");
        }
        kucky = 0;
        readAll(dir.get(), add);
        last_marker = 0;
        last_entry = pKapNameDir->next;
        return listCut ? -1 : 0;
    }

    std::string base, pattern;
    splitPattern(full, given.size(), &base, &pattern);
    if (vornInitNameDir(base.c_str(), path) != 0) return -1;
    kucky = 0;
    descendAt(AT_FDCWD, std::string(), "", pattern.c_str(), add);
    last_marker = 0;
    last_entry = pKapNameDir->next;
    return listCut ? -1 : 0;
}

// Lists path as the list above holds it, without the list and without changing the working
// directory: every walk is relative to a descriptor of the base directory.
int listNames(const char* path, int (*visit)(void*, const char*, int), void* context) {
    const std::string given(path);
    std::string full, base, pattern;
    if (!fullSearchPath(given, &full)) {
        errno = ENOENT;
        vornSetErrno("", "Cannot change to directory");
        return KAP_ERROR;
    }
    const bool wild = given.find_first_of(kWildcards) != std::string::npos;
    if (wild)
        splitPattern(full, given.size(), &base, &pattern);
    else
        base = full;
    const vornres::ScopedFd at(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) {
        vornSetErrno(base.c_str(), "Cannot change to directory");
        return KAP_ERROR;
    }
    // Classified as the list hands entries out: after the walk, in the walk's order.
    std::vector<std::pair<std::string, int>> entries;
    auto add = [&entries](const std::string& name, int entryType) {
        entries.emplace_back(name, entryType);
        return true;
    };
    if (wild) {
        descendAt(at.get(), std::string(), "", pattern.c_str(), add);
    } else {
        DIR* dir = openDirAt(at.get(), std::string());
        if (!dir) {
            vornSetErrno(path, "Cannot open directory");
            return vornFail(KAP_ERR_DATA_ACCESS, "Cannot find list of spectra");
        }
        const vornres::ScopedDir owned(dir);
        readAll(dir, add);
    }
    for (const auto& e : entries) {
        const int kind = classify(at.get(), e.first.c_str(), e.second);
        if (kind != 0 && visit(context, e.first.c_str(), kind) != 0) break;
    }
    vornSucceed();
    return KAP_OK;
}

} // namespace

extern "C" {

VORN_EXPORT NameEntry* current = nullptr;
VORN_EXPORT NameEntry* last = nullptr;
VORN_EXPORT int kucky = 0;

VORN_EXPORT int vornReadNames(const char* path, NameRecord** buffer, int size, int* atEnd,
                              int* cookie) {
    try {
        return readNames(path, buffer, size, atEnd, cookie);
    } catch (...) {
        setOutOfMemory();
        return static_cast<int>(KAPerrno & 0xFFFF);
    }
}

VORN_EXPORT int vornGetNameList(const char* path) {
    try {
        return getNameList(path);
    } catch (...) {
        setOutOfMemory();
        return -1;
    }
}

VORN_EXPORT int vornInitNameDir(const char* directory, const char* path) {
    free(pKapNameDir->directory);
    free(pKapNameDir->name);
    pKapNameDir->directory = directory ? copyText(directory, strlen(directory)) : nullptr;
    pKapNameDir->name = path ? copyText(path, strlen(path)) : nullptr;
    if (!pKapNameDir->directory) {
        errno = directory ? ENOMEM : ENOENT;
        vornSetErrno(directory ? directory : "", "Cannot change to directory");
        return -1;
    }
    int result = chdir(pKapNameDir->directory);
    if (result != 0) vornSetErrno(pKapNameDir->directory, "Cannot change to directory");
    return result;
}

VORN_EXPORT int vornDescendDir(const char* prefix, const char* entry, const char* pattern) {
    try {
        auto add = appendWalked;
        descendAt(AT_FDCWD, prefix ? prefix : "", entry ? entry : "", pattern ? pattern : "", add);
    } catch (...) {
        setOutOfMemory();
    }
    return -1;
}

VORN_EXPORT NameEntry* vornGetSpectrumName(int marker) {
    int position;
    NameEntry* entry;
    if (marker < last_marker) {
        position = 0;
        entry = pKapNameDir->next;
    } else {
        position = last_marker;
        entry = last_entry;
    }
    while (entry && position < marker) {
        entry = entry->next;
        ++position;
    }

    for (; entry; entry = entry->next, ++position) {
        entry->kind = classify(AT_FDCWD, entry->name, entry->entryType);
        if (entry->kind != 0) break;
    }

    last_marker = position;
    last_entry = entry;
    return entry;
}

VORN_EXPORT int vornListNames(const char* path,
                              int (*visit)(void* context, const char* entry, int kind),
                              void* context) {
    if (!path || !visit)
        return vornFailLog(KAP_ERR_PARAMETER, "Invalid argument to vornListNames", 4, path);
    try {
        return listNames(path, visit, context);
    } catch (...) {
        return vornFail(KAP_ERR_DATA_ACCESS, "Out of memory");
    }
}

VORN_EXPORT void vornFreeNext(NameEntry* entry) {
    if (!entry) return;
    if (entry == pKapNameDir) {
        // The head is static and owns only its texts: free what follows it.
        entry = pKapNameDir->next;
    }
    // Cut the list before entry so that no link is left dangling, and keep the cursors and
    // the cached position on entries that survive.
    NameEntry* before = pKapNameDir;
    while (before && before->next != entry)
        before = before->next;
    if (before) before->next = nullptr;
    current = last = before ? before : pKapNameDir;
    bool cacheFreed = false;
    while (entry) {
        NameEntry* next = entry->next;
        if (entry == last_entry) cacheFreed = true;
        free(entry->name);
        free(entry->directory);
        free(entry);
        entry = next;
    }
    if (cacheFreed) {
        last_marker = 0;
        last_entry = pKapNameDir->next;
    }
}

} // extern "C"
