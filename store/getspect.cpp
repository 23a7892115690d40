/*
 * getspect.cpp -- access to the spectrum header of the mapped file.
 */
#include "store/vornstore.h"

extern "C" {

VORN_EXPORT int vornHeaderSwapped(const SpectrumHeader*) { return 0; }
VORN_EXPORT int32_t vornHeaderWord(const SpectrumHeader*, const int32_t* field) { return *field; }
VORN_EXPORT void vornSetHeaderWord(SpectrumHeader*, int32_t* field, int32_t value) { *field = value; }
VORN_EXPORT SpectrumHeader* vornGetHeader(DirectDescriptor* desc) { return desc ? desc->header : nullptr; }
VORN_EXPORT int32_t vornGetCountLength(const SpectrumHeader*, int) { return -1; }
VORN_EXPORT SpectrumHeader* vornGetSpecptr(DirectDescriptor*) { return nullptr; }
VORN_EXPORT SpectrumHeader* vornGetSpectrum(DirectDescriptor*) { return nullptr; }
VORN_EXPORT int vornPutSpectrum(DirectDescriptor*, void*, int32_t) { return 0; }

}
