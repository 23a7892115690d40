// Views of counts in the mapping: granted exactly where a read would deliver the stored bytes
// unchanged, and then the very bytes that read delivers.
#include "store/vornstore.h"
#include "fixtures/specfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vorntest::SpecFile;

// A 2-D int16 spectrum of 6 x 10 channels from (-2, 5), counts 0..59, in either byte order.
std::string make2d(const vorntest::TempDir& dir, bool bigEndian) {
    SpecFile f = SpecFile::make("v", {-2, 5}, {6, 10}, 3);
    f.bigEndian = bigEndian;
    std::vector<int16_t> counts(60);
    // Counts run from -7000 up to 59 * 301 - 7000 = 10759, inside int16, so both bytes of most
    // values vary and a wrong byte order would show in the comparison.
    for (int i = 0; i < 60; ++i)
        counts[i] = static_cast<int16_t>(i * 301 - 7000);
    f.setCounts(1, counts.data(), 2, counts.size());
    std::string p = dir.file(bigEndian ? "big" : "little");
    f.write(p);
    return p;
}

// Bases and ranges are padded to eight entries with 1, and the count is the product of the given
// ranges: ranges {3, 10} ask for 30 elements.
std::vector<char> readBytes(const std::string& p, const std::vector<int32_t>& b,
                            const std::vector<int32_t>& r, int32_t type, size_t bytes) {
    std::vector<int32_t> bb(b), rr(r), c(8, 1);
    bb.resize(8, 1);
    rr.resize(8, 1);
    std::vector<char> out(bytes);
    uint32_t status = 0;
    int32_t count = 1;
    for (int32_t x : r)
        count *= x;
    EXPECT_EQ(KAP_OK, vornReadSpectrum(p.c_str(), 1, 0, count, bb.data(), rr.data(), c.data(), type,
                                       out.data(), &status));
    return out;
}

// The cases assume counts are laid out with the first index outermost, so a row is the 10 channels
// of one first index. A view is granted only when the window is one contiguous run: whole rows
// like first index 0..2 with all of 5..14, or part of a single row like first index 1 with 7..10.
// Two rows missing their last channel leave gaps, and every bad base, range, type or dimension
// count is declined.
TEST(View, GrantedOnlyForOneRunOfStoredBytes) {
    vorntest::TempDir dir;
    const struct {
        const char* what;
        std::vector<int32_t> bases, ranges;
        int32_t dimensions, type;
        bool granted;
    } cases[] = {
        {"whole spectrum", {-2, 5}, {6, 10}, 2, 3, true},
        {"whole rows", {0, 5}, {3, 10}, 2, 3, true},
        {"part of one row", {1, 7}, {1, 4}, 2, 3, true},
        {"part of several rows", {0, 5}, {2, 9}, 2, 3, false},
        {"other element type", {-2, 5}, {6, 10}, 2, 5, false},
        {"twin element type", {-2, 5}, {6, 10}, 2, 2, false},
        {"fewer dimensions than the spectrum", {-2}, {6}, 1, 3, false},
        {"window beyond the channels", {0, 5}, {5, 10}, 2, 3, false},
        {"base below the channels", {-3, 5}, {1, 10}, 2, 3, false},
        {"empty range", {0, 5}, {0, 10}, 2, 3, false},
    };
    for (bool big : {false, true}) {
        const std::string p = make2d(dir, big);
        for (const auto& c : cases) {
            // Zero-initialised so a declined call leaves no stale pointer or length behind.
            SpectrumView v{};
            int got = vornViewWindow(p.c_str(), 1, c.dimensions, c.bases.data(), c.ranges.data(),
                                     c.type, &v);
            ASSERT_EQ(c.granted ? 1 : 0, got) << c.what << (big ? ", swapped" : "");
            if (!got) continue;
            // The test expects native to be set for the little-endian file only.
            EXPECT_EQ(big ? 0 : 1, v.native);
            // The read is sized by v.bytes, so the memcmp covers exactly the bytes the view
            // exposes, taken through the ordinary read path.
            std::vector<char> read = readBytes(p, c.bases, c.ranges, c.type, v.bytes);
            EXPECT_EQ(0, std::memcmp(read.data(), v.counts, v.bytes)) << c.what;
        }
    }
}

TEST(View, DeclinedWithoutTraceForWhatCannotBeRead) {
    vorntest::TempDir dir;
    SpecFile empty = SpecFile::make("e", {0}, {16}, 5);
    empty.write(dir.file("nocounts"));
    // A 100-byte file of zeros stands for a file too short to hold a spectrum.
    vorntest::writeFile(dir.file("short"), std::vector<uint8_t>(100, 0));
    const int32_t b[1] = {0}, r[1] = {16};
    for (const char* name : {"nocounts", "short", "missing"}) {
        SpectrumView v{};
        // KAPerrno is preset to a nonzero value so the check below shows a declined view clears it
        // to zero rather than recording an error.
        KAPerrno = 0x1234;
        EXPECT_EQ(0, vornViewWindow(dir.file(name).c_str(), 1, 1, b, r, 5, &v)) << name;
        EXPECT_EQ(0u, KAPerrno) << name;
    }
    const std::string p = make2d(dir, false);
    const int32_t b2[2] = {-2, 5}, r2[2] = {6, 10};
    SpectrumView v{};
    EXPECT_EQ(0, vornViewWindow(p.c_str(), 2, 2, b2, r2, 3, &v)) << "array 2 holds no counts";
    EXPECT_EQ(0, vornViewWindow(p.c_str(), 3, 2, b2, r2, 3, &v)) << "no array 3";
    EXPECT_EQ(0, vornViewWindow(nullptr, 1, 2, b2, r2, 3, &v));
}

} // namespace
