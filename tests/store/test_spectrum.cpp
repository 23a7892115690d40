// Whole-spectrum operations and the reads and writes of counts, on real files in a
// temporary directory, in both byte orders.
#include "store/vornstore.h"
#include "window/format.h"
#include "fixtures/specfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vorntest::SpecFile;

const auto& kSizes = vornfmt::kElemSize;
const int32_t kHostOrder = 0x100;

class Spectrum : public testing::Test {
  protected:
    vorntest::TempDir dir;

    std::string path(const std::string& name) const { return dir.file(name); }

    static int create(const std::string& p, std::vector<int32_t> bases, std::vector<int32_t> ranges,
                      int32_t type = 5, int32_t layout = 0) {
        bases.resize(8, 0);
        ranges.resize(8, 0);
        int32_t n = 0;
        while (n < 8 && ranges[n] != 0)
            ++n;
        return vornCreateSpectrum(p.c_str(), n, bases.data(), ranges.data(), layout, type, layout,
                                  type);
    }

    // Writes host-order elements of the given type into the window of array a.
    static int write(const std::string& p, std::vector<int32_t> bases, std::vector<int32_t> ranges,
                     int32_t type, const void* data, int32_t count, int32_t a = 1,
                     int32_t offset = 0) {
        bases.resize(8, 0);
        ranges.resize(8, 0);
        // At least one element, so that a zero count still passes a real buffer.
        std::vector<uint8_t> copy((count > 0 ? count : 1) * kSizes[type & 0xFF]);
        if (count > 0) std::memcpy(copy.data(), data, count * kSizes[type & 0xFF]);
        uint32_t status = 0;
        return vornWriteSpectrum(p.c_str(), a, offset, count, bases.data(), ranges.data(),
                                 type | kHostOrder, copy.data(), &status);
    }

    static int read(const std::string& p, std::vector<int32_t> bases, std::vector<int32_t> ranges,
                    int32_t type, void* buffer, int32_t count, std::vector<int32_t> factors = {},
                    int32_t a = 1, int32_t offset = 0, uint32_t* statusOut = nullptr) {
        bases.resize(8, 1);
        ranges.resize(8, 1);
        factors.resize(8, 1);
        uint32_t status = 0x5A5A5A5A;
        int rc = vornReadSpectrum(p.c_str(), a, offset, count, bases.data(), ranges.data(),
                                  factors.data(), type, buffer, &status);
        if (statusOut) *statusOut = status;
        return rc;
    }

    static bool exists(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    static off_t sizeOf(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// Element i of a buffer of the given type, as a double, with the element's bytes reversed
// first when swapped is set.
double element(const void* buffer, int32_t type, size_t i, bool swapped = false) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer) + i * kSizes[type];
    uint8_t b[4];
    std::memcpy(b, p, kSizes[type]);
    if (swapped) std::reverse(b, b + kSizes[type]);
    return vornfmt::visitType(type, [&](auto t) {
        typename decltype(t)::type v;
        std::memcpy(&v, b, sizeof v);
        return double(v);
    });
}

// n values of the given type, each in range of every type.
std::vector<uint8_t> values(int32_t type, const std::vector<int>& v) {
    std::vector<uint8_t> out(v.size() * kSizes[type]);
    for (size_t i = 0; i < v.size(); ++i) {
        uint8_t* p = out.data() + i * kSizes[type];
        vornfmt::visitType(type, [&](auto t) {
            const auto x = static_cast<typename decltype(t)::type>(v[i]);
            std::memcpy(p, &x, sizeof x);
        });
    }
    return out;
}

TEST_F(Spectrum, CreateLaysOutTheHeaderAndLookupDescribesIt) {
    std::string p = path("abc");
    ASSERT_EQ(create(p, {0}, {1024}), KAP_OK) << errmsg;
    EXPECT_EQ(KAPerrno, 0u);
    auto bytes = vorntest::readFile(p);
    ASSERT_EQ(bytes.size(), 512u);
    auto w = [&](size_t off) { return static_cast<int32_t>(vorntest::getWord(bytes, off, false)); };
    EXPECT_EQ(static_cast<uint32_t>(w(vorntest::OFF_MAGIC)), vorntest::MAGIC);
    EXPECT_EQ(w(vorntest::OFF_FORMAT), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[vorntest::OFF_NAME])), "abc");
    EXPECT_EQ(bytes[vorntest::OFF_NAME + 31], 0);
    EXPECT_EQ(w(vorntest::OFF_DIMENSIONS), 1);
    EXPECT_EQ(0, std::memcmp(&bytes[vorntest::OFF_CREATED], &bytes[vorntest::OFF_MODIFIED], 20));
    EXPECT_EQ(w(vorntest::OFF_BASE), 0);
    EXPECT_EQ(w(vorntest::OFF_RANGE), 1024);
    for (int d = 1; d < 8; ++d) {
        EXPECT_EQ(w(vorntest::OFF_BASE + 4 * d), -1);
        EXPECT_EQ(w(vorntest::OFF_RANGE + 4 * d), -1);
    }
    for (size_t off = vorntest::OFF_INFORMATION; off < vorntest::OFF_ARRAY1; off += 4)
        EXPECT_EQ(w(off), -1) << "slot at " << off;
    for (size_t arr : {vorntest::OFF_ARRAY1, vorntest::OFF_ARRAY2}) {
        EXPECT_EQ(w(arr + vorntest::OFF_ARRAY_LAYOUT), 0);
        EXPECT_EQ(w(arr + vorntest::OFF_ARRAY_TYPE), 5);
        EXPECT_EQ(w(arr + vorntest::OFF_ARRAY_OFFSET), -1);
        EXPECT_EQ(w(arr + 8), 0);
    }
    for (size_t off = vorntest::OFF_STRING_START; off <= vorntest::OFF_COUNT_EXTENT; off += 4)
        EXPECT_EQ(w(off), -1);
    for (size_t off = vorntest::OFF_RESERVED; off < 512; ++off)
        EXPECT_EQ(bytes[off], 0);

    SpectrumDescription d;
    std::memset(&d, 0x55, sizeof d);
    ASSERT_NE(vornLookupSpectrum(p.c_str(), &d), nullptr);
    EXPECT_EQ(KAPerrno, 0u);
    EXPECT_EQ(d.dimensions, 1);
    EXPECT_EQ(d.base[0], 0);
    EXPECT_EQ(d.range[0], 1024);
    EXPECT_EQ(d.base[1], -1);
    EXPECT_EQ(d.layout1, 0);
    EXPECT_EQ(d.layout2, 0);
    EXPECT_EQ(d.type1, 5);
    EXPECT_EQ(d.type2, 5);
    EXPECT_EQ(d.informationMask | d.annotationMask | d.calibrationMask | d.efficiencyMask, 0u);
    EXPECT_EQ(d.countPosition, -1);
    EXPECT_EQ(0, std::memcmp(d.created, &bytes[vorntest::OFF_CREATED], 20));
}

TEST_F(Spectrum, CreateRefusesBadShapesAndLeavesNoFile) {
    std::string p = path("bad");
    int32_t b[8] = {0, 0}, r[8] = {10, 10};
    for (int32_t n : {9, -1}) {
        EXPECT_EQ(vornCreateSpectrum(p.c_str(), n, b, r, 0, 5, 0, 5), KAP_ERROR);
        EXPECT_STREQ(errmsg, "Dimension too large");
        EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
        EXPECT_FALSE(exists(p));
    }
    int32_t badBase[8] = {-1, 0};
    EXPECT_EQ(vornCreateSpectrum(p.c_str(), 2, badBase, r, 0, 5, 0, 5), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Invalid base value for dimension 0");
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    EXPECT_FALSE(exists(p));
    // Several bad dimensions: the message names the last; dimension 7 fills the buffer.
    int32_t b8[8] = {0, -1, 0, 0, 0, 0, 0, 0}, r8[8] = {1, 1, 1, 1, 1, 1, 1, -1};
    EXPECT_EQ(vornCreateSpectrum(p.c_str(), 8, b8, r8, 0, 5, 0, 5), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Invalid range value for dimension 7");
    EXPECT_FALSE(exists(p));
    // Shapes no later operation could open: refused now, not reported as created.
    EXPECT_EQ(create(p, {0, 0}, {4, -5}), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Invalid range value for dimension 1");
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(create(p, {0, 2147483600}, {4, 49}), KAP_ERROR); // last channel past INT_MAX
    EXPECT_STREQ(errmsg, "Invalid range value for dimension 1");
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(create(p, {0, 0}, {65536, 32768}, 5), KAP_ERROR); // 8 GiB of counts
    EXPECT_STREQ(errmsg, "Spectrum too large");
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(create(p, {0, 0}, {65536, 16384}, 0, 1), KAP_OK); // 512 MiB, halved
    EXPECT_EQ(sizeOf(p), 512);
}

TEST_F(Spectrum, CreateReplacesOnlyWhatHoldsNoData) {
    std::string p = path("s");
    ASSERT_EQ(create(p, {0}, {16}), KAP_OK);
    // Never written: replaced, with the new shape.
    ASSERT_EQ(create(p, {0}, {32}), KAP_OK);
    SpectrumDescription d;
    ASSERT_NE(vornLookupSpectrum(p.c_str(), &d), nullptr);
    EXPECT_EQ(d.range[0], 32);

    // Written, even within the same second as the creation: kept.
    int32_t one = 1;
    ASSERT_EQ(write(p, {3}, {1}, 5, &one, 1), KAP_OK) << errmsg;
    auto before = vorntest::readFile(p);
    EXPECT_EQ(create(p, {0}, {64}), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Spectrum already exists");
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_EQ(vorntest::readFile(p), before);

    // Allocated counts are the first half of a write whose counts follow unlocked: even all
    // zero, they are kept.
    const std::string allocated = path("allocated");
    ASSERT_EQ(create(allocated, {0}, {16}), KAP_OK);
    DirectDescriptor* desc = vornParsePathname(allocated.c_str());
    ASSERT_NE(vornGetSpectrum(desc), nullptr);
    ASSERT_EQ(vornAllocateCountSpace(desc, 1), 0);
    before = vorntest::readFile(allocated);
    EXPECT_EQ(create(allocated, {0}, {64}), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Spectrum already exists");
    EXPECT_EQ(vorntest::readFile(allocated), before);

    // A file that is no spectrum, 512 bytes or longer, is replaced.
    std::string other = path("other");
    vorntest::writeFile(other, std::vector<uint8_t>(600, 'x'));
    ASSERT_EQ(create(other, {0}, {8}), KAP_OK);
    EXPECT_EQ(sizeOf(other), 512);

    // What is not a regular file is neither emptied nor removed by a failed replacement.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(create(fifo, {0}, {8}), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_NOT_SPECTRUM);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file that carries the spectrum magic but fails the header checks may still hold
// recoverable counts: creation refuses it and leaves every byte. Without the magic, a file
// is no spectrum and is replaced.
TEST_F(Spectrum, CreateNeverReplacesADamagedSpectrum) {
    std::string p = path("damaged");
    for (const vorntest::DamagedFile& d : vorntest::damagedFiles()) {
        vorntest::writeFile(p, d.bytes);
        uint32_t magic = 0;
        if (d.bytes.size() >= 4) std::memcpy(&magic, d.bytes.data(), 4);
        const bool carries = magic == SPECTRUM_MAGIC || magic == SPECTRUM_MAGIC_SWAPPED;
        KAPerrno = 0;
        int rc = create(p, {0}, {8});
        if (carries) {
            EXPECT_EQ(rc, KAP_ERROR) << d.label;
            EXPECT_NE(KAPerrno, 0u) << d.label;
            EXPECT_EQ(vorntest::readFile(p), d.bytes) << d.label;
        } else {
            EXPECT_EQ(rc, KAP_OK) << d.label << ": " << errmsg;
            EXPECT_EQ(sizeOf(p), 512) << d.label;
        }
    }
    vorntest::writeFile(p, std::vector<uint8_t>{'t', 'e', 'x', 't', '\n'});
    EXPECT_EQ(create(p, {0}, {8}), KAP_OK) << errmsg;
    EXPECT_EQ(sizeOf(p), 512);
}

TEST_F(Spectrum, MissingSpectrumFailsEveryOperationWithACode) {
    std::string p = path("nothing");
    SpectrumDescription d;
    EXPECT_EQ(vornLookupSpectrum(p.c_str(), &d), nullptr);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_EQ(KAPerrno & 0xFFFF, 4u);
    int32_t flag = 7;
    EXPECT_EQ(vornEndianSpectrum(p.c_str(), &flag), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    // None of these may leave a status that reads as success.
    EXPECT_EQ(vornDeleteSpectrum(p.c_str()), KAP_ERROR);
    EXPECT_NE(KAPerrno, 0u);
    // A missing file is a path failure, not a permission one.
    EXPECT_EQ(vornZeroSpectrum(p.c_str(), 1), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    EXPECT_EQ(vornChangeArrayOptions(p.c_str(), 1, 0, 5), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
    int32_t v = 1, buf = 0;
    EXPECT_EQ(write(p, {0}, {1}, 5, &v, 1), KAP_ERROR);
    EXPECT_NE(KAPerrno, 0u);
    EXPECT_EQ(read(p, {0}, {1}, 5, &buf, 1), KAP_ERROR);
    EXPECT_NE(KAPerrno, 0u);

    // A file that is not a spectrum: the lookup's own reason survives.
    std::string junk = path("junk");
    vorntest::writeFile(junk, std::vector<uint8_t>(1024, 1));
    EXPECT_EQ(vornDeleteSpectrum(junk.c_str()), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_NOT_SPECTRUM);
    EXPECT_TRUE(exists(junk));
    EXPECT_EQ(vornZeroSpectrum(junk.c_str(), 1), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_NOT_SPECTRUM);
}

// The spectrum debug bit traces a creation's result and a read's count address and result.
TEST_F(Spectrum, DebugLinesOfCreateAndRead) {
    std::string p = path("dbg");
    std::vector<int32_t> v(8, 1);
    kapDebug = KAP_DEBUG_SPECTRUM;
    testing::internal::CaptureStdout();
    int created = create(p, {0}, {8});
    int written = write(p, {0}, {8}, 5, v.data(), 8);
    int32_t buf[8];
    int read1 = read(p, {0}, {8}, 5, buf, 4, {}, 1, 2);
    std::string out = testing::internal::GetCapturedStdout();
    kapDebug = 0;
    ASSERT_EQ(created, KAP_OK);
    ASSERT_EQ(written, KAP_OK);
    ASSERT_EQ(read1, KAP_OK);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "vornCreateSpectrum: returning KAP_OK (0)\n"
                  "vornReadSpectrum: Spectrum at 0x%p, offset 2\n"
                  "vornReadSpectrum: Data now at %p\n",
                  static_cast<void*>(DirectDesc.mapAddress + 512), static_cast<void*>(buf));
    EXPECT_EQ(out, expected);
}

TEST_F(Spectrum, FirstWriteAllocatesAndStampsAndReadsBack) {
    std::string p = path("w");
    ASSERT_EQ(create(p, {0}, {8192}), KAP_OK);
    int32_t buf[4];
    EXPECT_EQ(read(p, {0}, {4}, 5, buf, 4), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array is empty");
    EXPECT_EQ(KAPerrno & 0xFFFF, 8u);
    EXPECT_EQ(read(p, {0}, {4}, 5, buf, 4, {}, 3), KAP_ERROR); // emptiness is tested first
    EXPECT_STREQ(errmsg, "Array is empty");

    // Make the creation stamp recognisably old, so the write's stamp shows.
    {
        auto bytes = vorntest::readFile(p);
        std::memcpy(&bytes[vorntest::OFF_CREATED], "01-Jan-2000 00:00:00", 20);
        std::memcpy(&bytes[vorntest::OFF_MODIFIED], "01-Jan-2000 00:00:00", 20);
        vorntest::writeFile(p, bytes);
    }
    std::vector<int32_t> v(100);
    for (int i = 0; i < 100; ++i)
        v[i] = i * 3 - 7;
    {
        int32_t b[8] = {0}, r[8] = {100};
        uint32_t status = 0;
        ASSERT_EQ(vornWriteSpectrum(p.c_str(), 1, 0, 5000, b, r, 5 | kHostOrder, v.data(), &status),
                  KAP_OK)
            << errmsg; // the count is lowered to the window: no element past 100 is read
    }
    EXPECT_EQ(sizeOf(p), 512 + 32768);
    auto bytes = vorntest::readFile(p);
    EXPECT_NE(0, std::memcmp(&bytes[vorntest::OFF_MODIFIED], "01-Jan-2000 00:00:00", 20));
    EXPECT_EQ(0, std::memcmp(&bytes[vorntest::OFF_CREATED], "01-Jan-2000 00:00:00", 20));
    for (size_t i = 512 + 400; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;

    std::vector<int32_t> back(100, 99);
    uint32_t status = 1234;
    ASSERT_EQ(read(p, {0}, {100}, 5, back.data(), 100, {}, 1, 0, &status), KAP_OK);
    EXPECT_EQ(back, v);
    EXPECT_EQ(status, 1u); // cleared, then marked done by the copy
    EXPECT_EQ(KAPerrno, 0u);

    EXPECT_EQ(read(p, {0}, {4}, 5, buf, 4, {}, 3), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array Number out of range");
    EXPECT_EQ(read(p, {0}, {4}, 5, buf, 4, {}, 2), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array is empty");

    SpectrumDescription d;
    ASSERT_NE(vornLookupSpectrum(p.c_str(), &d), nullptr);
    EXPECT_EQ(d.countPosition, 512);
}

TEST_F(Spectrum, WindowsOutsideTheSpectrumAreRefused) {
    std::string p = path("win");
    ASSERT_EQ(create(p, {100}, {50}), KAP_OK);
    int32_t v[60] = {};
    ASSERT_EQ(write(p, {100}, {50}, 5, v, 50), KAP_OK); // reads need counts to get this far
    struct Case {
        int32_t base, range, count, offset;
        const char* refusal;
    } cases[] = {
        {99, 5, 5, 0, "Invalid base value"},
        {140, 11, 11, 0, "Invalid range value"},
        {150, 1, 1, 0, "Invalid range value"},
        {100, 10, 0, 0, "Invalid count value"},
        {10, -1, 1, 0, "Invalid base value"},
        {110, static_cast<int32_t>(0xFFFFFFF0u), 5, 0, "Invalid range value"},
        {100, 10, 5, 10, "Invalid offset value"},
        {100, 10, 5, -1, "Invalid offset value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << "/" << c.range << "/" << c.offset);
        EXPECT_EQ(write(p, {c.base}, {c.range}, 5, v, c.count, 1, c.offset), KAP_ERROR);
        EXPECT_STREQ(errmsg, c.refusal);
        EXPECT_EQ(KAPerrno & 0xFFFF, 5u);
        int32_t buf[60];
        EXPECT_EQ(read(p, {c.base}, {c.range}, 5, buf, c.count, {}, 1, c.offset), KAP_ERROR);
        EXPECT_STREQ(errmsg, c.refusal);
        EXPECT_EQ(KAPerrno & 0xFFFF, 5u);
    }
}

TEST_F(Spectrum, OffsetAndCountStayInsideTheWindow) {
    std::string p = path("off");
    ASSERT_EQ(create(p, {0}, {20}), KAP_OK);
    std::vector<int32_t> v(10, 9);
    // Window 0..9, starting 7 elements in: only 3 elements fit, nothing spills past it.
    ASSERT_EQ(write(p, {0}, {10}, 5, v.data(), 10, 1, 7), KAP_OK) << errmsg;
    std::vector<int32_t> back(20, -1);
    ASSERT_EQ(read(p, {0}, {20}, 5, back.data(), 20), KAP_OK);
    std::vector<int32_t> want(20, 0);
    want[7] = want[8] = want[9] = 9;
    EXPECT_EQ(back, want);
    // The same bound on a read: the tail of the caller's buffer is not touched.
    std::vector<int32_t> part(5, -1);
    ASSERT_EQ(read(p, {5}, {5}, 5, part.data(), 5, {}, 1, 3), KAP_OK);
    EXPECT_EQ(part, (std::vector<int32_t>{9, 9, -1, -1, -1}));
}

TEST_F(Spectrum, HalfLayoutArraysRefuseWindowsBeyondTheirCounts) {
    std::string p = path("half");
    ASSERT_EQ(create(p, {0}, {100}, 5, 1), KAP_OK); // 200 bytes of counts, one block
    std::vector<int32_t> v(100, 4);
    EXPECT_EQ(write(p, {0}, {100}, 5, v.data(), 100), KAP_ERROR);
    EXPECT_EQ(sizeOf(p), 512); // refused before the counts were allocated
    ASSERT_EQ(write(p, {0}, {50}, 5, v.data(), 50), KAP_OK) << errmsg;
    EXPECT_EQ(sizeOf(p), 512 + 256);
    EXPECT_EQ(write(p, {0}, {51}, 5, v.data(), 51), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    EXPECT_EQ(write(p, {60}, {10}, 5, v.data(), 10), KAP_ERROR);
    std::vector<int32_t> back(100, -1);
    EXPECT_EQ(read(p, {0}, {100}, 5, back.data(), 100), KAP_ERROR);
    ASSERT_EQ(read(p, {0}, {50}, 5, back.data(), 50), KAP_OK);
    EXPECT_EQ(back[49], 4);
    EXPECT_EQ(back[50], -1);
}

// Every stored type, every caller type, both byte orders: a write converts into the stored
// type, an uncompressed read delivers the file's byte order, a compressed read host order.
TEST_F(Spectrum, WriteAndReadBackInEveryTypeAndByteOrder) {
    const std::vector<int> v = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    const std::vector<int> maxima = {3, 4, 9, 6, 5, 8, 9, 9};
    int n = 0;
    for (bool big : {false, true})
        for (int32_t stored = 0; stored < 7; ++stored)
            for (int32_t caller = 0; caller < 7; ++caller) {
                SCOPED_TRACE(testing::Message() << (big ? "swapped" : "native") << " stored "
                                                << stored << " caller " << caller);
                std::string p = path("t" + std::to_string(n++));
                SpecFile f = SpecFile::make("t", {10}, {16}, stored);
                f.bigEndian = big;
                f.write(p);
                auto data = values(caller, v);
                ASSERT_EQ(write(p, {10}, {16}, caller, data.data(), 16), KAP_OK) << errmsg;

                std::vector<uint8_t> out(16 * 4, 0xEE);
                ASSERT_EQ(read(p, {10}, {16}, caller, out.data(), 16), KAP_OK) << errmsg;
                for (int i = 0; i < 16; ++i)
                    ASSERT_EQ(element(out.data(), caller, i, big), v[i]) << "element " << i;

                std::fill(out.begin(), out.end(), 0xEE);
                ASSERT_EQ(read(p, {10}, {16}, caller, out.data(), 8, {2}), KAP_OK) << errmsg;
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(element(out.data(), caller, i), maxima[i]) << "block " << i;
                EXPECT_EQ(out[8 * kSizes[caller]], 0xEE);

                // The counts lie in the file in its own byte order.
                auto bytes = vorntest::readFile(p);
                ASSERT_EQ(vorntest::getWord(bytes, vorntest::OFF_COUNT_START, big), 512u);
                EXPECT_EQ(element(&bytes[512], stored, 5, big), 9);
            }
}

// vornTypeSize is a writable table handed to callers; a caller that scribbles over it must
// not turn the library's own sizing into a division by zero or a short buffer.
TEST_F(Spectrum, ACallerOverwritingTheSizeTableChangesNothing) {
    std::string p = path("sizes");
    ASSERT_EQ(create(p, {0}, {16}, VORN_TYPE_UINT16), KAP_OK) << errmsg;
    const std::vector<int> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    int32_t saved[VORN_NTYPES];
    std::memcpy(saved, vornTypeSize, sizeof saved);
    std::fill(vornTypeSize, vornTypeSize + VORN_NTYPES, 0);
    auto data = values(VORN_TYPE_UINT16, v);
    const int wrote = write(p, {0}, {16}, VORN_TYPE_UINT16, data.data(), 16);
    std::vector<uint8_t> out(32, 0xEE);
    const int got = read(p, {0}, {16}, VORN_TYPE_UINT16, out.data(), 16);
    std::memcpy(vornTypeSize, saved, sizeof saved);
    ASSERT_EQ(wrote, KAP_OK) << errmsg;
    ASSERT_EQ(got, KAP_OK) << errmsg;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(element(out.data(), VORN_TYPE_UINT16, i), v[i]) << "element " << i;
}

TEST_F(Spectrum, CallerDataInTheOtherByteOrder) {
    std::string p = path("order");
    ASSERT_EQ(create(p, {0}, {4}, 3), KAP_OK);
    int16_t reversed[4];
    for (int i = 0; i < 4; ++i)
        reversed[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(100 * i - 1)));
    int32_t b[8] = {0}, r[8] = {4};
    uint32_t status = 0;
    ASSERT_EQ(vornWriteSpectrum(p.c_str(), 1, 0, 4, b, r, 3, reversed, &status), KAP_OK);
    int16_t back[4];
    ASSERT_EQ(read(p, {0}, {4}, 3, back, 4), KAP_OK);
    EXPECT_EQ(back[0], -1);
    EXPECT_EQ(back[3], 299);
}

TEST_F(Spectrum, TwoDimensionalWindowsAndCompression) {
    std::string p = path("two");
    ASSERT_EQ(create(p, {0, 0}, {4, 6}, 0), KAP_OK);
    std::vector<uint8_t> all(24);
    for (int i = 0; i < 24; ++i)
        all[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(write(p, {0, 0}, {4, 6}, 0, all.data(), 24), KAP_OK) << errmsg;
    uint8_t inner[6];
    ASSERT_EQ(read(p, {1, 1}, {2, 3}, 0, inner, 6), KAP_OK);
    EXPECT_EQ(std::vector<uint8_t>(inner, inner + 6), (std::vector<uint8_t>{7, 8, 9, 13, 14, 15}));
    uint8_t blocks[4];
    ASSERT_EQ(read(p, {0, 0}, {4, 6}, 0, blocks, 4, {2, 3}), KAP_OK);
    EXPECT_EQ(std::vector<uint8_t>(blocks, blocks + 4), (std::vector<uint8_t>{8, 11, 20, 23}));
}

TEST_F(Spectrum, CompressedReadOfThreeDimensionsFailsWithACode) {
    std::string p = path("three");
    ASSERT_EQ(create(p, {0, 0, 0}, {2, 2, 2}), KAP_OK);
    std::vector<int32_t> v(8, 5);
    ASSERT_EQ(write(p, {0, 0, 0}, {2, 2, 2}, 5, v.data(), 8), KAP_OK);
    std::vector<int32_t> out(8, -1);
    KAPerrno = 0;
    EXPECT_EQ(read(p, {0, 0, 0}, {2, 2, 2}, 5, out.data(), 8, {2, 1, 1}), KAP_ERROR);
    EXPECT_NE(KAPerrno, 0u);
    ASSERT_EQ(read(p, {0, 0, 0}, {2, 2, 2}, 5, out.data(), 8), KAP_OK);
    EXPECT_EQ(out, v);
}

TEST_F(Spectrum, SwappedFilesDescribeAndUpdateInTheirOwnOrder) {
    std::string p = path("big");
    SpecFile f = SpecFile::make("big", {10, 20}, {64, 32}, 3);
    f.bigEndian = true;
    f.addString(0, 1, "first");
    f.addString(0, 3, "third");
    f.write(p);

    SpectrumDescription d;
    ASSERT_NE(vornLookupSpectrum(p.c_str(), &d), nullptr) << errmsg;
    EXPECT_EQ(d.dimensions, 2);
    EXPECT_EQ(d.base[0], 10);
    EXPECT_EQ(d.base[1], 20);
    EXPECT_EQ(d.range[0], 64);
    EXPECT_EQ(d.range[1], 32);
    EXPECT_EQ(d.type1, 3);
    EXPECT_EQ(d.informationMask, 0xA0000000u);
    int32_t flag = -1;
    ASSERT_EQ(vornEndianSpectrum(p.c_str(), &flag), KAP_OK);
    EXPECT_EQ(flag, 0);

    int16_t v[2] = {-2, 300};
    ASSERT_EQ(write(p, {11, 20}, {1, 2}, 3, v, 2), KAP_OK) << errmsg;
    auto bytes = vorntest::readFile(p);
    int32_t countStart =
        static_cast<int32_t>(vorntest::getWord(bytes, vorntest::OFF_COUNT_START, true));
    EXPECT_EQ(countStart, 512); // strings moved up behind the counts
    EXPECT_EQ(static_cast<int32_t>(vorntest::getWord(bytes, vorntest::OFF_COUNT_EXTENT, true)),
              64 * 32 * 2 - 1);
    EXPECT_EQ(vorntest::getWord(bytes, vorntest::OFF_ARRAY1 + vorntest::OFF_ARRAY_OFFSET, true),
              0u);
    EXPECT_EQ(element(&bytes[512], 3, 32, true), -2);
    EXPECT_EQ(element(&bytes[512], 3, 33, true), 300);
    ASSERT_NE(vornLookupSpectrum(p.c_str(), &d), nullptr);
    EXPECT_EQ(d.informationMask, 0xA0000000u);

    ASSERT_EQ(vornChangeArrayOptions(p.c_str(), 1, 0, 6), KAP_OK) << errmsg;
    bytes = vorntest::readFile(p);
    EXPECT_EQ(vorntest::getWord(bytes, vorntest::OFF_ARRAY1 + vorntest::OFF_ARRAY_TYPE, true), 6u);
    EXPECT_EQ(vorntest::getWord(bytes, vorntest::OFF_COUNT_START, true), 0xFFFFFFFFu);
}

TEST_F(Spectrum, ZeroClearsAnArrayAndLeavesModified) {
    std::string p = path("z");
    ASSERT_EQ(create(p, {0}, {300}, 4), KAP_OK);
    std::vector<int32_t> v(300, 77);
    ASSERT_EQ(write(p, {0}, {300}, 5, v.data(), 300), KAP_OK);
    ASSERT_EQ(write(p, {0}, {300}, 5, v.data(), 300, 2), KAP_OK);
    auto before = vorntest::readFile(p);

    EXPECT_EQ(vornZeroSpectrum(p.c_str(), 3), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array Number out of range");
    EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    ASSERT_EQ(vornZeroSpectrum(p.c_str(), 1), KAP_OK) << errmsg;
    auto after = vorntest::readFile(p);
    EXPECT_EQ(0, std::memcmp(&before[vorntest::OFF_MODIFIED], &after[vorntest::OFF_MODIFIED], 20));
    std::vector<int32_t> back(300, -1);
    ASSERT_EQ(read(p, {0}, {300}, 5, back.data(), 300), KAP_OK);
    EXPECT_EQ(back, std::vector<int32_t>(300, 0));
    // Array 2 keeps its counts, and zeroing it again and again does not grow the file.
    ASSERT_EQ(read(p, {0}, {300}, 5, back.data(), 300, {}, 2), KAP_OK);
    EXPECT_EQ(back, v);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vornZeroSpectrum(p.c_str(), 2), KAP_OK);
    EXPECT_EQ(sizeOf(p), static_cast<off_t>(before.size()));
    ASSERT_EQ(read(p, {0}, {300}, 5, back.data(), 300, {}, 2), KAP_OK);
    EXPECT_EQ(back, std::vector<int32_t>(300, 0));

    // A never-written spectrum: zeroing gives array 1 its (zero) counts.
    std::string fresh = path("fresh");
    ASSERT_EQ(create(fresh, {0}, {10}), KAP_OK);
    ASSERT_EQ(vornZeroSpectrum(fresh.c_str(), 1), KAP_OK) << errmsg;
    ASSERT_EQ(read(fresh, {0}, {10}, 5, back.data(), 10), KAP_OK);
    EXPECT_EQ(back[9], 0);
}

TEST_F(Spectrum, ChangeArrayOptions) {
    std::string p = path("opt");
    ASSERT_EQ(create(p, {0}, {64}), KAP_OK);
    std::vector<int32_t> v(64, 1000);
    ASSERT_EQ(write(p, {0}, {64}, 5, v.data(), 64), KAP_OK);
    {
        auto bytes = vorntest::readFile(p);
        std::memcpy(&bytes[vorntest::OFF_MODIFIED], "01-Jan-2000 00:00:00", 20);
        vorntest::writeFile(p, bytes);
    }
    struct Case {
        int32_t a, layout, type;
        const char* refusal;
    } refused[] = {
        {1, 0, 7, "Type out of range"},
        {1, 0, -2, "Type out of range"},
        {0, 0, 5, "Array Number out of range"},
        {1, 2, 5, "Layout out of range"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(vornChangeArrayOptions(p.c_str(), c.a, c.layout, c.type), KAP_ERROR);
        EXPECT_STREQ(errmsg, c.refusal);
        EXPECT_EQ(KAPerrno, KAP_ERR_PARAMETER);
    }

    // Layout -1 with the stored type only zeroes.
    ASSERT_EQ(vornChangeArrayOptions(p.c_str(), 1, -1, 5), KAP_OK);
    auto bytes = vorntest::readFile(p);
    EXPECT_EQ(0, std::memcmp(&bytes[vorntest::OFF_MODIFIED], "01-Jan-2000 00:00:00", 20));
    EXPECT_EQ(vorntest::getWord(bytes, vorntest::OFF_ARRAY1, false), 0u);
    std::vector<int32_t> back(64, -1);
    ASSERT_EQ(read(p, {0}, {64}, 5, back.data(), 64), KAP_OK);
    EXPECT_EQ(back, std::vector<int32_t>(64, 0));

    // A new type releases the counts (the file keeps its length: other processes may map
    // it); the next write allocates at the new length, in the released blocks.
    ASSERT_EQ(vornChangeArrayOptions(p.c_str(), 1, 0, 2), KAP_OK);
    EXPECT_EQ(sizeOf(p), 512 + 256);
    bytes = vorntest::readFile(p);
    EXPECT_NE(0, std::memcmp(&bytes[vorntest::OFF_MODIFIED], "01-Jan-2000 00:00:00", 20));
    EXPECT_EQ(read(p, {0}, {64}, 5, back.data(), 64), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array is empty");
    ASSERT_EQ(write(p, {0}, {64}, 5, v.data(), 64), KAP_OK);
    EXPECT_EQ(sizeOf(p), 512 + 256);

    // Undefined layout or type: writes refused.
    ASSERT_EQ(vornChangeArrayOptions(p.c_str(), 1, -1, 6), KAP_OK);
    EXPECT_EQ(write(p, {0}, {64}, 5, v.data(), 64), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array layout not defined");
    EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
    ASSERT_EQ(vornChangeArrayOptions(p.c_str(), 1, 0, -1), KAP_OK);
    EXPECT_EQ(write(p, {0}, {64}, 5, v.data(), 64), KAP_ERROR);
    EXPECT_STREQ(errmsg, "Array type not defined");
}

TEST_F(Spectrum, DeleteRemovesTheFile) {
    std::string p = path("del");
    ASSERT_EQ(create(p, {0}, {10}), KAP_OK);
    ASSERT_EQ(vornDeleteSpectrum(p.c_str()), KAP_OK) << errmsg;
    EXPECT_FALSE(exists(p));
    SpectrumDescription d;
    EXPECT_EQ(vornLookupSpectrum(p.c_str(), &d), nullptr);
    EXPECT_EQ(vornDeleteSpectrum(p.c_str()), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_PATHNAME);
}

// A spectrum whose channels start below zero is written and read through windows on
// either side of zero.
TEST_F(Spectrum, WindowsAcrossChannelZero) {
    std::string p = path("negative");
    ASSERT_EQ(create(p, {-5}, {10}), KAP_OK);
    std::vector<int32_t> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(write(p, {-5}, {10}, 5, v.data(), 10), KAP_OK) << errmsg;
    ASSERT_EQ(write(p, {0}, {2}, 5, std::vector<int32_t>{60, 70}.data(), 2), KAP_OK) << errmsg;
    std::vector<int32_t> back(4);
    ASSERT_EQ(read(p, {-2}, {4}, 5, back.data(), 4), KAP_OK) << errmsg;
    EXPECT_EQ(back, (std::vector<int32_t>{4, 5, 60, 70}));
}

TEST_F(Spectrum, ArrayTwoIsPlacedBehindArrayOne) {
    std::string p = path("two-arrays");
    ASSERT_EQ(create(p, {0}, {100}), KAP_OK);
    std::vector<int32_t> v(100, 6);
    // Array 2 first: array 1 is given its place before it, so both stay addressable.
    ASSERT_EQ(write(p, {0}, {100}, 5, v.data(), 100, 2), KAP_OK) << errmsg;
    std::vector<int32_t> w(100, 8);
    ASSERT_EQ(write(p, {0}, {100}, 5, w.data(), 100, 1), KAP_OK) << errmsg;
    std::vector<int32_t> back(100);
    ASSERT_EQ(read(p, {0}, {100}, 5, back.data(), 100, {}, 2), KAP_OK);
    EXPECT_EQ(back, v);
    ASSERT_EQ(read(p, {0}, {100}, 5, back.data(), 100, {}, 1), KAP_OK);
    EXPECT_EQ(back, w);

    // Array 2 counts that cannot be located read as empty, and a write gives array 2 a
    // proper place without touching array 1: counts recorded without a count space (relative
    // to -1, as an allocation of array 2 alone leaves them), and counts recorded against a
    // count space that array 1 started later, which leaves them on top of array 1.
    SpecFile alone = SpecFile::make("alone", {0}, {100}, 5);
    alone.arrays[1].offset = 1;
    alone.body.resize(512, 0);
    SpecFile late = SpecFile::make("late", {0}, {100}, 5);
    late.setCounts(1, w.data(), 4, w.size());
    late.arrays[1].offset = 0;
    for (SpecFile* f : {&alone, &late}) {
        SCOPED_TRACE(f->name);
        f->write(path(f->name));
        EXPECT_EQ(read(path(f->name), {0}, {100}, 5, back.data(), 100, {}, 2), KAP_ERROR);
        EXPECT_STREQ(errmsg, "Array is empty");
        ASSERT_EQ(write(path(f->name), {0}, {100}, 5, v.data(), 100, 2), KAP_OK) << errmsg;
        ASSERT_EQ(read(path(f->name), {0}, {100}, 5, back.data(), 100, {}, 2), KAP_OK);
        EXPECT_EQ(back, v);
    }
    ASSERT_EQ(read(path("late"), {0}, {100}, 5, back.data(), 100, {}, 1), KAP_OK);
    EXPECT_EQ(back, w);
}

// A damaged file is refused by every operation, with a code, and without any access
// outside the file (the sanitizer build watches that).
TEST_F(Spectrum, DamagedFilesAreRefused) {
    int n = 0;
    for (const vorntest::DamagedFile& damaged : vorntest::damagedFiles()) {
        SCOPED_TRACE(damaged.label);
        // A path of its own: the store keeps the last file mapped, and would not notice
        // that the file under an unchanged name was rewritten.
        std::string p = path("damaged" + std::to_string(n++));
        vorntest::writeFile(p, damaged.bytes);
        SpectrumDescription d;
        EXPECT_EQ(vornLookupSpectrum(p.c_str(), &d), nullptr);
        EXPECT_NE(KAPerrno, 0u);
        std::vector<int32_t> buf(4096, 0);
        EXPECT_EQ(read(p, {0, 0}, {2, 2}, 5, buf.data(), 4), KAP_ERROR);
        EXPECT_NE(KAPerrno, 0u);
        EXPECT_EQ(write(p, {0, 0}, {2, 2}, 5, buf.data(), 4), KAP_ERROR);
        EXPECT_NE(KAPerrno, 0u);
        EXPECT_EQ(vornZeroSpectrum(p.c_str(), 1), KAP_ERROR);
        EXPECT_NE(KAPerrno, 0u);
        EXPECT_EQ(vornChangeArrayOptions(p.c_str(), 1, 0, 5), KAP_ERROR);
        EXPECT_NE(KAPerrno, 0u);
        int32_t flag;
        EXPECT_EQ(vornEndianSpectrum(p.c_str(), &flag), KAP_ERROR);
        EXPECT_EQ(vornDeleteSpectrum(p.c_str()), KAP_ERROR);
        EXPECT_TRUE(exists(p));
        EXPECT_EQ(vorntest::readFile(p), damaged.bytes);
    }
}

} // namespace

namespace {

TEST_F(Spectrum, ReadOnlyFilesRefuseChanges) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string p = path("ro");
    ASSERT_EQ(create(p, {0}, {16}), KAP_OK);
    std::vector<int32_t> v(16, 3);
    ASSERT_EQ(write(p, {0}, {16}, 5, v.data(), 16), KAP_OK);
    std::string other = path("other");
    ASSERT_EQ(create(other, {0}, {1}), KAP_OK); // name another file so p is mapped afresh
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    auto before = vorntest::readFile(p);
    std::string keep = path("keep");
    vorntest::writeFile(keep, std::vector<uint8_t>(600, 'k'));
    ASSERT_EQ(chmod(keep.c_str(), 0444), 0);
    vorntest::Unprivileged user;
    ASSERT_TRUE(user.ok);

    EXPECT_EQ(write(p, {0}, {16}, 5, v.data(), 16), KAP_ERROR);
    EXPECT_STREQ(errmsg, "No write Access");
    EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
    EXPECT_EQ(vornZeroSpectrum(p.c_str(), 1), KAP_ERROR);
    EXPECT_STREQ(errmsg, "No write Access");
    EXPECT_EQ(vornChangeArrayOptions(p.c_str(), 1, 0, 4), KAP_ERROR);
    EXPECT_STREQ(errmsg, "No write Access");
    EXPECT_EQ(vornDeleteSpectrum(p.c_str()), KAP_ERROR);
    EXPECT_STREQ(errmsg, "No write Access");
    EXPECT_EQ(DirectDesc.mapAddress, nullptr); /* refused, yet unmapped */
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(vorntest::readFile(p), before);
    std::vector<int32_t> back(16);
    ASSERT_EQ(read(p, {0}, {16}, 5, back.data(), 16), KAP_OK);
    EXPECT_EQ(back, v);

    // A creation that cannot open the file it would replace leaves that file alone.
    EXPECT_EQ(create(keep, {0}, {8}), KAP_ERROR);
    EXPECT_NE(KAPerrno, 0u);
    EXPECT_EQ(vorntest::readFile(keep), std::vector<uint8_t>(600, 'k'));
}

// Temporary names were the spectrum's own name, the process id and a serial from 1: a
// neighbour could plant all of them, and names of 241 characters or more made them too long.
TEST_F(Spectrum, CreationSurvivesPlantedNamesAndTakesNamesOf255Characters) {
    const std::string p = path("planted");
    for (int n = 1; n <= 100; ++n) {
        const std::string trap =
            path(".planted.new-" + std::to_string(getpid()) + "-" + std::to_string(n));
        ASSERT_EQ(symlink("/nonexistent/trap", trap.c_str()), 0);
    }
    EXPECT_EQ(create(p, {0}, {8}), KAP_OK) << errmsg;
    EXPECT_EQ(create(p, {0}, {16}), KAP_OK) << errmsg; // replacing takes a temporary too
    int32_t one = 1;
    EXPECT_EQ(write(p, {2}, {1}, 5, &one, 1), KAP_OK) << errmsg;

    const std::string longest = path(std::string(255, 'L'));
    EXPECT_EQ(create(longest, {0}, {8}), KAP_OK) << errmsg;
    EXPECT_EQ(create(longest, {0}, {16}), KAP_OK) << errmsg;
    EXPECT_EQ(write(longest, {2}, {1}, 5, &one, 1), KAP_OK) << errmsg;
    EXPECT_EQ(vornWriteString(longest.c_str(), KAP_STRING_INFORMATION, 1, 3, "abc"), KAP_OK);

    // Nothing is left beside the spectra but the planted names.
    size_t entries = 0;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ++entries;
        EXPECT_TRUE(name.rfind(".planted.new-", 0) == 0 || name == "planted" ||
                    name == std::string(255, 'L'))
            << name;
    }
    closedir(d);
    EXPECT_EQ(entries, 102u);
}

// A read-only mapping made while the file was 0444 stayed after chmod 644, and every change
// from the process failed with "No write Access" until the file changed size.
TEST_F(Spectrum, ChangesSucceedOnceTheFileIsWritableAgain) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string p = path("perm");
    ASSERT_EQ(create(p, {0}, {16}), KAP_OK);
    int32_t one = 1;
    ASSERT_EQ(write(p, {0}, {1}, 5, &one, 1), KAP_OK);
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    vornUnmapFile(&DirectDesc); // the superuser's mapping is no proof of the user's access
    vorntest::Unprivileged user;
    ASSERT_TRUE(user.ok);
    int32_t two = 2;
    EXPECT_EQ(write(p, {1}, {1}, 5, &two, 1), KAP_ERROR);
    EXPECT_STREQ(errmsg, "No write Access");
    EXPECT_EQ(DirectDesc.writable, 0);
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    EXPECT_EQ(write(p, {1}, {1}, 5, &two, 1), KAP_OK) << errmsg;
    EXPECT_EQ(vornWriteString(p.c_str(), KAP_STRING_INFORMATION, 1, 2, "ok"), KAP_OK) << errmsg;
    EXPECT_EQ(vornZeroSpectrum(p.c_str(), 2), KAP_OK) << errmsg;
    int32_t back[2] = {};
    ASSERT_EQ(read(p, {0}, {2}, 5, back, 2), KAP_OK);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 2);
    EXPECT_EQ(vornDeleteSpectrum(p.c_str()), KAP_OK) << errmsg;
}

} // namespace
