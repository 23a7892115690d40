// Byte-order primitives and the element size table.
#include "window/vornwindow.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Wordswap, ReversesBytesUnconditionally) {
    EXPECT_EQ(wordswap(0x189C5E39u), 0x395E9C18u);
    EXPECT_EQ(wordswap(wordswap(0x01020304u)), 0x01020304u);
    EXPECT_EQ(w64swap(0x0102030405060708ull), 0x0807060504030201ull);

    // Widened as a signed value: 0x8001 is -32767, not 32769.
    EXPECT_EQ(int32_t(shortswap(0x0180)), -32767);
    EXPECT_EQ(shortswap(0x3412), 0x1234);

    // The reversed pattern comes back as an integer; 1.0f is 0x3F800000.
    EXPECT_EQ(uint32_t(floatswap(1.0f)), 0x0000803Fu);
}

TEST(Wordswap, TypeSizes) {
    const int32_t expected[VORN_NTYPES] = {1, 1, 2, 2, 4, 4, 4};
    for (int t = 0; t < VORN_NTYPES; ++t)
        EXPECT_EQ(vornTypeSize[t], expected[t]) << t;
}
