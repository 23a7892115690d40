/*
 * rle.cpp -- byte-oriented run-length codec used for run-length read transfers.
 *
 * Stream: the marker byte M, then tokens. A byte other than M stands for itself; M c
 * (c <= 2) is c + 1 copies of M; M c B (3 <= c <= 127) is c + 1 copies of B; M h l B
 * (h >= 128) is ((h & 0x7F) * 256 + l) + 1 copies of B. The stream carries no length,
 * so the decoded size travels separately.
 */
#include "support/vornsupport.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One token never stands for more than this many bytes: 15 bits of count plus one.
constexpr unsigned int kMaxRun = 32768;

// Emits a run of n (1..kMaxRun) copies of b and returns the advanced output position.
// Runs shorter than four cost less as literals than as a token.
inline unsigned char* writeRep(unsigned char* o, unsigned char marker, unsigned char b,
                               unsigned int n) {
    if (n >= 4) {
        const unsigned int k = n - 1;
        *o++ = marker;
        if (k >= 128) {
            *o++ = static_cast<unsigned char>(0x80u | (k >> 8));
            *o++ = static_cast<unsigned char>(k & 0xFFu);
        } else {
            *o++ = static_cast<unsigned char>(k);
        }
        *o++ = b;
    } else if (b == marker) {
        *o++ = marker;
        *o++ = static_cast<unsigned char>(n - 1);
    } else {
        for (unsigned int i = 0; i < n; ++i)
            *o++ = b;
    }
    return o;
}

// Whether a literal stretch ends at q: q holds the marker, or begins a run of four or more
// (runs of two or three cost the same either way, so they stay literals).
inline bool endsLiterals(const unsigned char* q, const unsigned char* end, unsigned char m) {
    return *q == m || (end - q >= 4 && q[1] == q[0] && q[2] == q[0] && q[3] == q[0]);
}

// The first position from p on where the literals end, or end. Dense counts are mostly
// literals, so they are tested 16 positions at a time: each lane compares its byte with the
// marker and with the three bytes after it, all of which lie before end.
const unsigned char* literalsEnd(const unsigned char* p, const unsigned char* end,
                                 unsigned char m) {
    const unsigned char* q = p;
#if defined(__SSE2__)
    const __m128i marker = _mm_set1_epi8(static_cast<char>(m));
    while (end - q >= 19) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 3));
        const __m128i run = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(a, c)),
                                          _mm_cmpeq_epi8(a, d));
        const int hits = _mm_movemask_epi8(_mm_or_si128(run, _mm_cmpeq_epi8(a, marker)));
        if (hits != 0) return q + __builtin_ctz(static_cast<unsigned>(hits));
        q += 16;
    }
#endif
    while (q < end && !endsLiterals(q, end, m))
        ++q;
    return q;
}

// Bytes from p, in whole groups of 32 and at most limit, that all equal b: the first group
// holding any other byte ends the count, and the caller finishes the stretch in smaller steps.
inline size_t equalGroups(const unsigned char* p, size_t limit, unsigned char b) {
    size_t n = 0;
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(b));
    for (; n + 32 <= limit; n += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n + 16));
        const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(x, pattern), _mm_cmpeq_epi8(y, pattern));
        if (_mm_movemask_epi8(same) != 0xFFFF) break;
    }
#else
    (void)p;
    (void)limit;
    (void)b;
#endif
    return n;
}

// Stretches of one repeated byte that the histogram pass has already read, so that the
// encoding pass need not read them again: a sparse spectrum is mostly such stretches, and
// both passes are bound by memory bandwidth. Only long ones are kept, as many as fit; the
// encoding pass verifies whatever is not recorded.
class Stretches {
  public:
    static constexpr unsigned kMinLength = 256;

    void record(unsigned int start, unsigned int stop) {
        if (stop - start >= kMinLength && count_ < kCapacity) list_[count_++] = {start, stop};
    }

    // Bytes from position at on that are known to repeat the byte at `at`, at most limit.
    // Positions must be asked in increasing order.
    size_t knownFrom(unsigned int at, size_t limit) {
        while (next_ < count_ && list_[next_].stop <= at)
            ++next_;
        if (next_ == count_ || list_[next_].start > at) return 0;
        const size_t known = list_[next_].stop - at;
        return known < limit ? known : limit;
    }

  private:
    static constexpr unsigned kCapacity = 512;
    struct Range {
        unsigned int start, stop;
    };
    Range list_[kCapacity];
    unsigned count_ = 0, next_ = 0;
};

enum class Decode { Ok, Truncated, Overflow };

// Shared decoder. Never reads past insize; writes at most outsize bytes when bounded.
// *written receives the decoded length so far.
template <bool Bounded>
Decode decode(const unsigned char* in, size_t insize, unsigned char* out, size_t outsize,
              size_t* written) {
    size_t w = 0;
    Decode result = Decode::Ok;
    if (insize == 0) {
        *written = 0;
        return result;
    }
    const unsigned char marker = in[0];
    const unsigned char* p = in + 1;
    const unsigned char* const end = in + insize;
    while (p < end) {
        // Literals: everything up to the next marker goes across in one copy.
        const unsigned char* next =
            static_cast<const unsigned char*>(memchr(p, marker, static_cast<size_t>(end - p)));
        const size_t lit = static_cast<size_t>((next ? next : end) - p);
        if (lit) {
            if (Bounded && lit > outsize - w) {
                result = Decode::Overflow;
                break;
            }
            memcpy(out + w, p, lit);
            w += lit;
            p += lit;
        }
        if (!next) break;
        // A token: p points at the marker.
        if (end - p < 2) {
            result = Decode::Truncated;
            break;
        }
        const unsigned int c = p[1];
        size_t copies;
        unsigned char b;
        if (c <= 2) {
            copies = c + 1;
            b = marker;
            p += 2;
        } else if (c < 128) {
            if (end - p < 3) {
                result = Decode::Truncated;
                break;
            }
            copies = c + 1;
            b = p[2];
            p += 3;
        } else {
            if (end - p < 4) {
                result = Decode::Truncated;
                break;
            }
            copies = ((c & 0x7Fu) << 8 | p[2]) + 1;
            b = p[3];
            p += 4;
        }
        if (Bounded && copies > outsize - w) {
            result = Decode::Overflow;
            break;
        }
        memset(out + w, b, copies);
        w += copies;
    }
    *written = w;
    return result;
}

} // namespace

VORN_EXPORT unsigned int RLE_Compress(const unsigned char* in, unsigned char* out,
                                      unsigned int insize) {
    if (insize == 0 || !in || !out) return 0;

    // The least frequent byte value escapes runs, so lone occurrences of it (the only
    // bytes that grow) are as rare as possible; ties go to the lowest value. Each of the
    // eight byte positions of a word counts into its own table: counts repeat the same byte
    // at the same place in every word (the zero high bytes of small 32-bit counts), and
    // increments of one counter would otherwise wait on each other. Eight equal bytes -- the
    // common case in sparse spectra -- are counted in one step.
    uint32_t counts[8][256] = {};
    Stretches stretches;
    unsigned int i = 0;
    // Remaining lengths rather than i + 8, which would wrap for inputs near 4 GiB.
    while (insize - i >= 8) {
        uint64_t w, same;
        memcpy(&w, in + i, sizeof w);
        memset(&same, in[i], sizeof same);
        if (w == same) {
            unsigned int j = i + 8;
            j += static_cast<unsigned int>(equalGroups(in + j, insize - j, in[i]));
            for (; insize - j >= 8; j += 8) {
                memcpy(&w, in + j, sizeof w);
                if (w != same) break;
            }
            counts[0][in[i]] += j - i;
            stretches.record(i, j);
            i = j;
            continue;
        }
        ++counts[0][w & 0xFF];
        ++counts[1][(w >> 8) & 0xFF];
        ++counts[2][(w >> 16) & 0xFF];
        ++counts[3][(w >> 24) & 0xFF];
        ++counts[4][(w >> 32) & 0xFF];
        ++counts[5][(w >> 40) & 0xFF];
        ++counts[6][(w >> 48) & 0xFF];
        ++counts[7][w >> 56];
        i += 8;
    }
    for (; i < insize; ++i)
        ++counts[0][in[i]];
    unsigned int marker = 0;
    uint32_t least = UINT32_MAX;
    for (unsigned int v = 0; v < 256; ++v) {
        uint32_t c = 0;
        for (int k = 0; k < 8; ++k)
            c += counts[k][v];
        if (c < least) {
            least = c;
            marker = v;
        }
    }
    const unsigned char m = static_cast<unsigned char>(marker);

    unsigned char* o = out;
    *o++ = m;
    const unsigned char* p = in;
    const unsigned char* const end = in + insize;
    while (p < end) {
        // Literals: everything before the next marker byte or the next run of four or
        // more goes across in one copy (runs of two or three cost the same either way).
        const unsigned char* q = literalsEnd(p, end, m);
        if (q != p) {
            memcpy(o, p, static_cast<size_t>(q - p));
            o += q - p;
            p = q;
        }
        if (p == end) break;
        // A run (of four or more, or of the marker at any length), at most one token's
        // worth; a longer run continues as the next token.
        const unsigned char b = *p;
        const size_t avail = static_cast<size_t>(end - p);
        const size_t limit = avail < kMaxRun ? avail : kMaxRun;
        // A recorded stretch counts only when it repeats this run's byte: a lone marker may
        // sit right before a stretch of another byte.
        const size_t known =
            limit > 1 && p[1] == b
                ? stretches.knownFrom(static_cast<unsigned int>(p + 1 - in), limit - 1)
                : 0;
        size_t n = 1 + known + equalGroups(p + 1 + known, limit - 1 - known, b);
        uint64_t pattern;
        memset(&pattern, b, sizeof pattern);
        for (uint64_t w; n + 8 <= limit; n += 8) {
            memcpy(&w, p + n, sizeof w);
            if (w != pattern) break;
        }
        while (n < limit && p[n] == b)
            ++n;
        o = writeRep(o, m, b, static_cast<unsigned int>(n));
        p += n;
    }
    return static_cast<unsigned int>(o - out);
}

VORN_EXPORT void RLE_Uncompress(const unsigned char* in, unsigned char* out, unsigned int insize) {
    if (!in || !out) return;
    size_t written;
    // Unbounded by contract: the caller sized out for the decoded length. A token cut
    // short by the end of the input is dropped rather than read past insize.
    (void)decode<false>(in, insize, out, 0, &written);
}

VORN_EXPORT int RLE_UncompressChecked(const unsigned char* in, unsigned int insize,
                                      unsigned char* out, unsigned int outsize) {
    if ((insize && !in) || (outsize && !out)) return -1;
    size_t written;
    if (decode<true>(in, insize, out, outsize, &written) != Decode::Ok) return -1;
    return written == outsize ? 0 : -1;
}
