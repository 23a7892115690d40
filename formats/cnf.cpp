// cnf -- Canberra CNF, read only, little-endian.  A directory of sections from byte 0x70,
// 48 bytes an entry, ends at an id of 0:
//
//   +0   uint32  id: 0x12000 parameters, 0x12001 sample, 0x12005 counts
//   +10  uint32  file offset of the section
//
//   parameters at P: P+0x22 uint16 c, P+0x24 uint16 t, P+0xBA uint8 channels / 256
//     energy calibration at P + 0x30 + c: +0x44 four PDP-11 floats, a b c d
//     times at P + 0x30 + t: +1 start, 100 ns ticks since 1858-11-17 00:00 (uint64);
//                            +9 real and +17 live time, 100 ns ticks, bitwise negated (int64)
//   sample at S: S+0x30 char[64] title
//   counts at D: D+0x200 uint32 per channel; the first two hold the times, not counts
// Each section starts with its id again.  The calibration numbers the channels from 1, and so
// does the spectrum made of the file.
#include "formats/value.h"

namespace vvfmt {

namespace {

constexpr size_t kDirectory = 0x70, kEntry = 48, kMostSections = 64;
constexpr uint32_t kParameters = 0x12000, kSample = 0x12001, kCounts = 0x12005;

// DEC's 32-bit float: the high word first, each word little-endian; exponent excess 128 and
// a hidden bit before the binary point, so 0.5 <= mantissa < 1.
double pdp11(const unsigned char* p) {
    const uint32_t bits = uint32_t(p[1]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[3]) << 8 | p[2];
    const int exponent = int(bits >> 23 & 0xff);
    if (exponent == 0) return 0;
    const double mantissa = double((bits & 0x7fffff) | 0x800000) / double(1 << 24);
    return std::ldexp(bits >> 31 ? -mantissa : mantissa, exponent - 128);
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilOfDays(int64_t days, Civil& c) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    c.day = int(doy - (153 * mp + 2) / 5 + 1);
    c.month = int(mp < 10 ? mp + 3 : mp - 9);
    c.year = int(yoe + era * 400 + (c.month <= 2));
}

// A region of `need` bytes at `base + 0x30 + the uint16 at base + at`, within the file.
bool pointed(const unsigned char* data, size_t size, size_t base, size_t at, size_t need,
             size_t& region, Messages& m) {
    region = base + 0x30 + loadLE<uint16_t>(data + base + at);
    if (region > size || size - region < need)
        return fail(
            m, byteError(base + at, "points past the end (" + std::to_string(size) + " bytes)"));
    return true;
}

} // namespace

bool sniff_cnf(const unsigned char* data, size_t size) {
    return size >= kDirectory + kEntry &&
           (loadLE<uint32_t>(data + kDirectory) & ~0xfffu) == 0x12000;
}

bool read_cnf(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
              Messages& m) {
    size_t parameters = 0, sample = 0, counts = 0;
    size_t entry = kDirectory;
    // Up to an id of 0, or until the three sections read here are found: the first of each.
    for (size_t i = 0; i < kMostSections && !(parameters && sample && counts);
         ++i, entry += kEntry) {
        if (entry + kEntry > size) {
            if (i > 0) break;
            return fail(m, byteError(size, "cut short in the directory"));
        }
        const uint32_t id = loadLE<uint32_t>(data + entry);
        if (id == 0) break;
        size_t* section = id == kParameters ? &parameters
                          : id == kSample   ? &sample
                          : id == kCounts   ? &counts
                                            : nullptr;
        if (!section || *section) continue;
        // Every field read here lies within 0x200 bytes of its section's start.
        const size_t offset = loadLE<uint32_t>(data + entry + 10);
        if (offset > size || size - offset < 0x200)
            return fail(m, byteError(entry + 10, "section at " + std::to_string(offset) +
                                                     " lies past the end (" + std::to_string(size) +
                                                     " bytes)"));
        *section = offset;
    }
    if (!parameters) return fail(m, byteError(entry, "directory ends without a parameter section"));
    if (!counts) return fail(m, byteError(entry, "directory ends without a section of counts"));

    const size_t n = size_t(data[parameters + 0xba]) * 256;
    if (n == 0) return fail(m, byteError(parameters + 0xba, "no channels"));
    const size_t first = counts + 0x200;
    if ((size - first) / 4 < n)
        return fail(m, byteError(size, std::to_string(n) + " channels declared at byte " +
                                           std::to_string(parameters + 0xba) + ", " +
                                           std::to_string((size - first) / 4) + " present"));

    size_t times = 0, calibration = 0;
    if (!pointed(data, size, parameters, 0x24, 25, times, m) ||
        !pointed(data, size, parameters, 0x22, 0x54, calibration, m))
        return false;

    value.dimensions = 1;
    value.bases[0] = 1;
    value.ranges[0] = int(n);
    value.allocate(KAP_TYPE_UINT32, n);
    uint32_t* out = value.as<uint32_t>();
    copyElements(data + first, n, false, out);
    if (out[0] || out[1])
        m.notes.push_back(byteError(first, "channels 1 and 2 (" + std::to_string(out[0]) + ", " +
                                               std::to_string(out[1]) +
                                               ") hold no counts: read as 0"));
    out[0] = out[1] = 0;

    auto duration = [&](size_t at) {
        const int64_t ticks = ~loadLE<int64_t>(data + at);
        return ticks >= 0 ? double(ticks) * 1e-7 : NAN;
    };
    value.realTime = duration(times + 9);
    value.liveTime = duration(times + 17);
    const uint64_t start = loadLE<uint64_t>(data + times + 1);
    // 1858-11-17 is 40587 days before 1970-01-01; years past 9999 are no start.
    constexpr uint64_t kTicksPerDay = 864000000000;
    if (start != 0 && start / kTicksPerDay < 40587 + 2932897) {
        Civil c;
        const uint64_t day = start / kTicksPerDay, within = start % kTicksPerDay;
        civilOfDays(int64_t(day) - 40587, c);
        c.hour = int(within / 36000000000);
        c.minute = int(within / 600000000 % 60);
        c.second = double(within % 600000000) * 1e-7;
        value.start = isoText(c);
    }

    auto& cal = value.calibration[0];
    for (size_t i = 0; i < 4; ++i)
        cal.push_back(pdp11(data + calibration + 0x44 + 4 * i));
    while (!cal.empty() && cal.back() == 0)
        cal.pop_back();

    if (sample) value.title = fieldText(data + sample + 0x30, 64);
    return true;
}

} // namespace vvfmt
