/*
 * window2 -- the entry of every read of counts: plain or block-compressed windows.
 */
#include "window/vornwindow.h"

extern "C" {

VORN_EXPORT void* vornGetWindow2(const void*, void*, const void*, int32_t, int32_t, int32_t*,
                                 int32_t*, int32_t*, int32_t, int32_t, uint32_t*) {
    return nullptr;
}

} // extern "C"
