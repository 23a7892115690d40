// Header access: the record's layout against the byte-level layout, both byte orders, the
// count length rule, and the refusal of damaged files.
#include "fixtures/specfile.h"
#include "store/storeint.h"
#include "store/vornstore.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <functional>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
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
        /* 1024 = 0x400: its 0x04 is the second byte of a little-endian word */
        EXPECT_EQ(expected[OFF_RANGE + (be != HOST_BIG_ENDIAN ? 2 : 1)], 0x04);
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
    EXPECT_EQ(b[OFF_INFORMATION + 12 + (HOST_BIG_ENDIAN ? 1 : 2)], 0x12); /* the other order */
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

// Seeded mutations of sound files of both byte orders (counts in both arrays, several
// strings): header words and string length words are overwritten with boundary and random
// values, and every operation is run on each mutant. None may touch memory outside the file
// (the sanitizer build watches), every failure carries a code, and a header that an
// operation reports having changed successfully must still be accepted afterwards.
// Creation over a mutant and deletion run on a sample of them.
TEST_F(GetSpect, MutatedHeadersNeverLeadOutsideTheFile) {
    struct Base {
        std::vector<uint8_t> bytes;
        std::vector<size_t> lengthWords; /* file offsets of the records' length words */
    };
    std::vector<Base> bases;
    for (bool be : {false, true}) {
        SpecFile f = SpecFile::make("mutant", {0, -4}, {16, 8}, 3);
        f.bigEndian = be;
        f.arrays[1].type = 5;
        std::vector<int16_t> c1(128);
        std::vector<int32_t> c2(128);
        for (int i = 0; i < 128; ++i) {
            c1[i] = int16_t(i * 3 - 100);
            c2[i] = i * 1000;
        }
        f.setCounts(1, c1.data(), 2, c1.size());
        f.setCounts(2, c2.data(), 4, c2.size());
        f.addString(0, 1, "information one");
        f.addString(1, 2, "annotation of dimension two");
        f.addString(0, 5, std::string(300, 'x')); /* two blocks */
        f.addString(3, 1, "efficiency");
        Base b{f.bytes(), {}};
        for (int32_t slot : {f.information[0], f.annotation[1], f.information[4], f.efficiency[0]})
            b.lengthWords.push_back(size_t(f.stringStart + slot));
        bases.push_back(b);
    }
    std::vector<size_t> headerWords = {OFF_DIMENSIONS};
    for (size_t off = OFF_BASE; off < OFF_ARRAY1; off += 4)
        headerWords.push_back(off);
    for (size_t arr : {size_t(OFF_ARRAY1), size_t(OFF_ARRAY2)})
        for (size_t field : {OFF_ARRAY_LAYOUT, OFF_ARRAY_TYPE, OFF_ARRAY_OFFSET})
            headerWords.push_back(arr + field);
    for (size_t off = OFF_STRING_START; off <= OFF_COUNT_EXTENT; off += 4)
        headerWords.push_back(off);

    // Growth is capped so that a mutated shape claiming a huge array fails to extend the
    // file instead of filling the disc; the refusal is itself a path under test.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = saved;
    cap.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
    const int savedLogging = kapLogging;
    kapLogging = 1; /* records are composed, not printed */

    const std::string path = dir.file("mutant");
    const char* name = path.c_str();
    std::mt19937 rng(20261212);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        const Base& base = bases[round % 2];
        const bool be = round % 2 == 1;
        std::vector<uint8_t> bytes = base.bytes;
        std::string trace;
        const int64_t size = int64_t(bytes.size());
        const int64_t boundary[] = {
            -1,       0,          1,          2,       3,    4,         7,         8,        9,
            255,      256,        257,        511,     512,  INT32_MAX, INT32_MIN, size - 1, size,
            size + 1, size - 256, size - 512, 0x10000, -256, -2,        0x7FFFFF00};
        for (int m = 1 + int(pick(3)); m > 0; --m) {
            const bool lengthWord = pick(4) == 0;
            size_t at = lengthWord ? base.lengthWords[pick(base.lengthWords.size())]
                                   : headerWords[pick(headerWords.size())];
            uint32_t value;
            switch (pick(5)) {
            case 0:
                value = uint32_t(boundary[pick(sizeof boundary / sizeof boundary[0])]);
                break;
            case 1:
                value = uint32_t(int64_t(pick(size_t(size) + 8)) - 4);
                break;
            case 2:
                value = uint32_t(pick(5)) * 256 + uint32_t(pick(3)) - 1;
                break;
            case 3: /* one bit flipped */
                value = getWord(bytes, at, be) ^ (1u << pick(32));
                break;
            default:
                value = rng();
            }
            putWord(bytes, at, value, be);
            trace += " [" + std::to_string(at) + "]=" + std::to_string(int32_t(value));
        }
        SCOPED_TRACE("round " + std::to_string(round) + (be ? " big-endian" : "") + trace);
        vornUnmapFile(&DirectDesc);
        // Overwritten in place: emptying a file and writing it anew, or removing it, makes
        // some file systems go to the disc each time, which would dominate the run.
        int fd = ::open(name, O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        ASSERT_EQ(ftruncate(fd, off_t(bytes.size())), 0);
        close(fd);

        auto expectCode = [&](int rc, const char* op) {
            if (rc != 0) {
                EXPECT_NE(KAPerrno, 0u) << op;
            }
        };
        // A successful change must leave a header that the store still accepts.
        auto expectSound = [&](int rc, const char* op) {
            expectCode(rc, op);
            if (rc == 0) {
                EXPECT_NE(vornGetSpectrum(vornParsePathname(name)), nullptr)
                    << op << " left a refused header: " << errmsg;
            }
        };

        SpectrumDescription desc;
        KAPerrno = 0;
        if (vornLookupSpectrum(name, &desc))
            ++accepted;
        else
            EXPECT_NE(KAPerrno, 0u) << "lookup";
        int32_t native = -1;
        expectCode(vornEndianSpectrum(name, &native), "endianness");

        const int32_t wb[8] = {0, -4, 0, 0, 0, 0, 0, 0};
        const int32_t wr[8] = {4, 2, 1, 1, 1, 1, 1, 1};
        const int32_t one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const int32_t two[8] = {2, 2, 2, 2, 2, 2, 2, 2};
        uint32_t buffer[16];
        uint32_t status = 0;
        for (int a : {1, 2})
            for (const int32_t* factors : {one, two})
                expectCode(vornReadSpectrum(name, a, 0, 8, wb, wr, factors, 5, buffer, &status),
                           "read");
        char text[64];
        unsigned length = 0;
        for (int kind : {0, 1, 3}) {
            KAPerrno = 0;
            expectCode(vornReadStringBounded(name, kind, 1 + pick(5), &length, text, sizeof text),
                       "string read");
        }

        const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int a : {1, 2})
            expectSound(
                vornWriteSpectrum(name, a, int32_t(pick(3)), 8, wb, wr, 0x105, data, &status),
                "write");
        const std::string longText(600, 'y');
        KAPerrno = 0;
        expectSound(vornWriteString(name, 0, 1, 3, "new"), "string rewrite");
        KAPerrno = 0;
        expectSound(vornWriteString(name, 0, 9, unsigned(longText.size()), longText.c_str()),
                    "string append");
        KAPerrno = 0;
        expectSound(vornWriteString(name, 1, 2, 0, ""), "string delete");
        expectSound(vornZeroSpectrum(name, 1 + int32_t(pick(2))), "zero");
        expectSound(vornChangeArrayOptions(name, 2, 0, 2), "change options");
        expectSound(vornChangeArrayOptions(name, 1, -1, 3), "clear through options");
        expectSound(vornWriteSpectrum(name, 2, 0, 8, wb, wr, 0x105, data, &status),
                    "write after change");
        if (round % 8 == 0) { /* these go to the disc: a sample suffices */
            const int32_t cb[2] = {0, 0}, cr[2] = {4, 4};
            expectCode(vornCreateSpectrum(name, 2, cb, cr, 0, 5, 0, 5), "create over");
            expectCode(vornDeleteSpectrum(name), "delete");
        }
    }
    kapLogging = savedLogging;
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    // Enough mutants stay acceptable for the changing operations to run on real headers.
    EXPECT_GT(accepted, 200);
}

/* ---- reads past the mapping, made visible ---- */

// A page after a mapping that every access faults on: a header check that reads beyond its
// mapping is killed instead of reading whatever happens to be mapped next.
size_t pageSize() {
    return size_t(sysconf(_SC_PAGESIZE));
}

// Runs fn in a child process; "exit N" or "signal N".
std::string inChild(const std::function<bool()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// The check read stringStart and stringExtent once for the string area and again for the
// records: a header changed in between passed the first with the old size and followed a
// slot beyond the mapping with the new one. Here another thread switches the header between
// a sound state and a grown one (whose slot lies in the guard page) without pause.
TEST_F(GetSpect, CheckReadsEachHeaderWordOnceWhileTheHeaderChanges) {
    const size_t page = pageSize();
    std::string outcome = inChild([&] {
        char* map = static_cast<char*>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (map == MAP_FAILED || mprotect(map + page, page, PROT_NONE) != 0) return false;
        const std::vector<uint8_t> header = headerThroughRecord(false);
        memcpy(map, header.data(), header.size());
        SpectrumHeader* h = reinterpret_cast<SpectrumHeader*>(map);
        h->stringStart = 512;
        h->stringUsed = 256;
        h->stringExtent = 255;
        h->information[0] = 0;
        const uint32_t three = 3;
        memcpy(map + 512, &three, sizeof three);
        DirectDescriptor d;
        memset(&d, 0, sizeof d);
        d.pathname = const_cast<char*>("guarded");
        d.fd = -1;
        d.isMapped = 1;
        d.mapSize = uint32_t(page);
        d.mapAddress = map;
        d.header = h;

        const int32_t grownSlot = int32_t(page) - 512; // the guard page's first byte
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                __atomic_store_n(&h->information[1], grownSlot, __ATOMIC_RELAXED);
                __atomic_store_n(&h->stringExtent, 1 << 20, __ATOMIC_RELAXED);
                __atomic_store_n(&h->stringExtent, 255, __ATOMIC_RELAXED);
                __atomic_store_n(&h->information[1], -1, __ATOMIC_RELAXED);
            }
        });
        int sound = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until)
            for (int i = 0; i < 1000; ++i)
                sound += vornCheckHeader(&d) == 0;
        stop = true;
        changer.join();
        return sound > 0;
    });
    EXPECT_EQ(outcome, "exit 0");
}

// Whether the page at addr (rounded up to a page) is mapped without any access.
bool guardedPage(const char* addr) {
    const uintptr_t page = pageSize();
    const uintptr_t at = (reinterpret_cast<uintptr_t>(addr) + page - 1) / page * page;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &from, &to, perms) == 3 && from <= at && at < to)
            found = strncmp(perms, "---", 3) == 0;
    }
    fclose(maps);
    return found;
}

// While set, every file mapping this process makes gets a guard page behind it.
std::atomic<bool> guardMappings{false};

} // namespace

#if UINTPTR_MAX > 0xFFFFFFFFu && !defined(_FILE_OFFSET_BITS)
// The store's own mappings, with a guard page behind each while guardMappings is set; the
// interposed calls reach the next definition (the C library's, or a sanitizer's).
namespace {
struct Guarded {
    void* at;
    size_t span;
};
Guarded guarded[64];
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
MmapFn realMmap() {
    static MmapFn f = reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap"));
    return f;
}
MunmapFn realMunmap() {
    static MunmapFn f = reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
    return f;
}
} // namespace

extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    if (!guardMappings || fd < 0 || addr || (flags & MAP_FIXED))
        return realMmap()(addr, len, prot, flags, fd, off);
    const size_t page = pageSize(), span = (len + page - 1) / page * page;
    Guarded* slot = nullptr;
    for (Guarded& g : guarded)
        if (!g.at) slot = &g;
    if (!slot) return realMmap()(addr, len, prot, flags, fd, off);
    void* area = realMmap()(nullptr, span + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return area;
    void* m = realMmap()(area, len, prot, flags | MAP_FIXED, fd, off);
    if (m == MAP_FAILED) {
        realMunmap()(area, span + page);
        return m;
    }
    *slot = {m, span};
    return m;
}

extern "C" int munmap(void* addr, size_t len) noexcept {
    const int rc = realMunmap()(addr, len);
    for (Guarded& g : guarded)
        if (g.at && g.at == addr) {
            realMunmap()(static_cast<char*>(addr) + g.span, pageSize());
            g.at = nullptr;
        }
    return rc;
}
#define VORN_GUARDED_MAPPINGS 1
#endif

namespace {

// Look-ups beside a process that grows the texts (and now and then re-creates the spectrum),
// with a guard page behind every mapping of the looking process: no look-up may fault.
// VORN_SOAK_SECONDS lengthens it.
TEST_F(GetSpect, LookupsBesideGrowingTextsNeverReadPastTheMapping) {
#ifndef VORN_GUARDED_MAPPINGS
    GTEST_SKIP() << "guard pages are laid out on 64-bit hosts only";
#endif
    const std::string p = dir.file("growing");
    const int32_t base[1] = {0}, range[1] = {1024};
    ASSERT_EQ(vornCreateSpectrum(p.c_str(), 1, base, range, 0, 5, 0, 5), KAP_OK);
    const char* soak = getenv("VORN_SOAK_SECONDS");
    const double seconds = soak && atof(soak) > 0 ? atof(soak) : 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const pid_t grower = fork();
    if (grower == 0) {
        const std::string text(20000, 't');
        for (unsigned i = 0; std::chrono::steady_clock::now() < until; ++i) {
            if (i % 200 == 199) {
                vornDeleteSpectrum(p.c_str());
                vornCreateSpectrum(p.c_str(), 1, base, range, 0, 5, 0, 5);
            }
            vornWriteString(p.c_str(), 0, 1 + i % 32, 1 + (i * 97) % unsigned(text.size()),
                            text.c_str());
        }
        _exit(0);
    }
    const std::string reader = inChild([&] {
        guardMappings = true;
        vornUnmapFile(&DirectDesc);
        SpectrumDescription d;
        long found = 0;
        bool guarded = false; // the guard page is in place behind a mapping of the store
        while (std::chrono::steady_clock::now() < until)
            if (vornLookupSpectrum(p.c_str(), &d) != nullptr && ++found == 1)
                guarded = guardedPage(DirectDesc.mapAddress + DirectDesc.mapSize);
        return found > 0 && guarded;
    });
    int status = 0;
    waitpid(grower, &status, 0);
    EXPECT_EQ(reader, "exit 0");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
