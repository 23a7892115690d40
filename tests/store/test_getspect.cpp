// Header access: the record's layout against the byte-level layout, both byte orders, the
// count length rule, and the refusal of damaged files.
#include "fixtures/specfile.h"
#include "store/vornstore.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vorntest;

namespace {

class GetSpect : public ::testing::Test {
  protected:
    void TearDown() override { vornUnmapFile(&DirectDesc); }

    SpectrumHeader* open(const std::string& path) {
        KAPerrno = 0;
        return vornGetSpectrum(vornParsePathname(path.c_str()));
    }

    TempDir dir;
};

/* A new 1-D spectrum (base 0, range 1024, type 5) as creation fills the store's record,
 * either natively or as the other byte order would, through vornSetHeaderWord only. */
std::vector<uint8_t> headerThroughRecord(bool swapped) {
    SpectrumHeader h;
    memset(&h, 0, sizeof h);
    h.magic = swapped ? SPECTRUM_MAGIC_SWAPPED : SPECTRUM_MAGIC;
    vornSetHeaderWord(&h, reinterpret_cast<int32_t*>(&h.format), 2);
    memcpy(h.name, "abc", 3);
    vornSetHeaderWord(&h, &h.dimensions, 1);
    memcpy(h.created, "06-Dec-2026 21:01:43", 20);
    memcpy(h.modified, "06-Dec-2026 21:01:43", 20);
    for (int d = 0; d < 8; ++d) {
        vornSetHeaderWord(&h, &h.base[d], d == 0 ? 0 : -1);
        vornSetHeaderWord(&h, &h.range[d], d == 0 ? 1024 : -1);
        vornSetHeaderWord(&h, &h.annotation[d], -1);
        vornSetHeaderWord(&h, &h.calibration[d], -1);
        vornSetHeaderWord(&h, &h.efficiency[d], -1);
    }
    for (int32_t& s : h.information)
        vornSetHeaderWord(&h, &s, -1);
    for (ArrayDescriptor& a : h.arrays) {
        vornSetHeaderWord(&h, &a.layout, 0);
        vornSetHeaderWord(&h, &a.type, 5);
        vornSetHeaderWord(&h, &a.offset, -1);
    }
    for (int32_t* f : {&h.stringStart, &h.stringUsed, &h.stringExtent, &h.countStart, &h.countUsed,
                       &h.countExtent})
        vornSetHeaderWord(&h, f, -1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
    return std::vector<uint8_t>(b, b + sizeof h);
}

TEST_F(GetSpect, NewHeaderMatchesLayoutByteForByteInBothOrders) {
    for (bool be : {false, true}) {
        SpecFile f = SpecFile::make("abc", {0}, {1024}, 5);
        f.bigEndian = be;
        std::vector<uint8_t> expected = f.bytes();
        // Spot checks of the table itself, so the fixture cannot agree by mistake.
        EXPECT_EQ(getWord(expected, 0, false), be ? MAGIC_SWAPPED : MAGIC);
        EXPECT_EQ(expected[OFF_RANGE + (be ? 2 : 1)], 0x04); /* 1024 = 0x400 */
        EXPECT_EQ(getWord(expected, OFF_BASE + 4, be), 0xFFFFFFFFu);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&expected[OFF_NAME]), 4),
                  std::string("abc\0", 4));

        std::vector<uint8_t> got = headerThroughRecord(be);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << "byte " << i << (be ? " big-endian" : "");
    }
}

TEST_F(GetSpect, ReadsEveryFieldOfEitherByteOrder) {
    for (bool be : {false, true}) {
        SpecFile f = SpecFile::make("two", {-5, 10}, {100, 50}, 3);
        f.bigEndian = be;
        f.arrays[1].layout = 1;
        f.setCounts(1, nullptr, 2, 0);
        f.addString(2, 2, "keV");
        f.write(dir.file("two"));

        SpectrumHeader* h = open(dir.file("two"));
        ASSERT_NE(h, nullptr) << errmsg;
        EXPECT_EQ(vornHeaderSwapped(h), be ? 1 : 0);
        EXPECT_EQ(h->magic, be ? SPECTRUM_MAGIC_SWAPPED : SPECTRUM_MAGIC);
        EXPECT_EQ(vornHeaderWord(h, &h->dimensions), 2);
        EXPECT_EQ(vornHeaderWord(h, &h->base[0]), -5);
        EXPECT_EQ(vornHeaderWord(h, &h->range[1]), 50);
        EXPECT_EQ(vornHeaderWord(h, &h->arrays[1].layout), 1);
        EXPECT_EQ(vornHeaderWord(h, &h->countStart), 512);
        EXPECT_EQ(vornHeaderWord(h, &h->countExtent), 10239);
        EXPECT_EQ(vornHeaderWord(h, &h->stringStart), 512 + 10240);
        EXPECT_EQ(vornHeaderWord(h, &h->calibration[1]), 0);
        EXPECT_EQ(vornGetCountLength(h, 1), 10000);
        EXPECT_EQ(vornGetCountLength(h, 2), 5000);
        EXPECT_EQ(vornGetHeader(&DirectDesc), h);
    }
}

TEST_F(GetSpect, SwappedHeaderWritesAreStoredByteReversed) {
    SpecFile f = SpecFile::make("sw", {0}, {64}, 5);
    f.bigEndian = true;
    f.write(dir.file("sw"));
    SpectrumHeader* h = open(dir.file("sw"));
    ASSERT_NE(h, nullptr);
    vornSetHeaderWord(h, &h->information[3], 0x1234);
    vornSetHeaderWord(h, &h->base[0], -7);
    vornUnmapFile(&DirectDesc);
    std::vector<uint8_t> b = readFile(dir.file("sw"));
    EXPECT_EQ(getWord(b, OFF_INFORMATION + 12, true), 0x1234u);
    EXPECT_EQ(getWord(b, OFF_BASE, true), uint32_t(-7));
    EXPECT_EQ(b[OFF_INFORMATION + 12 + 2], 0x12); /* big-endian on disc */
}

TEST_F(GetSpect, CountLengthRule) {
    struct Case {
        std::vector<int32_t> ranges;
        int32_t type, layout, expected;
    } cases[] =
        {
            {{4096}, 6, 0, 16384},    {{4096}, 6, 1, 8192}, {{3}, 0, 1, 1},
            {{100, 50}, 3, 0, 10000}, {{}, 5, 0, 4},        {{}, 0, 0, 1},
            {{10}, -1, 0, 40}, /* undefined type counts as 4 bytes */
            {{10}, 9, -1, 40},        {{7}, 2, 1, 7},
        };
    for (const Case& c : cases) {
        SpecFile f =
            SpecFile::make("c", std::vector<int32_t>(c.ranges.size(), 0), c.ranges, c.type);
        f.arrays[0].layout = c.layout;
        std::vector<uint8_t> b = f.bytes();
        const SpectrumHeader* h = reinterpret_cast<const SpectrumHeader*>(b.data());
        EXPECT_EQ(vornGetCountLength(h, 1), c.expected)
            << "type " << c.type << " layout " << c.layout;
    }
}

TEST_F(GetSpect, NullArgumentsAreErrors) {
    EXPECT_EQ(vornGetCountLength(nullptr, 1), -1);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_STREQ(errmsg, "Null spectrum header passed");
    EXPECT_EQ(vornGetHeader(nullptr), nullptr);
    EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
    EXPECT_STREQ(errmsg, "Cannot find spectrum header");
    EXPECT_EQ(vornPutSpectrum(&DirectDesc, nullptr, 2), 0);
}

TEST_F(GetSpect, BadMagicIsNotASpectrumAndStaysMapped) {
    SpecFile f = SpecFile::make("x", {0}, {8}, 5);
    f.magic = 0xDEADBEEF;
    f.write(dir.file("x"));
    EXPECT_EQ(open(dir.file("x")), nullptr);
    EXPECT_EQ(KAPerrno, KAP_ERR_NOT_SPECTRUM);
    EXPECT_STREQ(errmsg, "File exists but is not a spectrum");
    EXPECT_EQ(DirectDesc.isMapped, 1);
    EXPECT_EQ(DirectDesc.isOpen, 0);
    EXPECT_NE(DirectDesc.header, nullptr);
}

// Every damaged image is refused by the one entry point, with an error code and without
// reading outside the mapping (the suite runs under AddressSanitizer too).
TEST_F(GetSpect, DamagedFilesAreRefused) {
    int n = 0;
    for (const DamagedFile& d : damagedFiles()) {
        std::string path = dir.file("damaged" + std::to_string(n++));
        writeFile(path, d.bytes);
        EXPECT_EQ(open(path), nullptr) << d.label;
        EXPECT_NE(KAPerrno, 0u) << d.label;
        EXPECT_NE(errmsg, nullptr) << d.label;
        // Nor may the count space routines act on it.
        DirectDescriptor* desc = vornParsePathname(path.c_str());
        if (desc->header) {
            EXPECT_EQ(vornAllocateCountSpace(desc, 1), -1) << d.label;
            EXPECT_EQ(vornDeallocateCountSpace(desc, 1), -1) << d.label;
        }
    }
    EXPECT_GT(n, 40);
    // The sound original of the damaged images is accepted.
    SpecFile good = SpecFile::make("damaged", {0, 0}, {16, 8}, 3);
    good.setCounts(1, nullptr, 2, 0);
    good.addString(0, 1, "information");
    good.write(dir.file("good"));
    EXPECT_NE(open(dir.file("good")), nullptr) << errmsg;
}

} // namespace
