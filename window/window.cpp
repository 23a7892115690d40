/*
 * window -- run converters and rectangular windows over stored arrays.
 */
#include "window/vornwindow.h"

extern "C" {

VORN_EXPORT void byte_swap_buffer(void*, int32_t, int32_t) {}

VORN_EXPORT void* vornRetype(uint32_t, const void*, void* destination, int32_t, int32_t, int32_t,
                             uint32_t*) {
    return destination;
}

VORN_EXPORT void* vornRetype1(uint32_t, const void*, void* destination, int32_t, int32_t,
                              uint32_t*) {
    return destination;
}

VORN_EXPORT int64_t vornWindowEnd(const void*, int32_t, const int32_t*, const int32_t*) {
    return -1;
}

VORN_EXPORT uint32_t vornGetIndex(uint32_t, const uint32_t*, const int32_t*, const int32_t*,
                                  int32_t) {
    return 0;
}

VORN_EXPORT int32_t vornNextRow(uint32_t*, const int32_t*, const int32_t*, int32_t) {
    return -1;
}

VORN_EXPORT void* vornMakeWindow(const void*, void*, const void*, int32_t, int32_t, const int32_t*,
                                 const int32_t*, int32_t, int32_t, uint32_t*) {
    return nullptr;
}

VORN_EXPORT int32_t vornPutWindow(void*, const void*, const void*, int32_t, int32_t, const int32_t*,
                                  const int32_t*, int32_t, int32_t, uint32_t*) {
    return KAP_ERROR;
}

} // extern "C"
