/*
 * test_kapAccess.cpp -- the public function interface: call protocol and status codes,
 * spectrum management, strings and the directory listing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "fixtures/specfile.h"

namespace {

using vorntest::SpecFile;
using vorntest::TempDir;

// Used to check that a refused call left no file behind and that a delete really removed the
// spectrum; any object at the path, even a directory, counts.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The listing moves the working directory; every listing test puts it back. */
class ListingTest : public ::testing::Test {
  protected:
    // getcwd returns null if the path does not fit in start_, and the ASSERT then stops the test
    // before anything moves the directory.
    void SetUp() override { ASSERT_NE(getcwd(start_, sizeof start_), nullptr); }
    // TearDown runs even after a failed assertion in the body, so the directory is restored for
    // every later test in the process.
    void TearDown() override { ASSERT_EQ(chdir(start_), 0); }
    char start_[4096];
    // One byte more than the longest entry name leaves room for the terminator, which the unsized
    // listing calls write into this buffer.
    char entry_[KAP_ENTRY_NAME_MAX + 1];
};

/* ---- call protocol and spectrum management ---- */

TEST(KapProtocol, NameLengthIsBoundedBeforeAnythingHappens) {
    TempDir dir;
    std::string tooLong = dir.path() + "/";
    // Fills up to exactly 1025 characters whatever the temporary directory's length. For example,
    // a 20-character path plus its slash is 21, so 1004 'x' are appended.
    tooLong += std::string(1025 - tooLong.size(), 'x');
    ASSERT_EQ(tooLong.size(), 1025u);
    // 7 is a sentinel: if it is still 7 afterwards, the refused inquiry wrote nothing through the
    // pointer.
    int endian = 7;
    EXPECT_EQ(KAPcreate1dSpectrum(tooLong.c_str(), 0, 16, 0, 5), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_NAME_TOO_LONG);
    EXPECT_EQ(KAPinquireEndianness(tooLong.c_str(), &endian), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_NAME_TOO_LONG);
    EXPECT_EQ(endian, 7);
    // No file exists, so the length check refuses the name before the store touches the file
    // system.
    EXPECT_FALSE(exists(tooLong));

    /* 1024 characters pass the length test and reach the library, which fails on the path. */
    std::string longest = tooLong.substr(0, 1024);
    EXPECT_EQ(KAPdeleteSpectrum(longest.c_str()), -1);
    // Only the high 16 bits are checked: the exact store code depends on how the system rejects
    // the path.
    EXPECT_EQ(VORNerrno >> 16, 3u);

    // A null name gets the same store code (+5) that creation gives for unusable types and ranges.
    EXPECT_EQ(KAPzeroSpectrum(nullptr), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 5);
}

TEST(KapManagement, CreateInquireDeleteWithStatusProtocol) {
    TempDir dir;
    std::string s = dir.file("s"), t = dir.file("t");
    // The 9s are sentinels, so the checks below prove that inquiry overwrote both entries of
    // layouts and types.
    int dims = 0, bases[8] = {0}, ranges[8] = {0}, layouts[2] = {9, 9}, types[2] = {9, 9};

    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 1024, 0, 5), 0);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
    ASSERT_EQ(KAPinquireSpectrum(s.c_str(), &dims, bases, ranges, layouts, types), 0);
    // Success is not one value: creation leaves KAP_STATUS_STORE, while inquiry leaves
    // KAP_STATUS_PENDING.
    EXPECT_EQ(VORNerrno, KAP_STATUS_PENDING);
    EXPECT_EQ(dims, 1);
    EXPECT_EQ(bases[0], 0);
    EXPECT_EQ(ranges[0], 1024);
    // A 1-D spectrum still fills both entries of layouts and types.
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
    // After the delete the name no longer resolves; the store reports this as +4.
    EXPECT_EQ(KAPinquireSpectrum(s.c_str(), &dims, bases, ranges, layouts, types), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 4);
    /* A failure never reads as success, whatever code the library left. */
    EXPECT_EQ(KAPdeleteSpectrum(s.c_str()), -1);
    EXPECT_EQ(VORNerrno >> 16, 3u);
    // The high half alone would also match the success value, so this check rules out a plain
    // success status.
    EXPECT_NE(VORNerrno, KAP_STATUS_STORE);
}

// A spectrum whose counts could never be read or written is not made: every read and write
// of one with type 9 or range 0 used to fail with 0x30008 ever after.
TEST(KapManagement, CreationRefusesUnusableTypesAndRangesAndMakesNoFile) {
    TempDir dir;
    const std::string s = dir.file("s");
    struct Case {
        int dims, range1, range2, type;
    } cases[] = {{1, 16, 0, 9}, {1, 16, 0, -1}, {1, 16, 0, 7}, {1, 16, 0, 100}, {1, 0, 0, 5},
                 {1, -4, 0, 5}, {2, 8, 0, 5},   {2, 0, 8, 2},  {2, 8, 8, 7},    {2, 8, 8, -1}};
    // Each row is dimensions, first range, second range and type. It refuses types outside 0 to 6,
    // a zero or negative range, and a 2-D spectrum with either range zero.
    for (const Case& c : cases) {
        const int r = c.dims == 1
                          ? KAPcreate1dSpectrum(s.c_str(), 0, c.range1, 0, c.type)
                          : KAPcreate2dSpectrum(s.c_str(), 0, c.range1, 0, c.range2, 0, c.type);
        EXPECT_EQ(r, -1) << c.dims << " " << c.range1 << " " << c.range2 << " " << c.type;
        // Refusal happens before any file is made, so the same path can be reused by every case.
        EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 5);
        EXPECT_FALSE(exists(s));
    }
    // Channel numbers are ints: a range whose last channel would pass INT_MAX is refused, one
    // that ends on INT_MAX is made.
    EXPECT_EQ(KAPcreate1dSpectrum(s.c_str(), 2147483600, 100, 0, 5), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 5);
    // Base INT_MAX with range 2 puts the last channel at 2147483648, one past the limit.
    EXPECT_EQ(KAPcreate2dSpectrum(s.c_str(), 0, 4, 2147483647, 2, 0, 5), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 5);
    EXPECT_FALSE(exists(s));
    // 2147483600 + 48 - 1 = 2147483647, exactly INT_MAX, so this spectrum is made and then
    // removed.
    EXPECT_EQ(KAPcreate2dSpectrum(s.c_str(), 0, 4, 2147483600, 48, 0, 5), 0);
    EXPECT_EQ(KAPdeleteSpectrum(s.c_str()), 0);
    /* Every type from 0 to 6 is accepted. */
    for (int type = 0; type < VORN_NTYPES; ++type) {
        // Range 1 is the smallest range accepted, so each type is tried at its smallest size.
        EXPECT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 1, 0, type), 0);
        EXPECT_EQ(KAPdeleteSpectrum(s.c_str()), 0);
    }
}

TEST(KapManagement, ZeroClearsArrayOne) {
    TempDir dir;
    std::string path = dir.file("z");
    SpecFile f = SpecFile::make("z", {0}, {64}, 5);
    std::vector<int32_t> ones(64, 1);
    // Ones in count array 1 make any channel the zeroing missed show as nonzero.
    f.setCounts(1, ones.data(), 4, ones.size());
    f.write(path);

    ASSERT_EQ(KAPzeroSpectrum(path.c_str()), 0);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
    auto bytes = vorntest::readFile(path);
    uint32_t countStart = vorntest::getWord(bytes, vorntest::OFF_COUNT_START, false);
    // 64 channels of 4 bytes are 256 bytes, which must lie inside the file before the words are
    // read.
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
    // The big-endian file reports 0 and the natively created one below reports 1, yet inquiry
    // gives header numbers in host order for both.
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
        // Success is allowed only with a dimension count from 0 to 8, which fits the caller's
        // eight-entry tables.
        if (r == 0) {
            EXPECT_GE(dims, 0) << d.label;
            EXPECT_LE(dims, 8) << d.label;
        } else {
            EXPECT_EQ(VORNerrno >> 16, 3u) << d.label;
            EXPECT_NE(VORNerrno, KAP_STATUS_STORE) << d.label;
        }
        // These results are not checked: the damaged bytes are only run through zeroing and
        // deletion as well.
        KAPzeroSpectrum(path.c_str());
        KAPdeleteSpectrum(path.c_str());
    }
}

/* The status says what failed; the reason says why, in the store's and the system's words. */
TEST(KapManagement, ReasonTellsWhyAFailureHappened) {
    TempDir dir;
    int endian = 0;
    EXPECT_EQ(KAPinquireEndianness(dir.file("missing").c_str(), &endian), -1);
    // The reason quotes the system's text for a missing file, taken from strerror(ENOENT).
    EXPECT_NE(std::strstr(KAPerrorReason(), std::strerror(ENOENT)), nullptr) << KAPerrorReason();
    EXPECT_EQ(KAPcreate1dSpectrum(dir.file("s").c_str(), 0, 8, 0, 5), 0);
    // The second creation fails on the existing name and also on type 9; either way some reason
    // text must be set.
    EXPECT_EQ(KAPcreate1dSpectrum(dir.file("s").c_str(), 0, 8, 0, 9), -1);
    EXPECT_STRNE(KAPerrorReason(), "");
}

/* ---- strings ---- */

TEST(KapStrings, WriteReadDeleteAndStatusWord) {
    TempDir dir;
    std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 16, 0, 5), 0);
    char buf[64];

    ASSERT_EQ(KAPwriteInformation(s.c_str(), 1, "hello"), 0);
    // A string write leaves a different success status from creation, and a read leaves
    // KAP_STATUS_PENDING.
    EXPECT_EQ(KAPerrno, 0x30002u);
    ASSERT_EQ(KAPreadInformation(s.c_str(), 1, buf), 0);
    EXPECT_EQ(KAPerrno, KAP_STATUS_PENDING);
    EXPECT_STREQ(buf, "hello");
    // Index 2 of the information strings was never written and reads back as an empty string, not
    // an error.
    ASSERT_EQ(KAPreadInformation(s.c_str(), 2, buf), 0);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(KAPwriteAnnotation(s.c_str(), 1, "axis"), 0);
    // Writing an empty string replaces "axis", so later reads give "".
    ASSERT_EQ(KAPwriteAnnotation(s.c_str(), 1, ""), 0);
    ASSERT_EQ(KAPreadAnnotation(s.c_str(), 1, buf), 0);
    EXPECT_STREQ(buf, "");

    // Index 2 is refused for calibration and efficiency strings with +5, unlike information, where
    // index 2 reads back empty.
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
    // 300 characters plus the terminator do not fit in 256 bytes. The call fails with +9 and
    // reports the needed length without the terminator.
    EXPECT_EQ(KAPreadString(s.c_str(), KAP_STRING_INFORMATION, 5, small, sizeof small, &length),
              -1);
    EXPECT_EQ(KAPerrno, KAP_STATUS_STORE + 9);
    EXPECT_EQ(length, 300u);
    // The buffer's first byte is still '#', so the refused read copied nothing, not even a
    // truncated prefix.
    EXPECT_EQ(small[0], '#');

    /* Exactly fitting text plus terminator succeeds; a length query needs no buffer. */
    std::vector<char> fit(301);
    // 301 bytes is exactly 300 characters plus the terminator, the smallest buffer that succeeds.
    ASSERT_EQ(KAPreadString(s.c_str(), KAP_STRING_INFORMATION, 5, fit.data(), fit.size(), &length),
              0);
    EXPECT_EQ(std::string(fit.data()), text);
    length = 0;
    // A null buffer with size 0 only asks for the length.
    ASSERT_EQ(KAPreadString(s.c_str(), KAP_STRING_INFORMATION, 5, nullptr, 0, &length), 0);
    EXPECT_EQ(length, 300u);
}

/* ---- directory listing ---- */

TEST_F(ListingTest, DeliversEveryEntryOnceThenKeepsReturningZero) {
    TempDir dir;
    ASSERT_EQ(KAPcreate1dSpectrum(dir.file("a").c_str(), 0, 16, 0, 5), 0);
    ASSERT_EQ(KAPcreate1dSpectrum(dir.file("b").c_str(), 0, 16, 0, 5), 0);
    // A subdirectory and a plain non-spectrum file are added, so the listing must sort entries by
    // kind.
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    vorntest::writeFile(dir.file("text"), {'h', 'i', '\n', 0});

    std::multiset<std::string> got;
    int kind = KAPinquireDirectory(dir.path().c_str(), entry_);
    // Positive returns are entry kinds: as the expected set shows, 1 is a spectrum and 2 a
    // directory; the text file is never delivered.
    while (kind > 0) {
        got.insert(std::to_string(kind) + " " + entry_);
        kind = KAPinquireDirectoryMore(entry_);
    }
    EXPECT_EQ(kind, 0);
    // Calling again after the end keeps returning 0 instead of restarting or failing.
    EXPECT_EQ(KAPinquireDirectoryMore(entry_), 0);
    // A multiset keeps duplicates, so an entry delivered twice would fail the comparison.
    EXPECT_EQ(got, (std::multiset<std::string>{"1 a", "1 b", "2 .", "2 ..", "2 d"}));
}

TEST_F(ListingTest, EmptyMatchMissingDirectoryAndOverlongName) {
    TempDir dir;
    // A pattern matching nothing returns 0, the normal end of a listing, not an error.
    EXPECT_EQ(KAPinquireDirectory((dir.path() + "/zz*").c_str(), entry_), 0);
    EXPECT_EQ(KAPinquireDirectory((dir.path() + "/missing").c_str(), entry_), -1);
    EXPECT_EQ(VORNerrno >> 16, 3u);
    EXPECT_NE(VORNerrno, KAP_STATUS_STORE);
    // A slash plus 1024 characters is 1025, one past the limit the name check enforces.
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
    // The 60-character name cannot fit in 16 bytes, so the sized call fails with +9.
    EXPECT_EQ(KAPinquireDirectorySized(pattern.c_str(), small, sizeof small), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 9);
    // The refused entry is not skipped: the next call, with a large enough buffer, delivers it,
    // and then the listing ends.
    EXPECT_EQ(KAPinquireDirectoryMoreSized(entry_, sizeof entry_), 1);
    EXPECT_EQ(std::string(entry_), name);
    EXPECT_EQ(KAPinquireDirectoryMoreSized(entry_, sizeof entry_), 0);
}

} // namespace

/* ---- data transfer ---- */

namespace {

/* Every test of the transfers starts from uncompressed reads and leaves them so: the default
 * compressions are process-wide. */
class KapTransfer : public ::testing::Test {
  protected:
    // {1} is padded with zeros to eight entries, and zeros are stored as 1, so every axis reads
    // uncompressed.
    void SetUp() override { setDefaults({1}); }
    void TearDown() override { setDefaults({1}); }

    // c is taken by value, so padding it to the eight entries the library reads leaves the
    // caller's list alone.
    static void setDefaults(std::vector<int> c) {
        c.resize(8, 0);
        ASSERT_EQ(KAPsetDefaultCompression(c.data()), 0);
    }

    /* A native 1-D int32 spectrum holding values in channels 0 up. */
    std::string filled1d(const std::string& name, const std::vector<int32_t>& values) {
        std::string path = dir_.file(name);
        int n = static_cast<int>(values.size());
        EXPECT_EQ(KAPcreate1dSpectrum(path.c_str(), 0, n, 0, 5), 0);
        std::vector<int32_t> copy = values;
        // VORN_HOST_ORDER is ORed into type 5 to mark the buffer as host byte order.
        EXPECT_EQ(KAPwrite1dSpectrum(path.c_str(), 0, n, copy.data(), 5 | VORN_HOST_ORDER), 0);
        return path;
    }

    TempDir dir_;
};

TEST_F(KapTransfer, DefaultCompressionsAreStoredAtLeastOne) {
    int table[8];
    // Entries below 1 (0 and -3) are stored as 1, while 4, 2 and 9 are kept as given.
    ASSERT_EQ(KAPsetDefaultCompression(std::vector<int>{4, 0, -3, 1, 2, 0, 0, 9}.data()), 0);
    ASSERT_EQ(KAPgetDefaultCompression(table), 0);
    EXPECT_EQ(std::vector<int>(table, table + 8), (std::vector<int>{4, 1, 1, 1, 2, 1, 1, 9}));
}

TEST_F(KapTransfer, OneDimensionalReadsDeliverWholeBlocksOnly) {
    std::vector<int32_t> values(1024);
    for (int i = 0; i < 1024; ++i)
        values[i] = (i * 37) % 1000;
    std::string s = filled1d("s", values);

    // One spare entry past 1024 holds the sentinel -7, so writing past the blocks shows up.
    std::vector<int32_t> got(1024 + 1, -7);
    ASSERT_EQ(KAPread1dSpectrum(s.c_str(), 0, 1024, got.data(), 5), 0);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), got.begin()));

    // With factor 4 each value is the largest of four channels: 1024 / 4 = 256 blocks, and
    // got[256] must stay -7.
    setDefaults({4});
    std::fill(got.begin(), got.end(), -7);
    ASSERT_EQ(KAPread1dSpectrum(s.c_str(), 0, 1024, got.data(), 5), 0);
    for (int b = 0; b < 256; ++b)
        ASSERT_EQ(got[b], *std::max_element(&values[4 * b], &values[4 * b + 4])) << b;
    EXPECT_EQ(got[256], -7);

    /* Range 10 with factor 3: three blocks; channel 9 is not read, nothing more is written. */
    setDefaults({3});
    std::fill(got.begin(), got.end(), -7);
    // Range 10 with factor 3 gives 10 / 3 = 3 whole blocks, covering channels 0 to 8.
    ASSERT_EQ(KAPread1dSpectrum(s.c_str(), 0, 10, got.data(), 5), 0);
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 4),
              (std::vector<int32_t>{std::max({values[0], values[1], values[2]}),
                                    std::max({values[3], values[4], values[5]}),
                                    std::max({values[6], values[7], values[8]}), -7}));
}

TEST_F(KapTransfer, TwoDimensionalWindowsRowByRow) {
    std::string s = dir_.file("grid");
    ASSERT_EQ(KAPcreate2dSpectrum(s.c_str(), 0, 5, 0, 5, 0, 5), 0);
    std::vector<int32_t> all(25);
    for (int i = 0; i < 25; ++i)
        all[i] = i;
    ASSERT_EQ(KAPwrite2dSpectrum(s.c_str(), 0, 5, 0, 5, all.data(), 5 | VORN_HOST_ORDER), 0);

    /* Rows 1-2, columns 3-4: element (i, j) at i * range2 + j. */
    int32_t window[4] = {};
    // Arguments are first base and range, then second base and range. Row 1, columns 3 and 4 are 1
    // * 5 + 3 = 8 and 9; row 2 gives 13 and 14.
    ASSERT_EQ(KAPread2dSpectrum(s.c_str(), 1, 2, 3, 2, window, 5), 0);
    EXPECT_EQ(std::vector<int32_t>(window, window + 4), (std::vector<int32_t>{8, 9, 13, 14}));

    /* 25 / 2 / 2 = 6 elements asked for, 4 whole 2x2 blocks delivered, the rest untouched. */
    setDefaults({2, 2});
    std::vector<int32_t> got(6, -1);
    ASSERT_EQ(KAPread2dSpectrum(s.c_str(), 0, 5, 0, 5, got.data(), 5), 0);
    EXPECT_EQ(got, (std::vector<int32_t>{6, 8, 16, 18, -1, -1}));
}

/* The missing dimension would be read at channel 1 (a 1-D read of a 2-D spectrum) or
 * padded with whatever the buffer held (a 2-D read of a 1-D one). */
TEST_F(KapTransfer, ReadsOfTheOtherDimensionCountAreRefusedAndDeliverNothing) {
    std::string line = filled1d("line", {1, 2, 3, 4});
    std::string square = dir_.file("square");
    ASSERT_EQ(KAPcreate2dSpectrum(square.c_str(), 0, 2, 0, 2, 0, 5), 0);
    const int32_t counts[4] = {1, 2, 3, 4};
    ASSERT_EQ(KAPwrite2dSpectrum(square.c_str(), 0, 2, 0, 2, counts, 5 | VORN_HOST_ORDER), 0);
    std::vector<int32_t> got(12, -1);
    // Both mismatches fail with +5, and the buffer keeps its -1 sentinels, so nothing was
    // delivered before the refusal.
    EXPECT_EQ(KAPread2dSpectrum(line.c_str(), 0, 4, 0, 3, got.data(), 5), -1);
    EXPECT_EQ(VORNerrno, 0x30005u);
    EXPECT_EQ(KAPread1dSpectrum(square.c_str(), 0, 2, got.data(), 5), -1);
    EXPECT_EQ(VORNerrno, 0x30005u);
    EXPECT_EQ(got, std::vector<int32_t>(12, -1));
}

TEST_F(KapTransfer, GeneralFormsMatchTheFixedOnesAndRefuseNineDimensions) {
    std::string s = dir_.file("g");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 16, 0, 5), 0);
    std::vector<int16_t> in(16);
    for (int i = 0; i < 16; ++i)
        in[i] = static_cast<int16_t>(i - 8);
    // Nine entries let the nine-dimension calls below read a full table; the 1-D call uses only
    // the first.
    int bases[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    int ranges[9] = {16, 1, 1, 1, 1, 1, 1, 1, 1};
    // The values -8 to 7 are written as int16 (type 3) and read back as int32 (type 5), so the
    // conversion must keep the sign.
    ASSERT_EQ(ZQwriteSpectrum(s.c_str(), 1, bases, ranges, in.data(), 3 | VORN_HOST_ORDER), 0);
    std::vector<int32_t> got(16);
    ASSERT_EQ(KAPreadSpectrum(s.c_str(), 1, bases, ranges, got.data(), 5), 0);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), got.begin()));

    auto before = vorntest::readFile(s);
    EXPECT_EQ(ZQwriteSpectrum(s.c_str(), 9, bases, ranges, in.data(), 3 | VORN_HOST_ORDER), -1);
    // The expected status is KAP_STATUS_STORE plus the low 16 bits of KAP_ERR_PARAMETER.
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + (KAP_ERR_PARAMETER & 0xFFFF));
    EXPECT_EQ(KAPreadSpectrum(s.c_str(), 9, bases, ranges, got.data(), 5), -1);
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + (KAP_ERR_PARAMETER & 0xFFFF));
    // Comparing the whole file before and after shows the refused write changed no byte.
    EXPECT_EQ(vorntest::readFile(s), before);
}

TEST_F(KapTransfer, FailuresLeaveTheirStatusAndSuccessClearsIt) {
    std::string s = filled1d("f", {1, 2, 3, 4});
    std::string empty = dir_.file("empty"), empty2d = dir_.file("empty2d");
    std::string text = dir_.file("text");
    ASSERT_EQ(KAPcreate1dSpectrum(empty.c_str(), 0, 4, 0, 5), 0);
    ASSERT_EQ(KAPcreate2dSpectrum(empty2d.c_str(), 0, 4, 0, 4, 0, 5), 0);
    // 1024 bytes of 'x' are a file that is not a spectrum, for the lookup case.
    vorntest::writeFile(text, std::vector<uint8_t>(1024, 'x'));
    int32_t buf[8] = {};
    struct Case {
        const char* what;
        std::function<int()> call;
        uint32_t status;
    };
    const Case cases[] = {
        {"never written", [&] { return KAPread1dSpectrum(empty.c_str(), 0, 4, buf, 5); }, 0x30008},
        /* The lookup's code, then no counts, then the window. */
        {"not a spectrum", [&] { return KAPread1dSpectrum(text.c_str(), 0, 4, buf, 5); }, 0x30006},
        {"never written, window outside",
         [&] { return KAPread1dSpectrum(empty.c_str(), 2, 40, buf, 5); }, 0x30008},
        {"never written, other dimension count",
         [&] { return KAPread1dSpectrum(empty2d.c_str(), 0, 4, buf, 5); }, 0x30008},
        {"beyond the spectrum", [&] { return KAPread1dSpectrum(s.c_str(), 2, 4, buf, 5); },
         0x30005},
        {"read type 7", [&] { return KAPread1dSpectrum(s.c_str(), 0, 4, buf, 7); }, 0x30005},
        {"write type 9",
         [&] { return KAPwrite1dSpectrum(s.c_str(), 0, 4, buf, 9 | VORN_HOST_ORDER); }, 0x30005},
        {"window count beyond 32 bits",
         [&] {
             // 65536 * 65536 = 2^32 elements, one more than a 32-bit count can hold, so it is
             // refused with +5.
             return KAPwrite2dSpectrum(s.c_str(), 0, 65536, 0, 65536, buf, 5 | VORN_HOST_ORDER);
         },
         0x30005},
        {"missing", [&] { return KAPread1dSpectrum(dir_.file("none").c_str(), 0, 4, buf, 5); },
         0x30004},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(VORNerrno, c.status) << c.what;
    }
    /* A read keeps no stale store code from the failures before it. */
    EXPECT_EQ(KAPread1dSpectrum(s.c_str(), 0, 4, buf, 5), 0);
    // The read after the failures leaves KAP_STATUS_STORE, not the last failure's code.
    EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
    EXPECT_EQ(std::vector<int32_t>(buf, buf + 4), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(KapTransfer, SwappedFileDeliversItsOrderUncompressedAndHostOrderCompressed) {
    SpecFile f = SpecFile::make("sw", {0}, {6}, 5);
    f.bigEndian = true;
    std::vector<int32_t> values = {1, 7, 3, 2, 256, -1};
    f.setCounts(1, values.data(), 4, values.size());
    std::string s = dir_.file("sw");
    f.write(s);

    int endian = -1;
    ASSERT_EQ(KAPinquireEndianness(s.c_str(), &endian), 0);
    EXPECT_EQ(endian, 0);
    std::vector<int32_t> got(6);
    // Uncompressed, the big-endian counts arrive in file order, so each word is the byte swap of
    // its value.
    ASSERT_EQ(KAPread1dSpectrum(s.c_str(), 0, 6, got.data(), 5), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<uint32_t>(got[i]), wordswap(static_cast<uint32_t>(values[i])));
    setDefaults({2});
    ASSERT_EQ(KAPread1dSpectrum(s.c_str(), 0, 6, got.data(), 5), 0);
    // Compressed, the maxima are taken on host values: pairs (1,7), (3,2) and (256,-1) give 7, 3
    // and 256.
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 3),
              (std::vector<int32_t>{7, 3, 256}));
}

TEST_F(KapTransfer, RefusedCompressedWindowIsAFailureNotAnEmptySuccess) {
    /* Blocks exist only in one and two dimensions. */
    SpecFile f = SpecFile::make("cube", {0, 0, 0}, {4, 4, 4}, 5);
    std::vector<int32_t> values(64, 3);
    f.setCounts(1, values.data(), 4, values.size());
    std::string s = dir_.file("cube");
    f.write(s);
    int bases[3] = {0, 0, 0};
    int ranges[3] = {4, 4, 4};
    std::vector<int32_t> got(64, -1);
    // Uncompressed, the three-dimensional read returns all 64 values.
    ASSERT_EQ(KAPreadSpectrum(s.c_str(), 3, bases, ranges, got.data(), 5), 0);
    EXPECT_EQ(got, values);
    setDefaults({2, 2, 2});
    // With factors on three axes the read fails with a store-class status instead of returning
    // success with nothing delivered.
    EXPECT_EQ(KAPreadSpectrum(s.c_str(), 3, bases, ranges, got.data(), 5), -1);
    EXPECT_NE(VORNerrno, KAP_STATUS_STORE);
    EXPECT_EQ(VORNerrno >> 16, 3u);
}

} // namespace
