/*
 * mapping.cpp -- shared memory mapping of the current spectrum file.
 */
#include "store/vornstore.h"

extern "C" {

VORN_EXPORT int vornMapFile(DirectDescriptor*) { return -1; }
VORN_EXPORT int vornUnmapFile(DirectDescriptor*) { return 0; }
VORN_EXPORT int vornSyncFile(DirectDescriptor*, void*, uint32_t) { return 0; }

}
