// chn -- Ortec CHN, little-endian: a 32-byte header, uint32 counts, and a 512-byte trailer.
//
//   0  int16   -1
//   2  uint16  MCA number      4  uint16 segment      6  char[2] start seconds "SS"
//   8  uint32  real time, 20 ms ticks                12  uint32 live time, 20 ms ticks
//  16  char[8] start date "DDMMMYY" and a century flag ('1': 2000s)
//  24  char[4] start time "HHMM"
//  28  uint16  first channel      30  uint16 number of channels
//  32  uint32  counts[n]
//  trailer: int16 -102 (or -101), int16 0, float32 energy a b c, float32 FWHM a b c,
//           228 reserved, uint8 length + char[63] detector, uint8 length + char[63] sample,
//           128 reserved
#include "formats/value.h"

#include <cstdio>

namespace vvfmt {

namespace {

// The counts start at byte 32, where the header ends; the trailer after the counts is 512 bytes,
// with the detector text at 256 and the sample text at 320 within it.
constexpr size_t kHeader = 32, kTrailer = 512;

// Reads a length-prefixed text: the byte at p gives the length, clipped to room so that a large
// length byte cannot reach past the field, and the text after it is trimmed.
std::string fixedText(const unsigned char* p, size_t room) {
    const size_t n = std::min<size_t>(p[0], room);
    return trim(std::string(reinterpret_cast<const char*>(p + 1), n));
}

} // namespace

// Takes a file as CHN when its whole header is present and its first int16 is -1, the same two
// tests read_chn makes before reading.
bool sniff_chn(const unsigned char* data, size_t size) {
    return size >= kHeader && loadLE<int16_t>(data) == -1;
}

bool read_chn(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
              Messages& m) {
    if (size < kHeader) return fail(m, byteError(size, "cut short inside the 32-byte header"));
    if (loadLE<int16_t>(data) != -1) return fail(m, byteError(0, "not -1: no CHN file"));
    // Channel count and first channel are uint16, so a CHN spectrum holds at most 65535 channels;
    // write_chn refuses anything past these limits.
    const size_t n = loadLE<uint16_t>(data + 30);
    const size_t first = loadLE<uint16_t>(data + 28);
    if (n == 0) return fail(m, byteError(30, "no channels"));
    // Each channel takes 4 bytes: 1024 channels need 32 + 4096 = 4128 bytes, and a 4000-byte file
    // reports (4000 - 32) / 4 = 992 present.
    if (kHeader + 4 * n > size)
        return fail(m, byteError(size, std::to_string(n) + " channels declared at byte 30, " +
                                           std::to_string((size - kHeader) / 4) + " present"));
    value.dimensions = 1;
    value.bases[0] = int(first);
    value.ranges[0] = int(n);
    value.take<uint32_t>(KAP_TYPE_UINT32, data + kHeader, n, false);
    // Times count 20 ms ticks, 50 a second: 15000 ticks read as 300 s.
    value.realTime = loadLE<uint32_t>(data + 8) / 50.0;
    value.liveTime = loadLE<uint32_t>(data + 12) / 50.0;

    // The start: "DDMMMYY1" "HHMM" and "SS"; left out, with a note, when unreadable.
    int day, year, hour, minute, second;
    // monthOf gives 0 for an unknown name, failing the test below; fixedDigits reads blanks as
    // zeros, so a header written without a start (12 spaces) fails only at the month, and since
    // byte 16 is a space it adds no note.
    const int month = monthOf(data + 18);
    if (fixedDigits(data + 16, 2, day) && month && fixedDigits(data + 21, 2, year) &&
        fixedDigits(data + 24, 2, hour) && fixedDigits(data + 26, 2, minute) &&
        fixedDigits(data + 6, 2, second)) {
        Civil c;
        // The byte after the two-digit year picks the century: '1' gives 2000 + YY, any other byte
        // 1900 + YY.
        c.year = year + (data[23] == '1' ? 2000 : 1900);
        c.month = month;
        c.day = day;
        c.hour = hour;
        c.minute = minute;
        c.second = second;
        // Digits that parse but lie out of range, such as hour 25, leave the start out without a
        // note.
        if (day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 61)
            value.start = isoText(c);
    } else if (data[16] != 0 && data[16] != ' ') {
        m.notes.push_back("start date at byte 16 not understood: left out");
    }

    const size_t t = kHeader + 4 * n;
    if (size >= t + kTrailer) {
        const int16_t kind = loadLE<int16_t>(data + t);
        // -102 carries three energy terms and -101 two; any other kind leaves calibration,
        // detector and title unset, without a note.
        if (kind == -102 || kind == -101) {
            const int terms = kind == -102 ? 3 : 2;
            auto& cal = value.calibration[0];
            for (int i = 0; i < terms; ++i)
                cal.push_back(double(loadLE<float>(data + t + 4 + 4 * size_t(i))));
            // Trailing zero terms are dropped, so a, b, 0 becomes a, b; an all-zero set shrinks to
            // one 0, which is then cleared, and any non-finite term clears the whole calibration.
            while (cal.size() > 1 && cal.back() == 0)
                cal.pop_back();
            if (cal.size() == 1 && cal[0] == 0) cal.clear();
            for (double c : cal)
                if (!std::isfinite(c)) cal.clear();
            value.detector = fixedText(data + t + 256, 63);
            value.title = fixedText(data + t + 320, 63);
        }
    } else if (size > t) {
        m.notes.push_back(byteError(t, "trailer cut short: calibration and descriptions left out"));
    }
    return true;
}

// Every check that can refuse the spectrum, the count conversion included, comes before the first
// byte is appended to o.bytes.
bool write_chn(const Value& v, const WriteOptions& options, Output& o, Messages& m) {
    if (v.dimensions != 1) return fail(m, "holds 1-D spectra only");
    if (v.ranges[0] > 65535) return fail(m, "holds at most 65535 channels");
    if (v.bases[0] < 0 || v.bases[0] > 65535) return fail(m, "holds first channels 0 to 65535");
    std::vector<uint32_t> scratch;
    // When the counts are not already uint32 they are converted into scratch; a null return means
    // a count did not fit with saturation off, and m.error then says which.
    const uint32_t* counts = countsAs(v, options.saturate, scratch, m, "CHN (uint32)");
    if (!counts) return false;
    const size_t n = v.channels();
    std::string& out = o.bytes;
    storeLE<int16_t>(out, -1);
    // MCA number and segment are both written as 1.
    storeLE<uint16_t>(out, 1);
    storeLE<uint16_t>(out, 1);
    Civil c;
    // Only a parsable start from 1900 to 2099 is written, the span the century flag can express.
    const bool start = !v.start.empty() && parseIso(v.start, c) && c.year >= 1900 && c.year < 2100;
    if (!v.start.empty() && !start) m.notes.push_back("start time " + v.start + " left out");
    if (start && (!c.zone.empty() || c.second != std::floor(c.second)))
        m.notes.push_back("start time: fractions of seconds and the zone are left out");
    char field[16];
    std::snprintf(field, sizeof field, "%02d", start ? int(c.second) : 0);
    out.append(field, 2);
    // Converts seconds to 20 ms ticks: 12.345 s is 617.25 ticks, rounded to 617 with a note since
    // 617 / 50 = 12.34; negatives clamp to 0 and values past the uint32 range to its maximum.
    auto ticks = [&](double seconds, const char* what) {
        if (std::isnan(seconds)) {
            m.notes.push_back(std::string(what) + " unknown: written as 0");
            return uint32_t(0);
        }
        const double t = std::round(seconds * 50);
        if (t / 50 != seconds)
            m.notes.push_back(std::string(what) + " " + formatNumber(seconds) +
                              " s: rounded to 20 ms");
        return uint32_t(std::min(std::max(t, 0.0), 4294967295.0));
    };
    storeLE<uint32_t>(out, ticks(v.realTime, "real time"));
    storeLE<uint32_t>(out, ticks(v.liveTime, "live time"));
    if (start) {
        // Eight bytes: two-digit day, three-letter month, two-digit year and the century flag
        // read_chn looks for at byte 23.
        std::snprintf(field, sizeof field, "%02d%s%02d%c", c.day, kMonthNames[c.month - 1],
                      c.year % 100, c.year >= 2000 ? '1' : '0');
        out.append(field, 8);
        std::snprintf(field, sizeof field, "%02d%02d", c.hour, c.minute);
        out.append(field, 4);
    } else {
        // No start: blanks for date and time, which read_chn turns back into no start without a
        // note.
        out.append(12, ' ');
    }
    storeLE<uint16_t>(out, uint16_t(v.bases[0]));
    storeLE<uint16_t>(out, uint16_t(v.ranges[0]));
    o.appendLE(counts, n, scratch.empty());

    std::string trailer;
    // Kind -102 with three energy terms, missing terms written as 0; read_chn drops those trailing
    // zeros again.
    storeLE<int16_t>(trailer, -102);
    storeLE<int16_t>(trailer, 0);
    const auto& cal = v.calibration[0];
    if (cal.size() > 3) m.notes.push_back("calibration: terms past x^2 left out");
    for (size_t i = 0; i < 3; ++i) {
        const float f = i < cal.size() ? float(cal[i]) : 0.0f;
        // A note when float cannot hold the term exactly: 0.5 passes, 0.1 gets one.
        if (i < cal.size() && double(f) != cal[i])
            m.notes.push_back("calibration: coefficient " + formatNumber(cal[i]) +
                              " rounded to 32 bits");
        storeLE<float>(trailer, f);
    }
    // Zeros for the FWHM terms and the reserved bytes up to 256, where the detector field starts.
    trailer.resize(256, '\0');
    // One 64-byte field: the length byte, at most 63 bytes of text and zero padding, so the
    // detector lands at 256 and the title at 320, where read_chn looks for them.
    auto described = [&](const std::string& text, const char* what) {
        if (text.size() > 63) m.notes.push_back(std::string(what) + " cut to 63 bytes");
        const size_t k = std::min<size_t>(text.size(), 63);
        trailer += char(k);
        trailer += text.substr(0, k);
        trailer.append(63 - k, '\0');
    };
    described(v.detector, "detector");
    described(v.title, "title");
    trailer.resize(kTrailer, '\0');
    out += trailer;
    return true;
}

} // namespace vvfmt
