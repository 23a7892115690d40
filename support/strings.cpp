/*
 * strings.cpp -- descriptive strings kept in the string area of a spectrum file.
 */
#include "support/vornsupport.h"

extern "C" {

VORN_EXPORT int vornWriteString(const char*, int, unsigned, unsigned, const char*) {
    return KAP_ERROR;
}

VORN_EXPORT int vornReadStringBounded(const char*, int, unsigned, unsigned* length, char*,
                                      unsigned) {
    if (length) *length = 0;
    return KAP_ERROR;
}

VORN_EXPORT int vornReadString(const char* name, int kind, unsigned number, unsigned* length,
                               char* buffer) {
    return vornReadStringBounded(name, kind, number, length, buffer, ~0u);
}

} // extern "C"
