/*
 * snames.cpp -- the list of spectrum and directory names under a search path.
 */
#include "support/vornsupport.h"

extern "C" {

VORN_EXPORT NameEntry* current = nullptr;
VORN_EXPORT NameEntry* last = nullptr;
VORN_EXPORT int kucky = 0;

VORN_EXPORT int vornReadNames(const char*, NameRecord** buffer, int, int* atEnd, int*) {
    if (buffer) *buffer = nullptr;
    if (atEnd) *atEnd = 1;
    return 0;
}

VORN_EXPORT int vornGetNameList(const char*) { return -1; }

VORN_EXPORT int vornInitNameDir(const char*, const char*) { return -1; }

VORN_EXPORT int vornDescendDir(const char*, const char*, const char*) { return -1; }

VORN_EXPORT NameEntry* vornGetSpectrumName(int) { return nullptr; }

VORN_EXPORT void vornFreeNext(NameEntry*) {}

} // extern "C"
