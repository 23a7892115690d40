// The cached mappings: made once per path, kept for a while when another path is named and
// checked against the file before they serve again, never larger than the file, read-only
// when the file cannot be written.
#include "fixtures/specfile.h"
#include "store/vornstore.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorntest;

namespace {

class Mapping : public ::testing::Test {
  protected:
    void SetUp() override { KAPerrno = 0; }
    void TearDown() override {
        kapDebug = 0;
        vornUnmapFile(&DirectDesc);
    }
    std::string spectrum(const std::string& name, int32_t range = 64) {
        SpecFile::make(name, {0}, {range}, 5).write(dir.file(name));
        return dir.file(name);
    }
    TempDir dir;
};

TEST_F(Mapping, SamePathMapsOnceAnotherPathUnmapsFirst) {
    std::string a = spectrum("a"), b = spectrum("b");
    kapDebug = KAP_DEBUG_MAPPING;
    ::testing::internal::CaptureStdout();
    SpectrumHeader* h1 = vornGetSpectrum(vornParsePathname(a.c_str()));
    SpectrumHeader* h2 = vornGetSpectrum(vornParsePathname(a.c_str()));
    SpectrumHeader* h3 = vornGetSpectrum(vornParsePathname(b.c_str()));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1, h2);
    ASSERT_NE(h3, nullptr);
    EXPECT_STREQ(DirectDesc.filename, "b");
    EXPECT_EQ(out, "Unmapping file\n" /* naming a new path drops the old mapping first */
                   "Mapping file\n"
                   "Mapping exists, not Remapping file\n"
                   "Unmapping file\n"
                   "Mapping file\n");
    EXPECT_EQ(DirectDesc.isMapped, 1);
    EXPECT_EQ(DirectDesc.isOpen, 0); /* the mapping outlives the descriptor */
    EXPECT_EQ(DirectDesc.writable, 1);
    EXPECT_EQ(DirectDesc.mapSize, 512u);
}

// A program cycling through a few spectra gets each one's mapping back without mapping it
// again; a kept mapping of a file replaced meanwhile is renewed; beyond eight names the
// least recently kept is unmapped.
TEST_F(Mapping, MappingsOfRecentNamesAreKeptAndCheckedBeforeReuse) {
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i)
        names.push_back(spectrum("k" + std::to_string(i)));
    std::vector<char*> first;
    for (const std::string& n : names) {
        ASSERT_NE(vornGetSpectrum(vornParsePathname(n.c_str())), nullptr);
        first.push_back(DirectDesc.mapAddress);
    }
    kapDebug = KAP_DEBUG_MAPPING;
    ::testing::internal::CaptureStdout();
    ASSERT_NE(vornGetSpectrum(vornParsePathname(names[1].c_str())), nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(DirectDesc.mapAddress, first[1]);
    EXPECT_EQ(out, "Unmapping file\n" /* eight kept: k0, the least recently kept, goes */
                   "Unmapping file\n" /* the descriptor lets go of k8, now kept */
                   "Mapping exists, not Remapping file\n");

    // k0 is mapped afresh; k1's place took k8, so nothing else goes.
    ::testing::internal::CaptureStdout();
    ASSERT_NE(vornGetSpectrum(vornParsePathname(names[0].c_str())), nullptr);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Unmapping file\n"
                   "Mapping file\n");

    std::string q = spectrum("replacement", 128);
    ASSERT_EQ(rename(q.c_str(), names[3].c_str()), 0);
    SpectrumHeader* h = vornGetSpectrum(vornParsePathname(names[3].c_str()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vornHeaderWord(h, &h->range[0]), 128);
}

TEST_F(Mapping, OnlyRegularFilesOfAtLeastAHeaderOpen) {
    struct Case {
        const char* label;
        size_t size;
        bool opens;
    } cases[] = {{"511 bytes", 511, false}, {"empty", 0, false}, {"512 bytes", 512, true}};
    for (const Case& c : cases) {
        std::string p = dir.file(c.label);
        writeFile(p, std::vector<uint8_t>(c.size, 0));
        KAPerrno = 0;
        int rc = vornMapFile(vornParsePathname(p.c_str()));
        EXPECT_EQ(rc, c.opens ? 0 : -1) << c.label;
        if (!c.opens) {
            EXPECT_EQ(KAPerrno, KAP_ERR_NOT_SPECTRUM) << c.label;
            EXPECT_STREQ(errmsg, "File exists but is not a spectrum") << c.label;
            EXPECT_EQ(DirectDesc.isOpen, 0);
            EXPECT_EQ(DirectDesc.mapAddress, nullptr);
        }
    }
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    EXPECT_EQ(vornMapFile(vornParsePathname(dir.file("sub").c_str())), -1);
    EXPECT_STREQ(errmsg, "Path is a directory");
    EXPECT_EQ(KAPerrno, KAP_ERR_NOT_SPECTRUM);

    EXPECT_EQ(vornMapFile(vornParsePathname(dir.file("missing").c_str())), -1);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_STREQ(errmsg, "Errno: ENOENT - No such file or directory");
}

TEST_F(Mapping, ReadOnlyFileMapsForReading) {
    std::string p = spectrum("ro");
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    vorntest::Unprivileged user;
    ASSERT_TRUE(user.ok);
    SpectrumHeader* h = vornGetSpectrum(vornParsePathname(p.c_str()));
    ASSERT_NE(h, nullptr) << errmsg;
    EXPECT_EQ(DirectDesc.writable, 0);
    EXPECT_EQ(vornHeaderWord(h, &h->range[0]), 64);
    // Count space cannot be changed through a read-only mapping, and growing the file is
    // refused by the system; the file keeps its length.
    for (int a : {1, 2}) {
        EXPECT_EQ(vornAllocateCountSpace(&DirectDesc, a), -1);
        EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
        EXPECT_EQ(vornDeallocateCountSpace(&DirectDesc, a), -1);
        EXPECT_EQ(vornClearCountSpace(&DirectDesc, a), -1);
    }
    EXPECT_EQ(vornExtendSpectrum(&DirectDesc, 1), nullptr);
    EXPECT_NE(KAPerrno, 0u);
    EXPECT_EQ(readFile(p).size(), 512u);
}

TEST_F(Mapping, UnmapResetsAndSyncStaysInsideTheMapping) {
    std::string p = spectrum("s", 4096);
    DirectDescriptor* d = vornParsePathname(p.c_str());
    SpectrumHeader* h = vornGetSpectrum(d);
    ASSERT_NE(h, nullptr);
    vornSetHeaderWord(h, &h->information[0], 77);
    // An address in the middle of a page and a length past the end are both fitted.
    EXPECT_EQ(vornSyncFile(d, d->mapAddress + 100, 1u << 20), 0);
    EXPECT_EQ(fileWord(p, OFF_INFORMATION, false), 77u);

    EXPECT_EQ(vornUnmapFile(d), 0);
    EXPECT_EQ(d->mapAddress, nullptr);
    EXPECT_EQ(d->header, nullptr);
    EXPECT_EQ(d->mapSize, 0u);
    EXPECT_EQ(d->isMapped, 0);
    EXPECT_EQ(d->writable, 0);
    EXPECT_EQ(vornUnmapFile(d), 0); /* nothing left to unmap */
}

// A file resized or replaced by another process is mapped afresh: the old mapping would
// fault past a shrunken end, or show a grown file's new counts as lying beyond the file.
TEST_F(Mapping, FileChangedBehindTheMappingIsMappedAfresh) {
    std::string p = spectrum("g");
    DirectDescriptor* d = vornParsePathname(p.c_str());
    ASSERT_NE(vornGetSpectrum(d), nullptr);

    ASSERT_EQ(truncate(p.c_str(), 1024), 0); /* grown */
    ASSERT_NE(vornGetSpectrum(vornParsePathname(p.c_str())), nullptr);
    EXPECT_EQ(d->mapSize, 1024u);

    ASSERT_EQ(truncate(p.c_str(), 512), 0); /* shrunk: touching the old tail would fault */
    SpectrumHeader* h = vornGetSpectrum(vornParsePathname(p.c_str()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d->mapSize, 512u);

    std::string q = spectrum("other", 128); /* replaced by another file of the same name */
    ASSERT_EQ(rename(q.c_str(), p.c_str()), 0);
    h = vornGetSpectrum(vornParsePathname(p.c_str()));
    ASSERT_NE(h, nullptr);
    int32_t range = vornHeaderWord(h, &h->range[0]);
    EXPECT_EQ(range, 128);

    ASSERT_EQ(unlink(p.c_str()), 0); /* deleted */
    EXPECT_EQ(vornGetSpectrum(vornParsePathname(p.c_str())), nullptr);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
}

} // namespace
