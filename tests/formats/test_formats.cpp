// Exchange formats: round trips through every writable format, files made by hand from the
// published layouts (both byte orders, counted zeroes, several spectra), damaged files, and
// the refusals of counts a format cannot hold.
#include "fixtures/specfile.h"
#include "fixtures/vendorfiles.h"
#include "formats/value.h"
#include "formats/vvformats.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

namespace {

using vorntest::cnfFile;
using vorntest::Image;
using vorntest::spcFile;
using vorntest::TempDir;

// info maps the first word of each information text to the rest. cal1 and cal2 are the calibration
// texts of dimensions 1 and 2.
struct Meta {
    std::map<std::string, std::string> info; // key -> value of the information texts
    std::string cal1, cal2;
};

// A failed read gives "?", so a missing text never equals an empty one.
std::string readString(const std::string& name, int kind, int number) {
    char buffer[4096];
    unsigned length = 0;
    if (KAPreadString(name.c_str(), kind, number, buffer, sizeof buffer, &length) != 0) return "?";
    return buffer;
}

// Scans information slots 1 to 32 and skips empty ones. A text without a space gets npos, so the
// key is the whole text, and npos + 1 wraps to 0, so the value is the whole text as well.
Meta metaOf(const std::string& name) {
    Meta m;
    for (int n = 1; n <= 32; ++n) {
        const std::string t = readString(name, KAP_STRING_INFORMATION, n);
        if (t.empty()) continue;
        const auto space = t.find(' ');
        m.info[t.substr(0, space)] = t.substr(space + 1);
    }
    m.cal1 = readString(name, KAP_STRING_CALIBRATION, 1);
    int dims = 0, bases[8], ranges[8], layouts[2], types[2];
    // The result is ignored. On failure dims stays 0, so cal2 stays empty.
    KAPinquireSpectrum(name.c_str(), &dims, bases, ranges, layouts, types);
    if (dims == 2) m.cal2 = readString(name, KAP_STRING_CALIBRATION, 2);
    return m;
}

struct Shape {
    // A type of -1 never matches a real element type when an inquiry fails.
    int dims = 0, bases[8] = {}, ranges[8] = {}, type = -1;
};

Shape shapeOf(const std::string& name) {
    Shape s;
    int layouts[2], types[2];
    EXPECT_EQ(KAPinquireSpectrum(name.c_str(), &s.dims, s.bases, s.ranges, layouts, types), 0)
        << name;
    s.type = types[0];
    return s;
}

// Sizes the buffer as ranges[0] times ranges[1] for 2-D, then reads every count as float.
std::vector<float> countsOf(const std::string& name) {
    const Shape s = shapeOf(name);
    std::vector<float> out(size_t(s.ranges[0]) * size_t(s.dims == 2 ? s.ranges[1] : 1));
    const int rc =
        s.dims == 1
            ? KAPread1dSpectrum(name.c_str(), s.bases[0], s.ranges[0], out.data(), VORN_TYPE_FLOAT)
            : KAPread2dSpectrum(name.c_str(), s.bases[0], s.ranges[0], s.bases[1], s.ranges[1],
                                out.data(), VORN_TYPE_FLOAT);
    EXPECT_EQ(rc, 0) << name;
    return out;
}

// Information texts 1 to 5 in the key-value form that metaOf splits. SpcAndCnfByHand expects the
// same values from the fixture files.
const char* kInfo[] = {"title Cs-137 run", "detector HPGe 1", "live_time 98.5", "real_time 100.5",
                       "start_time 2024-03-05T14:07:09"};
// Each coefficient is an exact binary fraction; 0.0009765625 is 2^-10.
const char* kPoly = "poly 1.5 0.25 0.0009765625";

// A 1-D spectrum with every piece of metadata.
std::vector<int32_t> make1d(const std::string& name, int base = 0, int n = 1024) {
    std::vector<int32_t> counts(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        counts[size_t(i)] = (i % 97) * 3 + (i == n / 2 ? 100000 : 0);
    EXPECT_EQ(KAPcreate1dSpectrum(name.c_str(), base, n, 0, VORN_TYPE_INT32), 0);
    EXPECT_EQ(
        KAPwrite1dSpectrum(name.c_str(), base, n, counts.data(), VORN_TYPE_INT32 | VORN_HOST_ORDER),
        0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(KAPwriteInformation(name.c_str(), i + 1, kInfo[i]), 0);
    EXPECT_EQ(KAPwriteCalibration(name.c_str(), 1, kPoly), 0);
    return counts;
}

// Counts (i * 7919) % 30011 all stay below 32767, so the m.mat case can import them as INT16
// without loss.
std::vector<int32_t> make2d(const std::string& name, int rows, int width) {
    std::vector<int32_t> counts(size_t(rows) * size_t(width));
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = int32_t((i * 7919) % 30011);
    EXPECT_EQ(KAPcreate2dSpectrum(name.c_str(), 0, rows, 0, width, 0, VORN_TYPE_INT32), 0);
    EXPECT_EQ(KAPwrite2dSpectrum(name.c_str(), 0, rows, 0, width, counts.data(),
                                 VORN_TYPE_INT32 | VORN_HOST_ORDER),
              0);
    EXPECT_EQ(KAPwriteInformation(name.c_str(), 1, "title matrix"), 0);
    EXPECT_EQ(KAPwriteCalibration(name.c_str(), 1, "poly 0 0.5"), 0);
    EXPECT_EQ(KAPwriteCalibration(name.c_str(), 2, "poly 1 0.25"), 0);
    return counts;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // Binary mode keeps CR LF line ends and NUL bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytesOf(const std::string& path) {
    const auto b = vorntest::readFile(path);
    return std::string(b.begin(), b.end());
}

// lstat makes a dangling symlink count as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Every writable format: export, import, and the same counts and metadata where the format
// holds them.
TEST(Formats, RoundTripsKeepCountsAndMetadata) {
    TempDir dir;
    const std::string one = dir.file("one"), two = dir.file("two");
    const auto c1 = make1d(one, 0);
    const auto c2 = make2d(two, 8, 4096);
    const Meta m1 = metaOf(one), m2 = metaOf(two);
    struct Case {
        const char* file;
        const char* format;
        bool matrix;
        bool metadata; // the format holds every text
        int type;      // element type of the import
    } cases[] = {
        {"a.spe", nullptr, false, true, VORN_TYPE_INT32},
        {"a.n42", nullptr, false, true, VORN_TYPE_INT32},
        {"a.chn", nullptr, false, true, VORN_TYPE_UINT32},
        {"a.h5", nullptr, false, true, VORN_TYPE_INT32},
        {"r.spe", "radware", false, false, VORN_TYPE_FLOAT},
        {"a.csv", nullptr, false, false, VORN_TYPE_INT32},
        {"m.h5", nullptr, true, true, VORN_TYPE_INT32},
        {"m.m4b", nullptr, true, false, VORN_TYPE_INT32},
        {"m.mat", nullptr, true, false, VORN_TYPE_INT16},
        {"m.spn", "radware", true, false, VORN_TYPE_INT32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string src = c.matrix ? two : one;
        const std::string file = dir.file(c.file), back = dir.file(std::string("back-") + c.file);
        ASSERT_EQ(vvExportFile(src.c_str(), file.c_str(), c.format, 0), 0) << vvFormatReason();
        // A format that cannot hold every text must say so in its notes.
        if (!c.metadata) {
            EXPECT_NE(std::string(vvFormatNotes()), "") << "losses are reported";
        }
        // With -1 as the type the import chooses one, which the case's type records.
        ASSERT_EQ(vvImportFile(file.c_str(), back.c_str(), c.format, 0, -1, 0), 0)
            << vvFormatReason();
        const Shape s = shapeOf(back), o = shapeOf(src);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.dims, o.dims);
        EXPECT_EQ(s.ranges[0], o.ranges[0]);
        if (s.dims == 2) {
            EXPECT_EQ(s.ranges[1], o.ranges[1]);
        }
        const auto got = countsOf(back);
        const auto& want = c.matrix ? c2 : c1;
        ASSERT_EQ(got.size(), want.size());
        size_t differ = 0;
        // Every count is below 2^24 (at most 100081), so the float read equals the int32 written.
        for (size_t i = 0; i < got.size(); ++i)
            differ += got[i] != float(want[i]);
        EXPECT_EQ(differ, 0u);
        if (c.metadata) {
            // Only the texts of formats that hold every text are compared.
            const Meta m = metaOf(back), want_m = c.matrix ? m2 : m1;
            EXPECT_EQ(m.info, want_m.info);
            EXPECT_EQ(m.cal1, want_m.cal1);
            EXPECT_EQ(m.cal2, want_m.cal2);
        }
    }
}

// The first channel travels where the format has one.
TEST(Formats, FirstChannelKeptByIaeaChnAndHdf5) {
    TempDir dir;
    const std::string src = dir.file("src");
    // First channel 100, 50 channels.
    make1d(src, 100, 50);
    for (const char* f : {"a.spe", "a.chn", "a.h5"}) {
        SCOPED_TRACE(f);
        const std::string back = dir.file(std::string("b") + f);
        ASSERT_EQ(vvExportFile(src.c_str(), dir.file(f).c_str(), nullptr, 0), 0);
        ASSERT_EQ(vvImportFile(dir.file(f).c_str(), back.c_str(), nullptr, 0, -1, 0), 0)
            << vvFormatReason();
        EXPECT_EQ(shapeOf(back).bases[0], 100);
    }
}

// IAEA SPE as acquisition programs write it: counts several to a line, $MCA_CAL over
// $ENER_FIT, remarks, ROIs (reported, not kept), CRLF line ends.
TEST(Formats, IaeaByHand) {
    TempDir dir;
    const std::string file = dir.file("lab.spe"), name = dir.file("lab");
    // $DATA gives channels 0 to 7. The counts are spread over lines with uneven spacing, and CR LF
    // ends every line.
    writeBytes(file,
               "$SPEC_ID:\r\nNo sample description was entered.\r\n$SPEC_REM:\r\n"
               "DET# 1\r\nDETDESC# MCB 129\r\nAP# GammaVision Version 6.08\r\n"
               "$DATE_MEA:\r\n10/25/2019 08:53:36\r\n$MEAS_TIM:\r\n299 300\r\n"
               "$DATA:\r\n0 7\r\n       0       5\r\n      10      20  30 40\r\n"
               "50\r\n60\r\n$ROI:\r\n1\r\n2 5\r\n$PRESETS:\r\nLive Time\r\n300\r\n0\r\n"
               "$ENER_FIT:\r\n0.5 0.25\r\n$MCA_CAL:\r\n3\r\n-1.25E+000 5.0E-001 0.0E+000 keV\r\n"
               "$SHAPE_CAL:\r\n3\r\n1 0 0\r\n");
    ASSERT_EQ(vvImportFile(file.c_str(), name.c_str(), nullptr, 0, -1, 0), 0) << vvFormatReason();
    EXPECT_STREQ(vvFormatUsed(), "iaea");
    // ROIs are not kept, so the notes must mention them.
    EXPECT_NE(std::string(vvFormatNotes()).find("$ROI"), std::string::npos);
    EXPECT_EQ(countsOf(name), (std::vector<float>{0, 5, 10, 20, 30, 40, 50, 60}));
    const Meta m = metaOf(name);
    EXPECT_EQ(m.info.at("live_time"), "299");
    EXPECT_EQ(m.info.at("real_time"), "300");
    // The MM/DD/YYYY date and time become the ISO form.
    EXPECT_EQ(m.info.at("start_time"), "2019-10-25T08:53:36");
    EXPECT_EQ(m.info.at("detector"), "MCB 129");
    EXPECT_EQ(m.info.at("title"), "No sample description was entered.");
    // $MCA_CAL wins over $ENER_FIT. Its numbers are rewritten plainly (-1.25E+000 becomes -1.25)
    // and the zero third coefficient is dropped.
    EXPECT_EQ(m.cal1, "poly -1.25 0.5");
}

// Text and CSV: one column, channel and count with a heading (spectool csv's own), fractions.
TEST(Formats, TextAndCsv) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* text;
        std::vector<float> counts;
        int base, type;
        const char* format;
    } cases[] = {
        {"a.txt", "# counts\n1\n2\n\n3\n", {1, 2, 3}, 0, VORN_TYPE_INT32, "text"},
        {"b.csv", "channel,count\n5,10\n6,11\n7,12\n", {10, 11, 12}, 5, VORN_TYPE_INT32, "csv"},
        {"c.csv",
         "channel,count,energy\n0,1.5,0\n1,2.5,0.5\n",
         {1.5, 2.5},
         0,
         VORN_TYPE_FLOAT,
         "csv"},
        {"d.dat", "0 4000000000\n1 7\n", {4e9f, 7}, 0, VORN_TYPE_UINT32, "text"},
        {"noext", "3;4\r\n4;5\r\n", {4, 5}, 3, VORN_TYPE_INT32, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = dir.file(std::string("s") + c.file);
        writeBytes(dir.file(c.file), c.text);
        ASSERT_EQ(vvImportFile(dir.file(c.file).c_str(), name.c_str(), nullptr, 0, -1, 0), 0)
            << vvFormatReason();
        EXPECT_STREQ(vvFormatUsed(), c.format);
        EXPECT_EQ(countsOf(name), c.counts);
        EXPECT_EQ(shapeOf(name).bases[0], c.base);
        EXPECT_EQ(shapeOf(name).type, c.type);
    }
}

std::string le32(uint32_t v) {
    std::string s;
    vvfmt::storeLE<uint32_t>(s, v);
    return s;
}
std::string be32(uint32_t v) {
    std::string s = le32(v);
    return std::string(s.rbegin(), s.rend());
}

// Two records, each bracketed by its byte length in the chosen order. The 24-byte header is an
// 8-byte name and four words; the second record holds the counts as 4-byte floats. The reader
// tells the order from the leading 24.
std::string radwareFile(bool big, const std::vector<float>& counts) {
    auto word = [&](uint32_t v) { return big ? be32(v) : le32(v); };
    std::string s = word(24) + "gamma   " + word(uint32_t(counts.size())) + word(1) + word(1) +
                    word(1) + word(24) + word(uint32_t(4 * counts.size()));
    // The float bits are copied into a word so they take the file's byte order.
    for (float f : counts) {
        uint32_t w;
        std::memcpy(&w, &f, 4);
        s += word(w);
    }
    return s + word(uint32_t(4 * counts.size()));
}

// RadWare's 1-D files come in either byte order, told by the first record's length.
TEST(Formats, RadwareEitherByteOrder) {
    TempDir dir;
    // All four values are exact in a float, so the comparison is exact.
    const std::vector<float> counts{0, 1.5f, 3, 1e6f};
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const std::string file = dir.file(big ? "be.spe" : "le.spe");
        const std::string name = dir.file(big ? "be" : "le");
        writeBytes(file, radwareFile(big, counts));
        ASSERT_EQ(vvImportFile(file.c_str(), name.c_str(), nullptr, 0, -1, 0), 0)
            << vvFormatReason();
        EXPECT_STREQ(vvFormatUsed(), "radware");
        EXPECT_EQ(countsOf(name), counts);
        EXPECT_EQ(metaOf(name).info.at("title"), "gamma");
    }
}

// SPC and CNF as their layouts give them, told by their content: counts, times, start, title,
// detector and calibration.
TEST(Formats, SpcAndCnfByHand) {
    TempDir dir;
    std::vector<uint32_t> counts(512);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint32_t(i * 37 % 1000);
    // In CNF this channel is zeroed on import, like channel 0, so the case expects two leading
    // zeroes.
    counts[1] = 7; // CNF's second channel holds a time
    // Above int32, so both imports must give UINT32.
    counts[300] = 4000000000u;
    struct Case {
        const char* format;
        std::string bytes;
        int base;
        size_t zeroed; // leading channels that hold no counts
        const char* detector;
    } cases[] = {
        {"spc", spcFile(counts), 0, 0, "HPGe 1"},
        {"cnf", cnfFile(counts), 1, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string file = dir.file(std::string("lab-") + c.format),
                          name = dir.file(c.format);
        writeBytes(file, c.bytes);
        ASSERT_EQ(vvImportFile(file.c_str(), name.c_str(), nullptr, 0, -1, 0), 0)
            << vvFormatReason();
        EXPECT_STREQ(vvFormatUsed(), c.format);
        const Shape s = shapeOf(name);
        EXPECT_EQ(s.type, VORN_TYPE_UINT32);
        EXPECT_EQ(s.bases[0], c.base);
        std::vector<uint32_t> got(counts.size());
        ASSERT_EQ(KAPread1dSpectrum(name.c_str(), c.base, int(counts.size()), got.data(),
                                    VORN_TYPE_UINT32),
                  0);
        std::vector<uint32_t> want = counts;
        // The first `zeroed` channels are expected to read 0.
        std::fill(want.begin(), want.begin() + long(c.zeroed), 0u);
        EXPECT_EQ(got, want);
        // Only CNF's notes must mention channels 1 and 2.
        EXPECT_EQ(std::string(vvFormatNotes()).find("channels 1 and 2") != std::string::npos,
                  c.zeroed > 0)
            << vvFormatNotes();
        const Meta m = metaOf(name);
        EXPECT_EQ(m.info.at("live_time"), "98.5");
        EXPECT_EQ(m.info.at("real_time"), "100.5");
        EXPECT_EQ(m.info.at("start_time"), "2024-03-05T14:07:09");
        EXPECT_EQ(m.info.at("title"), "Cs-137 run");
        if (c.detector) {
            EXPECT_EQ(m.info.at("detector"), c.detector);
        }
        EXPECT_EQ(m.cal1, kPoly);
    }
    // Their extensions tell a damaged one, which then says where it breaks.
    Image spc(0), cnf(0);
    spc.bytes = spcFile(counts);
    // Overwrites two bytes at offset 2 of the SPC image with 7.
    spc.put<int16_t>(2, 7);
    cnf.bytes = cnfFile(counts);
    // Zeroes the 32-bit word at 0x70 of the CNF image.
    cnf.put<uint32_t>(0x70, 0);
    // With damaged content only the extension picks the format, and the refusal must be
    // VV_FORMAT_DAMAGED with the format named in the reason.
    for (const auto& [file, bytes, why] :
         {std::tuple{"x.spc", spc.bytes, "spc file"}, {"x.cnf", cnf.bytes, "cnf file"}}) {
        writeBytes(dir.file(file), bytes);
        EXPECT_EQ(vvImportFile(dir.file(file).c_str(), dir.file("x").c_str(), nullptr, 0, -1, 0),
                  VV_FORMAT_DAMAGED);
        EXPECT_NE(std::string(vvFormatReason()).find(why), std::string::npos) << vvFormatReason();
    }
}

// The counted zeroes "1 0 3 7 0 2 9" expand to 1, three zeroes, 7, two zeroes, 9, which is eight
// channels. PT1M0.5S is 60.5 seconds.
const char* kN42of2006 = R"(<?xml version="1.0"?>
<N42InstrumentData xmlns="http://physics.nist.gov/Divisions/Div846/Gp4/ANSIN4242/2005/ANSIN4242">
 <Measurement>
  <Spectrum Detector="NaI front">
   <StartTime>2006-05-01T10:00:00-05:00</StartTime>
   <RealTime>PT1M0.5S</RealTime>
   <LiveTime>PT59.25S</LiveTime>
   <Calibration Type="Energy" EnergyUnits="keV">
    <Equation Model="Polynomial"><Coefficients>-2 3 0.5</Coefficients></Equation>
   </Calibration>
   <ChannelData Compression="CountedZeroes">1 0 3 7 0 2 9</ChannelData>
  </Spectrum>
 </Measurement>
 <Measurement>
  <Spectrum Detector="neutron"><LiveTime>PT10S</LiveTime><ChannelData>42</ChannelData></Spectrum>
 </Measurement>
</N42InstrumentData>)";

// Spectra reach their detector and calibration by id. d2 has no name, so its id becomes the
// detector, and trailing zero coefficients of e2 are dropped. PT2H gives a real_time of 7200 for
// both spectra.
const char* kN42of2012 = R"(<?xml version="1.0"?>
<n42:RadInstrumentData xmlns:n42="http://physics.nist.gov/N42/2011/N42">
 <n42:RadDetectorInformation id="d1"><n42:RadDetectorName>Ge-A</n42:RadDetectorName></n42:RadDetectorInformation>
 <n42:RadDetectorInformation id="d2"/>
 <n42:EnergyCalibration id="e1"><n42:CoefficientValues>0 1.5</n42:CoefficientValues></n42:EnergyCalibration>
 <n42:EnergyCalibration id="e2"><n42:CoefficientValues>4 2 0 0</n42:CoefficientValues></n42:EnergyCalibration>
 <n42:RadMeasurement id="m1">
  <n42:MeasurementClassCode>Background</n42:MeasurementClassCode>
  <n42:StartDateTime>2012-01-02T03:04:05.5Z</n42:StartDateTime>
  <n42:RealTimeDuration>PT2H</n42:RealTimeDuration>
  <n42:Spectrum id="s1" radDetectorInformationReference="d1" energyCalibrationReference="e1">
   <n42:LiveTimeDuration>PT7000S</n42:LiveTimeDuration>
   <n42:ChannelData compressionCode="CountedZeroes">0 4 8</n42:ChannelData>
  </n42:Spectrum>
  <n42:Spectrum id="s2" radDetectorInformationReference="d2" energyCalibrationReference="e2">
   <n42:LiveTimeDuration>PT7100S</n42:LiveTimeDuration>
   <n42:ChannelData>1 2 3</n42:ChannelData>
  </n42:Spectrum>
 </n42:RadMeasurement>
</n42:RadInstrumentData>)";

// N42 of both editions, several spectra, counted zeroes, namespace prefixes.
TEST(Formats, N42ByHand) {
    TempDir dir;
    writeBytes(dir.file("a.n42"), kN42of2006);
    writeBytes(dir.file("b.xml"), kN42of2012);
    struct Case {
        const char* file;
        int spectrum;
        std::vector<float> counts;
        std::map<std::string, std::string> info;
        const char* cal;
    } cases[] = {
        {"a.n42",
         0,
         {1, 0, 0, 0, 7, 0, 0, 9},
         {{"detector", "NaI front"},
          {"live_time", "59.25"},
          {"real_time", "60.5"},
          {"start_time", "2006-05-01T10:00:00-05:00"}},
         "poly -2 3 0.5"},
        {"a.n42", 2, {42}, {{"detector", "neutron"}, {"live_time", "10"}}, ""},
        {"b.xml",
         1,
         {0, 0, 0, 0, 8},
         {{"detector", "Ge-A"},
          {"live_time", "7000"},
          {"real_time", "7200"},
          {"start_time", "2012-01-02T03:04:05.5Z"}},
         "poly 0 1.5"},
        {"b.xml",
         2,
         {1, 2, 3},
         {{"detector", "d2"},
          {"live_time", "7100"},
          {"real_time", "7200"},
          {"start_time", "2012-01-02T03:04:05.5Z"}},
         "poly 4 2"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " spectrum " + std::to_string(c.spectrum));
        const std::string name = dir.file("n" + std::to_string(k++));
        ASSERT_EQ(vvImportFile(dir.file(c.file).c_str(), name.c_str(), nullptr, c.spectrum, -1, 0),
                  0)
            << vvFormatReason();
        // Every import from either file lists the two spectra in its notes.
        EXPECT_NE(std::string(vvFormatNotes()).find("2 spectra"), std::string::npos)
            << "the list of spectra is shown";
        EXPECT_EQ(countsOf(name), c.counts);
        EXPECT_EQ(metaOf(name).info, c.info);
        EXPECT_EQ(metaOf(name).cal1, c.cal);
    }
    // b.xml has only two spectra, so asking for the third is refused as damaged.
    EXPECT_EQ(vvImportFile(dir.file("b.xml").c_str(), dir.file("x").c_str(), nullptr, 3, -1, 0),
              VV_FORMAT_DAMAGED);
    EXPECT_NE(std::string(vvFormatReason()).find("no spectrum 3"), std::string::npos);
}

// A damaged file is refused with the format and the place, and creates nothing.
TEST(Formats, DamagedFilesAreRefusedWhereTheyBreak) {
    TempDir dir;
    const std::string src = dir.file("src");
    make1d(src, 0, 64);
    make2d(dir.file("m"), 2, 4096);
    std::string chn, rad, m4b, h5, iaea;
    ASSERT_EQ(vvExportFile(src.c_str(), dir.file("x.chn").c_str(), nullptr, 0), 0);
    ASSERT_EQ(vvExportFile(src.c_str(), dir.file("x.spe").c_str(), "radware", 0), 0);
    ASSERT_EQ(vvExportFile(dir.file("m").c_str(), dir.file("x.m4b").c_str(), nullptr, 0), 0);
    ASSERT_EQ(vvExportFile(src.c_str(), dir.file("x.h5").c_str(), nullptr, 0), 0);
    ASSERT_EQ(vvExportFile(src.c_str(), dir.file("i.spe").c_str(), nullptr, 0), 0);
    chn = bytesOf(dir.file("x.chn"));
    rad = bytesOf(dir.file("x.spe"));
    m4b = bytesOf(dir.file("x.m4b"));
    h5 = bytesOf(dir.file("x.h5"));
    iaea = bytesOf(dir.file("i.spe"));
    std::string bigChn = chn;
    bigChn[30] = char(0xff); // 65535+ channels declared
    bigChn[31] = char(0x7f);
    std::string bigRad = rad;
    // In radwareFile's layout the channel count is at byte 12 and the counts record's length at
    // byte 32. 800000000 is 4 × 200000000, so the framing stays consistent and only the size is
    // absurd.
    bigRad.replace(12, 4, le32(200000000));
    bigRad.replace(32, 4, le32(800000000));
    // Drops everything from 40 bytes before $ENER_FIT, then trims back to the last line end, so
    // the file ends on a whole line with counts missing.
    std::string iaeaCut = iaea.substr(0, iaea.find("$ENER_FIT") - 40);
    iaeaCut.resize(iaeaCut.rfind('\n') + 1);
    std::string iaeaBad = iaea;
    // Overwrites the first 4 characters after "$DATA:\n" with a channel range whose last channel
    // is far past any count.
    iaeaBad.replace(iaea.find("$DATA:\n") + 7, 4, "0 9999999999");
    const std::vector<uint32_t> few(256, 5);
    const std::string spc = spcFile(few), cnf = cnfFile(few);
    // Copies the bytes and writes `value` at `offset`, with a width given by its type:
    // uint16_t(999) writes two bytes.
    auto patched = [](const std::string& bytes, size_t offset, auto value) {
        Image i(0);
        i.bytes = bytes;
        i.put(offset, value);
        return i.bytes;
    };
    struct Case {
        const char* label;
        std::string bytes;
        const char* format;
        const char* why; // in the reason
    } cases[] = {
        {"chn cut in the header", chn.substr(0, 20), "chn", "chn file"},
        {"chn channels past the end", bigChn, nullptr, "channels declared at byte 30"},
        {"chn cut in the counts", chn.substr(0, 100), "chn", "byte 100"},
        {"radware too many channels", bigRad, nullptr, "byte 12"},
        {"radware cut in the counts", rad.substr(0, 100), nullptr, "present"},
        {"m4b row cut short", m4b.substr(0, m4b.size() - 3), "m4b", "row cut short"},
        {"hdf5 cut", h5.substr(0, h5.size() / 2), nullptr, "hdf5 file"},
        {"hdf5 only the signature", h5.substr(0, 8), nullptr, "hdf5 file"},
        {"iaea counts cut short", iaeaCut, nullptr, "cut short"},
        {"iaea absurd range", iaeaBad, nullptr, "line"},
        {"iaea letters among counts", "$SPEC_ID:\nx\n$DATA:\n0 2\n1\nfoo\n3\n", nullptr, "line 6"},
        {"n42 broken XML", std::string(kN42of2012).substr(0, 700), nullptr, "XML"},
        {"n42 zero run without a length",
         "<RadInstrumentData><Spectrum><ChannelData "
         "compressionCode=\"CountedZeroes\">1 0</ChannelData>"
         "</Spectrum></RadInstrumentData>",
         nullptr, "run of zeros"},
        {"n42 zero run beyond the limit",
         "<RadInstrumentData><Spectrum><ChannelData "
         "compressionCode=\"CountedZeroes\">0 1e12</ChannelData>"
         "</Spectrum></RadInstrumentData>",
         nullptr, "run of zeros"},
        {"spc cut in the first record", spc.substr(0, 100), "spc", "spc file"},
        {"spc cut in the counts", spc.substr(0, spc.size() - 10), nullptr,
         "channels declared at byte 64"},
        {"spc calibration record past the end", patched(spc, 34, uint16_t(999)), nullptr,
         "byte 34"},
        {"spc counts record past the end", patched(spc, 60, uint16_t(60000)), nullptr, "byte 60"},
        {"spc real counts not a number",
         patched(patched(spc, 2, int16_t(5)), 640 + 12, std::numeric_limits<float>::quiet_NaN()),
         nullptr, "byte 652: count is not a finite number"},
        {"cnf cut short in the directory", cnf.substr(0, 0x90), "cnf", "byte 144"},
        {"cnf cut short in its sections", cnf.substr(0, 0x300), "cnf", "byte 122"},
        {"cnf cut in the counts", cnf.substr(0, cnf.size() - 4), nullptr,
         "channels declared at byte 698"},
        {"cnf channels beyond the file", patched(cnf, 0x2ba, uint8_t(255)), nullptr,
         "65280 channels"},
        {"cnf section past the end", patched(cnf, 0x70 + 96 + 10, uint32_t(0x7fffffff)), nullptr,
         "byte 218"},
        {"cnf times past the end", patched(cnf, 0x224, uint16_t(0xffff)), nullptr, "byte 548"},
        {"text with a word", "1\n2\nthree\n", "text", "line 3"},
        {"csv channels out of order", "0,1\n2,1\n", "csv", "line 2"},
        {"empty", "", "text", "no counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case reuses the same names, so each refusal must leave no output for the next case
        // to trip over.
        const std::string file = dir.file("bad"), name = dir.file("out");
        writeBytes(file, c.bytes);
        EXPECT_NE(vvImportFile(file.c_str(), name.c_str(), c.format, 0, -1, 0), 0);
        EXPECT_NE(std::string(vvFormatReason()).find(c.why), std::string::npos) << vvFormatReason();
        // Refusal must not create the output spectrum.
        EXPECT_FALSE(exists(name));
    }
    // Nothing hidden is left behind either.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.file("").c_str()), closedir);
    // Any leftover entry beginning ".out" would be a partial output from a refused import.
    while (const dirent* e = readdir(d.get()))
        EXPECT_NE(std::string(e->d_name).compare(0, 4, ".out"), 0) << e->d_name;
}

// Counts a target cannot hold are refused naming the channel, or saturated when asked.
TEST(Formats, CountsBeyondTheTargetAreRefusedOrSaturated) {
    TempDir dir;
    const std::string f = dir.file("f");
    // 2.5 is fractional, -3 is negative and 70000 exceeds 16 bits.
    const float counts[4] = {1, 2.5f, -3, 70000};
    ASSERT_EQ(KAPcreate1dSpectrum(f.c_str(), 0, 4, 0, VORN_TYPE_FLOAT), 0);
    ASSERT_EQ(KAPwrite1dSpectrum(f.c_str(), 0, 4, counts, VORN_TYPE_FLOAT | VORN_HOST_ORDER), 0);
    const std::string chn = dir.file("f.chn");
    EXPECT_EQ(vvExportFile(f.c_str(), chn.c_str(), nullptr, 0), VV_FORMAT_CANNOT_HOLD);
    // The reason names the first count that cannot be held, channel 1.
    EXPECT_NE(std::string(vvFormatReason()).find("channel 1 holds 2.5"), std::string::npos)
        << vvFormatReason();
    EXPECT_FALSE(exists(chn));
    ASSERT_EQ(vvExportFile(f.c_str(), chn.c_str(), nullptr, VV_FORMAT_SATURATE), 0);
    ASSERT_EQ(vvImportFile(chn.c_str(), dir.file("g").c_str(), nullptr, 0, -1, 0), 0);
    // Saturation truncates 2.5 to 2 and raises -3 to 0. 70000 comes back unchanged.
    EXPECT_EQ(countsOf(dir.file("g")), (std::vector<float>{1, 2, 0, 70000}));

    // The same on import into a narrower type.
    const std::string txt = dir.file("t.txt");
    writeBytes(txt, "1\n2\n70000\n");
    // INT16 cannot hold 70000, so the import is refused unless saturation is asked for.
    EXPECT_EQ(vvImportFile(txt.c_str(), dir.file("h").c_str(), nullptr, 0, VORN_TYPE_INT16, 0),
              VV_FORMAT_CANNOT_HOLD);
    EXPECT_NE(std::string(vvFormatReason()).find("channel 2 holds 70000"), std::string::npos);
    EXPECT_FALSE(exists(dir.file("h")));
    ASSERT_EQ(vvImportFile(txt.c_str(), dir.file("h").c_str(), nullptr, 0, VORN_TYPE_INT16,
                           VV_FORMAT_SATURATE),
              0);
    // Saturation clamps 70000 to 32767, the INT16 maximum.
    EXPECT_EQ(countsOf(dir.file("h")), (std::vector<float>{1, 2, 32767}));
    EXPECT_EQ(shapeOf(dir.file("h")).type, VORN_TYPE_INT16);
}

// Import never replaces without force; export replaces a regular file only.
TEST(Formats, ReplacingIsAskedForAndOnlyRegularFilesAreReplaced) {
    TempDir dir;
    const std::string src = dir.file("src"), txt = dir.file("a.txt");
    make1d(src, 0, 16);
    writeBytes(txt, "5\n6\n");
    // Without force, an existing spectrum is refused and keeps its 16 channels.
    EXPECT_EQ(vvImportFile(txt.c_str(), src.c_str(), nullptr, 0, -1, 0), VV_FORMAT_EXISTS);
    EXPECT_EQ(shapeOf(src).ranges[0], 16);
    ASSERT_EQ(vvImportFile(txt.c_str(), src.c_str(), nullptr, 0, -1, VV_FORMAT_FORCE), 0);
    EXPECT_EQ(countsOf(src), (std::vector<float>{5, 6}));
    // Bytes 8 to 11 of the replaced spectrum hold "src" and a NUL.
    EXPECT_EQ(bytesOf(src).substr(8, 4), std::string("src\0", 4)) << "the header names it";
    // Not even with force over a file that is no spectrum.
    writeBytes(dir.file("notes"), "keep");
    // Force replaces only a spectrum, so a plain file is refused and keeps its bytes.
    EXPECT_NE(vvImportFile(txt.c_str(), dir.file("notes").c_str(), nullptr, 0, -1, VV_FORMAT_FORCE),
              0);
    EXPECT_EQ(bytesOf(dir.file("notes")), "keep");

    ASSERT_EQ(mkdir(dir.file("d.spe").c_str(), 0755), 0);
    // A directory as the target is refused.
    EXPECT_EQ(vvExportFile(src.c_str(), dir.file("d.spe").c_str(), nullptr, 0),
              VV_FORMAT_BAD_ARGUMENT);
    writeBytes(dir.file("target"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("l.spe").c_str()), 0);
    // A symlink is refused, and the file it points to is left as it was.
    EXPECT_EQ(vvExportFile(src.c_str(), dir.file("l.spe").c_str(), nullptr, 0),
              VV_FORMAT_BAD_ARGUMENT);
    EXPECT_EQ(bytesOf(dir.file("target")), "keep");
    writeBytes(dir.file("old.spe"), "old");
    // A regular file is replaced by the IAEA export.
    ASSERT_EQ(vvExportFile(src.c_str(), dir.file("old.spe").c_str(), nullptr, 0), 0);
    EXPECT_EQ(bytesOf(dir.file("old.spe")).compare(0, 9, "$SPEC_ID:"), 0);

    // Unknown names and formats that cannot hold the spectrum.
    EXPECT_EQ(vvExportFile(src.c_str(), dir.file("x.unknown").c_str(), nullptr, 0),
              VV_FORMAT_UNKNOWN);
    // An unknown format name is a bad argument, while an unknown extension gives
    // VV_FORMAT_UNKNOWN.
    EXPECT_EQ(vvExportFile(src.c_str(), dir.file("x").c_str(), "nonesuch", 0),
              VV_FORMAT_BAD_ARGUMENT);
    // Text export and .mat export of a 1-D spectrum are refused as unsupported.
    EXPECT_EQ(vvExportFile(src.c_str(), dir.file("x.txt").c_str(), nullptr, 0),
              VV_FORMAT_UNSUPPORTED);
    EXPECT_EQ(vvExportFile(src.c_str(), dir.file("x.mat").c_str(), nullptr, 0),
              VV_FORMAT_UNSUPPORTED);
    // A missing input file gives VV_FORMAT_SYSTEM.
    EXPECT_EQ(vvImportFile(dir.file("nothing").c_str(), dir.file("y").c_str(), nullptr, 0, -1, 0),
              VV_FORMAT_SYSTEM);
}

// An input file cut short and grown again by another process while it is imported: each import
// reads whole rows or refuses a short one, and never faults on bytes that went away.
TEST(Formats, InputCutShortMeanwhile) {
    TempDir dir;
    const std::string m = dir.file("m"), file = dir.file("m.m4b");
    // 128 rows of 4096 counts.
    make2d(m, 128, 4096);
    ASSERT_EQ(vvExportFile(m.c_str(), file.c_str(), nullptr, 0), 0);
    const off_t full = off_t(bytesOf(file).size());
    std::atomic<bool> done{false};
    // Flips the file between its full length and 3 × 16384 + 10 bytes, which is ten bytes past a
    // multiple of 4096 four-byte counts, until the imports are done.
    std::thread cutter([&] {
        const int fd = open(file.c_str(), O_WRONLY);
        for (int i = 0; !done; ++i)
            EXPECT_EQ(ftruncate(fd, i % 2 ? full : 3 * 16384 + 10), 0);
        // Restores the full length so the last import must succeed.
        EXPECT_EQ(ftruncate(fd, full), 0);
        close(fd);
    });
    for (int i = 0; i < 40; ++i) {
        const std::string name = dir.file("n" + std::to_string(i));
        if (vvImportFile(file.c_str(), name.c_str(), "m4b", 0, -1, 0) == 0) {
            // A successful import must hold all 128 rows.
            EXPECT_EQ(shapeOf(name).ranges[0], 128);
        } else {
            EXPECT_NE(std::string(vvFormatReason()).find("m4b file"), std::string::npos)
                << vvFormatReason();
            // A refused import names the format and creates nothing.
            EXPECT_FALSE(exists(name));
        }
    }
    // Stop the cutter and wait for it, so the file is whole before the last import.
    done = true;
    cutter.join();
    EXPECT_EQ(vvImportFile(file.c_str(), dir.file("whole").c_str(), "m4b", 0, -1, 0), 0)
        << vvFormatReason();
}

} // namespace
