// Run converters (both directions, both byte orders, status word) and array windows.
#include "window/windowint.h"
#include "window/windowtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <limits>
#include <numeric>

using namespace wt;

namespace {

// The out-of-range mark 0xFFFFFFFE with bit 0 added. It is the status for a run that marked an
// element and also got bit 0.
constexpr uint32_t kMarked = 0xFFFFFFFFu;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- byte_swap_buffer --------------------------------------------------------------------

TEST(ByteSwapBuffer, ReversesElementsOfSize2And4Only) {
    // Eight distinct bytes, so any reordering or partial swap shows in the result.
    const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        int32_t count, size;
        Bytes expected;
    } cases[] = {
        {2, 4, {4, 3, 2, 1, 8, 7, 6, 5}},
        {4, 2, {2, 1, 4, 3, 6, 5, 8, 7}},
        {1, 2, {2, 1, 3, 4, 5, 6, 7, 8}}, // only count elements
        {8, 1, in},
        {1, 8, in},
        {0, 4, in},
        {-2, 4, in},
    };
    // Each case swaps a fresh copy of in, so one case's result cannot leak into the next.
    for (const Case& c : cases) {
        Bytes buf = in;
        // Per the table, only element sizes 2 and 4 are reversed, only the first count elements
        // are touched, and a count of zero or below leaves the buffer as it was.
        byte_swap_buffer(buf.data(), c.count, c.size);
        EXPECT_EQ(buf, c.expected) << c.count << "x" << c.size;
    }
}

TEST(ByteSwapBuffer, LongRunInPlace) {
    // Longer than a vectorised chunk, with a tail.
    std::vector<uint32_t> v(203);
    // Values start at 0x01000000, so the top and low bytes differ and every swapped value differs
    // from its original.
    std::iota(v.begin(), v.end(), 0x01000000u);
    std::vector<uint32_t> w = v;
    byte_swap_buffer(w.data(), int32_t(w.size()), 4);
    for (size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(w[i], __builtin_bswap32(v[i])) << i;
}

// ---- element conversion rules ------------------------------------------------------------

struct Conv {
    // Source type code and the value encoded in that type.
    int src;
    double value;
    // Destination type code and the value the converted bytes decode to.
    int dst;
    double expected;
    // Whether the conversion sets the out-of-range mark 0xFFFFFFFE in the status word.
    bool outOfRange;
};

// The expected values keep the low-order bits of the result. For example, 300 is 0x12C, whose low
// byte is 0x2C = 44. 70000 - 65536 = 4464. -1 as uint16 is 65535. Float sources are truncated
// first, so 300.7 also gives 44. A float that misfits the intermediate becomes its most negative
// value, and that value's low bits are stored. The table expects 70000.0 as uchar to give 0, while
// as uint16 it gives 4464.
const Conv kRules[] = {
    // integers
    {VORN_TYPE_INT16, -1, VORN_TYPE_UCHAR, 255, true},
    {VORN_TYPE_UINT32, 300, VORN_TYPE_UCHAR, 44, true},
    {VORN_TYPE_CHAR, -1, VORN_TYPE_UINT16, 65535, true},
    {VORN_TYPE_UCHAR, 200, VORN_TYPE_INT16, 200, false},
    {VORN_TYPE_INT32, 70000, VORN_TYPE_UINT16, 4464, true},
    {VORN_TYPE_INT32, -32768, VORN_TYPE_INT16, -32768, false},
    {VORN_TYPE_UINT32, 4294967295.0, VORN_TYPE_INT32, -1, true},
    {VORN_TYPE_INT16, -5, VORN_TYPE_INT32, -5, false},        // sign-extended
    {VORN_TYPE_UINT16, 65535, VORN_TYPE_INT32, 65535, false}, // zero-extended
    // integer to float
    {VORN_TYPE_UINT32, 3000000000.0, VORN_TYPE_FLOAT, 3.0e9, false},
    {VORN_TYPE_INT32, 16777217, VORN_TYPE_FLOAT, 16777216, false}, // nearest, ties to even
    {VORN_TYPE_INT32, -7, VORN_TYPE_FLOAT, -7, false},
    // float to integer: truncation, low-order bits of the intermediate, bounds
    {VORN_TYPE_FLOAT, 300.7, VORN_TYPE_UCHAR, 44, true},
    {VORN_TYPE_FLOAT, -1.5, VORN_TYPE_UCHAR, 255, true},
    {VORN_TYPE_FLOAT, 255.5, VORN_TYPE_UCHAR, 255, true},
    {VORN_TYPE_FLOAT, 255.0, VORN_TYPE_UCHAR, 255, false},
    {VORN_TYPE_FLOAT, -0.5, VORN_TYPE_UINT16, 0, false},
    {VORN_TYPE_FLOAT, 65535.9, VORN_TYPE_UINT16, 65535, false},
    {VORN_TYPE_FLOAT, 70000.0, VORN_TYPE_UINT16, 4464, true},
    {VORN_TYPE_FLOAT, -128.0, VORN_TYPE_CHAR, -128, false},
    {VORN_TYPE_FLOAT, 1e6, VORN_TYPE_INT16, -32768, true}, // misfit: most negative int16
    {VORN_TYPE_FLOAT, 70000.0, VORN_TYPE_UCHAR, 0, true},  // ... whose low byte is 0
    {VORN_TYPE_FLOAT, -40000.0, VORN_TYPE_CHAR, 0, true},
    {VORN_TYPE_FLOAT, 2147483648.0, VORN_TYPE_INT32, -2147483648.0, false},
    {VORN_TYPE_FLOAT, 3e9, VORN_TYPE_INT32, -2147483648.0, true},
    {VORN_TYPE_FLOAT, 4294967296.0, VORN_TYPE_UINT32, 0, false},
    {VORN_TYPE_FLOAT, 3e9, VORN_TYPE_UINT32, 3000000000.0, false},
    {VORN_TYPE_FLOAT, -1.0, VORN_TYPE_UINT32, 4294967295.0, true},
    // not-a-number: the intermediate's most negative value, marked only for uint16
    {VORN_TYPE_FLOAT, kNaN, VORN_TYPE_UINT16, 0, true},
    {VORN_TYPE_FLOAT, kNaN, VORN_TYPE_INT32, -2147483648.0, false},
    {VORN_TYPE_FLOAT, kNaN, VORN_TYPE_UCHAR, 0, false},
    {VORN_TYPE_FLOAT, kNaN, VORN_TYPE_UINT32, 0, false},
};

// vornRetype1 converts a single element. dst has 4 bytes because no type here is wider.
TEST(Retype1, ElementConversionRules) {
    for (const Conv& c : kRules) {
        const Bytes src = encode(c.src, {c.value});
        Bytes dst(4, 0xAA);
        uint32_t status = 0;
        // On success the destination pointer is returned.
        EXPECT_EQ(vornRetype1(kMagic, src.data(), dst.data(), c.src, c.dst, &status), dst.data());
        SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst << " of " << c.value);
        EXPECT_EQ(decode(c.dst, dst.data(), 1)[0], c.expected);
        // A single-element conversion only ever sets the out-of-range mark, never bit 0.
        EXPECT_EQ(status, c.outOfRange ? 0xFFFFFFFEu : 0u); // never bit 0
    }
}

TEST(Retype1, SwappedSourceGivesHostOrder) {
    // The source is encoded in reversed byte order and read with kMagicSwapped. The single-element
    // result comes back in host order, unlike the whole-run result checked in
    // SwappedFileResultStaysInFileOrder.
    const Bytes src = encode(VORN_TYPE_INT16, {-300}, true);
    int32_t out = 0;
    uint32_t status = 0;
    vornRetype1(kMagicSwapped, src.data(), &out, VORN_TYPE_INT16, VORN_TYPE_INT32, &status);
    EXPECT_EQ(out, -300);
    EXPECT_EQ(status, 0u);
}

TEST(Retype, RunsAgreeWithTheElementRulesInBothByteOrders) {
    // The same rules through whole runs in both byte orders, long enough for the vectorised
    // chunks and a tail, with the value once inside a chunk and once in the tail.
    for (const Conv& c : kRules) {
        for (bool swapped : {false, true}) {
            // 150 elements of 1.0, a value every type holds exactly. The tested value sits at
            // index 70 and at the last index.
            std::vector<double> values(150, 1.0);
            values[70] = values.back() = c.value;
            const Bytes src = encode(c.src, values, swapped);
            Bytes dst(values.size() * 4, 0);
            uint32_t status = 0;
            vornRetype(swapped ? kMagicSwapped : kMagic, src.data(), dst.data(),
                       int32_t(values.size()), c.src, c.dst, &status);
            SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst << " of " << c.value
                                            << (swapped ? " swapped" : " native"));
            // The run's output is decoded in the file's byte order, since whole runs leave their
            // result in that order.
            const std::vector<double> out = decode(c.dst, dst.data(), values.size(), swapped);
            EXPECT_EQ(out.front(), 1.0);
            EXPECT_EQ(out[70], c.expected);
            EXPECT_EQ(out.back(), c.expected);
            // A twin copy out of a swapped file is a plain copy: no bit 0.
            const uint32_t done = swapped && vornwin::isTwin(c.src, c.dst) ? 0u : 1u;
            EXPECT_EQ(status, (c.outOfRange ? 0xFFFFFFFEu : 0u) | done);
        }
    }
}

// ---- vornRetype (read direction) ----------------------------------------------------------

TEST(Retype, SameTypeCopiesAndBitZeroOnlyWhenNative) {
    const Bytes native = encode(VORN_TYPE_UINT16, {1, 2, 3, 4, 5});
    Bytes out(10, 0);
    uint32_t status = 0;
    // With the same type on both sides of a native file, the run is a plain copy and sets bit 0.
    vornRetype(kMagic, native.data(), out.data(), 5, VORN_TYPE_UINT16, VORN_TYPE_UINT16, &status);
    EXPECT_EQ(out, native);
    EXPECT_EQ(status, 1u);

    // Out of a swapped file the bytes are copied unchanged and nothing is marked.
    const Bytes swapped = encode(VORN_TYPE_UINT16, {1, 2, 3, 4, 5}, true);
    status = 0;
    vornRetype(kMagicSwapped, swapped.data(), out.data(), 5, VORN_TYPE_UINT16, VORN_TYPE_UINT16,
               &status);
    EXPECT_EQ(out, swapped);
    EXPECT_EQ(status, 0u);
}

TEST(Retype, ExamplesWithTheirStatusWord) {
    // One run per case, with the exact status word expected after it.
    struct Case {
        int src;
        std::vector<double> values;
        int dst;
        std::vector<double> expected;
        uint32_t status;
    } cases[] = {
        {VORN_TYPE_INT32, {-1, 5, 70000}, VORN_TYPE_UINT16, {65535, 5, 4464}, kMarked},
        {VORN_TYPE_UCHAR, {200}, VORN_TYPE_INT16, {200}, 1u},
        {VORN_TYPE_UINT16, {40000}, VORN_TYPE_INT16, {-25536}, kMarked}, // twin: bits copied
        {VORN_TYPE_UINT16, {30000}, VORN_TYPE_INT16, {30000}, 1u},
        {VORN_TYPE_UINT32, {3000000000.0}, VORN_TYPE_FLOAT, {3.0e9}, 1u},
        {VORN_TYPE_FLOAT, {2147483648.0}, VORN_TYPE_INT32, {-2147483648.0}, 1u},
    };
    for (const Case& c : cases) {
        const Bytes src = encode(c.src, c.values);
        Bytes dst(c.values.size() * 4, 0);
        uint32_t status = 0;
        // status is reset per case so each expected word is the whole result of one run.
        vornRetype(kMagic, src.data(), dst.data(), int32_t(c.values.size()), c.src, c.dst, &status);
        EXPECT_EQ(decode(c.dst, dst.data(), c.values.size()), c.expected) << c.src << "->" << c.dst;
        EXPECT_EQ(status, c.status) << c.src << "->" << c.dst;
    }
}

TEST(Retype, SwappedFileResultStaysInFileOrder) {
    // uchar 7 read as uint32 out of a swapped file: 7 in the file's order, i.e. 0 0 0 7 on a
    // little-endian host.
    const uint8_t seven = 7;
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t status = 0;
    vornRetype(kMagicSwapped, &seven, out, 1, VORN_TYPE_UCHAR, VORN_TYPE_UINT32, &status);
    // The predefined compiler byte-order macros choose which layout of the file-order 7 to expect.
    const bool bigHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    EXPECT_EQ(Bytes(out, out + 4), (bigHost ? Bytes{7, 0, 0, 0} : Bytes{0, 0, 0, 7}));
    EXPECT_EQ(status, 1u);

    // A twin copy out of a swapped file tests the value, not the raw host-order bits:
    // 40000 stored reversed is 0x409C here, whose top bit is clear.
    const Bytes twin = encode(VORN_TYPE_UINT16, {40000}, true);
    Bytes dst(2);
    status = 0;
    vornRetype(kMagicSwapped, twin.data(), dst.data(), 1, VORN_TYPE_UINT16, VORN_TYPE_INT16,
               &status);
    EXPECT_EQ(dst, twin);
    // The value 40000 does not fit int16, so the run is marked. Because the file is swapped, bit 0
    // is not added.
    EXPECT_EQ(status, 0xFFFFFFFEu);
}

TEST(Retype, NothingForEmptyRunsOrInvalidTypes) {
    const Bytes src = encode(VORN_TYPE_INT32, {1, 2});
    Bytes dst(8, 0xAA);
    uint32_t status = 0;
    // The first two calls have counts of zero and below.
    vornRetype(kMagic, src.data(), dst.data(), 0, VORN_TYPE_INT32, VORN_TYPE_INT16, &status);
    vornRetype(kMagic, src.data(), dst.data(), -5, VORN_TYPE_INT32, VORN_TYPE_INT32, &status);
    // Type code 7 lies past the last member of kMembers, which has VORN_NTYPES entries.
    vornRetype(kMagic, src.data(), dst.data(), 2, VORN_TYPE_INT32, 7, &status);
    vornRetype(kMagic, src.data(), dst.data(), 2, -1, VORN_TYPE_INT32, &status);
    // A null source is also refused, both for runs and for a single element. The check below shows
    // dst keeps its fill bytes after all six calls.
    vornRetype(kMagic, nullptr, dst.data(), 2, VORN_TYPE_INT32, VORN_TYPE_INT16, &status);
    vornRetype1(kMagic, nullptr, dst.data(), VORN_TYPE_INT32, VORN_TYPE_INT16, &status);
    EXPECT_EQ(dst, Bytes(8, 0xAA));
    // A null destination makes vornRetype return nullptr instead of the destination pointer.
    EXPECT_EQ(vornRetype(kMagic, src.data(), nullptr, 2, VORN_TYPE_INT32, VORN_TYPE_INT32, &status),
              nullptr);
}

// ---- vornRetypeWrite (write direction) ----------------------------------------------------

TEST(RetypeWrite, ByteOrderPathsAndStatus) {
    struct Case {
        // Label printed with any failure of the case.
        const char* what;
        // Selects kMagicSwapped, which puts the file in reversed byte order.
        bool fileSwapped;
        int srcType;
        // Sets VORN_HOST_ORDER in the type word. Without it, the caller's values are taken as
        // reversed from host order, which is how encode lays them out when this field is false.
        bool hostOrder;
        std::vector<double> values;
        int dstType;
        // These are decoded in the file's order below, so they are the logical values written.
        std::vector<double> stored; // values as the file's byte order holds them
        // Expected status word when it starts at 0.
        uint32_t status;
    } cases[] = {
        {"native plain copy", false, VORN_TYPE_INT32, true, {1, -2}, VORN_TYPE_INT32, {1, -2}, 0},
        {"native, reversed source",
         false,
         VORN_TYPE_INT32,
         false,
         {1, 2},
         VORN_TYPE_INT32,
         {1, 2},
         0},
        {"native, reversed source converted",
         false,
         VORN_TYPE_INT16,
         false,
         {-3, 4},
         VORN_TYPE_INT32,
         {-3, 4},
         0},
        {"swapped, host source widened",
         true,
         VORN_TYPE_INT16,
         true,
         {-3, 4},
         VORN_TYPE_UINT32,
         {4294967293.0, 4},
         kMarked},
        {"swapped, same order same type",
         true,
         VORN_TYPE_UINT16,
         false,
         {513, 7},
         VORN_TYPE_UINT16,
         {513, 7},
         0},
        {"swapped, host source same type",
         true,
         VORN_TYPE_UINT16,
         true,
         {513, 7},
         VORN_TYPE_UINT16,
         {513, 7},
         0},
        {"swapped twin from host order",
         true,
         VORN_TYPE_INT16,
         true,
         {-1, 5},
         VORN_TYPE_UINT16,
         {65535, 5},
         kMarked},
        {"swapped, reversed source converted",
         true,
         VORN_TYPE_FLOAT,
         false,
         {2.5, 300},
         VORN_TYPE_UCHAR,
         {2, 44},
         kMarked},
        // Twins test the value in the caller's order, not the bytes as they lie.
        {"swapped twin, reversed source",
         true,
         VORN_TYPE_INT16,
         false,
         {128, 5},
         VORN_TYPE_UINT16,
         {128, 5},
         0},
        {"native twin, reversed source",
         false,
         VORN_TYPE_UINT16,
         false,
         {40000, 3},
         VORN_TYPE_INT16,
         {-25536, 3},
         kMarked},
        {"native twin, reversed source in range",
         false,
         VORN_TYPE_UINT16,
         false,
         {128, 3},
         VORN_TYPE_INT16,
         {128, 3},
         0},
    };
    // Worked examples from the table: int16 -3 widened to uint32 is 2^32 - 3 = 4294967293 and is
    // marked. Float 300 to uchar keeps the low byte 44 and is marked.
    for (const Case& c : cases) {
        // The source is encoded reversed exactly when the host-order flag is absent.
        const Bytes src = encode(c.srcType, c.values, !c.hostOrder);
        const Bytes before = src;
        Bytes dst(c.values.size() * 4, 0);
        uint32_t status = 0;
        // The type word carries the type code in its low bits and VORN_HOST_ORDER as a flag above
        // them.
        const int32_t typeWord = c.srcType | (c.hostOrder ? int32_t(VORN_HOST_ORDER) : 0);
        vornRetypeWrite(c.fileSwapped ? kMagicSwapped : kMagic, src.data(), dst.data(),
                        int32_t(c.values.size()), typeWord, c.dstType, &status);
        EXPECT_EQ(decode(c.dstType, dst.data(), c.values.size(), c.fileSwapped), c.stored)
            << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        // The source must be left as it was, even on the paths that read it in reversed order.
        EXPECT_EQ(src, before) << c.what << ": the caller's data must not change";
    }
}

// A plain native copy with host-order source and status 0 leaves the status at 0, as the first
// ByteOrderPaths case shows. Here the word already holds 0x10, and bit 0 is added to it.
TEST(RetypeWrite, ExistingStatusBitsGetBitZero) {
    const Bytes src = encode(VORN_TYPE_INT32, {1});
    Bytes dst(4);
    uint32_t status = 0x10;
    vornRetypeWrite(kMagic, src.data(), dst.data(), 1, VORN_TYPE_INT32 | VORN_HOST_ORDER,
                    VORN_TYPE_INT32, &status);
    EXPECT_EQ(status, 0x11u);
}

// A plain copy into counts goes element by element, never through a library copy; it must
// still give what memmove gives when the caller's run overlaps the counts, either way and by
// less or more than one vector, for each element size and a tail of any length.
TEST(RetypeWrite, OverlappingPlainCopiesMoveLikeMemmove) {
    for (int32_t type : {VORN_TYPE_UCHAR, VORN_TYPE_INT16, VORN_TYPE_INT32})
        for (int32_t shift : {-9, -1, 1, 3, 17})
            for (int32_t n : {1, 7, 16, 37}) {
                // vornTypeSize, indexed by type code, gives the element size in bytes.
                const size_t size = size_t(vornTypeSize[type]);
                // 80 elements leave room for every case: from starts at element 20, the lowest
                // destination is 20 - 9 = 11, and the highest end is 20 + 17 + 37 = 74.
                Bytes buffer(size * 80), expected;
                for (size_t i = 0; i < buffer.size(); ++i)
                    buffer[i] = uint8_t(i * 7 + 1);
                expected = buffer;
                uint8_t* from = buffer.data() + 20 * size;
                uint8_t* to = from + shift * int32_t(size);
                // memmove on a separate copy gives the reference result for the overlapping move.
                std::memmove(expected.data() + (to - buffer.data()), from, size_t(n) * size);
                uint32_t status = 0;
                // With the same type, a host-order source and a native file, the write takes the
                // plain-copy path.
                vornRetypeWrite(kMagic, from, to, n, type | VORN_HOST_ORDER, type, &status);
                EXPECT_EQ(buffer, expected)
                    << "type " << type << ", shift " << shift << ", n " << n;
            }
}

// ---- windows -----------------------------------------------------------------------------

// An int32 array whose element i holds i, in the header's byte order.
Bytes indexArray(size_t n, bool swapped) {
    // Element i holds i, so a window read decoded as numbers gives the stored indices directly.
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 0.0);
    return encode(VORN_TYPE_INT32, v, swapped);
}

// Stored element indices of a window, in window order, from a plain loop over coordinates.
std::vector<double> expectedIndices(const std::vector<int32_t>& base,
                                    const std::vector<int32_t>& range, const Win& w) {
    // The reference order is row-major: the last dimension varies fastest, as in the odometer
    // below.
    const size_t dims = base.size();
    std::vector<double> out;
    std::vector<int32_t> c(dims);
    for (size_t d = 0; d < dims; ++d)
        c[d] = w.base[d];
    for (;;) {
        double index = 0, stride = 1;
        for (size_t d = dims; d-- > 0;) {
            // The stride of dimension d is the product of the ranges after it. Trace for range {4,
            // 5} and coordinate {1, 1}: 1 * 5 + 1 = 6.
            index += (c[d] - base[d]) * stride;
            stride *= range[d];
        }
        out.push_back(index);
        size_t d = dims;
        // Increment the last coordinate and carry leftwards, resetting each dimension that passes
        // its window end.
        while (d-- > 0) {
            if (++c[d] < w.base[d] + w.range[d]) break;
            c[d] = w.base[d];
        }
        // d wraps to size_t(-1) only when every dimension carried, which means the whole window
        // has been listed.
        if (d == size_t(-1)) return out;
    }
}

struct WinCase {
    // Array base and range as given to the header, then the window's base and range.
    std::vector<int32_t> base, range, wbase, wrange;
    // Offset and count select a slice of the window's elements in row-major order.
    int32_t offset, count;
};

// Worked examples: in the 1-D case, coordinate 110 minus base 100 is element 10. In the
// negative-base case, window start {-2, 12} is (1) * 7 + 2 = element 9, and offset 1 begins one
// element later. The long rows hold 2 * 250 = 500 elements inside rows of 300.
const WinCase kWindows[] = {
    {{100}, {50}, {110}, {5}, 0, 5},                     // 1-D: elements 10..14
    {{0, 0}, {4, 5}, {1, 1}, {2, 3}, 0, 6},              // 6 7 8 11 12 13
    {{0, 0}, {4, 5}, {1, 1}, {2, 3}, 4, 2},              // 12 13
    {{0, 0}, {4, 5}, {2, 0}, {2, 5}, 0, 10},             // contiguous: 10..19
    {{0, 0}, {4, 5}, {2, 0}, {2, 5}, 3, 4},              // contiguous with offset
    {{-3, 10}, {6, 7}, {-2, 12}, {4, 3}, 1, 10},         // negative base, offset mid-row
    {{0, 0, 0}, {3, 4, 5}, {1, 1, 2}, {2, 3, 2}, 0, 12}, // 3-D odometer
    {{0, 0, 0}, {3, 4, 5}, {1, 1, 2}, {2, 3, 2}, 5, 6},
    {{0, 0, 0}, {3, 4, 5}, {0, 2, 0}, {3, 2, 5}, 0, 30}, // 3-D, last dimension whole
    {{5, 0}, {3, 300}, {6, 10}, {2, 250}, 0, 500},       // long rows: chunks and tails
};

TEST(Window, ReadElementOrder) {
    for (const WinCase& c : kWindows) {
        for (bool swapped : {false, true}) {
            // Number of stored elements, the product of the header ranges.
            size_t total = 1;
            for (int32_t r : c.range)
                total *= size_t(r);
            const Bytes h = header(swapped, c.base, c.range);
            const Bytes array = indexArray(total, swapped);
            Win w(c.wbase, c.wrange);
            std::vector<double> expected = expectedIndices(c.base, c.range, w);
            expected = std::vector<double>(expected.begin() + c.offset,
                                           expected.begin() + c.offset + c.count);
            // Each int16 output element takes 2 bytes, plus 2 guard bytes that must stay 0xAA.
            Bytes out(size_t(c.count) * 2 + 2, 0xAA);
            uint32_t status = 0;
            // Through the dispatcher (factors 1) and the row mover directly, read as int16.
            int32_t factors[8] = {1, 1, 1, 1, 1, 1, 1, 1};
            ASSERT_EQ(vornGetWindow2(array.data(), out.data(), h.data(), VORN_TYPE_INT32,
                                     VORN_TYPE_INT16, w.base, w.range, factors, c.offset, c.count,
                                     &status),
                      out.data());
            // Read output stays in the file's byte order, hence the swapped decode.
            EXPECT_EQ(decode(VORN_TYPE_INT16, out.data(), size_t(c.count), swapped), expected);
            EXPECT_EQ(out[out.size() - 1], 0xAA); // nothing beyond the count
            Bytes out2(out.size(), 0xAA);
            ASSERT_EQ(vornMakeWindow(array.data(), out2.data(), h.data(), VORN_TYPE_INT32,
                                     VORN_TYPE_INT16, w.base, w.range, c.offset, c.count, &status),
                      out2.data());
            EXPECT_EQ(out2, out);
        }
    }
}

TEST(Window, WriteTouchesOnlyTheWindow) {
    // int16 source into a uint32 array: the array steps in 4-byte elements, the source in 2.
    for (const WinCase& c : kWindows) {
        for (bool swapped : {false, true}) {
            size_t total = 1;
            for (int32_t r : c.range)
                total *= size_t(r);
            const Bytes h = header(swapped, c.base, c.range);
            // Every element starts at 99, so any element written outside the window shows in the
            // comparison.
            Bytes array = encode(VORN_TYPE_UINT32, std::vector<double>(total, 99), swapped);
            Win w(c.wbase, c.wrange);
            const std::vector<double> idx = expectedIndices(c.base, c.range, w);
            std::vector<double> values(size_t(c.count));
            std::iota(values.begin(), values.end(), 1000.0);
            // The type word below has no VORN_HOST_ORDER, so the source is read as reversed from
            // host order, matching this encoding.
            const Bytes src = encode(VORN_TYPE_INT16, values, true); // reverse of host order
            uint32_t status = 0;
            // vornPutWindow returns 0 on success and KAP_ERROR on refusal.
            ASSERT_EQ(vornPutWindow(array.data(), src.data(), h.data(), VORN_TYPE_UINT32,
                                    VORN_TYPE_INT16, w.base, w.range, c.offset, c.count, &status),
                      0);
            std::vector<double> expected(total, 99);
            for (int32_t i = 0; i < c.count; ++i)
                expected[size_t(idx[size_t(c.offset + i)])] = values[size_t(i)];
            EXPECT_EQ(decode(VORN_TYPE_UINT32, array.data(), total, swapped), expected);
            EXPECT_EQ(src, encode(VORN_TYPE_INT16, values, true)); // source untouched
            // No element from 1000 upwards is out of range for uint32, and the word started at 0,
            // so it stays 0.
            EXPECT_EQ(status, 0u);
        }
    }
}

TEST(Window, CountBeyondTheWindowStopsAtItsEnd) {
    const Bytes h = header(false, {0, 0}, {4, 5});
    const Bytes array = indexArray(20, false);
    Win w({1, 1}, {2, 3});
    Bytes out(10 * 4, 0xAA);
    uint32_t status = 0;
    int32_t factors[8] = {1, 1};
    // The 2 x 3 window has 6 elements, so offset 4 leaves only two: stored elements 12 and 13. The
    // remaining 32 bytes must stay untouched.
    ASSERT_NE(vornGetWindow2(array.data(), out.data(), h.data(), VORN_TYPE_INT32, VORN_TYPE_INT32,
                             w.base, w.range, factors, 4, 10, &status),
              nullptr);
    EXPECT_EQ(decode(VORN_TYPE_INT32, out.data(), 2), (std::vector<double>{12, 13}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(32, 0xAA));

    // Contiguous window, offset past its end: nothing moved, still success.
    Win whole({0, 0}, {4, 5});
    out.assign(out.size(), 0xAA);
    // The whole array is contiguous and offset 25 lies past its 20 elements. Nothing is moved, yet
    // the buffer pointer is still returned.
    EXPECT_EQ(vornGetWindow2(array.data(), out.data(), h.data(), VORN_TYPE_INT32, VORN_TYPE_INT32,
                             whole.base, whole.range, factors, 25, 10, &status),
              out.data());
    EXPECT_EQ(out, Bytes(40, 0xAA));

    // A write with too large a count stops at the window's end too.
    Bytes arr = indexArray(20, false);
    const Bytes src = encode(VORN_TYPE_INT32, std::vector<double>(10, -1));
    // The same window with offset 4 and count 10 overwrites only elements 12 and 13.
    EXPECT_EQ(vornPutWindow(arr.data(), src.data(), h.data(), VORN_TYPE_INT32,
                            VORN_TYPE_INT32 | VORN_HOST_ORDER, w.base, w.range, 4, 10, &status),
              0);
    std::vector<double> expected(20);
    std::iota(expected.begin(), expected.end(), 0.0);
    expected[12] = expected[13] = -1;
    EXPECT_EQ(decode(VORN_TYPE_INT32, arr.data(), 20), expected);
}

TEST(Window, RefusesWhatWouldLeaveTheArray) {
    const Bytes good = header(false, {0, 0}, {4, 5});
    Bytes nineDims = good;
    const uint32_t nine = 9;
    // This overwrites the header word at byte 40 with 9, the case the table names as dimensions
    // above 8.
    std::memcpy(&nineDims[40], &nine, 4);
    const Bytes zeroRange = header(false, {0, 0}, {4, 0});
    // 65536 * 65536 elements is 2^32, beyond what the 2 GiB check allows.
    const Bytes huge = header(false, {0, 0}, {65536, 65536});
    struct Case {
        const char* what;
        const Bytes* h;
        std::vector<int32_t> wbase, wrange;
        int32_t arrayType, otherType, offset;
        uint32_t code;
        // This is the expected vornWindowEnd, -1 where it refuses. In the caller-type case,
        // element 0 of an int32 array ends at byte 4. In the negative-offset case, window element
        // {0, 1} is index 1, ending at (1 + 1) * 4 = 8.
        int64_t windowEnd; // the window alone may be fine
    } cases[] = {
        {"dimensions above 8", &nineDims, {0, 0}, {1, 1}, 5, 5, 0, KAP_ERR_DATA_ACCESS, -1},
        {"range 0 in the header", &zeroRange, {0, 0}, {1, 1}, 5, 5, 0, KAP_ERR_DATA_ACCESS, -1},
        {"array beyond 2 GiB", &huge, {0, 0}, {1, 1}, 5, 5, 0, KAP_ERR_DATA_ACCESS, -1},
        {"window past the end", &good, {3, 0}, {2, 5}, 5, 5, 0, KAP_ERR_PARAMETER, -1},
        {"window before the base", &good, {-1, 0}, {2, 5}, 5, 5, 0, KAP_ERR_PARAMETER, -1},
        {"window range 0", &good, {0, 0}, {0, 5}, 5, 5, 0, KAP_ERR_PARAMETER, -1},
        {"base + range wraps", &good, {1, 0}, {INT32_MAX, 5}, 5, 5, 0, KAP_ERR_PARAMETER, -1},
        {"array type 7", &good, {0, 0}, {1, 1}, 7, 5, 0, KAP_ERR_PARAMETER, -1},
        {"caller type 9", &good, {0, 0}, {1, 1}, 5, 9, 0, KAP_ERR_PARAMETER, 4},
        {"negative offset", &good, {0, 1}, {1, 1}, 5, 5, -1, KAP_ERR_PARAMETER, 8},
    };
    for (const Case& c : cases) {
        Win w(c.wbase, c.wrange);
        // The fill bytes 0x55 and 0xAA show any write, and 80 bytes hold the header's 20 int32
        // elements.
        Bytes array(80, 0x55), out(80, 0xAA);
        const Bytes src(80, 0x11);
        uint32_t status = 0;
        int32_t factors[8] = {1, 1};
        // KAPerrno is reset before each call, so each call's error code is checked on its own.
        KAPerrno = 0;
        EXPECT_EQ(vornGetWindow2(array.data(), out.data(), c.h->data(), c.arrayType, c.otherType,
                                 w.base, w.range, factors, c.offset, 4, &status),
                  nullptr)
            << c.what;
        EXPECT_EQ(KAPerrno, c.code) << c.what;
        KAPerrno = 0;
        EXPECT_EQ(vornMakeWindow(array.data(), out.data(), c.h->data(), c.arrayType, c.otherType,
                                 w.base, w.range, c.offset, 4, &status),
                  nullptr)
            << c.what;
        EXPECT_EQ(KAPerrno, c.code) << c.what;
        KAPerrno = 0;
        // The type word gets the host-order flag, so the only defect left is the one the case
        // names.
        EXPECT_EQ(vornPutWindow(array.data(), src.data(), c.h->data(), c.arrayType,
                                c.otherType | int32_t(VORN_HOST_ORDER), w.base, w.range, c.offset,
                                4, &status),
                  KAP_ERROR)
            << c.what;
        EXPECT_EQ(KAPerrno, c.code) << c.what;
        EXPECT_EQ(array, Bytes(80, 0x55)) << c.what;
        EXPECT_EQ(out, Bytes(80, 0xAA)) << c.what;
        // A refused call must not touch the status word.
        EXPECT_EQ(status, 0u) << c.what;
        EXPECT_EQ(vornWindowEnd(c.h->data(), c.arrayType, w.base, w.range), c.windowEnd) << c.what;
    }
}

TEST(Window, RefusesMissingBuffersAndStrayTypeWordBits) {
    const Bytes h = header(false, {0, 0}, {4, 5});
    const Bytes original = indexArray(20, false);
    Bytes array = original, out(16, 0xAA);
    Win w({1, 1}, {2, 3});
    // Factors of 2 send vornGetWindow2 to the compressed path, so a missing buffer is checked
    // there too.
    int32_t ones[8] = {1, 1}, twos[8] = {2, 2};
    uint32_t status = 0;
    const int32_t host = VORN_TYPE_INT32 | int32_t(VORN_HOST_ORDER);
    auto get = [&](void* a, void* buffer, int32_t* factors) {
        return vornGetWindow2(a, buffer, h.data(), VORN_TYPE_INT32, VORN_TYPE_INT32, w.base,
                              w.range, factors, 0, 4, &status);
    };
    auto put = [&](void* a, const void* source, int32_t typeWord) {
        return vornPutWindow(a, source, h.data(), VORN_TYPE_INT32, typeWord, w.base, w.range, 0, 4,
                             &status);
    };
    struct Case {
        const char* what;
        bool refused;
    } cases[] = {
        {"read, no array", get(nullptr, out.data(), ones) == nullptr},
        {"read, no buffer", get(array.data(), nullptr, ones) == nullptr},
        {"compressed read, no buffer", get(array.data(), nullptr, twos) == nullptr},
        {"compressed read, no factors",
         vornResize2_int32(array.data(), out.data(), h.data(), VORN_TYPE_INT32, VORN_TYPE_INT32,
                           w.base, w.range, nullptr, 0, 4, &status) == nullptr},
        {"write, no array", put(nullptr, out.data(), host) == KAP_ERROR},
        {"write, no source", put(array.data(), nullptr, host) == KAP_ERROR},
        {"write, type word bit 9", put(array.data(), out.data(), host | 0x200) == KAP_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.refused) << c.what;
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    EXPECT_EQ(out, Bytes(16, 0xAA));
    EXPECT_EQ(array, original);
    EXPECT_EQ(status, 0u);
}

TEST(Window, WindowEndBoundsEveryAccess) {
    // This header is swapped, so the test also shows that vornWindowEnd reads base and range in
    // the header's order.
    const Bytes h = header(true, {10, 0}, {4, 5});
    Win inner({11, 1}, {2, 3}), whole({10, 0}, {4, 5});
    // The inner window's last element is {12, 3}, which is (12 - 10) * 5 + 3 = index 13. Its int16
    // end is (13 + 1) * 2 = 28 bytes.
    EXPECT_EQ(vornWindowEnd(h.data(), VORN_TYPE_INT16, inner.base, inner.range), (13 + 1) * 2);
    EXPECT_EQ(vornWindowEnd(h.data(), VORN_TYPE_FLOAT, whole.base, whole.range), 20 * 4);
    const Bytes none = header(false, {}, {});
    // With no dimensions the array holds one element, so a uint16 array ends at byte 2.
    EXPECT_EQ(vornWindowEnd(none.data(), VORN_TYPE_UINT16, nullptr, nullptr), 2);
}

TEST(Window, IndexAndRowsOfSwappedHeaderArrays) {
    const Bytes h = header(true, {100, 0, 5}, {3, 4, 6});
    // The header's base and range arrays are read in place, still in reversed order, which is why
    // kMagicSwapped is passed below.
    const int32_t* base = reinterpret_cast<const int32_t*>(&h[84]);
    const int32_t* range = reinterpret_cast<const int32_t*>(&h[116]);
    const uint32_t coords[3] = {102, 3, 7};
    // Coordinates minus base give {2, 3, 2}. With strides 24, 6 and 1, that is 48 + 18 + 2 = 68.
    // Zero dimensions give index 0.
    EXPECT_EQ(vornGetIndex(kMagicSwapped, coords, base, range, 3), 2u * 24 + 3 * 6 + 2);
    EXPECT_EQ(vornGetIndex(kMagicSwapped, coords, base, range, 0), 0u);

    const int32_t wbase[3] = {100, 1, 5}, wrange[3] = {2, 2, 3};
    uint32_t c[3] = {100, 2, 7};
    // Dimension 1 is at its window end (1 + 2 - 1 = 2), so the call carries into dimension 0.
    // Dimensions 1 and 2 return to the window base, and 0 means another row exists.
    EXPECT_EQ(vornNextRow(c, wbase, wrange, 3), 0); // carries into dimension 0
    EXPECT_EQ(c[0], 101u);
    EXPECT_EQ(c[1], 1u);
    EXPECT_EQ(c[2], 5u);
    c[1] = 2;
    // Dimension 0 is now at 101, its window end, so no row is left and -1 is returned. With one
    // dimension there is only ever one row.
    EXPECT_EQ(vornNextRow(c, wbase, wrange, 3), -1);
    EXPECT_EQ(vornNextRow(c, wbase, wrange, 1), -1);
}

// ---- debug lines ------------------------------------------------------------------------

std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // vsnprintf truncates anything past the 512-byte buffer.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

const void* at(const void* p, long delta) {
    // This adds delta as an integer, so addresses past a buffer, such as dst + 8191, can be
    // formatted without forming an out-of-range pointer.
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(delta));
}

TEST(WindowDebug, LinesInOrderUnderTheWindowBit) {
    const Bytes src = encode(VORN_TYPE_INT32, {1, 2});
    Bytes dst(8);
    uint32_t status = 0;
    // The debug mask is a global. It is restored at the end so later tests run under their
    // previous setting.
    const uint32_t saved = kapDebug;
    kapDebug = KAP_DEBUG_WINDOW;

    testing::internal::CaptureStdout();
    vornRetype(kMagic, src.data(), dst.data(), 2, VORN_TYPE_INT32, VORN_TYPE_UINT16, &status);
    // This is the conversion path for int32 to uint16 on a native file. The addresses come from
    // fmt and at, so the comparison holds on any run.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              fmt("vornRetype: Reading 8 bytes from %p to 0x%p\n", src.data(), at(src.data(), 7)) +
                  fmt("And copying it to 0x%p\n", dst.data()) +
                  fmt("reType: Reading 8 bytes up to 0x%p\n", at(src.data(), 8)) +
                  fmt("Writing 4 bytes to buffer at 0x%p to 0x%p (8192 bytes)\n", dst.data(),
                      at(dst.data(), 8191)));

    testing::internal::CaptureStdout();
    vornRetype(kMagicSwapped, src.data(), dst.data(), 2, VORN_TYPE_INT32, VORN_TYPE_INT32, &status);
    // On a swapped file with the same type, the swapped path prints its type codes. 5 is
    // VORN_TYPE_INT32's code.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              fmt("vornRetype: Reading 8 bytes from %p to 0x%p\n", src.data(), at(src.data(), 7)) +
                  fmt("And copying it to 0x%p\n", dst.data()) +
                  fmt("reTypeSwapped: Reading 8 bytes up to 0x%p\n", at(src.data(), 8)) +
                  "ReTypeSwapped: from type 5 to 5\n");

    testing::internal::CaptureStdout();
    vornRetypeWrite(kMagicSwapped, src.data(), dst.data(), 2, VORN_TYPE_INT32 | VORN_HOST_ORDER,
                    VORN_TYPE_INT32, &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              fmt("Writing 8 bytes from 0x%p to 0x%p\n", dst.data(), at(dst.data(), 8)) +
                  fmt("reTypeWrSwapped: Reading 8 bytes up to 0x%p\n", at(src.data(), 8)) +
                  fmt("And writing it (swapped) to 0x%p\n", dst.data()));

    // The dispatcher: contiguous, then compressed (the compressed read itself prints nothing).
    const Bytes h = header(false, {10}, {2});
    Win w({10}, {2});
    int32_t ones[8] = {1}, threes[8] = {3};
    testing::internal::CaptureStdout();
    vornGetWindow2(src.data(), dst.data(), h.data(), VORN_TYPE_INT32, VORN_TYPE_INT32, w.base,
                   w.range, ones, 1, 1, &status);
    const std::string plain = testing::internal::GetCapturedStdout();
    // Only the dispatcher's own lines, up to the first line of the retype it calls, are compared.
    // Offset 1 of an int32 window is byte 4.
    EXPECT_EQ(plain.substr(0, plain.find("vornRetype:")),
              "Get window from contiguous block\n" +
                  fmt("vornGetWindow2: Spectrum %p, start 0, offset 1 => 4\n", src.data()));
    testing::internal::CaptureStdout();
    vornGetWindow2(src.data(), dst.data(), h.data(), VORN_TYPE_INT32, VORN_TYPE_INT32, w.base,
                   w.range, threes, 0, 1, &status);
    // With factor 3, the dispatcher prints one line and the compressed read prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vornGetWindow2: Compressing by 3\n");

    // The movers announce their path, and a count beyond the window's end.
    const Bytes h2 = header(false, {0, 0}, {2, 2});
    Win part({0, 0}, {2, 1}), whole({0, 0}, {2, 2});
    Bytes counts(16), out4(16);
    const Bytes src4(16, 1);
    // A count of 9 exceeds both the 2-element and the 4-element windows, so both movers report
    // running out of range. The filter drops the retype's own lines.
    auto movers = [&](const Win& win) {
        testing::internal::CaptureStdout();
        vornMakeWindow(counts.data(), out4.data(), h2.data(), VORN_TYPE_INT32, VORN_TYPE_INT32,
                       win.base, win.range, 0, 9, &status);
        vornPutWindow(counts.data(), src4.data(), h2.data(), VORN_TYPE_INT32,
                      VORN_TYPE_INT32 | VORN_HOST_ORDER, win.base, win.range, 0, 9, &status);
        std::string lines, all = testing::internal::GetCapturedStdout();
        // at is the start of a line and end its newline. A final line without a newline is not
        // examined.
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            if (all.compare(at, 6, "vornRe") != 0 && all.compare(at, 3, "And") != 0 &&
                all.compare(at, 6, "reType") != 0 && all.compare(at, 6, "ReType") != 0 &&
                all.compare(at, 7, "Writing") != 0)
                lines += all.substr(at, end + 1 - at);
        return lines;
    };
    // The one-column window is not contiguous in either direction. For the whole array, the
    // expected lines show the write taking the contiguous path while the read still announces the
    // non-contiguous one.
    EXPECT_EQ(movers(part), "Make up window from non contiguous block\n"
                            "vornMakeWindow out of range\n"
                            "Insert window from non contiguous block\n"
                            "vornInsertWindow out of range\n");
    EXPECT_EQ(movers(whole), "Make up window from non contiguous block\n"
                             "vornMakeWindow out of range\n"
                             "Put window to contiguous block\n"
                             "vornInsertWindow out of range\n");

    kapDebug = saved;
    // The test expects no output once the saved mask is back in place.
    testing::internal::CaptureStdout();
    vornRetype(kMagic, src.data(), dst.data(), 2, VORN_TYPE_INT32, VORN_TYPE_UINT16, &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
