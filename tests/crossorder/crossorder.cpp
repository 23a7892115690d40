// One side of a spectrum-file exchange between hosts of opposite byte order, through the C
// interface; crossorder.tcl is the other side and drives both.  Every element type, 1-D and
// 2-D, counts and texts:
//
//   crossorder make DIR    creates and fills the spectra in this host's order
//   crossorder verify DIR  checks spectra made by the other host, as made
//   crossorder update DIR  changes them: windows in both orders, Zero, texts
//   crossorder check DIR   checks that the other host's changes arrived in this host's file
//
// The spectra, their values and texts are defined identically in crossorder.tcl.  Exits 1
// after listing every mismatch.
#include "api/kapaccess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The element type t is passed both as the library's type argument and as the index into
// kElementSize and kCodec, so all three must list the types in the same order.
constexpr int kTypes = 7;
// 1-D spectrum "one<type>" and 2-D spectrum "two<type>" (dimension 2 fastest).
constexpr int kBase = 5, kRange = 24;
// The 2-D shape has 4 rows of 6, which is 24 elements, the same as kRange. This lets make write
// one vector of kRange values to both spectra.
constexpr int kBase1 = 2, kRange1 = 4, kBase2 = 7, kRange2 = 6;
// Byte width of each element type, used to size the read buffers and to reverse one element at a
// time in encode and decode.
constexpr int kElementSize[kTypes] = {1, 1, 2, 2, 4, 4, 4};

// Count k of a spectrum of `type` at `stage` (0 made, 1 and 2 updates): every byte differs
// from its neighbours, so a count stored in the wrong order reads as another value.
double value(int type, int k, int stage) {
    // Adding 32 per stage keeps k + 32 * stage distinct for k below 24, so the three stages never
    // yield the same count. For example, type 0, k 0, stage 0 gives g = 0x0a0b0c0d, and its low
    // byte is 13.
    uint32_t g = static_cast<uint32_t>(k + 32 * stage) * 0x01030507u + 0x0a0b0c0du +
                 static_cast<uint32_t>(type) * 0x11u;
    // Each case narrows g to the type's width, and the signed types reinterpret the same bits, so
    // negative counts occur too.
    switch (type) {
    case 0:
        return g & 0xffu;
    case 1:
        return static_cast<int8_t>(g & 0xffu);
    case 2:
        return g & 0xffffu;
    case 3:
        return static_cast<int16_t>(g & 0xffffu);
    case 4:
        return g;
    case 5:
        return static_cast<int32_t>(g);
    default:
        // The float value is the low 16 bits centred on zero and quartered, so 0x8001 gives 0.25.
        // Quarters are exact in a float, so checkValues can compare with ==.
        return (static_cast<double>(g & 0xffffu) - 32768.0) / 4.0;
    }
}

// The two windows of "one" the update rewrites (stage 1), as offsets from kBase.
bool updated1d(int k) {
    // These offsets match update's two writes: five elements from kBase + 2 and three from kBase +
    // 9.
    return (k >= 2 && k <= 6) || (k >= 9 && k <= 11);
}
// The window of "two" the update writes after zeroing it (stage 2).
bool updated2d(int i, int j) {
    // Rows 1 to 2 and columns 1 to 3 match update's window, which starts at kBase1 + 1 and kBase2
    // + 1.
    return i >= 1 && i <= 2 && j >= 1 && j <= 3;
}

// Converts to T and copies the bytes in host order. The values from value() fit T exactly, so
// nothing is rounded.
template <typename T> void put(unsigned char* p, double v) {
    T x = static_cast<T>(v);
    std::memcpy(p, &x, sizeof x);
}
// The buffers are plain bytes, so memcpy reads an element at any alignment.
template <typename T> double get(const unsigned char* p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
// One element type's writer and reader, chosen by type index in encode and decode.
struct Codec {
    void (*put)(unsigned char*, double);
    double (*get)(const unsigned char*);
};
// Indexed by type number, in the same order as kElementSize.
const Codec kCodec[kTypes] = {{put<uint8_t>, get<uint8_t>},   {put<int8_t>, get<int8_t>},
                              {put<uint16_t>, get<uint16_t>}, {put<int16_t>, get<int16_t>},
                              {put<uint32_t>, get<uint32_t>}, {put<int32_t>, get<int32_t>},
                              {put<float>, get<float>}};

// Lays the values out in host order, then reverses each element's bytes when `reversed` is set.
// For example, a type 2 count of 0x1234 on a little-endian host gives 34 12, or 12 34 reversed.
std::vector<unsigned char> encode(int type, const std::vector<double>& values, bool reversed) {
    const int size = kElementSize[type];
    std::vector<unsigned char> bytes(values.size() * size);
    for (size_t i = 0; i < values.size(); ++i) {
        unsigned char* p = &bytes[i * size];
        kCodec[type].put(p, values[i]);
        if (reversed) std::reverse(p, p + size);
    }
    return bytes;
}

// Takes the bytes by value because it reverses them in place. A trailing partial element is
// dropped by the integer division.
std::vector<double> decode(int type, std::vector<unsigned char> bytes, bool reversed) {
    const int size = kElementSize[type];
    std::vector<double> values(bytes.size() / size);
    for (size_t i = 0; i < values.size(); ++i) {
        unsigned char* p = &bytes[i * size];
        if (reversed) std::reverse(p, p + size);
        values[i] = kCodec[type].get(p);
    }
    return values;
}

// Builds 1000 letters stepping by 7 through the alphabet ('a', 'h', 'o', ...). The two calls give
// equal texts, so update never rewrites this slot.
std::string longText() {
    std::string s;
    for (int i = 0; i < 1000; ++i)
        s += static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// One text slot of a spectrum: whether it is on the 2-D spectrum, its kind, its number, its text
// after make and its text after update. An empty `made` is never written, so that slot must read
// back empty.
struct Text {
    bool twoD;
    int kind;
    int number;
    std::string made;
    std::string updated;
};
const std::vector<Text>& texts() {
    static const std::vector<Text> all = {
        {false, KAP_STRING_INFORMATION, 1, "first", "first updated"},
        {false, KAP_STRING_INFORMATION, 2, "second", ""},
        {false, KAP_STRING_INFORMATION, 3, longText(), longText()},
        {false, KAP_STRING_INFORMATION, 32, "", "last"},
        {false, KAP_STRING_ANNOTATION, 1, "channel", "channel"},
        {false, KAP_STRING_CALIBRATION, 1, "1 keV", "1 keV"},
        {false, KAP_STRING_EFFICIENCY, 1, "0.5", "0.5"},
        {true, KAP_STRING_ANNOTATION, 1, "x", "x"},
        {true, KAP_STRING_ANNOTATION, 2, "y", "y updated"},
        {true, KAP_STRING_CALIBRATION, 1, "", "cal x"},
        {true, KAP_STRING_CALIBRATION, 2, "cal y", "cal y"},
        {true, KAP_STRING_EFFICIENCY, 1, "eff x", ""},
        {true, KAP_STRING_EFFICIENCY, 2, "", ""},
    };
    return all;
}

// Counts failed expectations, and main exits 1 when any occurred.
int failures = 0;

// Records a mismatch and carries on, so one run lists every difference.
void expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "crossorder: %s\n", what.c_str());
}

// A nonzero result is reported with VORNerrno in hex.
void call(int result, const std::string& what) {
    if (result == 0) return;
    // Sixteen bytes hold "0x", eight hex digits and the terminator.
    char status[16];
    std::snprintf(status, sizeof status, "0x%x", static_cast<unsigned>(VORNerrno));
    expect(false, what + " failed with status " + status);
}

// All four modes act on the spectra "one<t>" and "two<t>" in dir_.
class Side {
  public:
    explicit Side(const std::string& dir) : dir_(dir) {}

    // Creates both spectra of every type with the stage 0 counts, then writes the non-empty texts.
    void make() {
        for (int t = 0; t < kTypes; ++t) {
            call(KAPcreate1dSpectrum(one(t).c_str(), kBase, kRange, 0, t), "create " + one(t));
            call(KAPcreate2dSpectrum(two(t).c_str(), kBase1, kRange1, kBase2, kRange2, 0, t),
                 "create " + two(t));
            // One vector serves both writes because 4 × 6 equals kRange.
            std::vector<double> all(kRange);
            for (int k = 0; k < kRange; ++k)
                all[k] = value(t, k, 0);
            call(KAPwrite1dSpectrum(one(t).c_str(), kBase, kRange, encode(t, all, false).data(),
                                    t | VORN_HOST_ORDER),
                 "write " + one(t));
            call(KAPwrite2dSpectrum(two(t).c_str(), kBase1, kRange1, kBase2, kRange2,
                                    encode(t, all, false).data(), t | VORN_HOST_ORDER),
                 "write " + two(t));
            for (const Text& x : texts())
                if (!x.made.empty()) writeText(t, x, x.made);
        }
    }

    // Counts and texts as made; the file's order is the other host's when `foreign`.
    void verify(bool foreign) { checkAll(foreign, false); }
    // After the other host's update, the file is still in this host's order, so nothing is decoded
    // reversed and the updated values are wanted.
    void check() { checkAll(false, true); }

    // Rewrites two windows of "one", zeroes "two" and refills one window of it, then changes only
    // the texts whose made and updated versions differ.
    void update() {
        for (int t = 0; t < kTypes; ++t) {
            // One window in this host's order, one in the reverse: both must land in the
            // file's order.
            std::vector<double> a, b;
            for (int k = 2; k <= 6; ++k)
                a.push_back(value(t, k, 1));
            for (int k = 9; k <= 11; ++k)
                b.push_back(value(t, k, 1));
            call(KAPwrite1dSpectrum(one(t).c_str(), kBase + 2, 5, encode(t, a, false).data(),
                                    t | VORN_HOST_ORDER),
                 "host-order write " + one(t));
            // This write has no VORN_HOST_ORDER, like the reads in checkAll that deliver the
            // file's order. Update runs on the other host's file, whose order is the reverse of
            // this host's, so the window is encoded reversed.
            call(KAPwrite1dSpectrum(one(t).c_str(), kBase + 9, 3, encode(t, b, true).data(), t),
                 "reverse-order write " + one(t));

            // Zeroing the whole 2-D spectrum first is why checkAll expects 0 outside the window.
            call(KAPzeroSpectrum(two(t).c_str()), "zero " + two(t));
            std::vector<double> w;
            for (int i = 1; i <= 2; ++i)
                for (int j = 1; j <= 3; ++j)
                    w.push_back(value(t, i * kRange2 + j, 2));
            // Two rows from kBase1 + 1 by three columns from kBase2 + 1, filled row by row with
            // dimension 2 fastest, in the order w was built.
            call(KAPwrite2dSpectrum(two(t).c_str(), kBase1 + 1, 2, kBase2 + 1, 3,
                                    encode(t, w, false).data(), t | VORN_HOST_ORDER),
                 "window write " + two(t));

            // Texts that change include ones set to "", which must read back empty.
            for (const Text& x : texts())
                if (x.updated != x.made) writeText(t, x, x.updated);
        }
    }

  private:
    std::string one(int t) const { return dir_ + "/one" + std::to_string(t); }
    std::string two(int t) const { return dir_ + "/two" + std::to_string(t); }

    void writeText(int t, const Text& x, const std::string& text) {
        const std::string name = x.twoD ? two(t) : one(t);
        // Picks the writer by kind. Any kind not matched falls through to KAPwriteEfficiency.
        int (*write)(const char*, int, const char*) =
            x.kind == KAP_STRING_INFORMATION   ? KAPwriteInformation
            : x.kind == KAP_STRING_ANNOTATION  ? KAPwriteAnnotation
            : x.kind == KAP_STRING_CALIBRATION ? KAPwriteCalibration
                                               : KAPwriteEfficiency;
        expect(write(name.c_str(), x.number, text.c_str()) == 0,
               "text " + std::to_string(x.kind) + "/" + std::to_string(x.number) + " of " + name);
    }

    void checkShape(const std::string& name, int dims, const std::vector<int>& bases,
                    const std::vector<int>& ranges, int t, bool foreign) {
        // The bases and ranges arrays hold up to 8 dimensions. Only the first d entries are
        // compared, and only types[0] is checked.
        int d = 0, b[8] = {}, r[8] = {}, layouts[2] = {}, types[2] = {};
        call(KAPinquireSpectrum(name.c_str(), &d, b, r, layouts, types), "inquire " + name);
        expect(d == dims && std::vector<int>(b, b + d) == bases &&
                   std::vector<int>(r, r + d) == ranges && types[0] == t,
               "shape of " + name);
        int endian = -1;
        call(KAPinquireEndianness(name.c_str(), &endian), "endianness of " + name);
        // The file must report 1 when it is in this host's order and 0 when it is the other
        // host's.
        expect(endian == (foreign ? 0 : 1), "endianness of " + name);
    }

    // A short `got` is reported element by element as "missing". Extra elements in `got` are
    // ignored.
    void checkValues(const std::string& what, const std::vector<double>& got,
                     const std::vector<double>& want) {
        for (size_t i = 0; i < want.size(); ++i)
            expect(i < got.size() && got[i] == want[i],
                   what + " element " + std::to_string(i) + ": " +
                       (i < got.size() ? std::to_string(got[i]) : "missing") + ", want " +
                       std::to_string(want[i]));
    }

    // Builds the expected counts for the stage each element should be at, then checks the shapes,
    // the plain and compressed reads, and every text.
    void checkAll(bool foreign, bool updated) {
        // A factor of 1 in every dimension means no compression.
        const int ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        for (int t = 0; t < kTypes; ++t) {
            checkShape(one(t), 1, {kBase}, {kRange}, t, foreign);
            checkShape(two(t), 2, {kBase1, kBase2}, {kRange1, kRange2}, t, foreign);

            std::vector<double> want1(kRange), want2(kRange1 * kRange2);
            for (int k = 0; k < kRange; ++k)
                want1[k] = value(t, k, updated && updated1d(k) ? 1 : 0);
            for (int i = 0; i < kRange1; ++i)
                for (int j = 0; j < kRange2; ++j) {
                    int k = i * kRange2 + j;
                    // Before update every element is at stage 0. After it, the window is at stage
                    // 2 and the rest is zero.
                    want2[k] = !updated ? value(t, k, 0) : updated2d(i, j) ? value(t, k, 2) : 0;
                }

            // Uncompressed reads deliver the file's order.
            KAPsetDefaultCompression(ones);
            std::vector<unsigned char> raw(kRange * kElementSize[t]);
            call(KAPread1dSpectrum(one(t).c_str(), kBase, kRange, raw.data(), t), "read " + one(t));
            // Plain reads come in the file's order, so they are decoded reversed when the file is
            // the other host's.
            checkValues(one(t), decode(t, raw, foreign), want1);
            std::vector<unsigned char> raw2(want2.size() * kElementSize[t]);
            call(
                KAPread2dSpectrum(two(t).c_str(), kBase1, kRange1, kBase2, kRange2, raw2.data(), t),
                "read " + two(t));
            checkValues(two(t), decode(t, raw2, foreign), want2);

            // Compressed reads take block maxima (never below 0), which only works on counts
            // in host order, and deliver host order.
            const int pairs[8] = {2, 1, 1, 1, 1, 1, 1, 1};
            // Halves dimension 1, giving 12 elements from 24.
            KAPsetDefaultCompression(pairs);
            std::vector<unsigned char> half(kRange / 2 * kElementSize[t]);
            call(KAPread1dSpectrum(one(t).c_str(), kBase, kRange, half.data(), t),
                 "compressed read " + one(t));
            // Restored before the texts and the next type are read.
            KAPsetDefaultCompression(ones);
            std::vector<double> maxima;
            for (int k = 0; k < kRange; k += 2)
                maxima.push_back(std::max({0.0, want1[k], want1[k + 1]}));
            // Compressed reads come in host order, so they are never decoded reversed.
            checkValues("compressed " + one(t), decode(t, half, false), maxima);

            for (const Text& x : texts()) {
                const std::string name = x.twoD ? two(t) : one(t);
                // 2048 bytes hold the 1000-letter text and its terminator.
                std::vector<char> buffer(2048);
                unsigned length = 0;
                const std::string& want = updated ? x.updated : x.made;
                int r = KAPreadString(name.c_str(), x.kind, x.number, buffer.data(), buffer.size(),
                                      &length);
                // The buffer is compared as a C string. `length` is not checked.
                expect(r == 0 && want == buffer.data(),
                       "text " + std::to_string(x.kind) + "/" + std::to_string(x.number) + " of " +
                           name + ": \"" + (r == 0 ? buffer.data() : "(failed)") + "\"");
            }
        }
    }

    std::string dir_;
};

} // namespace

// Exits 2 on a usage error, 1 after any mismatch and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crossorder make|verify|update|check DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    Side side(argv[2]);
    if (mode == "make") {
        side.make();
    } else if (mode == "verify") {
        // verify always runs on files the other host made, so the file's order is foreign.
        side.verify(true);
    } else if (mode == "update") {
        side.update();
    } else if (mode == "check") {
        side.check();
    } else {
        std::fprintf(stderr, "crossorder: unknown mode %s\n", mode.c_str());
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
