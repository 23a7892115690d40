/*
 * rle.cpp -- byte-oriented run-length codec used for run-length read transfers.
 */
#include "support/vornsupport.h"

VORN_EXPORT unsigned int RLE_Compress(const unsigned char* in, unsigned char* out,
                                      unsigned int insize) {
    (void)in;
    (void)out;
    (void)insize;
    return 0;
}

VORN_EXPORT void RLE_Uncompress(const unsigned char* in, unsigned char* out, unsigned int insize) {
    (void)in;
    (void)out;
    (void)insize;
}

VORN_EXPORT int RLE_UncompressChecked(const unsigned char* in, unsigned int insize,
                                      unsigned char* out, unsigned int outsize) {
    (void)in;
    (void)out;
    (void)insize;
    (void)outsize;
    return -1;
}
