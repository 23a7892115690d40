/*
 * test_spectool.cpp -- the spectool program as users run it, without a display: usage and
 * failures, info and csv against the read calls, sum across byte orders and types, and the
 * pictures it draws.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "api/kapaccess.h"
#include "fixtures/specfile.h"
#include "tool/spectoolrun.h"

namespace {

using vorntest::SpecFile;
using vorntest::TempDir;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline gives no empty last element for a trailing newline, so the count of lines matches
    // the count of rows printed.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

/* The value of an info line "label   value". */
std::string infoValue(const std::string& text, const std::string& label) {
    // Values start at column 16. A line counts only if it begins with the label followed by a
    // space, so "calibration 1" does not match "calibration 10". For example, "channels
    // 5-10" gives "5-10".
    for (const auto& line : lines(text))
        if (line.compare(0, label.size(), label) == 0 && line.size() > 16 &&
            line[label.size()] == ' ')
            return line.substr(16);
    return "<none>";
}

/* A spectrum file of the given counts (host numbers) in either byte order. */
template <class T>
std::string spectrum(const TempDir& dir, const std::string& name, std::vector<int32_t> bases,
                     std::vector<int32_t> ranges, int type, const std::vector<T>& counts,
                     bool otherOrder = false) {
    SpecFile f = SpecFile::make(name, bases, ranges, type);
    // The otherOrder flag is passed straight into the fixture's bigEndian field. The ls check
    // later expects the "x" files in the byte order opposite the host's.
    f.bigEndian = otherOrder;
    // The counts are given as host numbers, with an element size of sizeof(T).
    f.setCounts(1, counts.data(), sizeof(T), counts.size());
    f.write(dir.file(name));
    return dir.file(name);
}

std::vector<int32_t> read1d(const std::string& path, int base, int range) {
    std::vector<int32_t> out(size_t(range), 0);
    const int ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    KAPsetDefaultCompression(ones);
    EXPECT_EQ(KAPread1dSpectrum(path.c_str(), base, range, out.data(), VORN_TYPE_INT32), 0);
    // native starts at 1, so values stay as they are unless the call reports the file as not in
    // host order. Only then is each 32-bit value swapped, and results compare as host numbers for
    // both orders.
    int native = 1;
    KAPinquireEndianness(path.c_str(), &native);
    if (!native)
        for (auto& v : out)
            v = int32_t(__builtin_bswap32(uint32_t(v)));
    return out;
}

/* ---- arguments ---- */

TEST(SpectoolArguments, BadArgumentsGiveTheUsageAndStatusTwo) {
    TempDir dir;
    // Each case is a bad command line: a missing or unknown command, the wrong number of operands,
    // an option without its value or with a value it refuses, or -compress together with -rebin.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"ls"},
        {"info", "a", "b"},
        {"csv"},
        {"csv", "a", "-compress"},
        {"csv", "a", "-compress", "0"},
        {"csv", "a", "-fast", "2"},
        {"csv", "a", "-compress", "2", "-rebin", "2"},
        {"png", "a"},
        {"png", "a", "b", "-colour", "red"},
        {"png", "a", "b", "-log", "maybe"},
        {"png", "a", "b", "-width", "10"},
        {"png", "a", "b", "-axis", "time"},
        {"sum", "OUT"},
        {"sum", "-type", "huge", "OUT", "IN"},
        {"help", "bogus"},
    };
    for (const auto& args : cases) {
        const Result r = run(dir, args);
        std::string label;
        for (const auto& a : args)
            label += a + " ";
        // A usage error must give status 2, the usage on standard error, and nothing on standard
        // output, so a pipeline reading spectool's output gets nothing partial.
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << label << r.err;
        EXPECT_EQ(r.out, "") << label;
    }
}

TEST(SpectoolArguments, HelpOnStandardOutput) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"-h"},
                                                 {"help"},
                                                 {"help", "csv"},
                                                 {"csv", "--help"}}) {
        // Help asked for in any of these forms is not an error. It goes to standard output with
        // status 0.
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args[0];
    }
    EXPECT_NE(run(dir, {"help", "csv"}).out.find("--rebin"), std::string::npos);
    EXPECT_NE(run(dir, {"--help"}).out.find("sum"), std::string::npos);
}

/* ---- failures ---- */

TEST(SpectoolFailures, StatusCodeMessageAndTheStoresReason) {
    TempDir dir;
    // The first path is 600 bytes of text, which is no spectrum. The second does not exist. The
    // library must refuse both, and its reason text is what spectool has to repeat.
    vorntest::writeFile(dir.file("text"), std::vector<uint8_t>(600, 'x'));
    const std::string missing = dir.file("missing");
    for (const auto& path : {dir.file("text"), missing}) {
        int dims, bases[8], ranges[8], layouts[2], types[2];
        ASSERT_NE(KAPinquireSpectrum(path.c_str(), &dims, bases, ranges, layouts, types), 0);
        const std::string reason = KAPerrorReason();
        ASSERT_NE(reason, "");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"info", path},
                                                     {"csv", path},
                                                     {"png", path, dir.file("p.png")},
                                                     {"sum", dir.file("out"), path}}) {
            const Result r = run(dir, args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << path;
            // Every command must show the store's code, its name and the library's own reason,
            // with status 1.
            EXPECT_NE(r.err.find("0x30004 Pathname invalid: " + reason), std::string::npos)
                << r.err;
        }
    }
    struct stat st;
    // A failed sum or png must not leave an output file behind.
    EXPECT_NE(stat(dir.file("out").c_str(), &st), 0);
    EXPECT_NE(stat(dir.file("p.png").c_str(), &st), 0);
}

TEST(SpectoolFailures, DamagedFilesGiveAnErrorNeverACrash) {
    TempDir dir;
    // Each damaged file must give either a clean result or status 1. A crash by signal would make
    // run() return -1 and fail the test.
    for (const auto& damaged : vorntest::damagedFiles()) {
        const std::string path = dir.file("damaged");
        vorntest::writeFile(path, damaged.bytes);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", path}, {"png", path, dir.file("d.png")}}) {
            const Result r = run(dir, args);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << damaged.label << " " << args[0];
            if (r.status == 1) {
                // A failure must name a code beginning 0x3000 after a colon.
                EXPECT_NE(r.err.find(": 0x3000"), std::string::npos) << damaged.label << r.err;
            }
        }
    }
}

/* ---- info and ls ---- */

TEST(SpectoolInfo, TotalsAndMaximaAgreeWithTheReadCallsInBothByteOrders) {
    TempDir dir;
    const std::vector<uint16_t> v1 = {1, 2, 3, 65535, 5, 65535};
    const std::vector<int32_t> v2 = {0, 5, -7, 0, 250, 0, 1, 0, 0, 0, 0, 3};
    for (bool other : {false, true}) {
        const std::string tag = other ? "x" : "n";
        // v1 has channels 5 to 10. Its total is 1+2+3+65535+5+65535 = 131081, and its first
        // maximum is at index 3, channel 5+3 = 8, so a later equal value does not move it.
        const std::string a = spectrum(dir, "one" + tag, {5}, {6}, 2, v1, other);
        // v2 is 4 x 3 with bases 10 and 2, so its channels are "10-13 x 2-4". Its total is 5 - 7 +
        // 250 + 1 + 3 = 252, so negative counts lower the total.
        const std::string b = spectrum(dir, "two" + tag, {10, 2}, {4, 3}, 5, v2, other);
        KAPwriteCalibration(a.c_str(), 1, "poly 0 0.5");
        KAPwriteInformation(a.c_str(), 2, "run 7\nsecond line");

        Result r = run(dir, {"info", a});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(infoValue(r.out, "channels"), "5-10");
        EXPECT_EQ(infoValue(r.out, "array 1"), "type uint16 (2), layout 0");
        EXPECT_EQ(infoValue(r.out, "total"), "131081");
        EXPECT_EQ(infoValue(r.out, "maximum"), "65535 at channel 8");
        EXPECT_EQ(infoValue(r.out, "calibration 1"), "poly 0 0.5");
        // Each further line of the information text is indented 16 spaces to sit under the first
        // line's value.
        EXPECT_NE(r.out.find("run 7\n                second line\n"), std::string::npos);
        int native = 0;
        KAPinquireEndianness(a.c_str(), &native);
        // The library must report the byte order each file was written in: 1 for host order and 0
        // for the other.
        EXPECT_EQ(native, other ? 0 : 1);

        // "poly 0 x" is not a polynomial. info must still show the text and then say why it gives
        // no energies.
        KAPwriteCalibration(b.c_str(), 2, "poly 0 x");
        r = run(dir, {"info", b});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("calibration 2   poly 0 x\n                refused: no \"poly c0 c1 "
                             "...\", so no energies\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(infoValue(r.out, "channels"), "10-13 x 2-4");
        EXPECT_EQ(infoValue(r.out, "total"), "252");
        // Row-major: channel (10 + 4 / 3, 2 + 4 % 3).
        EXPECT_EQ(infoValue(r.out, "maximum"), "250 at channels 11,3");
    }
    // The last channel may be INT_MAX itself.
    std::vector<int32_t> top(48, 1);
    // 48 channels from 2147483600 end at 2147483647, INT_MAX, so the loop over channels must stop
    // without stepping past it. Rebinned by 16, the last block starts at 2147483632 and holds 15 x
    // 1 + 5 = 20.
    top.back() = 5;
    const std::string last = spectrum(dir, "last", {2147483600}, {48}, 5, top);
    Result r = run(dir, {"info", last});
    EXPECT_EQ(infoValue(r.out, "maximum"), "5 at channel 2147483647") << r.err;
    EXPECT_EQ(lines(run(dir, {"csv", last}).out).back(), "2147483647,5");
    EXPECT_EQ(lines(run(dir, {"csv", last, "-rebin", "16"}).out).back(), "2147483632,20");
    // The file is created but never written. Its total must say so rather than read as a plain 0.
    const Result never = run(dir, {"info", [&] {
                                       KAPcreate1dSpectrum(dir.file("never").c_str(), 0, 8, 0, 5);
                                       return dir.file("never");
                                   }()});
    EXPECT_EQ(infoValue(never.out, "total"), "0 (never written)");

    const Result ls = run(dir, {"ls", dir.file("one*")});
    ASSERT_EQ(ls.status, 0) << ls.err;
    // The three lines are a header, then onen and onex in that order. Each row shows the channels
    // and the file's byte order, and the two files must differ in order.
    const auto rows = lines(ls.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[1].find("onen"), std::string::npos);
    EXPECT_NE(rows[1].find("5-10"), std::string::npos);
    EXPECT_NE(rows[2].find("onex"), std::string::npos);
    EXPECT_NE(rows[1].find(vorntest::HOST_BIG_ENDIAN ? "big-endian" : "little-endian"),
              std::string::npos);
    EXPECT_NE(rows[2].find(vorntest::HOST_BIG_ENDIAN ? "little-endian" : "big-endian"),
              std::string::npos);
}

/* ---- csv ---- */

TEST(SpectoolCsv, CountsCompressedAndRebinnedInBothByteOrders) {
    TempDir dir;
    const std::vector<int32_t> v1 = {7, -3, 0, 40000, 12, -32768, 9};
    const std::vector<uint8_t> v2 = {0, 5, 0, 0, 250, 0, 1, 0, 0, 0, 0, 3};
    for (bool other : {false, true}) {
        const std::string tag = other ? "x" : "n";
        const std::string a = spectrum(dir, "one" + tag, {-2}, {7}, 5, v1, other);
        const std::string b = spectrum(dir, "two" + tag, {10, 2}, {4, 3}, 0, v2, other);
        Result r = run(dir, {"csv", a});
        // Every channel is listed for 1-D, zeros and negatives included, from the base of -2.
        EXPECT_EQ(r.out, "channel,count\n-2,7\n-1,-3\n0,0\n1,40000\n2,12\n3,-32768\n4,9\n");
        // Block maximum as the compressed read gives it; whole blocks only.
        r = run(dir, {"csv", a, "-compress", "3"});
        // Seven channels give two whole blocks of 3, and channel 4 is dropped. The maxima are
        // max(7, -3, 0) = 7 and max(40000, 12, -32768) = 40000.
        EXPECT_EQ(r.out, "channel,count\n-2,7\n1,40000\n");
        r = run(dir, {"csv", a, "--rebin", "3"});
        // Rebinning sums each block instead: 7 - 3 + 0 = 4 and 40000 + 12 - 32768 = 7244.
        EXPECT_EQ(r.out, "channel,count\n-2,4\n1,7244\n");
        r = run(dir, {"csv", b});
        // 2-D lists only the nonzero cells. Index 4 of v2 lies at x = 10 + 4 / 3 = 11 and y = 2 +
        // 4 % 3 = 3, so it shows as 11,3,250.
        EXPECT_EQ(r.out, "x,y,count\n10,3,5\n11,3,250\n12,2,1\n13,4,3\n");
        r = run(dir, {"csv", b, "-compress", "2", "2"});
        // x gives two blocks of 2. y gives one whole block, y = 2 and 3, and y = 4 is dropped. The
        // block at x 10-11 holds 0, 5, 0, 250, whose maximum is 250.
        EXPECT_EQ(r.out, "x,y,count\n10,2,250\n12,2,1\n");
        r = run(dir, {"csv", b, "-rebin", "2", "3"});
        // The y block of 3 covers all y. The block at x 10-11 sums to 5 + 250 = 255, and the block
        // at x 12-13 sums to 1 + 3 = 4.
        EXPECT_EQ(r.out, "x,y,count\n10,2,255\n12,2,4\n");
        r = run(dir, {"csv", b, "-dense"});
        // -dense prints one row per x and one column per y, with no header and no coordinates.
        EXPECT_EQ(r.out, "0,5,0\n0,250,0\n1,0,0\n0,0,3\n");
    }
}

// A block larger than the channels leaves no whole block: an error before any output, not a
// header alone or an empty table.
TEST(SpectoolCsv, BlocksLargerThanTheChannelsAreRefusedBeforeAnyOutput) {
    TempDir dir;
    const std::string a = spectrum(dir, "a", {0}, {10}, 5, std::vector<int32_t>(10, 1));
    const std::string m = spectrum(dir, "m", {0, 0}, {4, 3}, 5, std::vector<int32_t>(12, 1));
    // Each case asks for a block larger than its axis: 11 of 10, 5 of 4 in x, 4 of 3 in y, and so
    // on. The whole table must be refused before even its header is written.
    const std::vector<std::vector<std::string>> cases = {
        {"csv", a, "-rebin", "11"},          {"csv", a, "-compress", "100000"},
        {"csv", m, "-rebin", "1", "100000"}, {"csv", m, "-rebin", "5", "1"},
        {"csv", m, "-compress", "1", "4"},   {"csv", m, "-dense", "-rebin", "1", "4"},
    };
    for (const auto& args : cases) {
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 1) << args[2] << " " << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_NE(r.err.find("exceeds the"), std::string::npos) << r.err;
    }
    // Exactly the channels is one block.
    EXPECT_EQ(run(dir, {"csv", m, "-rebin", "4", "3"}).out, "x,y,count\n0,0,12\n");
    // A block of exactly 10 of the 10 channels is allowed and gives one row, the total of 10.
    EXPECT_EQ(run(dir, {"csv", a, "-rebin", "10"}).out, "channel,count\n0,10\n");
}

// The energy column is the library's reading of the text: a channel's number is its
// centre, so channel k has energy poly(k); a text of another form gives no column, and
// says so rather than pass for a spectrum without a calibration.
TEST(SpectoolCsv, EnergyOfEachChannelAtItsCentreOrARefusal) {
    TempDir dir;
    const std::string a = spectrum(dir, "a", {-1}, {3}, 5, std::vector<int32_t>{4, 5, 6});
    const std::string m = spectrum(dir, "m", {0, 2}, {2, 2}, 5, std::vector<int32_t>{1, 2, 3, 4});
    // The reading ignores case, accepts commas between coefficients, and allows leading blanks.
    // "POLY 1, 2 0.5" gives 1 + 2k + 0.5k², so channel -1 has energy 1 - 2 + 0.5 = -0.5.
    KAPwriteCalibration(a.c_str(), 1, "POLY 1, 2 0.5");
    // Only y is calibrated, as 3y, so the only extra column is energy_y: 6 at y = 2 and 9 at y =
    // 3.
    KAPwriteCalibration(m.c_str(), 2, " poly 0,3");
    Result r = run(dir, {"csv", a, "-axis", "energy"});
    EXPECT_EQ(r.out, "channel,count,energy\n-1,4,-0.5\n0,5,1\n1,6,3.5\n");
    r = run(dir, {"csv", m, "-axis", "energy"});
    EXPECT_EQ(r.out, "x,y,count,energy_y\n0,2,1,6\n0,3,2,9\n1,2,3,6\n1,3,4,9\n");
    // The trailing word makes the text no polynomial. csv still succeeds, without the energy
    // column, and says why on standard error.
    KAPwriteCalibration(a.c_str(), 1, "poly 1 2 keV");
    r = run(dir, {"csv", a, "-axis", "energy"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "channel,count\n-1,4\n0,5\n1,6\n");
    EXPECT_NE(
        r.err.find("calibration 1 \"poly 1 2 keV\" is no \"poly c0 c1 ...\"; no energy column"),
        std::string::npos)
        << r.err;
}

TEST(SpectoolCsv, RebinKeepsTheTotalAndEnergyComesFromTheCalibration) {
    TempDir dir;
    std::vector<int32_t> counts(1000);
    long long total = 0;
    for (size_t i = 0; i < counts.size(); ++i)
        total += counts[i] = int32_t((i * 7919) % 1000);
    const std::string a = spectrum(dir, "a", {0}, {1000}, 5, counts);
    KAPwriteCalibration(a.c_str(), 1, "poly 1.5 0.5");
    for (const char* n : {"1", "8", "10", "1000"}) {
        const Result r = run(dir, {"csv", a, "-rebin", n});
        long long sum = 0;
        const auto rows = lines(r.out);
        for (size_t i = 1; i < rows.size(); ++i)
            sum += std::stoll(rows[i].substr(rows[i].find(',') + 1));
        EXPECT_EQ(sum, total) << n;
        // Each block size divides 1000 exactly, so the table holds 1000 / n rows after its header.
        EXPECT_EQ(rows.size(), 1 + 1000 / std::stoul(n));
    }
    const Result r = run(dir, {"csv", a, "-rebin", "250", "-axis", "energy"});
    EXPECT_EQ(lines(r.out)[0], "channel,count,energy");
    // Row 2 is the second block of 250, listed as channel 250. Its energy is the calibration
    // there, 1.5 + 0.5 x 250 = 126.5.
    EXPECT_EQ(lines(r.out)[2].substr(0, 4), "250,");
    EXPECT_EQ(lines(r.out)[2].substr(lines(r.out)[2].rfind(',')), ",126.5");
}

/* ---- half layout ---- */

// A half-layout spectrum holds the first half of its channels in row order; every command
// shows the whole geometry, the channels it does not hold as zero.
TEST(SpectoolHalfLayout, DescribedListedDrawnAndSummedAsZerosPastTheHalf) {
    TempDir dir;
    const std::string one = dir.file("one"), two = dir.file("two");
    // Layout 1 is the half layout. Only channels 0 to 2 of the 7 are written.
    ASSERT_EQ(KAPcreate1dSpectrum(one.c_str(), 0, 7, 1, VORN_TYPE_INT16), 0);
    const int16_t c1[] = {5, 6, 7};
    ASSERT_EQ(KAPwrite1dSpectrum(one.c_str(), 0, 3, c1, VORN_TYPE_INT16 | VORN_HOST_ORDER), 0);
    ASSERT_EQ(KAPcreate2dSpectrum(two.c_str(), 0, 3, 0, 3, 1, VORN_TYPE_UCHAR), 0);
    const uint8_t row[] = {1, 2, 3}, part[] = {4};
    // A 3 x 3 map gets its whole first row, x = 0, plus one cell of the next row, (1, 0): four
    // cells written of nine.
    ASSERT_EQ(KAPwrite2dSpectrum(two.c_str(), 0, 1, 0, 3, row, VORN_TYPE_UCHAR), 0);
    ASSERT_EQ(KAPwrite2dSpectrum(two.c_str(), 1, 1, 0, 1, part, VORN_TYPE_UCHAR), 0);

    const struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"csv", one}, "channel,count\n0,5\n1,6\n2,7\n3,0\n4,0\n5,0\n6,0\n"},
        {{"csv", one, "-compress", "2"}, "channel,count\n0,6\n2,7\n4,0\n"},
        {{"csv", one, "-rebin", "2"}, "channel,count\n0,11\n2,7\n4,0\n"},
        {{"csv", two}, "x,y,count\n0,0,1\n0,1,2\n0,2,3\n1,0,4\n"},
        {{"csv", two, "-dense"}, "1,2,3\n4,0,0\n0,0,0\n"},
        {{"csv", two, "-compress", "2", "2"}, "x,y,count\n0,0,4\n"},
    };
    // Blocks run across the written part and the zeros alike. In the 1-D file the blocks are
    // (5,6), (7,0) and (0,0), giving maxima 6, 7, 0 and sums 11, 7, 0.
    for (const Case& c : cases) {
        const Result r = run(dir, c.args);
        EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args.back();
    }
    Result r = run(dir, {"info", one});
    // Totals count only what is held: 5 + 6 + 7 = 18, and 1 + 2 + 3 + 4 = 10 for the map.
    EXPECT_EQ(infoValue(r.out, "total"), "18") << r.out << r.err;
    EXPECT_EQ(infoValue(r.out, "maximum"), "7 at channel 2");
    r = run(dir, {"info", two});
    EXPECT_EQ(infoValue(r.out, "total"), "10") << r.out << r.err;
    r = run(dir, {"ls", dir.file("*")});
    EXPECT_NE(r.out.find("two"), std::string::npos) << r.out;
    for (const std::string& s : {one, two}) {
        r = run(dir, {"png", s, s + ".png"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The sum of a half spectrum is a full one.
    r = run(dir, {"sum", dir.file("full"), two});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> got(9);
    const int ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    KAPsetDefaultCompression(ones);
    ASSERT_EQ(KAPread2dSpectrum(dir.file("full").c_str(), 0, 3, 0, 3, got.data(), 0), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0}));
}

/* ---- sum ---- */

TEST(SpectoolSum, ChannelSumAcrossTypesAndByteOrders) {
    TempDir dir;
    // a is int32. b is uint16 and c is float, and both are written in the other byte order, so the
    // sum has to convert types and byte order together.
    const std::string a =
        spectrum(dir, "a", {0}, {5}, 5, std::vector<int32_t>{1, -2, 3, 100000, 5});
    const std::string b =
        spectrum(dir, "b", {0}, {5}, 2, std::vector<uint16_t>{10, 20, 30, 40, 50}, true);
    const std::string c =
        spectrum(dir, "c", {0}, {5}, 6, std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, -100.25f}, true);
    KAPwriteInformation(a.c_str(), 1, "node 1");
    KAPwriteAnnotation(a.c_str(), 1, "energy");
    const std::string out = dir.file("abc");
    // Floats go into int32 cut toward zero. Channel 0 is 1 + 10 + 0.5 = 11.5, stored as 11, and
    // channel 4 is 5 + 50 - 100.25 = -45.25, stored as -45.
    Result r = run(dir, {"sum", out, a, b, c});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out + ": sum of 3 spectra as int32, 0 channels saturated\n");
    EXPECT_EQ(read1d(out, 0, 5), (std::vector<int32_t>{11, 19, 35, 100043, -45}));
    char text[64];
    // The information and annotation of the first input must come through into the output.
    KAPreadInformation(out.c_str(), 1, text);
    EXPECT_STREQ(text, "node 1");
    KAPreadAnnotation(out.c_str(), 1, text);
    EXPECT_STREQ(text, "energy");

    // An existing output is refused and kept, unless forced; one input reads "spectrum".
    r = run(dir, {"sum", out, b});
    // The refused run must leave the earlier sum's contents in place.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists; -force replaces it"), std::string::npos) << r.err;
    EXPECT_EQ(read1d(out, 0, 5), (std::vector<int32_t>{11, 19, 35, 100043, -45}));
    r = run(dir, {"sum", "-force", out, b});
    // With b alone and no -type, the output is uint16, and the message says "spectrum" in the
    // singular.
    EXPECT_EQ(r.out, out + ": sum of 1 spectrum as uint16, 0 channels saturated\n");
    EXPECT_EQ(read1d(out, 0, 5), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

// Types are named as numpy names them; the older names and the codes are taken as aliases.
TEST(SpectoolSum, TypeNamesAliasesAndCodes) {
    TempDir dir;
    const std::string in = spectrum(dir, "in", {0}, {3}, 5, std::vector<int32_t>{1, 2, 3});
    const std::pair<const char*, const char*> cases[] = {
        {"uint8", "uint8"},   {"uchar", "uint8"}, {"UChar", "uint8"},     {"0", "uint8"},
        {"int8", "int8"},     {"char", "int8"},   {"uint16", "uint16"},   {"3", "int16"},
        {"float", "float32"}, {"6", "float32"},   {"FLOAT32", "float32"}, {"int32", "int32"},
    };
    // Each given name, alias or code must run and be shown under its numpy name. Matching ignores
    // case, as "UChar" and "FLOAT32" show.
    for (const auto& [given, shown] : cases) {
        const Result r = run(dir, {"sum", "-force", "-type", given, dir.file("out"), in});
        EXPECT_EQ(r.status, 0) << given << ": " << r.err;
        EXPECT_EQ(r.out,
                  dir.file("out") + ": sum of 1 spectrum as " + shown + ", 0 channels saturated\n")
            << given;
    }
    // The loop ends with int32, so the file must carry type int32, code 5.
    EXPECT_NE(run(dir, {"info", dir.file("out")}).out.find("type int32 (5)"), std::string::npos);
    // The refused names are a type with no code here, an unknown code, a negative code, and a name
    // with a trailing blank. Each is a usage error, status 2.
    for (const char* bad : {"float64", "double", "7", "-1", "uint8 "})
        EXPECT_EQ(run(dir, {"sum", "-force", "-type", bad, dir.file("out"), in}).status, 2) << bad;
}

TEST(SpectoolSum, SaturatesAndCountsTheChannels) {
    TempDir dir;
    const std::string u1 =
        spectrum(dir, "u1", {0}, {4}, 2, std::vector<uint16_t>{65000, 1, 60000, 0}, true);
    const std::string u2 = spectrum(dir, "u2", {0}, {4}, 3, std::vector<int16_t>{1000, 2, -70, -5});
    // Without -type the output is uint16. 65000 + 1000 = 66000 clips to 65535, and 0 - 5 clips to
    // 0, which makes two saturated channels.
    Result r = run(dir, {"sum", dir.file("sat"), u1, u2});
    EXPECT_NE(r.out.find("2 channels saturated"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read1d(dir.file("sat"), 0, 4), (std::vector<int32_t>{65535, 3, 59930, 0}));
    r = run(dir, {"sum", "-type", "int32", dir.file("wide"), u1, u2});
    // As int32 the same sums fit, -5 included.
    EXPECT_EQ(read1d(dir.file("wide"), 0, 4), (std::vector<int32_t>{66000, 3, 59930, -5}));

    const int32_t big = 2147483647;
    const std::string m1 =
        spectrum(dir, "m1", {3, 1}, {2, 2}, 5, std::vector<int32_t>{big, -big, 1, 2});
    const std::string m2 =
        spectrum(dir, "m2", {3, 1}, {2, 2}, 5, std::vector<int32_t>{1, -2, 3, 4}, true);
    // Summed as int32, INT_MAX + 1 clips to INT_MAX and -INT_MAX - 2 clips to INT_MIN, -big - 1.
    // The other two cells are plain sums: 1 + 3 = 4 and 2 + 4 = 6.
    r = run(dir, {"sum", dir.file("m"), m1, m2});
    EXPECT_EQ(r.out, dir.file("m") + ": sum of 2 spectra as int32, 2 channels saturated\n");
    std::vector<int32_t> got(4);
    ASSERT_EQ(KAPread2dSpectrum(dir.file("m").c_str(), 3, 2, 1, 2, got.data(), VORN_TYPE_INT32), 0);
    EXPECT_EQ(got, (std::vector<int32_t>{big, -big - 1, 4, 6}));
}

// Sums of floats that are NaN or infinite have no integer value: they saturate, and NaN,
// which fits no end, is stored as 0; each counts among the saturated channels.
TEST(SpectoolSum, NaNAndInfinitySaturateIntoIntegers) {
    TempDir dir;
    const float inf = std::numeric_limits<float>::infinity();
    // The five floats are NaN, plus and minus infinity, 1.5, and 3e38, which lies far past int16.
    const std::string f = spectrum(dir, "f", {0}, {5}, 6,
                                   std::vector<float>{std::nanf(""), inf, -inf, 1.5f, 3e38f}, true);
    const Result r = run(dir, {"sum", "-type", "int16", dir.file("i"), f});
    ASSERT_EQ(r.status, 0) << r.err;
    // NaN, the two infinities and 3e38 saturate, which makes 4 channels. 1.5 is cut to 1 and is
    // not counted.
    EXPECT_EQ(r.out, dir.file("i") + ": sum of 1 spectrum as int16, 4 channels saturated\n");
    EXPECT_EQ(read1d(dir.file("i"), 0, 5), (std::vector<int32_t>{0, 32767, -32768, 1, 32767}));
}

TEST(SpectoolSum, RefusesOtherShapesAndAnOutputAmongItsInputs) {
    TempDir dir;
    const std::string s4 = spectrum(dir, "s4", {0}, {4}, 5, std::vector<int32_t>{1, 2, 3, 4});
    const std::string s5 = spectrum(dir, "s5", {1}, {4}, 5, std::vector<int32_t>{1, 2, 3, 4});
    // The two inputs share a range but differ in base, 0 against 1, so channel by channel they do
    // not line up and the sum is refused.
    Result r = run(dir, {"sum", dir.file("bad"), s4, s5});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("other bases"), std::string::npos);
    // The output is also the first input. Even with -force it is refused, and s4 must keep its
    // counts.
    r = run(dir, {"sum", "-force", s4, s4});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("also an input"), std::string::npos);
    EXPECT_EQ(read1d(s4, 0, 4), (std::vector<int32_t>{1, 2, 3, 4}));
    // Nothing is left behind: neither the output nor the file it was built in.
    const Result ls = run(dir, {"ls", dir.file("*")});
    EXPECT_EQ(lines(ls.out).size(), 5u) << ls.out; // header, ., .., s4, s5
}

/* ---- png ---- */

struct Picture {
    // The pixels are stored row by row, width per row.
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const {
        // Only the low 24 bits are kept. RGB24 leaves the top byte unused, so only these bits can
        // be compared with a colour such as 0x1f4e9c.
        return pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFFu;
    }
};

Picture loadPng(const std::string& path) {
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    // A PNG that cannot be read leaves the picture 0 x 0, so the callers' checks of size fail
    // rather than read pixels.
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        // A new cairo image surface starts cleared to zero. Painting the PNG onto it flattens any
        // transparency over black, which would count as dark.
        cairo_surface_t* rgb =
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(s),
                                       cairo_image_surface_get_height(s));
        cairo_t* cr = cairo_create(rgb);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        // The flush comes before the raw data is read, so pixels painted by cairo are in memory.
        cairo_surface_flush(rgb);
        p.width = cairo_image_surface_get_width(rgb);
        p.height = cairo_image_surface_get_height(rgb);
        const int stride = cairo_image_surface_get_stride(rgb);
        const unsigned char* data = cairo_image_surface_get_data(rgb);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                p.pixels.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x]);
        cairo_surface_destroy(rgb);
    }
    cairo_surface_destroy(s);
    return p;
}

bool dark(uint32_t rgb) {
    // A pixel is dark when its channels sum below 384, that is, a mean under 128. The bar colour
    // 0x1f4e9c sums to 31 + 78 + 156 = 265, so bars count as dark too.
    return ((rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF)) < 3 * 128;
}

/* No dark pixel on the picture's border: nothing drawn is cut off there. */
int darkOnEdges(const Picture& p) {
    int n = 0;
    // The four corners are visited twice, which only matters when they are dark. The checks expect
    // 0 in any case.
    for (int x = 0; x < p.width; ++x)
        n += dark(p.at(x, 0)) + dark(p.at(x, p.height - 1));
    for (int y = 0; y < p.height; ++y)
        n += dark(p.at(0, y)) + dark(p.at(p.width - 1, y));
    return n;
}

TEST(SpectoolPng, PeakColumnAtTheMaximumChannelWithinTheAskedSize) {
    TempDir dir;
    std::vector<int32_t> counts(5000);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = int32_t(50 + 30 * std::sin(double(i) / 40) +
                            9000000 * std::exp(-std::pow(double(i) - 3217, 2) / 8));
    const std::string p = spectrum(dir, "peak", {100}, {5000}, 5, counts, true);
    for (const char* log : {"0", "1"}) {
        const std::string file = dir.file(std::string("peak") + log + ".png");
        const Result r = run(dir, {"png", p, file, "-width", "640", "-height", "300", "-log", log});
        ASSERT_EQ(r.status, 0) << r.err;
        // On success png prints the name of the file it wrote, and nothing else.
        EXPECT_EQ(r.out, file + "\n");
        const Picture pic = loadPng(file);
        ASSERT_EQ(pic.width, 640);
        ASSERT_EQ(pic.height, 300);
        EXPECT_EQ(darkOnEdges(pic), 0) << log;
        // Bars are one colour; every channel has counts, so they span the plot's width.
        const uint32_t bar = 0x1f4e9c;
        int left = pic.width, right = -1, top = pic.height, peak = -1;
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x)
                if (pic.at(x, y) == bar) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    // Rows are scanned from the top, so the first bar pixel in the highest row
                    // fixes peak as its column.
                    if (y < top) top = y, peak = x;
                }
        ASSERT_GT(right, left);
        // Bars span from left to right, so channel index 3217 of 5000 maps to that fraction of the
        // span. The check allows 1% of the span plus one pixel.
        const double want = left + 3217.0 / 5000 * (right + 1 - left);
        EXPECT_NEAR(peak, want, 0.01 * (right - left) + 1) << log;
        // Headroom: the peak stays clear of the frame's top.
        EXPECT_FALSE(dark(pic.at(peak, top - 2))) << log;
    }
}

TEST(SpectoolPng, FormatsByExtensionMapsAndEmptySpectra) {
    TempDir dir;
    std::vector<uint16_t> m(300 * 200);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = uint16_t(i % 997);
    const std::string matrix = spectrum(dir, "matrix", {0, 0}, {300, 200}, 2, m, true);
    KAPcreate1dSpectrum(dir.file("never").c_str(), 0, 100, 0, 5);
    const std::pair<std::string, std::string> cases[] = {
        {"m.png", "\x89PNG"}, {"m.SVG", "<?xml"}, {"m.pdf", "%PDF"}, {"m", "\x89PNG"}};
    for (const auto& [file, magic] : cases) {
        const Result r =
            run(dir, {"png", matrix, dir.file(file), "-width", "500", "-height", "400"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir.file(file)).substr(0, magic.size()), magic) << file;
    }
    const Picture map = loadPng(dir.file("m.png"));
    EXPECT_EQ(map.width, 500);
    EXPECT_EQ(map.height, 400);
    EXPECT_EQ(darkOnEdges(map), 0);

    // A spectrum that was never written must still draw as SVG and as PNG. Without -width the
    // SVG's width starts with 800, and the PNG must have no dark pixel on its border.
    const Result r = run(dir, {"png", dir.file("never"), dir.file("never.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = slurp(dir.file("never.svg"));
    EXPECT_NE(svg.find("width=\"800"), std::string::npos);
    EXPECT_EQ(darkOnEdges(loadPng([&] {
                  run(dir, {"png", dir.file("never"), dir.file("never.png")});
                  return dir.file("never.png");
              }())),
              0);
}

// Names come in any encoding, and a narrow picture shortens its heading: neither may leave
// cairo text that is not UTF-8, which fails the whole drawing.
TEST(SpectoolPng, NamesThatAreNoValidUtf8OrAreCutStillDraw) {
    TempDir dir;
    std::string wide;
    // The name is 160 bytes of valid UTF-8. At width 200 the heading is cut, and a cut between the
    // two bytes of a character would leave invalid UTF-8.
    for (int i = 0; i < 80; ++i)
        wide += "\xC3\xA9"; // é
    // "caf" is followed by the byte 0xE9 and then nothing. 0xE9 starts a three-byte UTF-8
    // sequence, so this name is not valid UTF-8 as it stands.
    for (const std::string& name : {wide, std::string("caf\xE9")}) {
        KAPcreate1dSpectrum(dir.file(name).c_str(), 0, 100, 0, 5);
        const Result r = run(dir, {"png", dir.file(name), dir.file("p.png"), "-width", "200"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

/* The first row with a dark line across a third of the picture: the frame's top. */
int frameTop(const Picture& p) {
    for (int y = 0; y < p.height; ++y) {
        // The run of dark pixels resets at each light pixel and at each new row. Only one unbroken
        // line longer than a third of the width counts as the frame.
        int run = 0;
        for (int x = 0; x < p.width; ++x) {
            run = dark(p.at(x, y)) ? run + 1 : 0;
            if (run > p.width / 3) return y;
        }
    }
    // -1 means no such line was found. The test's EXPECT_GT then still passes when any bar is
    // drawn at all.
    return -1;
}

// NaN is no count and is left empty; an infinite count reaches the frame's edge and sets no
// scale. Each spectrum draws, linear and logarithmic, and no bar stands above the frame; the
// sanitizer build ends spectool with a failure status on any report.
TEST(SpectoolPng, NaNAndInfiniteCountsDrawInsideTheFrame) {
    TempDir dir;
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    std::vector<float> peak(200, 3.0f);
    peak[50] = inf;
    peak[51] = nan;
    peak[52] = -inf;
    // One spectrum has a single infinity, NaN and minus infinity among counts of 3. The others are
    // all infinite, all NaN, and the extreme finite floats, with the smallest subnormal among
    // them.
    const std::vector<std::pair<std::string, std::vector<float>>> oneD = {
        {"peak", peak},
        {"inf", std::vector<float>(100, inf)},
        {"nan", std::vector<float>(100, nan)},
        {"huge", {3.4e38f, 1e-45f, -3.4e38f, 0}},
    };
    const uint32_t bar = 0x1f4e9c;
    for (const auto& [name, counts] : oneD) {
        const std::string s = spectrum(dir, name, {0}, {int32_t(counts.size())}, 6, counts);
        for (const char* log : {"0", "1"}) {
            const std::string file = dir.file(name + log + ".png");
            const Result r = run(dir, {"png", s, file, "-log", log, "-width", "300"});
            ASSERT_EQ(r.status, 0) << name << " " << log << r.err;
            // Bars stay below the frame's top line; an infinite one reaches it.
            const Picture pic = loadPng(file);
            const int top = frameTop(pic);
            int highest = pic.height;
            for (int x = 0; x < pic.width; ++x)
                for (int y = 0; y < pic.height; ++y)
                    if (pic.at(x, y) == bar) highest = std::min(highest, y);
            // The highest bar pixel must lie strictly below the frame's top line. Where a count is
            // infinite it must come within two rows of that line.
            EXPECT_GT(highest, top) << name << " " << log;
            if (name == "peak" || name == "inf") {
                EXPECT_LE(highest, top + 2) << name << log;
            }
        }
    }
    const std::vector<float> cells = {nan, 2.0f, inf, -inf, 0, 1e30f};
    for (size_t n : {size_t(2), cells.size()}) {
        // long(n) is the iterator offset. Sizes 2 and 6 give maps of 1 x 2 and 3 x 2.
        const std::vector<float> c(cells.begin(), cells.begin() + long(n));
        const std::string s =
            spectrum(dir, "map" + std::to_string(n), {0, 0}, {int32_t(n / 2), 2}, 6, c);
        const Result r = run(dir, {"png", s, dir.file("map.png")});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Ticks of an energy axis come to an end for any calibration: one whose step vanishes
// against its values, or whose energies are no finite numbers.
TEST(SpectoolPng, EveryCalibrationGivesAnAxis) {
    TempDir dir;
    const std::string one = spectrum(dir, "one", {0}, {1024}, 5, std::vector<int32_t>(1024, 5));
    const std::string two =
        spectrum(dir, "two", {0, 0}, {64, 64}, 5, std::vector<int32_t>(4096, 5));
    // Each calibration defeats tick stepping: a step lost against huge values, values that
    // overflow, NaN, a subnormal slope, a constant infinity, a slope lost against 1, or a large
    // cubic term.
    for (const char* poly : {"poly 5e21 1953.125", "poly 1e300 1e300 1e300", "poly nan 1",
                             "poly 0 1e-320", "poly inf", "poly 1 -1e-17", "poly 0 0 0 1e200"}) {
        for (const std::string& s : {one, two}) {
            // Both dimensions get the text, so the 1-D file and both axes of the map are tested
            // with the same polynomial.
            KAPwriteCalibration(s.c_str(), 1, poly);
            KAPwriteCalibration(s.c_str(), 2, poly);
            const Result r =
                run(dir, {"png", s, dir.file("e.png"), "-axis", "energy", "-width", "400"});
            EXPECT_EQ(r.status, 0) << poly << r.err;
            const Result csv = run(dir, {"csv", s, "-axis", "energy"});
            EXPECT_EQ(csv.status, 0) << poly << csv.err;
        }
    }
}

/* ---- where pictures and sums go ---- */

bool isCharDevice(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to /dev/null counts as a device here. lstat below tells the
    // link itself apart.
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Only a regular file, a link to one, or a free name is replaced; a FIFO (and "-", standard
// output) takes the picture in place; a device, a directory or a link to one is refused and
// left as it was.
TEST(SpectoolPng, OutputsThatAreNoFilesAreWrittenInPlaceOrLeftAlone) {
    TempDir dir;
    const std::string s = spectrum(dir, "s", {0}, {16}, 5, std::vector<int32_t>(16, 7));
    ASSERT_TRUE(isCharDevice("/dev/null"));
    ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("folder").c_str(), dir.file("tofolder").c_str()), 0);
    // The targets are a link to a device, a directory and a link to a directory. Each must fail
    // with a message that starts with the command and the path and says the target is left as it
    // is.
    for (const char* target : {"null", "folder", "tofolder"}) {
        const Result r = run(dir, {"png", s, dir.file(target)});
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err.find("spectool png: " + dir.file(target) + ": "), 0u) << r.err;
        EXPECT_NE(r.err.find("left as it is"), std::string::npos) << r.err;
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.file("null").c_str(), &st), 0);
    // The link must still be a link, and what it leads to must still be a device.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(isCharDevice(dir.file("null")));
    EXPECT_TRUE(isCharDevice("/dev/null"));
    ASSERT_EQ(lstat(dir.file("folder").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Sum's -force is held to the same rule.
    const Result sum = run(dir, {"sum", "-force", dir.file("null"), s});
    // sum with -force is held to the same rule, so the device is not replaced.
    EXPECT_EQ(sum.status, 1);
    EXPECT_TRUE(isCharDevice(dir.file("null")));
    EXPECT_TRUE(isCharDevice("/dev/null"));

    // A FIFO: read while spectool writes into it; it stays a FIFO.
    const std::string fifo = dir.file("fifo");
    // cat reads the FIFO in the background while spectool writes into it. Both run under the same
    // one-minute kill as run(), and wait lets cat finish before the copy is read.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string command = "timeout -s KILL 60 cat " + quote(fifo) + " > " +
                                quote(dir.file("fromfifo")) + " & timeout -s KILL 60 " +
                                quote(VORN_SPECTOOL) + " png " + quote(s) + " " + quote(fifo) +
                                " >/dev/null; wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Whether the picture arrived is judged by the bytes cat copied out of the FIFO.
    EXPECT_EQ(slurp(dir.file("fromfifo")).substr(0, 4), "\x89PNG");
    // sum refuses a FIFO even with -force, and the FIFO is left as it was.
    const Result fifoSum = run(dir, {"sum", "-force", fifo, s});
    EXPECT_EQ(fifoSum.status, 1);
    EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));

    // Standard output, named "-".
    const Result out = run(dir, {"png", s, "-"});
    EXPECT_EQ(out.status, 0) << out.err;
    // With "-" the PNG bytes go to standard output, which is captured in out.
    EXPECT_EQ(out.out.substr(0, 4), "\x89PNG");

    // A link to a regular file is replaced, as a file is: the link, not what it leads to.
    vorntest::writeFile(dir.file("old"), std::vector<uint8_t>(3, 'x'));
    ASSERT_EQ(symlink(dir.file("old").c_str(), dir.file("link.png").c_str()), 0);
    // The link is replaced by a new file. The file it led to keeps its three bytes, and the name
    // link.png now holds the PNG.
    EXPECT_EQ(run(dir, {"png", s, dir.file("link.png")}).status, 0);
    EXPECT_EQ(slurp(dir.file("old")), "xxx");
    EXPECT_EQ(slurp(dir.file("link.png")).substr(0, 4), "\x89PNG");
}

// Killed at any instant, sum leaves OUT as it was or complete, and no spectrum under another
// name: no hidden file in a listing, and at most one temporary of any kind.
TEST(SpectoolSum, KilledSumsLeaveNoListedPartialSpectrum) {
    TempDir dir;
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i)
        inputs.push_back(spectrum(dir, "in" + std::to_string(i), {0}, {1 << 20}, 5,
                                  std::vector<int32_t>(1 << 20, i + 1)));
    const std::string out = dir.file("out");
    std::vector<std::string> argv = {VORN_SPECTOOL, "sum", "-force", out};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    // How long an undisturbed sum takes sets the range of instants to kill at.
    const auto start = std::chrono::steady_clock::now();
    // This run also creates out as a complete sum. After that, each killed run can only replace it
    // with another complete sum or leave it alone.
    ASSERT_EQ(run(dir, {"sum", out, inputs[0], inputs[1], inputs[2], inputs[3]}).status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::mt19937 random(12345);
    // Kill instants run from 0 to the measured time plus 2 ms, so some kills land after a run has
    // finished.
    std::uniform_int_distribution<long> instant(0, took + 2000);
    for (int k = 0; k < 50; ++k) {
        // The child runs spectool directly, not through a shell as run() does, so SIGKILL reaches
        // spectool itself.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            const int null = open("/dev/null", O_WRONLY);
            // Standard output goes to /dev/null so the child's message does not mix into the
            // test's output.
            dup2(null, 1);
            execv(args[0], args.data());
            // _exit ends a child whose exec failed without running the parent's exit handlers.
            _exit(127);
        }
        usleep(useconds_t(instant(random)));
        // The child is reaped after each kill, so no zombie is left and the next fork starts after
        // this one has ended.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const auto temporaries = [&] {
        int n = 0;
        DIR* d = opendir(dir.path().c_str());
        while (const dirent* e = readdir(d))
            n += std::string(e->d_name).find(".vorn-") == 0;
        closedir(d);
        return n;
    };
    // After 50 kills at most one temporary may remain.
    EXPECT_LE(temporaries(), 1);
    // Hidden files are listed where the pattern asks for them; none is a spectrum.
    const Result hidden = run(dir, {"ls", dir.file(".*")});
    // Listing the hidden files must show none that is read as a spectrum.
    EXPECT_EQ(hidden.out.find("spectrum"), std::string::npos) << hidden.out;
    // The listing holds exactly the header, ".", "..", the four inputs and out, and out must still
    // be a complete sum of 10 in every channel.
    EXPECT_EQ(lines(run(dir, {"ls", dir.file("*")}).out).size(), 8u); // header, ., .., in0-3, out
    // OUT is one of the complete sums.
    EXPECT_EQ(read1d(out, 0, 4), (std::vector<int32_t>{10, 10, 10, 10}));
    // The next sum that completes leaves no temporary of the killed ones.
    ASSERT_EQ(run(dir, {"sum", "-force", out, inputs[0], inputs[1], inputs[2], inputs[3]}).status,
              0);
    // A completed sum must clear the temporaries left by killed runs as well as its own.
    EXPECT_EQ(temporaries(), 0);
}

} // namespace
