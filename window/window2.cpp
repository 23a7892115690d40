/*
 * window2 -- the entry of every read of counts: a plain window in the file's byte order, or
 * a block-compressed one (host order) through the compressed read of the stored type.
 */
#include "window/windowint.h"

using namespace vornwin;

namespace {

using ResizeFn = void* (*)(const void*, void*, const void*, int32_t, int32_t, int32_t*, int32_t*,
                           int32_t*, int32_t, int32_t, uint32_t*);

// Indexed by the stored element type code.
const ResizeFn resize[VORN_NTYPES] = {vornResize2_uchar, vornResize2_char,   vornResize2_uint16,
                                      vornResize2_int16, vornResize2_uint32, vornResize2_int32,
                                      vornResize2_float};

} // namespace

extern "C" {

// Takes one of three paths. If any factor is above 1, the whole read goes to the stored type's
// resize routine. If a window of more than one dimension is not one run, vornMakeWindow gathers
// it. Otherwise the run is converted by a single vornRetype call.
VORN_EXPORT void* vornGetWindow2(const void* array, void* destination, const void* header,
                                 int32_t arrayType, int32_t destType, int32_t* windowBase,
                                 int32_t* windowRange, int32_t* factors, int32_t offset,
                                 int32_t count, uint32_t* status) {
    Geometry g;
    if (!loadGeometry(header, g)) return nullptr;
    const bool debug = (kapDebug & KAP_DEBUG_WINDOW) != 0;
    // Factors below 2, zero and negative included, are rewritten to 1 in the caller's array. The
    // first factor still above 1 then sends the read down the compressed path.
    if (g.dims >= 1 && factors != nullptr) {
        for (int d = 0; d < g.dims; ++d)
            if (factors[d] < 2) factors[d] = 1;
        for (int d = 0; d < g.dims; ++d) {
            if (factors[d] > 1) {
                if (debug) vornDebugMessage("vornGetWindow2: Compressing by %d\n", factors[d]);
                // The type is checked here because it indexes the resize table, and checkTransfer
                // has not run on this path.
                if (!validType(arrayType)) {
                    vornFailLog(KAP_ERR_PARAMETER, "Invalid element type");
                    return nullptr;
                }
                return resize[arrayType](array, destination, header, arrayType, destType,
                                         windowBase, windowRange, factors, offset, count, status);
            }
        }
    }
    uint64_t elements;
    if (!checkTransfer(g, arrayType, destType, array, destination, windowBase, windowRange, offset,
                       elements))
        return nullptr;
    // A one-dimensional window is always one run, so only windows with more than one dimension
    // need the test.
    if (g.dims > 1 && !isContiguous(g, windowBase, windowRange))
        return vornMakeWindow(array, destination, header, arrayType, destType, windowBase,
                              windowRange, offset, count, status);

    if (debug) vornDebugMessage("Get window from contiguous block\n");
    uint32_t coords[kMaxDims];
    for (int d = 0; d < g.dims; ++d)
        coords[d] = uint32_t(windowBase[d]);
    const uint32_t index = indexOf(g, coords);
    const int32_t size = kElemSize[arrayType];
    if (debug)
        vornDebugMessage("vornGetWindow2: Spectrum %p, start %d, offset %d => %d\n", array,
                         int32_t(index), offset,
                         int32_t((index + uint32_t(offset)) * uint32_t(size)));
    // Gives zero for a count of zero or less, or for an offset at or past the end. With 10
    // elements, offset 8 and count 5, the result is 2.
    const uint32_t n = clampCount(elements, offset, count);
    const uint8_t* first = static_cast<const uint8_t*>(array);
    // When n is zero the pointer stays at the array start, so no address past the window is
    // formed.
    if (n > 0) first += (size_t(index) + size_t(offset)) * size_t(size);
    return vornRetype(g.magic, first, destination, int32_t(n), arrayType, destType, status);
}

} // extern "C"
