/*
 * tempname.h -- the hidden names under which a new spectrum file is built when the file
 * system cannot make it unnamed. The store makes them; listings skip them, since such a file
 * is not yet (or never will be) a spectrum of its own. Internal to the library.
 */
#ifndef VORN_TEMPNAME_H
#define VORN_TEMPNAME_H

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorntemp {

constexpr char kPrefix[] = ".vorn-";
constexpr char kSuffix[] = ".new";
constexpr size_t kDigits = 16;

/* The name for 64 random bits; out holds at least 32 bytes. */
inline void makeName(char* out, size_t size, uint64_t bits) {
    snprintf(out, size, "%s%016llx%s", kPrefix, static_cast<unsigned long long>(bits), kSuffix);
}

/* Whether the last component of path is such a name. */
inline bool isTempName(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
    if (strlen(name) != prefix + kDigits + suffix) return false;
    if (memcmp(name, kPrefix, prefix) != 0) return false;
    if (memcmp(name + prefix + kDigits, kSuffix, suffix) != 0) return false;
    for (size_t i = prefix; i < prefix + kDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

} // namespace vorntemp

#endif /* VORN_TEMPNAME_H */
