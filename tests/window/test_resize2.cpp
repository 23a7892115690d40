// The compressed-read members called directly, as the dispatcher's table does.
#include "window/windowtest.h"

#include <gtest/gtest.h>

using namespace wt;

namespace {

using ResizeFn = void* (*)(const void*, void*, const void*, int32_t, int32_t, int32_t*, int32_t*,
                           int32_t*, int32_t, int32_t, uint32_t*);
const ResizeFn kMembers[VORN_NTYPES] = {vornResize2_uchar, vornResize2_char,   vornResize2_uint16,
                                        vornResize2_int16, vornResize2_uint32, vornResize2_int32,
                                        vornResize2_float};

// Each member is called with its own type code as the array type, and that code indexes kMembers,
// so entry t must be the member for type code t.
TEST(Resize2, EachMemberReadsItsOwnTypeAndRefusesAnother) {
    // Two rows of four elements starting at coordinate 0, matching the window built below.
    const Bytes h = header(false, {0, 0}, {2, 4});
    for (int type = 0; type < VORN_NTYPES; ++type) {
        // Rows {1 9 2 3} {4 0 8 5}; blocks 2 x 2: max(1,9,4,0) = 9, max(2,3,8,5) = 8.
        const Bytes a = encode(type, {1, 9, 2, 3, 4, 0, 8, 5});
        Win w({0, 0}, {2, 4});
        // A factor of 2 in both dimensions folds the 2 x 4 window into 1 x 2, so offset 0 and
        // count 2 read the whole compressed result.
        int32_t factors[8] = {2, 2};
        Bytes out(8, 0xAA);
        uint32_t status = 0;
        ASSERT_EQ(kMembers[type](a.data(), out.data(), h.data(), type, VORN_TYPE_INT32, w.base,
                                 w.range, factors, 0, 2, &status),
                  out.data())
            << type;
        EXPECT_EQ(decode(VORN_TYPE_INT32, out.data(), 2), (std::vector<double>{9, 8})) << type;
        // A read against a native header sets bit 0 of the status word.
        EXPECT_EQ(status, 1u) << type;

        // The array type must be the member's own: another would misread the counts.
        const int other = (type + 2) % VORN_NTYPES;
        KAPerrno = 0;
        EXPECT_EQ(kMembers[type](a.data(), out.data(), h.data(), other, VORN_TYPE_INT32, w.base,
                                 w.range, factors, 0, 2, &status),
                  nullptr);
        EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    }
}

TEST(Resize2, DirectCallsWithoutDimensionsOrWithFactorsBelowOne) {
    const Bytes none = header(false, {}, {});
    const Bytes a = encode(VORN_TYPE_INT16, {5, 6, 7, 8});
    // Only the first entry of each 8-slot array is read for a one-dimensional header. The
    // remaining slots stay zero.
    int32_t base[8] = {0}, range[8] = {4}, factors[8] = {2};
    Bytes out(8, 0xAA);
    uint32_t status = 0;
    KAPerrno = 0;
    EXPECT_EQ(vornResize2_int16(a.data(), out.data(), none.data(), VORN_TYPE_INT16, VORN_TYPE_INT16,
                                base, range, factors, 0, 1, &status),
              nullptr);
    // The header with no dimensions is refused as a data-access error before anything is written.
    // The next line checks that out still holds its fill bytes.
    EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
    EXPECT_EQ(out, Bytes(8, 0xAA));

    // A factor of 0 or below counts as 1 instead of dividing by it.
    const Bytes h = header(false, {0}, {4});
    int32_t zero[8] = {0, 0};
    // The window covers elements 0..3 and factor 0 is read as 1. Offset 1 with count 3 therefore
    // yields stored elements 1..3, which are 6, 7 and 8.
    EXPECT_EQ(vornResize2_int16(a.data(), out.data(), h.data(), VORN_TYPE_INT16, VORN_TYPE_INT16,
                                base, range, zero, 1, 3, &status),
              out.data());
    EXPECT_EQ(decode(VORN_TYPE_INT16, out.data(), 3), (std::vector<double>{6, 7, 8}));
}

} // namespace
