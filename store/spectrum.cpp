/*
 * spectrum.cpp -- operations on a spectrum as a whole: creation, lookup, deletion,
 * zeroing, byte order, array options, and the reads and writes of counts.
 */
#include "store/vornstore.h"

VORN_EXPORT int vornCreateSpectrum(const char*, int32_t, const int32_t*, const int32_t*, int32_t,
                                   int32_t, int32_t, int32_t) {
    return KAP_ERROR;
}
VORN_EXPORT SpectrumHeader* vornLookupSpectrum(const char*, SpectrumDescription*) {
    return nullptr;
}
VORN_EXPORT int vornDeleteSpectrum(const char*) {
    return KAP_ERROR;
}
VORN_EXPORT int vornZeroSpectrum(const char*, int32_t) {
    return KAP_ERROR;
}
VORN_EXPORT int vornEndianSpectrum(const char*, int32_t*) {
    return KAP_ERROR;
}
VORN_EXPORT int vornChangeArrayOptions(const char*, int32_t, int32_t, int32_t) {
    return KAP_ERROR;
}
VORN_EXPORT int vornWriteSpectrum(const char*, int32_t, int32_t, int32_t, const int32_t*,
                                  const int32_t*, int32_t, void*, uint32_t*) {
    return KAP_ERROR;
}
VORN_EXPORT int vornReadSpectrum(const char*, int32_t, int32_t, int32_t, const int32_t*,
                                 const int32_t*, const int32_t*, int32_t, void*, uint32_t*) {
    return KAP_ERROR;
}
