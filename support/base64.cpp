/*
 * base64.cpp -- Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
 *
 * Three encoders give the same bytes: a scalar one that every host runs, and SSSE3 and AVX2
 * ones chosen once at run time, so that one build serves every x86-64 host. The vector
 * encoders turn 12 (SSSE3) or 24 (AVX2) input bytes into 16 or 32 characters per step and
 * leave whatever is left at the end to the scalar one.
 */
#include "support/vornsupport.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_BASE64_X86 1
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The two characters of every 12-bit value, so that a 3-byte group costs two lookups. */
struct Pairs {
    char pair[4096][2];
};

constexpr Pairs makePairs() {
    Pairs t{};
    for (int v = 0; v < 4096; ++v) {
        t.pair[v][0] = kAlphabet[v >> 6];
        t.pair[v][1] = kAlphabet[v & 63];
    }
    return t;
}

constexpr Pairs kPairs = makePairs();

uint64_t loadBigEndian64(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

void encodeScalar(const unsigned char* in, size_t n, char* out) {
    const auto& pairs = kPairs.pair;
    size_t i = 0;
    /* Two groups per step from one 8-byte load; its last 2 bytes are not used, so the loop
     * stops while 8 bytes remain readable. */
    for (; i + 8 <= n; i += 6, out += 8) {
        uint64_t w = loadBigEndian64(in + i) >> 16;
        std::memcpy(out, pairs[(w >> 36) & 0xFFF], 2);
        std::memcpy(out + 2, pairs[(w >> 24) & 0xFFF], 2);
        std::memcpy(out + 4, pairs[(w >> 12) & 0xFFF], 2);
        std::memcpy(out + 6, pairs[w & 0xFFF], 2);
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, pairs[v >> 12], 2);
        std::memcpy(out + 2, pairs[v & 0xFFF], 2);
    }
    if (i < n) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < n) v |= uint32_t(in[i + 1]) << 8;
        std::memcpy(out, pairs[v >> 12], 2);
        std::memcpy(out + 2, pairs[v & 0xFFF], 2);
        out[3] = '=';
        if (i + 1 == n) out[2] = '=';
    }
}

#ifdef VORN_BASE64_X86

/*
 * Both vector encoders work on 128-bit lanes holding four 3-byte groups in their low 12
 * bytes. A shuffle puts each group's bytes s0 s1 s2 into a 32-bit lane as s1 s0 s2 s1, so
 * that the four 6-bit indices sit at fixed bit positions of its two 16-bit halves; two
 * multiplies move them into one byte each. The indices become characters by adding an
 * offset that depends only on which of five alphabet ranges the index falls in.
 */

__attribute__((target("ssse3"))) inline __m128i indices128(__m128i in) {
    in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m128i ac =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i bd =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    return _mm_or_si128(ac, bd);
}

/* Offsets by range: 0..25 'A', 26..51 'a' - 26, 52..61 '0' - 52, 62 '+' - 62, 63 '/' - 63.
 * The saturating subtraction maps 0..51 to 0 and 52..63 to 1..12; indices below 26 are then
 * moved to slot 13. */
__attribute__((target("ssse3"))) inline __m128i characters128(__m128i idx) {
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    __m128i slot = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    slot = _mm_or_si128(slot, _mm_and_si128(upper, _mm_set1_epi8(13)));
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, slot), idx);
}

__attribute__((target("ssse3"))) void encodeSsse3(const unsigned char* in, size_t n, char* out) {
    size_t i = 0;
    /* Each step loads 16 bytes and uses 12. */
    for (; i + 16 <= n; i += 12, out += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), characters128(indices128(v)));
    }
    encodeScalar(in + i, n - i, out);
}

__attribute__((target("avx2"))) inline __m256i characters256(__m256i in) {
    in =
        _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,
                                                10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(ac, bd);
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    __m256i slot = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    slot = _mm256_or_si256(slot, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, slot), idx);
}

__attribute__((target("avx2"))) void encodeAvx2(const unsigned char* in, size_t n, char* out) {
    size_t i = 0;
    /* Each step loads 16 bytes at i and at i + 12 and uses 12 of each, so 28 must be
     * readable. */
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), characters256(v));
    }
    encodeSsse3(in + i, n - i, out);
}

int bestLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return VORN_BASE64_AVX2;
    if (__builtin_cpu_supports("ssse3")) return VORN_BASE64_SSSE3;
    return VORN_BASE64_SCALAR;
}

#else

int bestLevel() {
    return VORN_BASE64_SCALAR;
}

#endif

using Encoder = void (*)(const unsigned char*, size_t, char*);

Encoder encoderFor(int level) {
    switch (level) {
    case VORN_BASE64_SCALAR:
        return encodeScalar;
#ifdef VORN_BASE64_X86
    case VORN_BASE64_SSSE3:
        return encodeSsse3;
    case VORN_BASE64_AVX2:
        return encodeAvx2;
#endif
    default:
        return nullptr;
    }
}

/* Chosen on first use rather than at load time, so that no constructor runs in a library
 * that a program may load without ever encoding. */
int chosenLevel = -1;

} // namespace

extern "C" {

VORN_EXPORT int vornBase64Level(void) {
    if (chosenLevel < 0) chosenLevel = bestLevel();
    return chosenLevel;
}

VORN_EXPORT void vornBase64Encode(const unsigned char* in, size_t n, char* out) {
    encoderFor(vornBase64Level())(in, n, out);
}

VORN_EXPORT int vornBase64EncodeWith(int level, const unsigned char* in, size_t n, char* out) {
    if (level < VORN_BASE64_SCALAR || level > vornBase64Level()) return -1;
    Encoder encoder = encoderFor(level);
    if (!encoder) return -1;
    encoder(in, n, out);
    return 0;
}

} // extern "C"
