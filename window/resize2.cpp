/*
 * resize2 -- block-maximum compressed reads, one member per stored element type.
 */
#include "window/vornwindow.h"

#define VORN_RESIZE_STUB(name)                                                                     \
    VORN_EXPORT void* name(const void*, void*, const void*, int32_t, int32_t, int32_t*, int32_t*,  \
                           int32_t*, int32_t, int32_t, uint32_t*) {                                \
        return nullptr;                                                                            \
    }

extern "C" {
VORN_RESIZE_STUB(vornResize2_uchar)
VORN_RESIZE_STUB(vornResize2_char)
VORN_RESIZE_STUB(vornResize2_uint16)
VORN_RESIZE_STUB(vornResize2_int16)
VORN_RESIZE_STUB(vornResize2_uint32)
VORN_RESIZE_STUB(vornResize2_int32)
VORN_RESIZE_STUB(vornResize2_float)
} // extern "C"
