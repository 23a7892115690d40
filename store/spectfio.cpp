/*
 * spectfio.cpp -- name resolution, plain file operations and count space.
 */
#include "store/vornstore.h"

extern "C" {

VORN_EXPORT DirectDescriptor DirectDesc = {nullptr, nullptr, -1, 0, 0, 0, 0, nullptr, nullptr, 0};

VORN_EXPORT DirectDescriptor* vornParsePathname(const char*) { return &DirectDesc; }
VORN_EXPORT int vornOpenFile(DirectDescriptor*) { return -1; }
VORN_EXPORT int vornCreateFile(DirectDescriptor*) { return -1; }
VORN_EXPORT int vornDeleteFile(DirectDescriptor*) { return -1; }
VORN_EXPORT int vornTestFile(DirectDescriptor*) { return -1; }
VORN_EXPORT int vornTestSpectrumFile(DirectDescriptor*) { return -1; }
VORN_EXPORT int vornIsDir(const char*) { return -1; }
VORN_EXPORT int vornCloseFile(DirectDescriptor*) { return 0; }
VORN_EXPORT char* vornExtendSpectrum(DirectDescriptor*, int32_t) { return nullptr; }
VORN_EXPORT SpectrumHeader* vornTruncateSpectrum(DirectDescriptor*, int32_t) { return nullptr; }
VORN_EXPORT int vornAllocateCountSpace(DirectDescriptor*, int) { return -1; }
VORN_EXPORT int vornDeallocateCountSpace(DirectDescriptor*, int) { return -1; }
VORN_EXPORT int vornClearCountSpace(DirectDescriptor*, int) { return -1; }
VORN_EXPORT char* vornCountPointer(DirectDescriptor*, int, int32_t*) { return nullptr; }

}
