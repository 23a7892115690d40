/*
 * test_peaks.cpp -- spectool's peaks, fit, calibrate and gate as users run them: from an
 * uncalibrated spectrum of known lines to its calibration and fitted peaks, the way back, and
 * gates of a matrix into new spectra.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "api/kapaccess.h"
#include "fixtures/specfile.h"
#include "tool/spectoolrun.h"

namespace {

using vorntest::SpecFile;
using vorntest::TempDir;

/* The number after "key": in a JSON text, from `from` on. */
double jsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    // The needle is the key in quotes plus a colon, key.size() + 3 characters, so strtod starts
    // right after it. For "fwhm" found at 10 the number is read from 17. strtod skips leading
    // blanks, so "fwhm": 2.3 also reads 2.3.
    const size_t at = json.find("\"" + key + "\":", from);
    // A missing key gives NaN, and EXPECT_NEAR against NaN always fails, so an absent field is
    // never mistaken for zero.
    if (at == std::string::npos) return NAN;
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

std::string calibrationText(const std::string& path) {
    // The buffer starts zeroed, so whatever the call leaves unwritten reads as an end of string.
    // The undo test relies on this when it expects "" for a file with no calibration.
    char buffer[256] = {};
    EXPECT_EQ(KAPreadCalibration(path.c_str(), 1, buffer), 0);
    return buffer;
}

// An energy e lies at channel (e - kOffset) / kGain. For 661.657 keV that is 658.657 / 0.4 =
// 1646.64.
const double kGain = 0.4, kOffset = 3.0; // keV per channel, keV
const double kLines[] = {661.657, 1173.228, 1332.492};

/* Cs-137 and Co-60 lines on a falling continuum, Poisson-sampled, uncalibrated. */
std::string sourceSpectrum(const TempDir& dir) {
    // The fixed seed makes the Poisson draws, and so the whole spectrum, the same on every run.
    std::mt19937_64 rng(60);
    std::vector<int32_t> counts(4096);
    for (int c = 0; c < 4096; ++c) {
        // The continuum is 2020 counts at channel 0 and falls to about 26 at channel 4095.
        double mean = 20 + 2000 * std::exp(-c / 700.0);
        for (double e : kLines) {
            // s converts a FWHM of 2.2 channels to a sigma of about 0.934, since FWHM = 2.3548
            // sigma for a Gaussian. The peaks test expects this 2.2 back.
            const double mu = (e - kOffset) / kGain, s = 2.2 / 2.3548;
            // 2.5066 is about sqrt(2 pi), so each Gaussian term integrates to 30000 counts, the
            // area the fit test checks.
            mean += 30000 * std::exp(-(c - mu) * (c - mu) / (2 * s * s)) / (s * 2.5066);
        }
        counts[size_t(c)] = int32_t(std::poisson_distribution<int>(mean)(rng));
    }
    // The spectrum is one-dimensional with base 0 and 4096 channels. The counts are 4-byte int32
    // values, which is type 5 in spectool's own info output.
    SpecFile f = SpecFile::make("source", {0}, {4096}, 5);
    f.setCounts(1, counts.data(), 4, counts.size());
    f.write(dir.file("source"));
    return dir.file("source");
}

} // namespace

TEST(SpectoolPeaks, FromUncalibratedToCalibratedFittedPeaksAndBack) {
    TempDir dir;
    const std::string s = sourceSpectrum(dir);
    // The plain run must print a table that mentions each peak's significance. The -json run below
    // gives the numbers.
    Result r = run(dir, {"peaks", s});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("significance"), std::string::npos);
    r = run(dir, {"peaks", s, "-json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the first "fwhm" in the output is checked. Before calibration it is in channels.
    EXPECT_NEAR(jsonNumber(r.out, "fwhm"), 2.2, 0.5);
    std::vector<double> positions;
    // Every "position" in the output is collected by searching again from one character past the
    // last match.
    for (size_t at = r.out.find("\"position\""); at != std::string::npos;
         at = r.out.find("\"position\"", at + 1))
        positions.push_back(jsonNumber(r.out, "position", at));
    ASSERT_EQ(positions.size(), 3u) << r.out;
    // Each known line must have exactly one position within a channel of it. This fails if a line
    // is missed and also if one is reported twice.
    for (double e : kLines) {
        int near = 0;
        for (double p : positions)
            near += std::abs(p - (e - kOffset) / kGain) < 1;
        EXPECT_EQ(near, 1) << e << ": " << r.out;
    }

    // Co60 gives the two 1 MeV lines and -lines adds the Cs-137 line. Together they give three
    // points for a gain and offset fit.
    r = run(dir, {"calibrate", s, "-source", "Co60", "-lines", "661.657"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("calibrate " + s + " -undo"), std::string::npos) << r.out;
    const std::string text = calibrationText(s);
    double a0 = 0, a1 = 0;
    // The calibration must read as "poly c0 c1", and its gain and offset must come back close to
    // kGain and kOffset.
    ASSERT_EQ(std::sscanf(text.c_str(), "poly %lf %lf", &a0, &a1), 2) << text;
    EXPECT_NEAR(a1, kGain, 0.001);
    EXPECT_NEAR(a0, kOffset, 0.5);

    // The fit now reports energies: each line where it belongs, within a tenth of the FWHM.
    for (double e : kLines) {
        // The window is 20 channels around the line. For 661.657 keV, mu = int(1646.64) = 1646, so
        // the fit runs over 1636 to 1656.
        const int mu = int((e - kOffset) / kGain);
        r = run(dir, {"fit", s, std::to_string(mu - 10), std::to_string(mu + 10), "-json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"converged\":true"), std::string::npos) << r.out;
        const size_t energy = r.out.find("\"energy\"");
        // The fitted energy must lie within a tenth of the FWHM in keV, 0.1 x 2.2 x 0.4 = 0.088
        // keV. The area must lie within 1000 counts of the 30000 the spectrum was made with.
        EXPECT_NEAR(jsonNumber(r.out, "value", energy), e, 0.1 * 2.2 * kGain) << r.out;
        EXPECT_NEAR(jsonNumber(r.out, "value", r.out.find("\"area\"")), 30000, 4 * 250);
    }
    // Channels 1640 to 1680 hold only the Cs-137 peak near 1646.6. It is fitted there as one peak
    // with a tail and a step term, and the report must show the tail.
    r = run(dir, {"fit", s, "1640", "1680", "-peaks", "1", "-tail", "-step"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tail: fraction"), std::string::npos) << r.out;

    // Undone, the calibration is what it was (none); undone again, it is back.
    r = run(dir, {"calibrate", s, "-undo"});
    // The first undo gives back the calibration the file had before calibrate, which was none. The
    // second undo swaps the text back in again.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calibrationText(s), "");
    r = run(dir, {"calibrate", s, "-undo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calibrationText(s), text);
}

TEST(SpectoolPeaks, FailuresSayWhy) {
    TempDir dir;
    const std::string s = sourceSpectrum(dir);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // When a case's expected text is "", find matches at position 0, so the -peaks 17 case checks
    // only the usage status 2.
    const Case cases[] = {
        {{"fit", s, "5000", "5100"}, 1, "not within the channels 0-4095"},
        {{"fit", s, "100", "90"}, 1, "not within"},
        {{"fit", s, "10", "100", "-peaks", "17"}, 2, ""},
        {{"calibrate", s}, 1, "give -source"},
        {{"calibrate", s, "-source", "Xx1"}, 1, "no calibration source"},
        {{"calibrate", s, "-lines", "1,abc"}, 1, "\"abc\" is no energy"},
        {{"calibrate", s, "-undo"}, 1, "keeps no replaced calibration"},
        {{"gate", s, dir.file("g"), "-x", "1:2"}, 1, "gates are set on 2-D spectra"},
        {{"peaks", dir.file("absent")}, 1, "0x3000"},
    };
    // Each failure must give its status and name its reason on standard error.
    for (const Case& c : cases) {
        const Result r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A spectrum of zeros has no peaks to fit.
    std::vector<int32_t> zeros(100, 0);
    // A spectrum of 100 channels, all zero, gives the fit nothing to work with, and fit must say
    // "no counts".
    SpecFile f = SpecFile::make("zeros", {0}, {100}, 5);
    f.setCounts(1, zeros.data(), 4, zeros.size());
    f.write(dir.file("zeros"));
    const Result r = run(dir, {"fit", dir.file("zeros"), "10", "90"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no counts"), std::string::npos) << r.err;
}

// png -fit draws each fitted peak's model (in red) over the bars; without -fit there is none.
TEST(SpectoolPeaks, PictureWithTheFits) {
    TempDir dir;
    const std::string s = sourceSpectrum(dir);
    // The lambda draws the spectrum with the extra arguments and counts the strongly red pixels in
    // the PNG that comes out.
    auto redPixels = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"png", s, dir.file("p.png")};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        cairo_surface_t* img = cairo_image_surface_create_from_png(dir.file("p.png").c_str());
        EXPECT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
        const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
        const int stride = cairo_image_surface_get_stride(img);
        const unsigned char* data = cairo_image_surface_get_data(img);
        int red = 0;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                uint32_t px;
                // memcpy avoids an unaligned uint32 read. Cairo stores an ARGB32 pixel as one
                // native-endian 32-bit word, so these shifts give red, green and blue on either
                // byte order.
                std::memcpy(&px, data + row * stride + col * 4, 4);
                const int r8 = (px >> 16) & 0xff, g8 = (px >> 8) & 0xff, b8 = px & 0xff;
                red += r8 > 180 && g8 < 90 && b8 < 90;
            }
        cairo_surface_destroy(img);
        return red;
    };
    // Without -fit not one pixel may pass the red test. With -fit the drawn models must give more
    // than 30.
    EXPECT_EQ(redPixels({}), 0);
    EXPECT_GT(redPixels({"-fit"}), 30);
}

// x in 10..14, y in 0..3, count = 100 x + y: a gate on x minus a scaled background gate, a gate
// on y, a total projection, and OUT refused when it exists unless forced.
TEST(SpectoolGate, GatesAndProjectionsIntoNewSpectra) {
    TempDir dir;
    std::vector<int32_t> counts;
    // The counts are appended with x outer and y inner, the row-major order SpecFile expects. Cell
    // (x, y) holds 100 x + y, so every value shows its own channel.
    for (int x = 10; x <= 14; ++x)
        for (int y = 0; y < 4; ++y)
            counts.push_back(100 * x + y);
    SpecFile f = SpecFile::make("m", {10, 0}, {5, 4}, 5);
    f.setCounts(1, counts.data(), 4, counts.size());
    f.write(dir.file("m"));
    // Only the y axis, dimension 2, is calibrated. A gate on x turns that axis into the 1-D
    // result, and the check below expects the text there as calibration 1.
    KAPwriteCalibration(dir.file("m").c_str(), 2, "poly 0 2");
    auto read = [](const std::string& path, int base, int range) {
        std::vector<float> v(static_cast<size_t>(range));
        const int ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        // All eight entries, one for each possible dimension, are set to 1 before each read, so
        // the read returns the channels one by one.
        KAPsetDefaultCompression(ones);
        EXPECT_EQ(KAPread1dSpectrum(path.c_str(), base, range, v.data(), VORN_TYPE_FLOAT), 0);
        return v;
    };
    // The gate covers x = 11 and 12, two channels, and the background covers x = 14, one channel,
    // so the background is scaled by 2. At y = 0 this gives 1100 + 1200 - 2 x 1400 = -500.
    Result r = run(dir, {"gate", dir.file("m"), dir.file("gx"), "-x", "11:12", "-bg", "14:14"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = read(dir.file("gx"), 0, 4);
    for (int y = 0; y < 4; ++y)
        EXPECT_FLOAT_EQ(v[size_t(y)], (1100 + y) + (1200 + y) - 2 * (1400 + y));
    EXPECT_EQ(calibrationText(dir.file("gx")), "poly 0 2");

    // gx exists from the x gate, so writing it again is refused and the message points to -force.
    r = run(dir, {"gate", dir.file("m"), dir.file("gx"), "-y", "1:2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-force"), std::string::npos);
    r = run(dir, {"gate", dir.file("m"), dir.file("gx"), "-y", "1:2", "-force"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The y gate 1:2 sums y = 1 and 2 for each x, so each result lies on the x axis with base 10.
    // At x = 10 that is 1001 + 1002 = 2003.
    v = read(dir.file("gx"), 10, 5);
    for (int x = 0; x < 5; ++x)
        EXPECT_FLOAT_EQ(v[size_t(x)], 2 * 100 * (10 + x) + 3);

    r = run(dir, {"gate", dir.file("m"), dir.file("px"), "-project", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The projection sums all four y for each x, giving 4 x 100 x + (0+1+2+3). At x = 10 that is
    // 4006.
    v = read(dir.file("px"), 10, 5);
    EXPECT_FLOAT_EQ(v[0], 4 * 1000 + 6);

    // The refused gates are one starting below the base of 10, one reversed, one with no gate at
    // all, and one whose output is its own input even with -force.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"gate", dir.file("m"), dir.file("o"), "-x", "9:11"},
          std::vector<std::string>{"gate", dir.file("m"), dir.file("o"), "-x", "12:11"},
          std::vector<std::string>{"gate", dir.file("m"), dir.file("o")},
          std::vector<std::string>{"gate", dir.file("m"), dir.file("m"), "-x", "11:11",
                                   "-force"}}) {
        r = run(dir, bad);
        EXPECT_EQ(r.status, 1) << bad.back() << r.err;
    }
}
