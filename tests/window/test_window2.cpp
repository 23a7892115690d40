// Compressed (block-maximum) window reads and the dispatch between plain and compressed.
#include "window/windowtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace wt;

namespace {

// Exercises vornGetWindow2, which fills a caller buffer either with a plain copy of a window or,
// when a factor of 2 or more is given, with the maximum of each whole factor-sized block of a one-
// or two-dimensional window. The read helper spreads a short factor list over the eight-entry
// factor array and pre-fills the output with 0xAA so unwritten elements stay visible. It then
// calls the function and decodes count elements of the destination type into a Read, together with
// the returned pointer and status word. The tests cover these block maxima against hand-made and
// brute-force references, along with byte order, type conversion, status values and the refusal of
// arrays above two dimensions.
struct Read {
    // Compared only against null by the tests.
    void* result;
    std::vector<double> values;
    // Status word as left by the call: 1 after a same-type block read, 0 after a plain copy out of
    // a swapped file, all ones after a type conversion.
    uint32_t status;
};

// Reads count elements of destType through vornGetWindow2.
Read read(const Bytes& h, const Bytes& array, int arrayType, int destType, Win& w,
          std::vector<int32_t> factorList, int32_t offset, int32_t count, bool swappedOut = false) {
    // Entries not supplied by factorList stay 1, so a list such as {3} leaves the later dimensions
    // neutral.
    int32_t factors[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::copy(factorList.begin(), factorList.end(), factors);
    // Four bytes per element covers the widest type; a negative count is clamped to an empty
    // payload.
    Bytes out(size_t(std::max(count, 0)) * 4 + 4, 0xAA);
    uint32_t status = 0;
    void* r = vornGetWindow2(array.data(), out.data(), h.data(), arrayType, destType, w.base,
                             w.range, factors, offset, count, &status);
    Read res{r == out.data() ? out.data() : r, {}, status};
    // Values stay empty when the call returns null, so a failed read never decodes the fill.
    if (r != nullptr)
        res.values = decode(destType, out.data(), size_t(std::max(count, 0)), swappedOut);
    return res;
}

TEST(CompressedRead, OneDimensionalBlockMaximum) {
    const Bytes h = header(false, {0}, {10});
    // Channel 9 lies beyond the last whole block and is not read.
    const Bytes a = encode(VORN_TYPE_UINT16, {1, 7, 3, 2, 9, 4, 0, 0, 5, 100});
    Win w({0}, {10});
    // Factor 3 over a range of 10 gives 10 / 3 = 3 whole blocks: max{1,7,3}=7, max{2,9,4}=9,
    // max{0,0,5}=5.
    Read r = read(h, a, VORN_TYPE_UINT16, VORN_TYPE_UINT16, w, {3}, 0, 3);
    ASSERT_NE(r.result, nullptr);
    EXPECT_EQ(r.values, (std::vector<double>{7, 9, 5}));
    // A block read with matching source and destination types reports 1.
    EXPECT_EQ(r.status, 1u);
    // Entry 1 of the caller's arrays is reset for a one-dimensional read.
    EXPECT_EQ(w.base[1], 0);
    EXPECT_EQ(w.range[1], 1);

    // Factor 1: a plain read of all 10 channels.
    Win all({0}, {10});
    // With factor 1 every channel in the range is returned unchanged.
    r = read(h, a, VORN_TYPE_UINT16, VORN_TYPE_UINT16, all, {1}, 0, 10);
    EXPECT_EQ(r.values, (std::vector<double>{1, 7, 3, 2, 9, 4, 0, 0, 5, 100}));

    // Base 100, range 50, factor 5: ten maxima of channels 100 to 149.
    std::vector<double> v(50);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = double((i * 7) % 13);
    // The header base equals the window base, so window channel 100 is stored element 0.
    const Bytes h100 = header(false, {100}, {50});
    Win w100({100}, {50});
    r = read(h100, encode(VORN_TYPE_INT32, v), VORN_TYPE_INT32, VORN_TYPE_INT32, w100, {5}, 0, 10);
    std::vector<double> expected;
    // Brute-force reference: block b covers stored elements 5b to 5b+4.
    for (size_t b = 0; b < 10; ++b)
        expected.push_back(*std::max_element(v.begin() + long(5 * b), v.begin() + long(5 * b + 5)));
    EXPECT_EQ(r.values, expected);
}

// The running maximum starts at 0, so an all-negative block yields 0, and NaN elements are
// skipped, so an all-NaN block also yields 0.
TEST(CompressedRead, MaximumStartsAtZeroAndIgnoresNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int type;
        std::vector<double> block;
        double expected;
    } cases[] = {
        {VORN_TYPE_INT16, {-5, -2, -9}, 0},
        {VORN_TYPE_INT16, {-5, 3, -9}, 3},
        {VORN_TYPE_CHAR, {-128, -1, -3}, 0},
        {VORN_TYPE_UINT16, {40000, 2, 65535}, 65535}, // unsigned comparison
        {VORN_TYPE_UINT32, {4000000000.0, 7, 1}, 4000000000.0},
        {VORN_TYPE_INT32, {-2000000000, -1, 5}, 5},
        {VORN_TYPE_UCHAR, {200, 255, 3}, 255},
        {VORN_TYPE_FLOAT, {1.5, nan, 2.5}, 2.5},
        {VORN_TYPE_FLOAT, {nan, 1.5, nan}, 1.5},
        {VORN_TYPE_FLOAT, {nan, nan, nan}, 0},
        {VORN_TYPE_FLOAT, {-1.5, -0.25, -7}, 0},
    };
    for (const Case& c : cases) {
        // Each case runs in both byte orders, so the comparison must act on host-order values.
        for (bool swapped : {false, true}) {
            const Bytes h = header(swapped, {0}, {3});
            Win w({0}, {3});
            Read r = read(h, encode(c.type, c.block, swapped), c.type, c.type, w, {3}, 0, 1);
            EXPECT_EQ(r.values, std::vector<double>{c.expected})
                << c.type << (swapped ? " swapped" : " native");
        }
    }
}

TEST(CompressedRead, TwoDimensionalBlocksAndOffset) {
    // 4 x 6 uchar array, dimension 1 fastest; factors 2 and 3 give 2 x 2 blocks.
    std::vector<double> v(24);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = double((i * 37) % 101);
    const Bytes h = header(false, {0, 0}, {4, 6});
    const Bytes a = encode(VORN_TYPE_UCHAR, v);
    // Stored element (x, y) sits at x * 6 + y; block (r, c) covers rows 2r to 2r+1 and columns 3c
    // to 3c+2.
    auto blockMax = [&](int r, int c) {
        double m = 0;
        for (int x = 2 * r; x < 2 * r + 2; ++x)
            for (int y = 3 * c; y < 3 * c + 3; ++y)
                m = std::max(m, v[size_t(x * 6 + y)]);
        return m;
    };
    Win w({0, 0}, {4, 6});
    // nx = 4 / 2 = 2 and ny = 6 / 3 = 2, so the four maxima come out row by row.
    Read r = read(h, a, VORN_TYPE_UCHAR, VORN_TYPE_UCHAR, w, {2, 3}, 0, 4);
    EXPECT_EQ(r.values, (std::vector<double>{blockMax(0, 0), blockMax(0, 1), blockMax(1, 0),
                                             blockMax(1, 1)}));

    // Offset 4 with ny = 3 starts at output row 1, column 1; a count beyond the blocks
    // leaves the rest of the buffer alone.
    const Bytes h2 = header(false, {10, 20}, {5, 9});
    std::vector<double> v2(45);
    for (size_t i = 0; i < v2.size(); ++i)
        v2[i] = double(i);
    // The window range 4 x 9 gives 2 x 3 = 6 blocks. Offset 4 leaves blocks 4 and 5, so only two
    // of the eight requested uchar elements are written.
    Win w2({10, 20}, {4, 9});
    // Factors are passed directly here so the output can be a small uint8_t buffer.
    int32_t factors[8] = {2, 3, 1, 1, 1, 1, 1, 1};
    uint8_t out[8];
    std::fill(out, out + 8, 0xAA);
    uint32_t status = 0;
    const Bytes a2 = encode(VORN_TYPE_INT32, v2);
    ASSERT_NE(vornGetWindow2(a2.data(), out, h2.data(), VORN_TYPE_INT32, VORN_TYPE_UCHAR, w2.base,
                             w2.range, factors, 4, 8, &status),
              nullptr);
    // Block (1, 1): stored rows 2-3, columns 3-5 -> max element 3 * 9 + 5 = 32; then (1, 2).
    EXPECT_EQ(decode(VORN_TYPE_UCHAR, out, 2), (std::vector<double>{32, 35}));
    EXPECT_EQ(Bytes(out + 2, out + 8), Bytes(6, 0xAA));
}

TEST(CompressedRead, SwappedFileFactor2IsHostOrderFactor1IsFileOrder) {
    const Bytes h = header(true, {0}, {4});
    const Bytes a = encode(VORN_TYPE_INT32, {1, 258, 65536, 3}, true);
    Win w({0}, {4});
    // Block maxima are max{1,258}=258 and max{65536,3}=65536, delivered in host order, so they are
    // decoded without swapping.
    Read r = read(h, a, VORN_TYPE_INT32, VORN_TYPE_INT32, w, {2}, 0, 2);
    EXPECT_EQ(r.values, (std::vector<double>{258, 65536}));
    EXPECT_EQ(r.status, 1u);
    // Factor 1 copies the bytes as stored, so the values are decoded with swappedOut set.
    r = read(h, a, VORN_TYPE_INT32, VORN_TYPE_INT32, w, {1}, 0, 4, true);
    EXPECT_EQ(r.values, (std::vector<double>{1, 258, 65536, 3}));
    EXPECT_EQ(r.status, 0u); // plain copy out of a swapped file
}

TEST(CompressedRead, ConversionMarksTheStatusWord) {
    const Bytes h = header(false, {0}, {4});
    const Bytes a = encode(VORN_TYPE_INT32, {300, 2, 7, 9});
    Win w({0}, {4});
    // max{300,2}=300 comes out as 44 in uchar (300 - 256), and max{7,9}=9.
    Read r = read(h, a, VORN_TYPE_INT32, VORN_TYPE_UCHAR, w, {2}, 0, 2);
    EXPECT_EQ(r.values, (std::vector<double>{44, 9}));
    // A read whose destination type differs from the array type sets every bit of the status word.
    EXPECT_EQ(r.status, 0xFFFFFFFFu);
}

TEST(CompressedRead, NoBlocksStillSucceeds) {
    const Bytes h = header(false, {0}, {4});
    const Bytes a = encode(VORN_TYPE_INT32, {1, 2, 3, 4});
    Win w({0}, {3});
    // Range 3 with factor 5 gives 3 / 5 = 0 whole blocks, yet the call still returns the buffer.
    Read r = read(h, a, VORN_TYPE_INT32, VORN_TYPE_INT32, w, {5}, 0, 2);
    ASSERT_NE(r.result, nullptr);
    EXPECT_EQ(r.status, 1u);
    // Nothing written: the buffer keeps its 0xAA fill.
    EXPECT_EQ(r.values, (std::vector<double>{-1431655766.0, -1431655766.0}));
}

TEST(CompressedRead, MoreThanTwoDimensionsIsRefused) {
    const Bytes h = header(false, {0, 0, 0}, {2, 2, 2});
    const Bytes a = encode(VORN_TYPE_INT16, {1, 2, 3, 4, 5, 6, 7, 8});
    Win w({0, 0, 0}, {2, 2, 2});
    int32_t factors[8] = {1, 2, 1};
    Bytes out(16, 0xAA);
    // Preset to a non-zero value to show that a refused call leaves the status word untouched.
    uint32_t status = 0x40;
    // Cleared first so the check below proves that this call set the error.
    KAPerrno = 0;
    EXPECT_EQ(vornGetWindow2(a.data(), out.data(), h.data(), VORN_TYPE_INT16, VORN_TYPE_INT16,
                             w.base, w.range, factors, 0, 8, &status),
              nullptr);
    // With a factor of 2 over three dimensions, the call returns null and reports a data-access
    // error, and neither the status word nor the buffer changes.
    EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
    EXPECT_EQ(status, 0x40u);
    EXPECT_EQ(out, Bytes(16, 0xAA));

    // All factors below 2 (rewritten to 1): a plain read, which works in any dimension.
    int32_t ones[8] = {0, -4, 1};
    EXPECT_EQ(vornGetWindow2(a.data(), out.data(), h.data(), VORN_TYPE_INT16, VORN_TYPE_INT16,
                             w.base, w.range, ones, 0, 8, &status),
              out.data());
    EXPECT_EQ(ones[0], 1);
    EXPECT_EQ(ones[1], 1);
    EXPECT_EQ(decode(VORN_TYPE_INT16, out.data(), 8),
              (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CompressedRead, MatchesAPlainReferenceOnLargeArrays) {
    // Random arrays of every type (float with some not-a-numbers), wide enough for several
    // accumulator strips, in both byte orders, against a straightforward block maximum:
    // catches strip, step, lane and tail boundary faults.
    std::mt19937 rng(7);
    struct Case {
        int32_t rows, cols; // array (rows 0 for one-dimensional)
        std::vector<int32_t> wbase, wrange, factors;
        int32_t offset, count;
    } cases[] = {
        {0, 3001, {0}, {3001}, {2}, 0, 1500},
        {0, 3001, {5}, {2990}, {16}, 7, 200},
        {0, 3001, {1}, {2999}, {7}, 0, 500},
        {20, 2100, {0, 0}, {20, 2100}, {2, 2}, 0, 10500},
        {20, 2100, {3, 17}, {16, 2070}, {16, 1}, 1000, 1500},
        {20, 2100, {1, 5}, {16, 2090}, {1, 16}, 100, 1000},
        {20, 2100, {0, 0}, {17, 2099}, {8, 8}, 0, 600},
        {20, 2100, {2, 3}, {15, 2001}, {3, 5}, 1, 2000},
    };
    // Integer types draw across their full range, including the sign bit. The remaining types get
    // halves in [-500, 500], with roughly one value in 50 set to NaN.
    auto randomValue = [&](int type) {
        const uint32_t x = rng();
        switch (type) {
        case VORN_TYPE_UCHAR:
            return double(x % 256);
        case VORN_TYPE_CHAR:
            return double(int8_t(x));
        case VORN_TYPE_UINT16:
            return double(x % 65536);
        case VORN_TYPE_INT16:
            return double(int16_t(x));
        case VORN_TYPE_UINT32:
            return double(x);
        case VORN_TYPE_INT32:
            return double(int32_t(x));
        default:
            return x % 50 == 0 ? std::nan("") : (double(x % 2001) - 1000.0) * 0.5;
        }
    };
    // Assumes the type codes run from 0 to VORN_NTYPES - 1.
    for (int type = 0; type < VORN_NTYPES; ++type)
        for (const Case& c : cases) {
            for (bool swapped : {false, true}) {
                const bool twoD = c.rows > 0;
                const size_t rows = twoD ? size_t(c.rows) : 1, cols = size_t(c.cols);
                std::vector<double> v(rows * cols);
                for (double& x : v)
                    x = randomValue(type);
                const Bytes h = twoD ? header(swapped, {0, 0}, {c.rows, c.cols})
                                     : header(swapped, {0}, {c.cols});
                const Bytes a = encode(type, v, swapped);
                Win w(c.wbase, c.wrange);

                // One-dimensional cases use fy = ny = 1, so the reference loops collapse to a
                // single column.
                const size_t fx = size_t(c.factors[0]), fy = twoD ? size_t(c.factors[1]) : 1;
                // Only whole blocks count. For example, range 2990 with factor 16 gives 186
                // blocks, so offset 7 and count 200 leave 179 real values and 21 filled slots.
                const size_t nx = size_t(c.wrange[0]) / fx,
                             ny = twoD ? size_t(c.wrange[1]) / fy : 1;
                std::vector<double> expected;
                for (size_t r = 0; r < nx; ++r)
                    for (size_t q = 0; q < ny; ++q) {
                        // Starting at 0 matches the function. std::max(m, NaN) returns m, so NaN
                        // is skipped here as well.
                        double m = 0;
                        for (size_t k = 0; k < fx; ++k)
                            for (size_t l = 0; l < fy; ++l) {
                                // Headers start at 0, so window coordinates plus the block
                                // position give stored indices directly.
                                const size_t x = size_t(c.wbase[0]) + r * fx + k;
                                const size_t y = twoD ? size_t(c.wbase[1]) + q * fy + l : 0;
                                m = std::max(m, twoD ? v[x * cols + y] : v[x]);
                            }
                        expected.push_back(m);
                    }
                // A count beyond the blocks delivers those there are; the rest keeps its fill.
                expected.erase(expected.begin(), expected.begin() + c.offset);
                // Slots past the last block keep the 0xAA fill, decoded in the same type as the
                // results.
                expected.resize(size_t(c.count), decode(type, Bytes(4, 0xAA).data(), 1)[0]);
                Read r = read(h, a, type, type, w, c.factors, c.offset, c.count);
                EXPECT_EQ(r.values, expected)
                    << "type " << type << ", " << c.rows << "x" << c.cols << " by " << fx << "x"
                    << fy << (swapped ? " swapped" : "");
            }
        }
}

} // namespace
