/*
 * fuzz_rle.cpp -- the run-length decoders against each other and against the encoder.
 *
 * The first two bytes give the decoded length the checked decoder is held to; the rest is
 * the encoded stream.  Where the checked decoder accepts the stream, the unbounded one must
 * write exactly that many bytes, the same ones; and whatever bytes come in must survive
 * encoding and checked decoding unchanged.
 */
#include "support/vornsupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned outsize = unsigned(data[0]) << 8 | data[1];
    const uint8_t* stream = data + 2;
    const unsigned insize = unsigned(size - 2);

    std::vector<uint8_t> checked(outsize);
    if (RLE_UncompressChecked(stream, insize, checked.data(), outsize) == 0) {
        // Exactly outsize bytes: anything more runs off this buffer under the sanitizer.
        std::vector<uint8_t> plain(outsize);
        RLE_Uncompress(stream, plain.data(), insize);
        if (plain != checked) std::abort();
    }

    std::vector<uint8_t> encoded(RLE_MAX_ENCODED(unsigned(size)));
    const unsigned n = RLE_Compress(data, encoded.data(), unsigned(size));
    std::vector<uint8_t> back(size);
    if (RLE_UncompressChecked(encoded.data(), n, back.data(), unsigned(size)) != 0) std::abort();
    if (std::memcmp(back.data(), data, size) != 0) std::abort();
    return 0;
}
