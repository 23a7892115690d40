// Window range check: acceptance, the three refusals, count lowering, arithmetic that must
// not wrap, and byte-reversed header tables.
#include "store/vornstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// kSwapped is kNative with its bytes reversed, which tells vornCheckRange to reverse each header
// table word before use.
const uint32_t kNative = 0x189C5E39u;
const uint32_t kSwapped = 0x395E9C18u;

// Only the header's base and range tables, eight dimensions each, as vornCheckRange takes them.
struct Header {
    int32_t base[8];
    int32_t range[8];
};

// Dimensions 2 to 8 get -1 for both base and range, so only dimension 1 describes real channels.
Header oneDim(int32_t base, int32_t range) {
    Header h;
    for (int i = 0; i < 8; ++i)
        h.base[i] = h.range[i] = -1;
    h.base[0] = base;
    h.range[0] = range;
    return h;
}

// Copies the listed bases and ranges into zero-filled eight-element arrays. It clears KAPerrno so
// that only this call's code is seen, then checks n dimensions under the name "s", which prefixes
// any logged refusal.
int check(const Header& h, int32_t n, std::initializer_list<int32_t> b,
          std::initializer_list<int32_t> r, int32_t* count, uint32_t magic = kNative) {
    int32_t bases[8] = {}, ranges[8] = {};
    std::copy(b.begin(), b.end(), bases);
    std::copy(r.begin(), r.end(), ranges);
    KAPerrno = 0;
    return vornCheckRange(magic, "s", bases, ranges, h.base, h.range, n, count);
}

// Stored channels run from 0 to 99. A base passes from 0 to 100, but base + range must not pass
// 100 and range must be at least 1. For example, {10, 91} ends at 101 and is refused.
TEST(CheckRange, WindowsAgainstStoredChannels) {
    Header h = oneDim(0, 100);
    struct Case {
        int32_t base, range;
        const char* refusal; // null when accepted
    } cases[] = {
        {10, 90, nullptr},
        {0, 100, nullptr},
        {99, 1, nullptr},
        {100, 1, "Invalid range value"}, // base at the end passes the base test
        {101, 1, "Invalid base value"},
        {10, 91, "Invalid range value"},
        {10, 0, "Invalid range value"},
        {-1, 1, "Invalid base value"}, // below the first channel
        {10, -1, "Invalid range value"},
        // base + range wraps to 9 in 32 bits and must not pass as a small window
        {10, static_cast<int32_t>(0xFFFFFFFFu), "Invalid range value"},
    };
    // The count starts at 1, so lowering never alters it. Only the status, KAPerrno and errmsg are
    // compared.
    for (const Case& c : cases) {
        int32_t count = 1;
        int rc = check(h, 1, {c.base}, {c.range}, &count);
        SCOPED_TRACE(testing::Message() << "base " << c.base << " range " << c.range);
        if (!c.refusal) {
            EXPECT_EQ(rc, KAP_OK);
            EXPECT_EQ(KAPerrno, 0u);
        } else {
            EXPECT_EQ(rc, KAP_ERROR);
            EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
            EXPECT_STREQ(errmsg, c.refusal);
        }
    }
}

// Base 100 with range 50 holds channels 100 to 149. Window 110+5 fits, 99 lies below the first
// channel, and 145+6 = 151 runs past 150.
TEST(CheckRange, StoredBaseOffsetsTheChannels) {
    Header h = oneDim(100, 50);
    int32_t count = 5;
    EXPECT_EQ(check(h, 1, {110}, {5}, &count), KAP_OK);
    EXPECT_EQ(check(h, 1, {99}, {5}, &count), KAP_ERROR);
    EXPECT_EQ(check(h, 1, {145}, {6}, &count), KAP_ERROR);
    // Channel numbers are signed: a spectrum of channels -5 to 4 takes windows on either
    // side of zero, and only those.
    Header negative = oneDim(-5, 10);
    struct Case {
        int32_t base, range;
        const char* refusal;
    } cases[] = {
        {-5, 10, nullptr},
        {0, 5, nullptr},
        {-2, 4, nullptr},
        {4, 1, nullptr},
        {5, 1, "Invalid range value"},
        {-6, 1, "Invalid base value"},
        {0, 6, "Invalid range value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " range " << c.range);
        int rc = check(negative, 1, {c.base}, {c.range}, &count);
        EXPECT_EQ(rc, c.refusal ? KAP_ERROR : KAP_OK);
        if (c.refusal) {
            EXPECT_STREQ(errmsg, c.refusal);
        }
    }
    // A stored range that is negative holds no channels at all.
    EXPECT_EQ(check(oneDim(0, -1), 1, {0}, {1}, &count), KAP_ERROR);
}

// A count above the window's element total is lowered to it. A smaller count is kept, and zero is
// refused.
TEST(CheckRange, CountIsLoweredToTheWindowAndZeroRefused) {
    Header h = oneDim(0, 100);
    int32_t count = 5000;
    EXPECT_EQ(check(h, 1, {10}, {90}, &count), KAP_OK);
    EXPECT_EQ(count, 90);
    count = 7;
    EXPECT_EQ(check(h, 1, {10}, {90}, &count), KAP_OK);
    EXPECT_EQ(count, 7);
    count = -1; // all bits: larger than any window
    EXPECT_EQ(check(h, 1, {10}, {90}, &count), KAP_OK);
    EXPECT_EQ(count, 90);
    count = 0;
    EXPECT_EQ(check(h, 1, {10}, {90}, &count), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Invalid count value");
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
}

// Dimension 1 holds channels 0 to 3 and dimension 2 holds 10 to 14. Window {1,11},{2,3} gives 2*3
// = 6 elements. A range of 5 from 11 ends at 16, past 15, and base 9 lies below 10.
TEST(CheckRange, EveryDimensionIsCheckedAndMultiplied) {
    Header h = oneDim(0, 4);
    h.base[1] = 10;
    h.range[1] = 5;
    int32_t count = 1000;
    EXPECT_EQ(check(h, 2, {1, 11}, {2, 3}, &count), KAP_OK);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(check(h, 2, {1, 11}, {2, 5}, &count), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Invalid range value");
    EXPECT_EQ(check(h, 2, {1, 9}, {2, 1}, &count), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Invalid base value");
    // Zero dimensions: a window of one element.
    count = 50;
    // Over no dimensions the element product is 1, so 50 is lowered to 1.
    EXPECT_EQ(check(h, 0, {}, {}, &count), KAP_OK);
    EXPECT_EQ(count, 1);
}

// Each window equals the full stored range, so every dimension passes its own test, and only the
// total could go wrong.
TEST(CheckRange, HugeRangesInEveryDimensionDoNotWrapTheProduct) {
    Header h;
    for (int i = 0; i < 8; ++i) {
        h.base[i] = 0;
        h.range[i] = 0x10000; // 2^128 elements in all: no 64-bit product survives that
    }
    int32_t count = 3;
    EXPECT_EQ(check(h, 8, {0, 0, 0, 0, 0, 0, 0, 0},
                    {0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000},
                    &count),
              KAP_OK);
    EXPECT_EQ(count, 3); // not lowered to a wrapped (zero) product
}

// Counts of 9 and -1 fall outside the eight dimension slots of the tables.
TEST(CheckRange, DimensionCountOutsideTheHeaderIsRefused) {
    Header h = oneDim(0, 100);
    int32_t count = 1;
    EXPECT_EQ(check(h, 9, {0}, {1}, &count), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    EXPECT_EQ(check(h, -1, {0}, {1}, &count), KAP_ERROR);
}

// Read back reversed, the tables give channels 100 to 149. Then 120+30 = 150 fits, and a range of
// 31 does not.
TEST(CheckRange, SwappedHeaderTablesAreReversedFirst) {
    Header h = oneDim(static_cast<int32_t>(__builtin_bswap32(100)),
                      static_cast<int32_t>(__builtin_bswap32(50)));
    int32_t count = 1000;
    EXPECT_EQ(check(h, 1, {120}, {30}, &count, kSwapped), KAP_OK);
    EXPECT_EQ(count, 30);
    EXPECT_EQ(check(h, 1, {120}, {31}, &count, kSwapped), KAP_ERROR);
}

// A base refusal logs a check line with the 1-based dimension, the compared terms and the stored
// end, then "s: message, (value)". A range refusal logs only the second line.
TEST(CheckRange, RefusalsAreLoggedWithTheOffendingValue) {
    Header h = oneDim(0, 100);
    int32_t count = 1;
    kapLogging = 1;
    kapDebug = KAP_DEBUG_LOG | KAP_DEBUG_SPECTRUM;
    testing::internal::CaptureStdout();
    check(h, 1, {101}, {1}, &count);
    check(h, 1, {10}, {-3}, &count);
    std::string out = testing::internal::GetCapturedStdout();
    // The flags are reset before any expectation, so a failed comparison does not leave logging on
    // for later tests.
    kapLogging = 0;
    kapDebug = 0;
    EXPECT_EQ(out, "check base: dim 1, (101<0) || (101>(0+100)(100))\n"
                   "s: Invalid base value, (101)\n"
                   "s: Invalid range value, (-3)\n");
}

} // namespace
