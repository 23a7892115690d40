/*
 * test_kapAccess.cpp -- the public function interface: call protocol and status codes,
 * spectrum management, strings and the directory listing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/kapaccess.h"
#include "fixtures/specfile.h"

namespace {

using vorntest::SpecFile;
using vorntest::TempDir;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The listing moves the working directory; every listing test puts it back. */
class ListingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(getcwd(start_, sizeof start_), nullptr); }
    void TearDown() override { ASSERT_EQ(chdir(start_), 0); }
    char start_[4096];
    char entry_[KAP_ENTRY_NAME_MAX + 1];
};

/* ---- call protocol and spectrum management ---- */

TEST(KapProtocol, NameLengthIsBoundedBeforeAnythingHappens) {
    TempDir dir;
    std::string tooLong = dir.path() + "/";
    tooLong += std::string(1025 - tooLong.size(), 'x');
    ASSERT_EQ(tooLong.size(), 1025u);
    int endian = 7;
    EXPECT_EQ(KAPcreate1dSpectrum(tooLong.c_str(), 0, 16, 0, 5), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_NAME_TOO_LONG);
    EXPECT_EQ(KAPinquireEndianness(tooLong.c_str(), &endian), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_NAME_TOO_LONG);
    EXPECT_EQ(endian, 7);
    EXPECT_FALSE(exists(tooLong));

    /* 1024 characters pass the length test and reach the library, which fails on the path. */
    std::string longest = tooLong.substr(0, 1024);
    EXPECT_EQ(KAPdeleteSpectrum(longest.c_str()), -1);
    EXPECT_EQ(VORNerrno >> 16, 3u);

    EXPECT_EQ(KAPzeroSpectrum(nullptr), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 5);
}

TEST(KapManagement, CreateInquireDeleteWithStatusProtocol) {
    TempDir dir;
    std::string s = dir.file("s"), t = dir.file("t");
    int dims = 0, bases[8] = {0}, ranges[8] = {0}, layouts[2] = {9, 9}, types[2] = {9, 9};

    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 1024, 0, 5), 0);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
    ASSERT_EQ(KAPinquireSpectrum(s.c_str(), &dims, bases, ranges, layouts, types), 0);
    EXPECT_EQ(VORNerrno, KAP_STATUS_PENDING);
    EXPECT_EQ(dims, 1);
    EXPECT_EQ(bases[0], 0);
    EXPECT_EQ(ranges[0], 1024);
    EXPECT_EQ(layouts[0], 0);
    EXPECT_EQ(layouts[1], 0);
    EXPECT_EQ(types[0], 5);
    EXPECT_EQ(types[1], 5);

    ASSERT_EQ(KAPcreate2dSpectrum(t.c_str(), 10, 64, 20, 32, 0, 3), 0);
    ASSERT_EQ(KAPinquireSpectrum(t.c_str(), &dims, bases, ranges, layouts, types), 0);
    EXPECT_EQ(dims, 2);
    EXPECT_EQ(bases[0], 10);
    EXPECT_EQ(bases[1], 20);
    EXPECT_EQ(ranges[0], 64);
    EXPECT_EQ(ranges[1], 32);
    EXPECT_EQ(types[1], 3);

    ASSERT_EQ(KAPdeleteSpectrum(s.c_str()), 0);
    EXPECT_FALSE(exists(s));
    EXPECT_EQ(KAPinquireSpectrum(s.c_str(), &dims, bases, ranges, layouts, types), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 4);
    /* A failure never reads as success, whatever code the library left. */
    EXPECT_EQ(KAPdeleteSpectrum(s.c_str()), -1);
    EXPECT_EQ(VORNerrno >> 16, 3u);
    EXPECT_NE(VORNerrno, KAP_STATUS_STORE);
}

TEST(KapManagement, ZeroClearsArrayOne) {
    TempDir dir;
    std::string path = dir.file("z");
    SpecFile f = SpecFile::make("z", {0}, {64}, 5);
    std::vector<int32_t> ones(64, 1);
    f.setCounts(1, ones.data(), 4, ones.size());
    f.write(path);

    ASSERT_EQ(KAPzeroSpectrum(path.c_str()), 0);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
    auto bytes = vorntest::readFile(path);
    uint32_t countStart = vorntest::getWord(bytes, vorntest::OFF_COUNT_START, false);
    ASSERT_LE(countStart + 256, bytes.size());
    for (size_t i = 0; i < 64; i++)
        EXPECT_EQ(vorntest::getWord(bytes, countStart + 4 * i, false), 0u) << i;
}

TEST(KapManagement, SwappedFileIsDescribedInHostNumbers) {
    TempDir dir;
    std::string path = dir.file("sw");
    SpecFile f = SpecFile::make("sw", {10, 20}, {64, 32}, 3);
    f.bigEndian = true;
    f.write(path);

    int endian = -1, dims = 0, bases[8], ranges[8], layouts[2], types[2];
    ASSERT_EQ(KAPinquireEndianness(path.c_str(), &endian), 0);
    EXPECT_EQ(endian, 0);
    ASSERT_EQ(KAPinquireSpectrum(path.c_str(), &dims, bases, ranges, layouts, types), 0);
    EXPECT_EQ(dims, 2);
    EXPECT_EQ(bases[1], 20);
    EXPECT_EQ(ranges[0], 64);
    EXPECT_EQ(types[0], 3);

    std::string native = dir.file("n");
    ASSERT_EQ(KAPcreate1dSpectrum(native.c_str(), 0, 16, 0, 5), 0);
    ASSERT_EQ(KAPinquireEndianness(native.c_str(), &endian), 0);
    EXPECT_EQ(endian, 1);
}

/* The caller's tables hold eight entries: no damaged header may make the interface report
 * success with numbers it could not trust, or write beyond them. */
TEST(KapManagement, DamagedFilesFailWithAStoreStatus) {
    TempDir dir;
    for (const auto& d : vorntest::damagedFiles()) {
        std::string path = dir.file("damaged");
        vorntest::writeFile(path, d.bytes);
        int dims = 0, bases[8], ranges[8], layouts[2], types[2];
        int r = KAPinquireSpectrum(path.c_str(), &dims, bases, ranges, layouts, types);
        if (r == 0) {
            EXPECT_GE(dims, 0) << d.label;
            EXPECT_LE(dims, 8) << d.label;
        } else {
            EXPECT_EQ(VORNerrno >> 16, 3u) << d.label;
            EXPECT_NE(VORNerrno, KAP_STATUS_STORE) << d.label;
        }
        KAPzeroSpectrum(path.c_str());
        KAPdeleteSpectrum(path.c_str());
    }
}

/* ---- strings ---- */

TEST(KapStrings, WriteReadDeleteAndStatusWord) {
    TempDir dir;
    std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 16, 0, 5), 0);
    char buf[64];

    ASSERT_EQ(KAPwriteInformation(s.c_str(), 1, "hello"), 0);
    EXPECT_EQ(KAPerrno, 0x30002u);
    ASSERT_EQ(KAPreadInformation(s.c_str(), 1, buf), 0);
    EXPECT_EQ(KAPerrno, KAP_STATUS_PENDING);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(KAPreadInformation(s.c_str(), 2, buf), 0);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(KAPwriteAnnotation(s.c_str(), 1, "axis"), 0);
    ASSERT_EQ(KAPwriteAnnotation(s.c_str(), 1, ""), 0);
    ASSERT_EQ(KAPreadAnnotation(s.c_str(), 1, buf), 0);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(KAPwriteCalibration(s.c_str(), 2, "x"), -1);
    EXPECT_EQ(KAPerrno, 0x30005u);
    EXPECT_EQ(KAPreadEfficiency(s.c_str(), 2, buf), -1);
    EXPECT_EQ(KAPerrno, 0x30005u);
    EXPECT_EQ(KAPreadCalibration(dir.file("none").c_str(), 1, buf), -1);
    EXPECT_EQ(KAPerrno >> 16, 3u);
    EXPECT_NE(KAPerrno, KAP_STATUS_STORE);
}

TEST(KapStrings, BoundedReadRefusesWhatDoesNotFit) {
    TempDir dir;
    std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 16, 0, 5), 0);
    std::string text(300, 'a');
    ASSERT_EQ(KAPwriteInformation(s.c_str(), 5, text.c_str()), 0);

    char small[256];
    std::memset(small, '#', sizeof small);
    unsigned length = 0;
    EXPECT_EQ(KAPreadString(s.c_str(), KAP_STRING_INFORMATION, 5, small, sizeof small, &length),
              -1);
    EXPECT_EQ(KAPerrno, KAP_STATUS_STORE + 9);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(small[0], '#');

    /* Exactly fitting text plus terminator succeeds; a length query needs no buffer. */
    std::vector<char> fit(301);
    ASSERT_EQ(KAPreadString(s.c_str(), KAP_STRING_INFORMATION, 5, fit.data(), fit.size(), &length),
              0);
    EXPECT_EQ(std::string(fit.data()), text);
    length = 0;
    ASSERT_EQ(KAPreadString(s.c_str(), KAP_STRING_INFORMATION, 5, nullptr, 0, &length), 0);
    EXPECT_EQ(length, 300u);
}

/* ---- directory listing ---- */

TEST_F(ListingTest, DeliversEveryEntryOnceThenKeepsReturningZero) {
    TempDir dir;
    ASSERT_EQ(KAPcreate1dSpectrum(dir.file("a").c_str(), 0, 16, 0, 5), 0);
    ASSERT_EQ(KAPcreate1dSpectrum(dir.file("b").c_str(), 0, 16, 0, 5), 0);
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    vorntest::writeFile(dir.file("text"), {'h', 'i', '\n', 0});

    std::multiset<std::string> got;
    int kind = KAPinquireDirectory(dir.path().c_str(), entry_);
    while (kind > 0) {
        got.insert(std::to_string(kind) + " " + entry_);
        kind = KAPinquireDirectoryMore(entry_);
    }
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(KAPinquireDirectoryMore(entry_), 0);
    EXPECT_EQ(got, (std::multiset<std::string>{"1 a", "1 b", "2 .", "2 ..", "2 d"}));
}

TEST_F(ListingTest, EmptyMatchMissingDirectoryAndOverlongName) {
    TempDir dir;
    EXPECT_EQ(KAPinquireDirectory((dir.path() + "/zz*").c_str(), entry_), 0);
    EXPECT_EQ(KAPinquireDirectory((dir.path() + "/missing").c_str(), entry_), -1);
    EXPECT_EQ(VORNerrno >> 16, 3u);
    EXPECT_NE(VORNerrno, KAP_STATUS_STORE);
    std::string tooLong = "/" + std::string(1024, 'x');
    EXPECT_EQ(KAPinquireDirectory(tooLong.c_str(), entry_), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_NAME_TOO_LONG);
}

TEST_F(ListingTest, EntryTooLongForTheBufferIsRefusedAndKept) {
    TempDir dir;
    std::string name(60, 'n');
    ASSERT_EQ(KAPcreate1dSpectrum(dir.file(name).c_str(), 0, 16, 0, 5), 0);

    char small[16];
    std::string pattern = dir.path() + "/n*";
    EXPECT_EQ(KAPinquireDirectorySized(pattern.c_str(), small, sizeof small), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 9);
    EXPECT_EQ(KAPinquireDirectoryMoreSized(entry_, sizeof entry_), 1);
    EXPECT_EQ(std::string(entry_), name);
    EXPECT_EQ(KAPinquireDirectoryMoreSized(entry_, sizeof entry_), 0);
}

} // namespace
