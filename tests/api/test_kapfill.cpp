/*
 * test_kapfill.cpp -- fill handles: where fills land, saturation in every type and byte order,
 * the two modes against each other, several processes filling at once, and a spectrum
 * deleted or re-created under a filler.
 *
 * Counts are read back from the file's bytes, not through the store, so a fault shared by
 * the fill and the read paths cannot hide.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "window/format.h"
#include "window/vornwindow.h"
#include "fixtures/specfile.h"

namespace {

using vorntest::SpecFile;
using vorntest::TempDir;

constexpr uint32_t kInUse = KAP_STATUS_STORE + 2;
constexpr uint32_t kParameter = KAP_STATUS_STORE + 5;

/* Element `index` of array 1 as stored in the file at path: its bits, in host order. */
uint32_t storedCount(const std::string& path, size_t index, size_t size, bool bigEndian) {
    const auto bytes = vorntest::readFile(path);
    const size_t at =
        vorntest::getWord(bytes, vorntest::OFF_COUNT_START, bigEndian) +
        vorntest::getWord(bytes, vorntest::OFF_ARRAY1 + vorntest::OFF_ARRAY_OFFSET, bigEndian) +
        index * size;
    // bigEndian names the other byte order, as in the fixture; the counts' own bytes are
    // big-endian when exactly one of host and file is.
    const bool fileBig = vorntest::HOST_BIG_ENDIAN != bigEndian;
    uint32_t v = 0;
    for (size_t b = 0; b < size; ++b)
        v |= uint32_t(bytes.at(at + (fileBig ? size - 1 - b : b))) << (8 * b);
    return v;
}

std::vector<int32_t> counts1d(const std::string& path, size_t n) {
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int32_t(storedCount(path, i, 4, false));
    return out;
}

/* Writes a 4-channel spectrum of the type at path whose channel 0 holds start. */
void writeStartingAt(const std::string& path, int type, double start, bool bigEndian) {
    SpecFile file = SpecFile::make("s", {0}, {4}, type);
    file.bigEndian = bigEndian;
    const size_t size = size_t(vornfmt::elemSize(type));
    uint8_t initial[16] = {};
    if (type == 6) {
        const float v = float(start);
        std::memcpy(initial, &v, 4);
    } else {
        // The element is the value's low-order bytes, wherever the host keeps them.
        const int64_t v = int64_t(start);
        const size_t low = vorntest::HOST_BIG_ENDIAN ? sizeof v - size : 0;
        std::memcpy(initial, reinterpret_cast<const uint8_t*>(&v) + low, size);
    }
    file.setCounts(1, initial, size, 4);
    file.write(path);
}

/* Channel 0 of a spectrum of the given type, as a double. */
double storedValue(const std::string& path, int type, bool bigEndian) {
    const uint32_t bits = storedCount(path, 0, size_t(vornfmt::elemSize(type)), bigEndian);
    return vornfmt::visitType(type, [&](auto t) {
        typename decltype(t)::type v;
        if constexpr (std::is_floating_point_v<decltype(v)>)
            std::memcpy(&v, &bits, sizeof v);
        else
            v = decltype(v)(bits); // the low-order bytes
        return double(v);
    });
}

/* Runs body in a child process and returns its exit status (-1 when it died of a signal). */
template <class Body> int inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* ---- where fills land ---- */

TEST(KapFill, ChannelsCountFromTheBaseAndOutsideFillsAreOnlyCounted) {
    for (int mode : {KAP_FILL_SHARED, KAP_FILL_EXCLUSIVE}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string s = dir.file("s");
        ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), -5, 10, 0, 5), 0); // channels -5..4, no counts

        KAPfill* f = KAPattachSpectrum(s.c_str(), mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(VORNerrno, KAP_STATUS_STORE);
        const int32_t channels[] = {-5, -5, 4, 0, 5, -6, INT32_MIN, INT32_MAX};
        ASSERT_EQ(KAPfill1dSpectrum(f, channels, 8), 0);
        // Enough fills for the batched path of shared mode as well.
        std::vector<int32_t> many(1000, 1);
        many[500] = 99;
        ASSERT_EQ(KAPfill1dSpectrum(f, many.data(), many.size()), 0);
        uint64_t outside = 7, saturated = 7;
        EXPECT_EQ(KAPinquireFill(f, &outside, &saturated), 0);
        EXPECT_EQ(outside, 5u);
        EXPECT_EQ(saturated, 0u);
        EXPECT_EQ(KAPdetachSpectrum(f), 0);

        EXPECT_EQ(counts1d(s, 10), (std::vector<int32_t>{2, 0, 0, 0, 0, 1, 999, 0, 0, 1}));
        // The counts sit in the spectrum's own blocks; the file holds nothing else.
        EXPECT_EQ(vorntest::readFile(s).size(), 512u + 256u);
    }
}

TEST(KapFill, TwoDimensionalFillsGoByRowAndColumn) {
    TempDir dir;
    const std::string s = dir.file("m");
    ASSERT_EQ(KAPcreate2dSpectrum(s.c_str(), 10, 3, -2, 4, 0, 2), 0); // 3 rows of 4, uint16
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    const int32_t rows[] = {10, 12, 12, 11, 13, 10, 9};
    const int32_t cols[] = {-2, 1, 1, 0, 0, 2, 0};
    ASSERT_EQ(KAPfill2dSpectrum(f, rows, cols, 7), 0);
    uint64_t outside = 0;
    EXPECT_EQ(KAPinquireFill(f, &outside, nullptr), 0);
    EXPECT_EQ(outside, 3u); // row 13, row 9 and column 2
    // A 2-D handle takes no 1-D fills, and writes nothing for them.
    EXPECT_EQ(KAPfill1dSpectrum(f, rows, 7), -1);
    EXPECT_EQ(VORNerrno, kParameter);
    KAPdetachSpectrum(f);

    uint16_t got[12];
    int one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    KAPsetDefaultCompression(one);
    ASSERT_EQ(KAPread2dSpectrum(s.c_str(), 10, 3, -2, 4, got, 2), 0);
    const uint16_t want[12] = {1, 0, 0, 0, /**/ 0, 0, 1, 0, /**/ 0, 0, 0, 2};
    EXPECT_EQ(std::vector<uint16_t>(got, got + 12), std::vector<uint16_t>(want, want + 12));
}

TEST(KapFill, HalfLayoutHoldsTheFirstHalfOfItsGeometry) {
    TempDir dir;
    const std::string s = dir.file("h");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 100, 1, 5), 0); // room for 50 counts
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_EXCLUSIVE);
    ASSERT_NE(f, nullptr);
    const int32_t channels[] = {49, 50, 99};
    ASSERT_EQ(KAPfill1dSpectrum(f, channels, 3), 0);
    uint64_t outside = 0;
    KAPinquireFill(f, &outside, nullptr);
    EXPECT_EQ(outside, 2u);
    KAPdetachSpectrum(f);
    EXPECT_EQ(counts1d(s, 50)[49], 1);
}

/* ---- counts never wrap ---- */

TEST(KapFill, CountsSaturateInEveryTypeModeAndByteOrder) {
    struct Case {
        int type;
        double start; // value of channel 0 before the fills
        uint32_t fills;
        double end;
        uint64_t saturated;
    } cases[] = {
        {0, 250, 10, 255, 5},
        {1, 120, 10, 127, 3},
        {1, -3, 5, 2, 0},
        {2, 0, 70000, 65535, 4465},
        {3, 32760, 10, 32767, 3},
        {4, 4294967290.0, 10, 4294967295.0, 5},
        {5, 2147483600.0, 100, 2147483647.0, 53},
        {5, -3, 5, 2, 0},
        {6, 2.5, 3, 5.5, 0},
        {6, 16777214.0, 5, 16777216.0, 3}, // 1.0 no longer changes 2^24
    };
    for (const Case& c : cases)
        for (bool bigEndian : {false, true})
            for (int mode : {KAP_FILL_SHARED, KAP_FILL_EXCLUSIVE})
                for (bool oneByOne : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << "type " << c.type << " start " << c.start
                                 << (bigEndian ? " swapped" : " native") << " mode " << mode
                                 << (oneByOne ? " one per call" : ""));
                    TempDir dir;
                    const std::string s = dir.file("s");
                    const size_t size = size_t(vornfmt::elemSize(c.type));
                    writeStartingAt(s, c.type, c.start, bigEndian);

                    KAPfill* f = KAPattachSpectrum(s.c_str(), mode);
                    ASSERT_NE(f, nullptr);
                    const std::vector<int32_t> zeros(c.fills, 0);
                    if (oneByOne)
                        for (uint32_t i = 0; i < c.fills; ++i)
                            ASSERT_EQ(KAPfill1dSpectrum(f, zeros.data(), 1), 0);
                    else
                        ASSERT_EQ(KAPfill1dSpectrum(f, zeros.data(), zeros.size()), 0);
                    uint64_t saturated = 0;
                    KAPinquireFill(f, nullptr, &saturated);
                    KAPdetachSpectrum(f);

                    EXPECT_EQ(saturated, c.saturated);
                    EXPECT_EQ(storedValue(s, c.type, bigEndian), c.end);
                    EXPECT_EQ(storedCount(s, 1, size, bigEndian), 0u); // neighbours untouched
                }
}

/* ---- modes ---- */

TEST(KapFill, ExclusiveExcludesEveryOtherHandleUntilItDetaches) {
    struct Case {
        int first, second;
        bool refused;
    } cases[] = {
        {KAP_FILL_SHARED, KAP_FILL_SHARED, false},
        {KAP_FILL_SHARED, KAP_FILL_EXCLUSIVE, true},
        {KAP_FILL_EXCLUSIVE, KAP_FILL_SHARED, true},
        {KAP_FILL_EXCLUSIVE, KAP_FILL_EXCLUSIVE, true},
    };
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 16, 0, 5), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        KAPfill* first = KAPattachSpectrum(s.c_str(), c.first);
        ASSERT_NE(first, nullptr);
        // Another handle of this process, and one of another process, meet the same answer.
        KAPfill* second = KAPattachSpectrum(s.c_str(), c.second);
        EXPECT_EQ(second == nullptr, c.refused);
        if (c.refused) {
            EXPECT_EQ(VORNerrno, kInUse);
        }
        KAPdetachSpectrum(second);
        EXPECT_EQ(inChild([&] {
                      KAPfill* f = KAPattachSpectrum(s.c_str(), c.second);
                      if (!f) return VORNerrno == kInUse ? 1 : 2;
                      KAPdetachSpectrum(f);
                      return 0;
                  }),
                  c.refused ? 1 : 0);
        ASSERT_EQ(KAPdetachSpectrum(first), 0);
        second = KAPattachSpectrum(s.c_str(), c.second);
        EXPECT_NE(second, nullptr);
        KAPdetachSpectrum(second);
    }
    // A filler that dies attached leaves no mode behind.
    EXPECT_EQ(inChild([&] { return KAPattachSpectrum(s.c_str(), KAP_FILL_EXCLUSIVE) ? 0 : 1; }), 0);
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_EXCLUSIVE);
    EXPECT_NE(f, nullptr);
    KAPdetachSpectrum(f);
}

TEST(KapFill, FourProcessesFillingAtOnceLoseNothing) {
    constexpr int kProcs = 4;
    constexpr int32_t kChannels = 4096;
    constexpr int kFills = 10000000;
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, kChannels, 0, 5), 0);

    int gate[2], results[kProcs][2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        ASSERT_EQ(pipe(results[p]), 0);
        pids[p] = fork();
        if (pids[p] == 0) {
            close(gate[1]);
            KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
            if (!f) _exit(1);
            char go;
            if (read(gate[0], &go, 1) != 0) _exit(1); // released together when the gate closes
            // A plain xorshift, cheap enough for 10^7 channels in an unoptimised build.
            uint64_t x = 0x9E3779B97F4A7C15ull * uint64_t(p + 1);
            std::vector<uint32_t> tally(kChannels, 0);
            uint32_t* t = tally.data();
            // Two processes fill many channels per call and two a few, so that both the
            // batched and the one-by-one additions meet the others'.
            const size_t batch = p % 2 ? 8 : 4096;
            std::vector<int32_t> buffer(batch);
            int32_t* channels = buffer.data();
            for (int done = 0; done < kFills; done += int(batch)) {
                for (size_t i = 0; i < batch; ++i) {
                    x ^= x >> 12;
                    x ^= x << 25;
                    x ^= x >> 27;
                    channels[i] = int32_t((x * 2685821657736338717ull) >> 52); // 0..4095
                    ++t[channels[i]];
                }
                if (KAPfill1dSpectrum(f, channels, batch) != 0) _exit(1);
            }
            KAPdetachSpectrum(f);
            const size_t bytes = tally.size() * sizeof tally[0];
            _exit(write(results[p][1], tally.data(), bytes) == ssize_t(bytes) ? 0 : 1);
        }
        close(results[p][1]);
    }
    close(gate[0]);
    close(gate[1]);

    std::vector<int64_t> expected(kChannels, 0);
    for (int p = 0; p < kProcs; ++p) {
        std::vector<uint32_t> tally(kChannels);
        size_t got = 0;
        char* to = reinterpret_cast<char*>(tally.data());
        for (ssize_t r;
             got < kChannels * sizeof(uint32_t) &&
             (r = read(results[p][0], to + got, kChannels * sizeof(uint32_t) - got)) > 0;)
            got += size_t(r);
        close(results[p][0]);
        int status = 0;
        waitpid(pids[p], &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "filler " << p;
        ASSERT_EQ(got, kChannels * sizeof(uint32_t));
        for (int32_t c = 0; c < kChannels; ++c)
            expected[size_t(c)] += tally[size_t(c)];
    }
    const auto counts = counts1d(s, kChannels);
    for (int32_t c = 0; c < kChannels; ++c)
        EXPECT_EQ(counts[size_t(c)], expected[size_t(c)]) << "channel " << c;
}

TEST(KapFill, ThreadsFillingOneHandleLoseNothing) {
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate2dSpectrum(s.c_str(), 0, 16, 0, 16, 0, 4), 0);
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    // Each thread fills every channel of the matrix the same number of times, in calls of
    // both sizes, plus one pair outside per call.
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([f, t] {
            std::vector<int32_t> rows, cols;
            for (int32_t r = 0; r < 16; ++r)
                for (int32_t c = 0; c < 16; ++c) {
                    rows.push_back((r + t) % 16);
                    cols.push_back(c);
                }
            rows.push_back(16);
            cols.push_back(0);
            for (int round = 0; round < kRounds; ++round) {
                if (round % 2)
                    KAPfill2dSpectrum(f, rows.data(), cols.data(), rows.size());
                else
                    for (size_t i = 0; i < rows.size(); i += 8)
                        KAPfill2dSpectrum(f, rows.data() + i, cols.data() + i,
                                          std::min<size_t>(8, rows.size() - i));
            }
        });
    for (auto& t : threads)
        t.join();
    uint64_t outside = 0;
    KAPinquireFill(f, &outside, nullptr);
    KAPdetachSpectrum(f);
    EXPECT_EQ(outside, uint64_t(kThreads) * kRounds);
    for (size_t i = 0; i < 256; ++i)
        ASSERT_EQ(storedCount(s, i, 4, false), uint32_t(kThreads) * kRounds) << "element " << i;
}

/* ---- a spectrum replaced under a filler ---- */

TEST(KapFill, DeletedOrRecreatedSpectrumLeavesTheFillerOnItsOwnFile) {
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 8, 0, 5), 0);
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    const int32_t three[] = {3};
    ASSERT_EQ(KAPdeleteSpectrum(s.c_str()), 0);
    EXPECT_EQ(KAPfill1dSpectrum(f, three, 1), 0);
    EXPECT_EQ(KAPinquireFill(f, nullptr, nullptr), 1);
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 8, 0, 5), 0);
    EXPECT_EQ(KAPfill1dSpectrum(f, three, 1), 0);
    EXPECT_EQ(KAPinquireFill(f, nullptr, nullptr), 1);
    // The new spectrum is untouched by the old handle and takes a new one.
    KAPfill* g = KAPattachSpectrum(s.c_str(), KAP_FILL_EXCLUSIVE);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(KAPinquireFill(g, nullptr, nullptr), 0);
    KAPdetachSpectrum(g);
    EXPECT_EQ(counts1d(s, 8), std::vector<int32_t>(8, 0));
    KAPdetachSpectrum(f);

    // Attaching allocates the counts, and fills may follow at any moment: creation treats the
    // spectrum as written and leaves it, and the handle's fills land.
    KAPfill* e = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 8, 0, 5), -1);
    EXPECT_EQ(VORNerrno, 0x30004u);
    EXPECT_EQ(KAPfill1dSpectrum(e, three, 1), 0);
    EXPECT_EQ(KAPinquireFill(e, nullptr, nullptr), 0);
    EXPECT_EQ(counts1d(s, 8)[3], 1);
    KAPdetachSpectrum(e);

    // The same while another process fills without pause: it never faults, and it learns
    // of the replacement.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        KAPfill* h = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
        if (!h || write(ready[1], "x", 1) != 1) _exit(1);
        std::vector<int32_t> channels(256);
        for (size_t i = 0; i < channels.size(); ++i)
            channels[i] = int32_t(i % 8);
        int replaced = 0;
        for (int round = 0; round < 20000 && replaced < 50; ++round) {
            if (KAPfill1dSpectrum(h, channels.data(), channels.size()) != 0 ||
                KAPfill1dSpectrum(h, channels.data(), 3) != 0)
                _exit(2);
            replaced += KAPinquireFill(h, nullptr, nullptr);
        }
        KAPdetachSpectrum(h);
        _exit(replaced > 0 ? 0 : 3);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(KAPdeleteSpectrum(s.c_str()), 0);
        EXPECT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 8, 0, 5), 0);
        EXPECT_EQ(KAPwrite1dSpectrum(s.c_str(), 0, 8, std::vector<int32_t>(8, 1).data(), 0x105), 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(ready[0]);
    close(ready[1]);
}

/* ---- refusals ---- */

TEST(KapFill, RefusalsNameTheirCauseAndChangeNothing) {
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 8, 0, 5), 0);
    SpecFile::make("z", {}, {}, 5).write(dir.file("z"));    // no dimensions
    SpecFile::make("u", {0}, {8}, -1).write(dir.file("u")); // no element type
    vorntest::writeFile(dir.file("junk"), std::vector<uint8_t>(600, 7));
    const std::string tooLong = dir.path() + "/" + std::string(1100, 'x');
    struct Case {
        std::string name;
        int mode;
        uint32_t status;
    } cases[] = {
        {dir.file("none"), KAP_FILL_SHARED, KAP_STATUS_STORE + 4},
        {s, 2, kParameter},
        {s, -1, kParameter},
        {dir.file("z"), KAP_FILL_SHARED, kParameter},
        {dir.file("u"), KAP_FILL_SHARED, KAP_STATUS_STORE + 8},
        {dir.file("junk"), KAP_FILL_SHARED, KAP_STATUS_STORE + 6},
        {tooLong, KAP_FILL_SHARED, KAP_STATUS_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 80) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(KAPattachSpectrum(c.name.c_str(), c.mode), nullptr);
        EXPECT_EQ(VORNerrno, c.status);
    }
    EXPECT_EQ(KAPattachSpectrum(nullptr, KAP_FILL_SHARED), nullptr);
    EXPECT_EQ(VORNerrno, kParameter);

    // A spectrum the user may not write is refused before it gets counts.
    ASSERT_EQ(chmod(s.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    {
        vorntest::Unprivileged user;
        ASSERT_TRUE(user.ok);
        EXPECT_EQ(KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED), nullptr);
        EXPECT_EQ(VORNerrno, KAP_STATUS_STORE + 8);
    }
    EXPECT_EQ(vorntest::readFile(s).size(), 512u);
    ASSERT_EQ(chmod(s.c_str(), 0644), 0);

    const int32_t one[] = {1};
    EXPECT_EQ(KAPfill1dSpectrum(nullptr, one, 1), -1);
    EXPECT_EQ(KAPfill2dSpectrum(nullptr, one, one, 1), -1);
    EXPECT_EQ(KAPinquireFill(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KAPdetachSpectrum(nullptr), -1);
    EXPECT_EQ(VORNerrno, kParameter);
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KAPfill1dSpectrum(f, nullptr, 1), -1);
    EXPECT_EQ(KAPfill1dSpectrum(f, nullptr, 0), 0);
    EXPECT_EQ(KAPfill2dSpectrum(f, one, one, 1), -1);
    EXPECT_EQ(VORNerrno, kParameter);
    KAPdetachSpectrum(f);
    EXPECT_EQ(counts1d(s, 8), std::vector<int32_t>(8, 0));
}

} // namespace

/* ---- hostile names and changes beside a handle ---- */

namespace {

/* A path of exactly length characters under dir, its last component filling the rest. */
std::string pathOfLength(const TempDir& dir, size_t length) {
    std::string p = dir.file("");
    return p + std::string(length - p.size(), 'n');
}

} // namespace

// A handle's path was cut to 255 characters: a longer name filled the spectrum whose name
// is its first 255 characters.
TEST(KapFill, FillsThroughALongNameLandInItsOwnSpectrum) {
    TempDir dir;
    const std::string shorter = pathOfLength(dir, 255), longer = shorter + "abc";
    ASSERT_EQ(KAPcreate1dSpectrum(shorter.c_str(), 0, 8, 0, 5), 0);
    ASSERT_EQ(KAPcreate1dSpectrum(longer.c_str(), 0, 8, 0, 5), 0);
    KAPfill* f = KAPattachSpectrum(longer.c_str(), KAP_FILL_EXCLUSIVE);
    ASSERT_NE(f, nullptr);
    const int32_t five[] = {5, 5, 5};
    EXPECT_EQ(KAPfill1dSpectrum(f, five, 3), 0);
    EXPECT_EQ(KAPinquireFill(f, nullptr, nullptr), 0);
    KAPdetachSpectrum(f);
    EXPECT_EQ(counts1d(longer, 8), (std::vector<int32_t>{0, 0, 0, 0, 0, 3, 0, 0}));
    // The shorter name's spectrum got no counts at all.
    EXPECT_EQ(vorntest::getWord(vorntest::readFile(shorter), vorntest::OFF_COUNT_START, false),
              0xFFFFFFFFu);
}

// Re-typing array 1 under a handle made its int32 additions land in uchar counts.
TEST(KapFill, OptionsStayWhileAHandleIsAttached) {
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, 64, 0, 5), 0);
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    const auto before = vorntest::readFile(s);
    // From this process and from another one: the mode lock speaks for the handle.
    EXPECT_EQ(vornChangeArrayOptions(s.c_str(), 1, 0, 0), KAP_ERROR);
    EXPECT_EQ(KAPerrno, KAP_ERR_IN_USE);
    EXPECT_EQ(inChild([&] {
                  return vornChangeArrayOptions(s.c_str(), 1, 0, 0) == KAP_ERROR &&
                         KAPerrno == KAP_ERR_IN_USE;
              }),
              1);
    EXPECT_EQ(vorntest::readFile(s), before);
    const int32_t ten[] = {10, 10, 10};
    EXPECT_EQ(KAPfill1dSpectrum(f, ten, 3), 0);
    EXPECT_EQ(KAPinquireFill(f, nullptr, nullptr), 0);
    EXPECT_EQ(counts1d(s, 64)[10], 3);
    KAPdetachSpectrum(f);
    // Once the handle is gone the change goes through, and the new counts start empty.
    EXPECT_EQ(vornChangeArrayOptions(s.c_str(), 1, 0, 0), KAP_OK);
    f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KAPfill1dSpectrum(f, ten, 3), 0);
    KAPdetachSpectrum(f);
    EXPECT_EQ(storedCount(s, 10, 1, false), 3u);
    EXPECT_EQ(storedCount(s, 40, 1, false), 0u);
}

/* ---- weighted fills and window adds ---- */

TEST(KapFill, WeightsAndWindowsSaturateInEveryTypeModeAndByteOrder) {
    struct Case {
        int type;
        double start;
        uint64_t add;
        double end;
        uint64_t lost;
    } cases[] = {
        {0, 250, 10, 255, 5},
        {1, 120, 10, 127, 3},
        {1, -3, 5, 2, 0},
        {2, 0, 70000, 65535, 4465},
        {3, 32760, 10, 32767, 3},
        {4, 0, uint64_t(1) << 40, 4294967295.0, (uint64_t(1) << 40) - 4294967295u},
        {5, 2147483600.0, 100, 2147483647.0, 53},
        {5, -3, 5, 2, 0},
        {6, 2.5, 3, 5.5, 0},
        {6, 16777216.0, 1, 16777216.0, 1}, // the sum rounds back: nothing added
        {6, 16777216.0, 4, 16777220.0, 0},
    };
    for (const Case& c : cases)
        for (bool bigEndian : {false, true})
            for (int mode : {KAP_FILL_SHARED, KAP_FILL_EXCLUSIVE})
                for (bool window : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << "type " << c.type << " start " << c.start
                                 << (bigEndian ? " swapped" : " native") << " mode " << mode
                                 << (window ? " window" : " weighted"));
                    TempDir dir;
                    const std::string s = dir.file("s");
                    const size_t size = size_t(vornfmt::elemSize(c.type));
                    writeStartingAt(s, c.type, c.start, bigEndian);

                    KAPfill* f = KAPattachSpectrum(s.c_str(), mode);
                    ASSERT_NE(f, nullptr);
                    const int64_t channels[] = {0, 1};
                    const uint64_t counts[] = {c.add, 0};
                    if (window)
                        ASSERT_EQ(KAPadd1dSpectrum(f, 0, 2, counts), 0);
                    else
                        ASSERT_EQ(KAPfill1dSpectrumWeighted(f, channels, counts, 2), 0);
                    uint64_t outside = 1, saturated = 0;
                    KAPinquireFill(f, &outside, &saturated);
                    KAPdetachSpectrum(f);

                    EXPECT_EQ(saturated, c.lost);
                    EXPECT_EQ(outside, 0u);
                    EXPECT_EQ(storedValue(s, c.type, bigEndian), c.end);
                    EXPECT_EQ(storedCount(s, 1, size, bigEndian), 0u);
                }
}

TEST(KapFill, WeightsAndWindowsLandWhereTheirChannelsSay) {
    TempDir dir;
    const std::string s = dir.file("s"), m = dir.file("m"), h = dir.file("h");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 100, 10, 0, 5), 0);
    KAPfill* f = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    // A 64-bit channel is compared whole: 2^32 + 100 does not wrap onto channel 100.
    const int64_t channels[] = {100, 105, 99, 110, (int64_t(1) << 32) + 100, INT64_MIN};
    const uint64_t weights[] = {2, 3, 4, 5, 6, 7};
    ASSERT_EQ(KAPfill1dSpectrumWeighted(f, channels, weights, 6), 0);
    ASSERT_EQ(KAPfill1dSpectrum64(f, channels, 6), 0);
    const uint64_t window[] = {10, 20, 30};
    ASSERT_EQ(KAPadd1dSpectrum(f, 107, 3, window), 0);
    // Windows reaching past either end, or empty, are refused whole.
    for (int32_t base : {98, 99, 108, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(KAPadd1dSpectrum(f, base, 3, window), -1) << base;
        EXPECT_EQ(VORNerrno, kParameter);
    }
    EXPECT_EQ(KAPadd1dSpectrum(f, 100, 0, window), -1);
    EXPECT_EQ(KAPadd2dSpectrum(f, 100, 1, 0, 1, window), -1); // a 1-D handle
    uint64_t outside = 0;
    KAPinquireFill(f, &outside, nullptr);
    EXPECT_EQ(outside, 4u + 5 + 6 + 7 + 4);
    KAPdetachSpectrum(f);
    EXPECT_EQ(counts1d(s, 10), (std::vector<int32_t>{3, 0, 0, 0, 0, 4, 0, 10, 20, 30}));

    ASSERT_EQ(KAPcreate2dSpectrum(m.c_str(), 1, 3, 2, 4, 0, 5), 0); // 3 rows of 4
    f = KAPattachSpectrum(m.c_str(), KAP_FILL_EXCLUSIVE);
    ASSERT_NE(f, nullptr);
    const uint64_t block[] = {1, 2, 3, 4};
    ASSERT_EQ(KAPadd2dSpectrum(f, 2, 2, 3, 2, block), 0);
    EXPECT_EQ(KAPadd2dSpectrum(f, 3, 2, 3, 2, block), -1); // past the last row
    EXPECT_EQ(KAPadd2dSpectrum(f, 2, 2, 4, 3, block), -1); // past the last column
    const int64_t rows[] = {1, 3, 4}, cols[] = {2, 5, 2};
    const uint64_t w[] = {7, 8, 9};
    ASSERT_EQ(KAPfill2dSpectrumWeighted(f, rows, cols, w, 3), 0);
    ASSERT_EQ(KAPfill2dSpectrum64(f, rows, cols, 3), 0);
    KAPdetachSpectrum(f);
    EXPECT_EQ(counts1d(m, 12), (std::vector<int32_t>{8, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 9}));

    // A half-layout array takes windows within its stored half only.
    ASSERT_EQ(KAPcreate1dSpectrum(h.c_str(), 0, 10, 1, 5), 0);
    f = KAPattachSpectrum(h.c_str(), KAP_FILL_SHARED);
    ASSERT_NE(f, nullptr);
    const uint64_t six[] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(KAPadd1dSpectrum(f, 0, 6, six), -1);
    EXPECT_EQ(KAPadd1dSpectrum(f, 0, 5, six), 0);
    KAPdetachSpectrum(f);
    EXPECT_EQ(counts1d(h, 5), (std::vector<int32_t>{1, 1, 1, 1, 1}));
}

TEST(KapFill, WindowAddsBesideAnotherFillerLoseNothing) {
    constexpr int32_t kChannels = 256;
    constexpr int kRounds = 20000;
    TempDir dir;
    const std::string s = dir.file("s");
    ASSERT_EQ(KAPcreate1dSpectrum(s.c_str(), 0, kChannels, 0, 5), 0);
    // One handle adds windows, another fills plainly, a third fills with weights; in
    // another process the plain fills go on too.
    KAPfill* adder = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    KAPfill* filler = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    KAPfill* weighted = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
    ASSERT_TRUE(adder && filler && weighted);
    std::vector<int32_t> all(kChannels);
    std::vector<int64_t> all64(kChannels);
    for (int32_t c = 0; c < kChannels; ++c)
        all64[size_t(c)] = all[size_t(c)] = c;
    const std::vector<uint64_t> ones(kChannels, 1), threes(kChannels, 3);
    const pid_t child = fork();
    if (child == 0) {
        KAPfill* own = KAPattachSpectrum(s.c_str(), KAP_FILL_SHARED);
        for (int r = 0; own && r < kRounds; ++r)
            KAPfill1dSpectrum(own, all.data(), all.size());
        _exit(own ? 0 : 1);
    }
    std::thread a([&] {
        for (int r = 0; r < kRounds; ++r)
            KAPadd1dSpectrum(adder, 0, kChannels, ones.data());
    });
    std::thread b([&] {
        for (int r = 0; r < kRounds; ++r)
            KAPfill1dSpectrum(filler, all.data(), all.size());
    });
    for (int r = 0; r < kRounds; ++r)
        KAPfill1dSpectrumWeighted(weighted, all64.data(), threes.data(), all64.size());
    a.join();
    b.join();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (KAPfill* h : {adder, filler, weighted})
        KAPdetachSpectrum(h);
    EXPECT_EQ(counts1d(s, kChannels), std::vector<int32_t>(kChannels, kRounds * (1 + 1 + 3 + 1)));
}
