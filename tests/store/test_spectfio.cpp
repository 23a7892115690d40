// Name resolution, plain file operations and the count space of spectrum files.
#include "fixtures/specfile.h"
#include "api/kapaccess.h"
#include "store/vornstore.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vorntest;

namespace {

class SpectFio : public ::testing::Test {
  protected:
    void SetUp() override { KAPerrno = 0; }
    void TearDown() override { vornUnmapFile(&DirectDesc); }

    DirectDescriptor* load(const std::string& path) {
        DirectDescriptor* d = vornParsePathname(path.c_str());
        EXPECT_NE(vornGetSpectrum(d), nullptr) << errmsg;
        return d;
    }
    static int32_t word(const DirectDescriptor* d, const int32_t SpectrumHeader::*field) {
        return vornHeaderWord(d->header, &(d->header->*field));
    }
    static int32_t offset(const DirectDescriptor* d, int a) {
        return vornHeaderWord(d->header, &d->header->arrays[a - 1].offset);
    }
    TempDir dir;
};

TEST_F(SpectFio, ResolvesRelativeNamesUnderTheHomeDirectory) {
    std::string home = getpwuid(geteuid())->pw_dir;
    DirectDescriptor* d = vornParsePathname("runs/abc");
    EXPECT_EQ(std::string(d->pathname), home + "/runs/abc");
    EXPECT_STREQ(d->filename, "abc");
    d = vornParsePathname("/data/abc");
    EXPECT_STREQ(d->pathname, "/data/abc");
    EXPECT_STREQ(d->filename, "abc");
    d = vornParsePathname("/data/dir/");
    EXPECT_STREQ(d->filename, "");
}

TEST_F(SpectFio, RelativeNameReachesTheFileUnderHome) {
    const std::string home = getpwuid(geteuid())->pw_dir;
    TempDir under(home);
    const std::string folder = under.path().substr(home.size() + 1);
    SpecFile::make("rel", {0}, {16}, 5).write(under.file("rel"));
    DirectDescriptor* d = vornParsePathname((folder + "/rel").c_str());
    EXPECT_EQ(std::string(d->pathname), under.file("rel"));
    SpectrumHeader* h = vornGetSpectrum(d);
    ASSERT_NE(h, nullptr) << errmsg;
    EXPECT_EQ(vornHeaderWord(h, &h->range[0]), 16);
}

// Without a password entry a relative name has no home to resolve against: it is refused,
// and the file named before stays out of reach.
TEST_F(SpectFio, NoPasswordEntryRefusesRelativeNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to switch to a user id without a password entry";
    const uid_t stranger = 54321;
    ASSERT_EQ(getpwuid(stranger), nullptr);
    std::string p = dir.file("kept");
    SpecFile::make("kept", {0}, {16}, 5).write(p);
    DirectDescriptor* d = load(p);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    ASSERT_EQ(seteuid(stranger), 0);
    d = vornParsePathname("kept");
    int deleted = vornDeleteFile(d);
    SpectrumHeader* h = vornGetSpectrum(d);
    ASSERT_EQ(seteuid(0), 0);

    EXPECT_EQ(deleted, -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_STREQ(errmsg, "Cannot find home directory");
    EXPECT_EQ(access(p.c_str(), F_OK), 0);
}

// The home directory is remembered per effective user: a change of user resolves under the
// new user's home, and the old one's again after switching back.
TEST_F(SpectFio, HomeFollowsTheEffectiveUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to switch the effective user id";
    const struct passwd* nobody = getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534";
    const std::string nobodyHome = nobody->pw_dir;
    const std::string rootHome = getpwuid(0)->pw_dir;
    std::vector<std::string> seen;
    seen.push_back(vornParsePathname("x")->pathname);
    ASSERT_EQ(seteuid(65534), 0);
    seen.push_back(vornParsePathname("x")->pathname);
    ASSERT_EQ(seteuid(0), 0);
    seen.push_back(vornParsePathname("x")->pathname);
    EXPECT_EQ(seen,
              (std::vector<std::string>{rootHome + "/x", nobodyHome + "/x", rootHome + "/x"}));
}

// A path that does not fit must not be cut down to one that names another file: the
// descriptor is refused, and nothing reaches the file named before it.
TEST_F(SpectFio, OverlongPathIsRefusedNeverTruncated) {
    // The longest path the system can open: PATH_MAX - 1 characters, in folders of 200.
    std::string fits = dir.path();
    while (fits.size() + 1 + 200 + 1 + 200 < PATH_MAX - 1) {
        fits += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(fits.c_str(), 0755), 0);
    }
    fits += "/";
    fits += std::string(PATH_MAX - 1 - fits.size(), 'n');
    ASSERT_EQ(fits.size(), size_t(PATH_MAX - 1));
    SpecFile::make("n", {0}, {16}, 5).write(fits);
    const std::vector<uint8_t> before = readFile(fits);

    DirectDescriptor* d = load(fits);
    ASSERT_NE(d->header, nullptr);

    d = vornParsePathname((fits + "x").c_str());
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_STREQ(errmsg, "Pathname too long");
    EXPECT_EQ(d->mapAddress, nullptr);
    KAPerrno = 0; /* as callers do after resolving */
    EXPECT_EQ(vornGetSpectrum(d), nullptr);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_EQ(vornDeleteFile(d), -1);
    EXPECT_EQ(vornCreateFile(d), -1);
    EXPECT_EQ(vornExtendSpectrum(d, 1), nullptr);
    EXPECT_EQ(vornTestFile(d), -1);
    EXPECT_EQ(readFile(fits), before);

    // The next good name works again.
    EXPECT_NE(vornGetSpectrum(vornParsePathname(fits.c_str())), nullptr);
}

TEST_F(SpectFio, DeleteTestAndIsDir) {
    std::string p = dir.file("gone");
    SpecFile::make("gone", {0}, {16}, 5).write(p);
    DirectDescriptor* d = load(p);
    EXPECT_EQ(vornTestFile(d), 0);
    EXPECT_EQ(vornDeleteFile(d), 0);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    EXPECT_STREQ(d->pathname, "");
    EXPECT_EQ(d->mapAddress, nullptr);

    // Deleting what is not there succeeds with errno cleared.
    d = vornParsePathname(p.c_str());
    errno = EINVAL;
    EXPECT_EQ(vornDeleteFile(d), 0);
    EXPECT_EQ(errno, 0);

    // A missing path fails the test without touching KAPerrno.
    d = vornParsePathname(p.c_str());
    KAPerrno = 12345;
    EXPECT_EQ(vornTestFile(d), -1);
    EXPECT_EQ(vornTestSpectrumFile(d), -1);
    EXPECT_EQ(KAPerrno, 12345u);

    EXPECT_EQ(vornIsDir(dir.path().c_str()), 0);
    EXPECT_EQ(vornIsDir(p.c_str()), -1);
    SpecFile::make("f", {0}, {16}, 5).write(dir.file("f"));
    EXPECT_EQ(vornIsDir(dir.file("f").c_str()), -1);
}

TEST_F(SpectFio, CreateEmptiesAndExtendMakesTheHeader) {
    std::string p = dir.file("new");
    SpecFile::make("old", {0}, {16}, 5).write(p);
    DirectDescriptor* d = load(p);
    ASSERT_EQ(vornCreateFile(d), 0);
    EXPECT_EQ(d->isOpen, 1);
    EXPECT_EQ(d->mapAddress, nullptr);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    char* first = vornExtendSpectrum(d, 2);
    ASSERT_NE(first, nullptr) << errmsg;
    EXPECT_EQ(first, d->mapAddress);
    EXPECT_EQ(d->header, reinterpret_cast<SpectrumHeader*>(d->mapAddress));
    EXPECT_EQ(d->mapSize, 512u);
    EXPECT_EQ(readFile(p), std::vector<uint8_t>(512, 0));
}

struct Allocation {
    std::vector<int32_t> ranges;
    int32_t type1, type2, layout2;
    size_t size1, size2; /* file length after array 1, after array 2 */
    int32_t extent1, used1, extent2, used2, offset2;
};

// Count space grows by whole blocks; countUsed adds exact lengths; array 2 follows array 1.
TEST_F(SpectFio, AllocationFieldsAndFileLengths) {
    const Allocation cases[] = {
        {{5000}, 3, 0, 1, 10752, 13312, 10239, 10000, 12799, 12500, 10240},
        {{100, 50}, 3, 3, 0, 10752, 20992, 10239, 10000, 20479, 20000, 10240},
        {{256}, 0, 0, 0, 768, 1024, 255, 256, 511, 512, 256},   /* exactly one block */
        {{257}, 0, 0, 0, 1024, 1536, 511, 257, 1023, 514, 512}, /* one byte more: two */
    };
    for (bool be : {false, true})
        for (const Allocation& c : cases) {
            SpecFile f =
                SpecFile::make("a", std::vector<int32_t>(c.ranges.size(), 0), c.ranges, c.type1);
            f.bigEndian = be;
            f.arrays[1].type = c.type2;
            f.arrays[1].layout = c.layout2;
            std::string p = dir.file("a");
            f.write(p);
            DirectDescriptor* d = load(p);
            ASSERT_EQ(vornAllocateCountSpace(d, 1), 0) << errmsg;
            EXPECT_EQ(readFile(p).size(), c.size1);
            EXPECT_EQ(fileWord(p, OFF_COUNT_START, be), 512u);
            EXPECT_EQ(fileWord(p, OFF_COUNT_EXTENT, be), uint32_t(c.extent1));
            EXPECT_EQ(fileWord(p, OFF_COUNT_USED, be), uint32_t(c.used1));
            EXPECT_EQ(fileWord(p, OFF_ARRAY1 + OFF_ARRAY_OFFSET, be), 0u);

            ASSERT_EQ(vornAllocateCountSpace(d, 2), 0) << errmsg;
            std::vector<uint8_t> b = readFile(p);
            EXPECT_EQ(b.size(), c.size2);
            EXPECT_EQ(getWord(b, OFF_COUNT_EXTENT, be), uint32_t(c.extent2));
            EXPECT_EQ(getWord(b, OFF_COUNT_USED, be), uint32_t(c.used2));
            EXPECT_EQ(getWord(b, OFF_ARRAY2 + OFF_ARRAY_OFFSET, be), uint32_t(c.offset2));
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + 512, b.end()),
                      std::vector<uint8_t>(b.size() - 512, 0)); /* new counts read zero */

            int32_t reserved = 0;
            char* counts2 = vornCountPointer(d, 2, &reserved);
            EXPECT_EQ(counts2, d->mapAddress + 512 + c.offset2);
            EXPECT_EQ(reserved, c.extent2 + 1 - c.offset2);
            vornUnmapFile(d);
        }
}

/* A 1-D spectrum of 100 count bytes with a 1024-byte string area at 512 whose text is a
 * recognisable pattern. */
SpecFile withStrings(bool be, std::string* text) {
    SpecFile f = SpecFile::make("s", {0}, {25}, 5);
    f.bigEndian = be;
    text->clear();
    for (int i = 0; i < 1020; ++i)
        text->push_back(char('a' + i % 26));
    f.addString(0, 1, *text);
    return f;
}

TEST_F(SpectFio, StringAreaMovesIntactAroundTheCountSpace) {
    for (bool be : {false, true}) {
        std::string text;
        SpecFile f = withStrings(be, &text);
        std::string p = dir.file("s");
        f.write(p);
        const std::vector<uint8_t> before = readFile(p);
        const std::vector<uint8_t> area(before.begin() + 512, before.end());
        ASSERT_EQ(area.size(), 1024u);

        // The area is larger than the new counts, so moving it up by their size would
        // overwrite it while the header still names it: it is copied whole behind the old
        // end of the file instead, and the counts take its former place.
        DirectDescriptor* d = load(p);
        ASSERT_EQ(vornAllocateCountSpace(d, 1), 0) << errmsg;
        std::vector<uint8_t> b = readFile(p);
        ASSERT_EQ(b.size(), 512u + 1024 + 1024);
        EXPECT_EQ(getWord(b, OFF_STRING_START, be), 1536u);
        EXPECT_EQ(getWord(b, OFF_COUNT_START, be), 512u);
        EXPECT_EQ(getWord(b, OFF_COUNT_EXTENT, be), 255u);
        EXPECT_EQ(getWord(b, OFF_COUNT_USED, be), 100u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 512, b.begin() + 768),
                  std::vector<uint8_t>(256, 0));
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1536, b.end()), area);
        EXPECT_EQ(getWord(b, 1536, be), 1020u); /* length word still in the file's order */
        EXPECT_EQ(getWord(b, OFF_INFORMATION, be), 0u);

        // Releasing array 1 forgets the count space and keeps the file's length, which
        // other processes may have mapped.
        ASSERT_NE(vornGetSpectrum(d), nullptr);
        ASSERT_EQ(vornDeallocateCountSpace(d, 1), 0) << errmsg;
        b = readFile(p);
        ASSERT_EQ(b.size(), 2560u);
        EXPECT_EQ(getWord(b, OFF_STRING_START, be), 1536u);
        const size_t countFields[] = {OFF_COUNT_START, OFF_COUNT_USED, OFF_COUNT_EXTENT,
                                      OFF_ARRAY1 + OFF_ARRAY_OFFSET, OFF_ARRAY2 + OFF_ARRAY_OFFSET};
        for (size_t off : countFields)
            EXPECT_EQ(getWord(b, off, be), 0xFFFFFFFFu) << off;
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1536, b.end()), area);

        // The next count space reuses the freed blocks behind the header.
        ASSERT_NE(vornGetSpectrum(d), nullptr);
        ASSERT_EQ(vornAllocateCountSpace(d, 1), 0) << errmsg;
        b = readFile(p);
        EXPECT_EQ(b.size(), 2560u);
        EXPECT_EQ(getWord(b, OFF_COUNT_START, be), 512u);
        EXPECT_EQ(getWord(b, OFF_STRING_START, be), 1536u);
        vornUnmapFile(d);
    }
}

// New counts take the first free blocks behind the other array: unused blocks a file leaves
// before its string area are taken over (zeroed), and the count space grows over them.
TEST_F(SpectFio, NewCountsFollowTheCountSpaceAcrossAGap) {
    for (bool be : {false, true}) {
        SpecFile f = SpecFile::make("g", {0}, {256}, 0);
        f.bigEndian = be;
        f.setCounts(1, nullptr, 1, 0);
        f.addString(0, 1, "kept");
        f.body.insert(f.body.begin() + 256, 256, 0xEE); /* a block nobody owns */
        f.stringStart += 256;
        std::string p = dir.file("g");
        f.write(p);
        const std::vector<uint8_t> before = readFile(p);

        DirectDescriptor* d = load(p);
        ASSERT_EQ(vornAllocateCountSpace(d, 2), 0) << errmsg;
        std::vector<uint8_t> b = readFile(p);
        ASSERT_EQ(b.size(), before.size());
        EXPECT_EQ(getWord(b, OFF_ARRAY2 + OFF_ARRAY_OFFSET, be), 256u);
        EXPECT_EQ(getWord(b, OFF_COUNT_EXTENT, be), 511u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 768, b.begin() + 1024),
                  std::vector<uint8_t>(256, 0));
        EXPECT_EQ(getWord(b, OFF_STRING_START, be), 1024u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1024, b.end()),
                  std::vector<uint8_t>(before.begin() + 1024, before.end()));
        EXPECT_NE(vornGetSpectrum(d), nullptr) << errmsg;

        // Releasing array 1 forgets the count space; nothing moves and the length stays.
        ASSERT_EQ(vornDeallocateCountSpace(d, 1), 0) << errmsg;
        b = readFile(p);
        ASSERT_EQ(b.size(), before.size());
        EXPECT_EQ(getWord(b, OFF_STRING_START, be), 1024u);
        EXPECT_EQ(getWord(b, OFF_COUNT_START, be), 0xFFFFFFFFu);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1024, b.end()),
                  std::vector<uint8_t>(before.begin() + 1024, before.end()));
        EXPECT_NE(vornGetSpectrum(d), nullptr) << errmsg;
        vornUnmapFile(d);
    }
}

TEST_F(SpectFio, ReleasingArrayTwoOrAnEmptyArray) {
    SpecFile f = SpecFile::make("r", {0}, {300}, 0);
    f.setCounts(1, nullptr, 1, 0);
    f.setCounts(2, nullptr, 1, 0);
    std::string p = dir.file("r");
    f.write(p);
    const size_t length = readFile(p).size();

    DirectDescriptor* d = load(p);
    ASSERT_EQ(vornDeallocateCountSpace(d, 2), 0);
    EXPECT_EQ(word(d, &SpectrumHeader::countUsed), 512); /* array 2's old offset */
    EXPECT_EQ(offset(d, 2), -1);
    EXPECT_EQ(offset(d, 1), 0);
    EXPECT_EQ(readFile(p).size(), length);

    // Releasing an array without counts changes nothing.
    const std::vector<uint8_t> before = readFile(p);
    EXPECT_EQ(vornDeallocateCountSpace(d, 2), 0);
    EXPECT_EQ(readFile(p), before);
    SpecFile::make("e", {0}, {8}, 5).write(dir.file("e"));
    const std::vector<uint8_t> empty = readFile(dir.file("e"));
    d = load(dir.file("e"));
    EXPECT_EQ(vornDeallocateCountSpace(d, 1), 0);
    EXPECT_EQ(readFile(dir.file("e")), empty);
}

TEST_F(SpectFio, ClearingZeroesAndArrayTwoNeverPrecedesArrayOne) {
    SpecFile::make("z", {0}, {64}, 5).write(dir.file("z"));
    DirectDescriptor* d = load(dir.file("z"));

    // Array 2 is placed relative to countStart, so array 1 gets its space first.
    ASSERT_EQ(vornAllocateCountSpace(d, 2), 0) << errmsg;
    EXPECT_EQ(word(d, &SpectrumHeader::countStart), 512);
    EXPECT_EQ(offset(d, 1), 0);
    EXPECT_EQ(offset(d, 2), 256);
    EXPECT_EQ(word(d, &SpectrumHeader::countExtent), 511);

    int32_t reserved = 0;
    char* c1 = vornCountPointer(d, 1, &reserved);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(reserved, 256);
    memset(c1, 0x5A, 256);
    ASSERT_EQ(vornClearCountSpace(d, 1), 0) << errmsg;
    c1 = vornCountPointer(d, 1, &reserved);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(std::vector<char>(c1, c1 + 256), std::vector<char>(256, 0));
    EXPECT_EQ(offset(d, 2), -1); /* array 2 goes with the count space of array 1 */
    EXPECT_EQ(readFile(dir.file("z")).size(), 1024u); /* released blocks are kept */

    // Allocating an array that holds counts gives fresh zeroed counts, never a second copy.
    memset(c1, 0x33, 256);
    ASSERT_EQ(vornAllocateCountSpace(d, 1), 0);
    c1 = vornCountPointer(d, 1, &reserved);
    EXPECT_EQ(std::vector<char>(c1, c1 + 256), std::vector<char>(256, 0));
    EXPECT_EQ(readFile(dir.file("z")).size(), 1024u);
}

TEST_F(SpectFio, HalfLayoutReservesHalfAndPointsInsideIt) {
    SpecFile f = SpecFile::make("h", {0}, {1000}, 6);
    f.arrays[0].layout = 1;
    f.write(dir.file("h"));
    DirectDescriptor* d = load(dir.file("h"));
    ASSERT_EQ(vornAllocateCountSpace(d, 1), 0);
    int32_t reserved = 0;
    char* c = vornCountPointer(d, 1, &reserved);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reserved, 2048); /* 2000 bytes rounded to blocks, not the full 4000 */
    EXPECT_LE(c + reserved, d->mapAddress + d->mapSize);
}

TEST_F(SpectFio, MissingHeaderErrors) {
    DirectDescriptor none{};
    none.fd = -1;
    struct Case {
        int (*fn)(DirectDescriptor*, int);
        const char* message;
    } cases[] = {
        {vornAllocateCountSpace, "vornAllocateCountSpace - No spectrum header"},
        {vornDeallocateCountSpace, "vornDeallocateCountSpace - Cannot find spectrum"},
        {vornClearCountSpace, "vornClearCountSpace - Cannot find spectrum"},
    };
    for (const Case& c : cases) {
        KAPerrno = 0;
        EXPECT_EQ(c.fn(&none, 1), -1);
        EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
        EXPECT_STREQ(errmsg, c.message);
    }
}

// A disc that cannot hold the new blocks makes the allocation fail cleanly: the file keeps
// its length and header, rather than faulting later on an unbacked page of the mapping.
TEST_F(SpectFio, ExtensionBeyondTheFileSizeLimitFailsCleanly) {
    SpecFile::make("full", {0}, {100000}, 5).write(dir.file("full"));
    const std::vector<uint8_t> before = readFile(dir.file("full"));
    DirectDescriptor* d = load(dir.file("full"));

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = vornAllocateCountSpace(d, 1);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, -1);
    EXPECT_NE(KAPerrno, 0u);
    EXPECT_EQ(readFile(dir.file("full")), before);
    EXPECT_NE(vornGetSpectrum(vornParsePathname(dir.file("full").c_str())), nullptr);
}

// In a sticky, world-writable directory anyone may plant a link at a spectrum's name: the
// superuser's writes, texts, zeroes and fills went through it into a private spectrum.
TEST_F(SpectFio, LinksPlantedByOthersInStickyDirectoriesAreNotFollowed) {
    const std::string priv = dir.file("private");
    int32_t base[1] = {0}, range[1] = {8};
    ASSERT_EQ(vornCreateSpectrum(priv.c_str(), 1, base, range, 0, 5, 0, 5), KAP_OK);
    const std::string shared = dir.file("tmp");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/spec";
    ASSERT_EQ(symlink(priv.c_str(), planted.c_str()), 0);
    if (geteuid() == 0 ? lchown(planted.c_str(), 65534, 65534) != 0 : true)
        GTEST_SKIP() << "needs the superuser to plant a link as another user";
    const auto before = readFile(priv);

    std::vector<int32_t> v(8, 7);
    int32_t b[1] = {0}, r[1] = {8};
    uint32_t status = 0;
    const struct {
        const char* label;
        std::function<int()> call;
    } changes[] = {
        {"write",
         [&] {
             return vornWriteSpectrum(planted.c_str(), 1, 0, 8, b, r, 0x105, v.data(), &status);
         }},
        {"text",
         [&] { return vornWriteString(planted.c_str(), KAP_STRING_INFORMATION, 1, 1, "x"); }},
        {"zero", [&] { return vornZeroSpectrum(planted.c_str(), 1); }},
        {"fill", [&] { return KAPattachSpectrum(planted.c_str(), KAP_FILL_SHARED) ? 0 : -1; }},
        {"delete", [&] { return vornDeleteSpectrum(planted.c_str()); }},
    };
    for (const auto& c : changes) {
        KAPerrno = 0;
        EXPECT_EQ(c.call(), -1) << c.label;
        EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME) << c.label;
        EXPECT_STREQ(errmsg, "Symbolic link not followed") << c.label;
    }
    EXPECT_EQ(readFile(priv), before);

    // The caller's own link there, and anyone's link elsewhere, are followed.
    ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
    EXPECT_EQ(vornWriteSpectrum(planted.c_str(), 1, 0, 8, b, r, 0x105, v.data(), &status), KAP_OK)
        << errmsg;
    const std::string elsewhere = dir.file("run-link");
    ASSERT_EQ(symlink(priv.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(lchown(elsewhere.c_str(), 65534, 65534), 0);
    EXPECT_EQ(vornZeroSpectrum(elsewhere.c_str(), 1), KAP_OK) << errmsg;
    EXPECT_EQ(vornWriteString(elsewhere.c_str(), KAP_STRING_INFORMATION, 1, 1, "y"), KAP_OK);
}

} // namespace
