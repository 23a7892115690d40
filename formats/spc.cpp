// spc -- Ortec SPC, read only: 128-byte records, numbered from 1, little-endian.  Record 1
// points at the others:
//
//   0  int16   1               2  int16  1: uint32 counts, 5: float32 counts
//   8  int16   acquisition record           10 int16  sample description record
//   12 int16   detector description record  34 int16  energy calibration record
//   60 int16   first record of the counts   64 uint16 number of channels
//   66 uint16  first channel                90 float32 real time, s   94 float32 live time, s
//
//   acquisition record: +16 "DD-MMM-YY" and a century flag ('1': 2000s), +28 "HH:MM:SS"
//   sample and detector description records: text, 64 bytes at most
//   calibration record: +20 float32 energy a b c
// A pointer of 0 means the record is absent; any other must lie within the file.
#include "formats/value.h"

namespace vvfmt {

namespace {

constexpr size_t kRecord = 128;
constexpr size_t kDescription = 64;

// The byte offset of the record a pointer at `at` names, or false when it is absent or does
// not leave `need` bytes within the file (that refusal recorded).
bool record(const unsigned char* data, size_t size, size_t at, size_t need, size_t& offset,
            Messages& m, bool& present) {
    const size_t number = loadLE<uint16_t>(data + at);
    present = number != 0;
    if (!present) return true;
    offset = (number - 1) * kRecord;
    if (offset > size || size - offset < need)
        return fail(m, byteError(at, "record " + std::to_string(number) + " lies past the end (" +
                                         std::to_string(size) + " bytes)"));
    return true;
}

// "DD-MMM-YY?" and "HH:MM:SS" into an ISO start; empty when either is unreadable.
std::string startOf(const unsigned char* date, const unsigned char* time) {
    Civil c;
    int year = 0, second = 0;
    c.month = monthOf(date + 3);
    if (!c.month || !fixedDigits(date, 2, c.day) || !fixedDigits(date + 7, 2, year) ||
        !fixedDigits(time, 2, c.hour) || !fixedDigits(time + 3, 2, c.minute) ||
        !fixedDigits(time + 6, 2, second))
        return "";
    // The flag marks the 2000s; files without one are taken as of the years around 2000.
    c.year = year + (date[9] == '1' || (date[9] != '0' && year < 70) ? 2000 : 1900);
    c.second = second;
    if (c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || second > 60) return "";
    return isoText(c);
}

} // namespace

bool sniff_spc(const unsigned char* data, size_t size) {
    if (size < kRecord || loadLE<int16_t>(data) != 1) return false;
    const int16_t kind = loadLE<int16_t>(data + 2);
    return (kind == 1 || kind == 5) && loadLE<uint16_t>(data + 60) >= 2;
}

bool read_spc(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
              Messages& m) {
    if (size < kRecord) return fail(m, byteError(size, "cut short inside the first record"));
    if (loadLE<int16_t>(data) != 1) return fail(m, byteError(0, "not 1: no SPC file"));
    const int16_t kind = loadLE<int16_t>(data + 2);
    if (kind != 1 && kind != 5)
        return fail(m, byteError(2, "file type " + std::to_string(kind) +
                                        ": only integer (1) and real (5) spectra are read"));
    const size_t n = loadLE<uint16_t>(data + 64);
    if (n == 0) return fail(m, byteError(64, "no channels"));
    size_t at = 0;
    bool present = false;
    if (!record(data, size, 60, 0, at, m, present)) return false;
    if (!present) return fail(m, byteError(60, "no record of counts"));
    if ((size - at) / 4 < n)
        return fail(m, byteError(size, std::to_string(n) + " channels declared at byte 64, " +
                                           std::to_string((size - at) / 4) + " present"));
    value.dimensions = 1;
    value.bases[0] = loadLE<uint16_t>(data + 66);
    value.ranges[0] = int(n);
    if (kind == 5)
        for (size_t i = 0; i < n; ++i)
            if (!std::isfinite(loadLE<float>(data + at + 4 * i)))
                return fail(m, byteError(at + 4 * i, "count is not a finite number"));
    value.take<uint32_t>(kind == 1 ? KAP_TYPE_UINT32 : KAP_TYPE_FLOAT32, data + at, n, false);

    const float real = loadLE<float>(data + 90), live = loadLE<float>(data + 94);
    if (std::isfinite(real) && real >= 0) value.realTime = double(real);
    if (std::isfinite(live) && live >= 0) value.liveTime = double(live);

    if (!record(data, size, 8, 38, at, m, present)) return false;
    if (present) {
        value.start = startOf(data + at + 16, data + at + 28);
        if (value.start.empty() && data[at + 16] != 0 && data[at + 16] != ' ')
            m.notes.push_back(byteError(at + 16, "start date not understood: left out"));
    }
    if (!record(data, size, 10, kDescription, at, m, present)) return false;
    if (present) value.title = fieldText(data + at, kDescription);
    if (!record(data, size, 12, kDescription, at, m, present)) return false;
    if (present) value.detector = fieldText(data + at, kDescription);
    if (!record(data, size, 34, 32, at, m, present)) return false;
    if (present) {
        auto& cal = value.calibration[0];
        for (size_t i = 0; i < 3; ++i)
            cal.push_back(double(loadLE<float>(data + at + 20 + 4 * i)));
        while (!cal.empty() && cal.back() == 0)
            cal.pop_back();
        for (double c : cal)
            if (!std::isfinite(c)) cal.clear();
    }
    return true;
}

} // namespace vvfmt
