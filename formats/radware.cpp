// radware -- RadWare's spectra and matrices, in the byte order of the host that wrote them.
//
// 1-D .spe: two Fortran unformatted records, each framed by its length in bytes before and
// after: (24) char name[8], int32 channels, int32 1, int32 1, int32 1 (24), then
// (4 n) float32 counts[n] (4 n).  The first length tells the byte order.
// .mat / .m4b / .spn: no header; rows of 4096 channels, int16 (.mat) or int32, little-endian.
#include "formats/value.h"

namespace vvfmt {

namespace {

// Each matrix row is this many channels: reading needs the file to be whole rows of it, and
// writing pads narrower rows out to it.
constexpr size_t kRow = 4096;

} // namespace

// A header-only sniff: 36 bytes cover the 32-byte first record (4 + 24 + 4) plus the counts'
// record's opening length.
bool sniff_radware(const unsigned char* data, size_t size) {
    if (size < 36) return false;
    // If the first word does not read as 24 little-endian, the file is taken as big-endian, and
    // word(0) below confirms it: 00 00 00 18 reads as 0x18000000 little-endian, then as 24
    // big-endian.
    const bool big = loadLE<uint32_t>(data) != 24;
    auto word = [&](size_t at) {
        return big ? loadBE<uint32_t>(data + at) : loadLE<uint32_t>(data + at);
    };
    // Byte 28 is the first record's closing length, byte 12 the channel count (after the length
    // and the 8-byte name), and byte 32 must be 4 bytes per channel; widening to 64 bits keeps 4 n
    // from wrapping when n is 2^30 or more.
    return word(0) == 24 && word(28) == 24 && word(32) == 4 * uint64_t(word(12));
}

bool read_radware(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
                  Messages& m) {
    // The checks run in file order, so each failure names the first byte that is wrong or missing.
    if (size < 32) return fail(m, byteError(size, "cut short inside the first record"));
    const bool big = loadLE<uint32_t>(data) != 24;
    auto word = [&](size_t at) {
        return big ? loadBE<uint32_t>(data + at) : loadLE<uint32_t>(data + at);
    };
    if (word(0) != 24) return fail(m, byteError(0, "first record is not 24 bytes long"));
    if (word(28) != 24) return fail(m, byteError(28, "first record's closing length is not 24"));
    const uint32_t n = word(12);
    // A zero count is refused here, so the reads past this point never see an empty spectrum.
    if (n == 0 || n > kMaxChannels)
        return fail(m, byteError(12, std::to_string(n) + " channels: none or too many"));
    if (size < 36) return fail(m, byteError(size, "cut short before the counts' record"));
    if (word(32) != 4 * uint64_t(n))
        return fail(m, byteError(32, "counts' record of " + std::to_string(word(32)) +
                                         " bytes for " + std::to_string(n) + " channels"));
    // Where the counts end and the closing length starts: for 4096 channels, 36 + 16384 = 16420,
    // so the file needs at least 16424 bytes.
    const size_t end = 36 + 4 * size_t(n);
    if (size < end + 4)
        return fail(m, byteError(size, std::to_string(n) + " channels declared at byte 12, " +
                                           std::to_string((size - 36) / 4) + " present"));
    if (word(end) != 4 * uint64_t(n))
        return fail(m, byteError(end, "counts' record's closing length differs"));
    value.dimensions = 1;
    value.ranges[0] = int(n);
    // The counts are float32 in the byte order found from the first word, and `big` tells take to
    // swap them.
    value.take<float>(KAP_TYPE_FLOAT32, data + 36, n, big);
    std::string name(reinterpret_cast<const char*>(data + 4), 8);
    // The 8-byte name is cut at its first NUL, then trimmed of the padding.
    name.resize(strnlen(name.c_str(), 8));
    value.title = trim(name);
    return true;
}

// Always writes little-endian, with the framing that read_radware expects.
bool write_radware(const Value& v, const WriteOptions& options, Output& o, Messages& m) {
    if (v.dimensions != 1)
        return fail(m, "RadWare .spe holds 1-D spectra only (.mat and .m4b hold matrices)");
    std::vector<float> scratch;
    const float* counts = countsAs(v, options.saturate, scratch, m, "RadWare .spe (float)");
    if (!counts) return false;
    const size_t n = v.channels();
    // Compares every channel's float with its original value, but notes only the first one that
    // differs, then stops.
    visitCounts(v, [&](const auto* in) {
        for (size_t i = 0; i < n; ++i)
            if (double(counts[i]) != double(in[i])) {
                m.notes.push_back("channel " + std::to_string(v.bases[0] + long(i)) +
                                  " and maybe others rounded to 32-bit floats");
                return;
            }
    });
    std::string& out = o.bytes;
    storeLE<uint32_t>(out, 24);
    std::string name = v.title.substr(0, 8);
    if (v.title.size() > 8) m.notes.push_back("title cut to 8 bytes");
    // The name is padded with spaces to exactly 8 bytes, so the first record stays 24 bytes long.
    name.resize(8, ' ');
    out += name;
    for (uint32_t w : {uint32_t(n), 1u, 1u, 1u})
        storeLE<uint32_t>(out, w);
    storeLE<uint32_t>(out, 24);
    storeLE<uint32_t>(out, uint32_t(4 * n));
    o.appendLE(counts, n, scratch.empty());
    storeLE<uint32_t>(out, uint32_t(4 * n));
    // The first channel number is not stored, so a spectrum starting at channel 100 reads back
    // starting at 0.
    if (v.bases[0] != 0)
        m.notes.push_back("first channel " + std::to_string(v.bases[0]) +
                          ": RadWare counts from 0");
    if (!std::isnan(v.liveTime) || !std::isnan(v.realTime) || !v.start.empty() ||
        !v.calibration[0].empty() || !v.detector.empty())
        m.notes.push_back(
            "times, start, calibration and detector left out: RadWare .spe holds none");
    return true;
}

template <class Elem>
static bool readRows(const unsigned char* data, size_t size, Value& value, Messages& m) {
    // The row size in bytes is 8192 for int16 and 16384 for int32.
    const size_t row = kRow * sizeof(Elem);
    if (size == 0) return fail(m, "empty file");
    // A 10000-byte .mat file holds one whole 8192-byte row, so the failure points at byte 8192.
    if (size % row != 0)
        return fail(m, byteError(size - size % row,
                                 "a row cut short: the file is " + std::to_string(size) +
                                     " bytes, not whole rows of " + std::to_string(row)));
    const size_t rows = size / row;
    if (rows * kRow > kMaxChannels) return fail(m, std::to_string(rows) + " rows are too many");
    value.dimensions = 2;
    value.ranges[0] = int(rows);
    value.ranges[1] = int(kRow);
    // Matrices are read as little-endian whatever the host, unlike the .spe reader.
    value.take<Elem>(kTypeOf<Elem>, data, rows * kRow, false);
    return true;
}

template <class Elem>
static bool writeRows(const Value& v, const WriteOptions& options, Output& o, Messages& m) {
    const char* what = sizeof(Elem) == 2 ? "RadWare .mat (int16)" : "RadWare .m4b (int32)";
    if (v.dimensions != 2) return fail(m, std::string(what) + " holds matrices only");
    // Wider rows are refused, because cutting them would lose counts.
    if (size_t(v.ranges[1]) > kRow)
        return fail(m, std::string(what) + " rows hold 4096 channels, not " +
                           std::to_string(v.ranges[1]));
    std::vector<Elem> scratch;
    const Elem* counts = countsAs(v, options.saturate, scratch, m, what);
    if (!counts) return false;
    const size_t rows = size_t(v.ranges[0]), width = size_t(v.ranges[1]);
    // Full-width rows are appended as they are; narrower ones go through the zero-filled buffer
    // below.
    if (width == kRow) {
        o.appendLE(counts, rows * kRow, scratch.empty());
    } else {
        // The zero fill is what pads each row: with a width of 1024, row r fills elements r·4096
        // to r·4096+1023 and the rest stay 0.
        o.bytes.assign(rows * kRow * sizeof(Elem), '\0');
        Elem* target = reinterpret_cast<Elem*>(&o.bytes[0]);
        for (size_t r = 0; r < rows; ++r)
            copyElements(reinterpret_cast<const unsigned char*>(counts + r * width), width, false,
                         target + r * kRow);
    }
    if (width < kRow)
        m.notes.push_back("rows of " + std::to_string(width) +
                          " channels padded with zeros to 4096");
    if (v.bases[0] != 0 || v.bases[1] != 0)
        m.notes.push_back("first channels " + std::to_string(v.bases[0]) + "," +
                          std::to_string(v.bases[1]) + ": RadWare counts from 0");
    if (!std::isnan(v.liveTime) || !std::isnan(v.realTime) || !v.start.empty() ||
        !v.calibration[0].empty() || !v.calibration[1].empty() || !v.title.empty() ||
        !v.detector.empty())
        m.notes.push_back("metadata left out: a RadWare matrix holds counts only");
    return true;
}

bool read_mat(const unsigned char* data, size_t size, const ReadOptions& options, Value& value,
              Messages& m) {
    // Variant 0 reads rows of int16 (.mat); any other variant reads int32.
    return options.variant == 0 ? readRows<int16_t>(data, size, value, m)
                                : readRows<int32_t>(data, size, value, m);
}

bool write_mat(const Value& v, const WriteOptions& options, Output& out, Messages& m) {
    return options.variant == 0 ? writeRows<int16_t>(v, options, out, m)
                                : writeRows<int32_t>(v, options, out, m);
}

} // namespace vvfmt
