// Run-length codec: exact encodings, round trips and refusal of damaged streams.
#include "support/vornsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes encode(const Bytes& in) {
    Bytes out(RLE_MAX_ENCODED(in.size()));
    unsigned int n = RLE_Compress(in.data(), out.data(), static_cast<unsigned int>(in.size()));
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

Bytes run(unsigned char b, size_t n) {
    return Bytes(n, b);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// 1..255 repeated five times without neighbours equal: every value but 0 occurs five
// times, so 0 stays the marker when it occurs at most four times.
Bytes background() {
    Bytes r;
    for (int k = 0; k < 5; ++k)
        for (int v = 1; v < 256; ++v)
            r.push_back(static_cast<unsigned char>(v));
    return r;
}

struct EncodeCase {
    const char* what;
    Bytes input;
    Bytes expected;
};

TEST(RleCompress, EncodesByteForByte) {
    const Bytes bg = background();
    Bytes allButZero;
    for (int v = 1; v < 256; ++v)
        allButZero.push_back(static_cast<unsigned char>(v));
    const EncodeCase cases[] = {
        {"empty input", {}, {}},
        {"run of four then literal", {0x41, 0x41, 0x41, 0x41, 0x42}, {0, 0, 3, 0x41, 0x42}},
        {"lone zero takes marker 1", {0x00}, {0x01, 0x00}},
        {"lone byte takes marker 0", {0x7E}, {0x00, 0x7E}},
        {"three equal are literals", {9, 9, 9}, {0, 9, 9, 9}},
        {"run of 128", run(0x41, 128), {0, 0, 0x7F, 0x41}},
        {"run of 129", run(0x41, 129), {0, 0, 0x80, 0x80, 0x41}},
        {"run of 32768", run(0x41, 32768), {0, 0, 0xFF, 0xFF, 0x41}},
        {"run of 32769", run(0x41, 32769), {0, 0, 0xFF, 0xFF, 0x41, 0x41}},
        {"run of 70000",
         run(0x41, 70000),
         {0, 0, 0xFF, 0xFF, 0x41, 0, 0xFF, 0xFF, 0x41, 0, 0x91, 0x6F, 0x41}},
        {"tie goes to the lowest value", allButZero, cat({{0}, allButZero})},
        {"marker run of 1", cat({bg, run(0, 1)}), cat({{0}, bg, {0, 0}})},
        {"marker run of 2", cat({bg, run(0, 2)}), cat({{0}, bg, {0, 1}})},
        {"marker run of 3", cat({bg, run(0, 3)}), cat({{0}, bg, {0, 2}})},
        {"marker run of 4", cat({bg, run(0, 4)}), cat({{0}, bg, {0, 3, 0}})},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes got = encode(c.input);
        EXPECT_EQ(got, c.expected);
        Bytes back(c.input.size());
        EXPECT_EQ(RLE_UncompressChecked(got.data(), static_cast<unsigned int>(got.size()),
                                        back.data(), static_cast<unsigned int>(back.size())),
                  0);
        EXPECT_EQ(back, c.input);
        Bytes back2(c.input.size());
        RLE_Uncompress(got.data(), back2.data(), static_cast<unsigned int>(got.size()));
        EXPECT_EQ(back2, c.input);
    }
}

// Straightforward transcription of the token rules: measure each maximal run (split every
// 32768 bytes) and emit it. The encoder's bulk literal copying must agree with it.
Bytes referenceEncode(const Bytes& in) {
    if (in.empty()) return {};
    size_t counts[256] = {};
    for (unsigned char b : in)
        ++counts[b];
    unsigned char m = 0;
    for (int v = 1; v < 256; ++v)
        if (counts[v] < counts[m]) m = static_cast<unsigned char>(v);
    Bytes out = {m};
    for (size_t i = 0; i < in.size();) {
        const unsigned char b = in[i];
        size_t n = 1;
        while (i + n < in.size() && in[i + n] == b && n < 32768)
            ++n;
        if (n >= 4) {
            out.push_back(m);
            if (n - 1 >= 128) {
                out.push_back(static_cast<unsigned char>(0x80 | ((n - 1) >> 8)));
                out.push_back(static_cast<unsigned char>((n - 1) & 0xFF));
            } else {
                out.push_back(static_cast<unsigned char>(n - 1));
            }
            out.push_back(b);
        } else if (b == m) {
            out.push_back(m);
            out.push_back(static_cast<unsigned char>(n - 1));
        } else {
            out.insert(out.end(), n, b);
        }
        i += n;
    }
    return out;
}

// Inputs of several shapes, up to every byte value and long runs, survive the round trip
// and never exceed the documented output bound.
TEST(RleCompress, RoundTripsAndStaysWithinBound) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 200; ++trial) {
        const size_t size = trial < 190 ? rng() % 5000 : 32768 * 2 + rng() % 100;
        const int alphabet = 1 + static_cast<int>(rng() % 256);
        const int maxRun = trial < 190 ? 1 + static_cast<int>(rng() % 300) : 40000;
        Bytes in;
        while (in.size() < size) {
            const unsigned char b = static_cast<unsigned char>(rng() % alphabet);
            const size_t n = 1 + rng() % maxRun;
            for (size_t i = 0; i < n && in.size() < size; ++i)
                in.push_back(b);
        }
        Bytes enc = encode(in);
        ASSERT_EQ(enc, referenceEncode(in)) << "trial " << trial;
        ASSERT_LE(enc.size(), RLE_MAX_ENCODED(in.size()));
        Bytes back(in.size());
        ASSERT_EQ(RLE_UncompressChecked(enc.data(), static_cast<unsigned int>(enc.size()),
                                        back.data(), static_cast<unsigned int>(back.size())),
                  0);
        ASSERT_EQ(back, in) << "trial " << trial;
    }
}

// Inputs of every length to 300 and a large one, in shapes that put runs, markers and
// literals at every position relative to the encoder's 8- and 16-byte steps; dense counts
// are where the literal scan does its work.
TEST(RleCompress, DenseAndShortInputsFollowTheRules) {
    std::mt19937 random(99);
    auto shape = [&](int kind, size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) {
            switch (kind) {
            case 0: // dense 32-bit counts below 300
                b[i] = i % 4 == 0   ? static_cast<unsigned char>(random() % 256)
                       : i % 4 == 1 ? static_cast<unsigned char>(random() % 2)
                                    : 0;
                break;
            case 1: // few values: runs of every length
                b[i] = static_cast<unsigned char>(random() % 3 == 0 ? random() % 4
                                                                    : (i ? b[i - 1] : 0));
                break;
            default: // every value
                b[i] = static_cast<unsigned char>(random());
            }
        }
        return b;
    };
    for (int kind = 0; kind < 3; ++kind) {
        for (size_t n = 0; n <= 300; ++n) {
            const Bytes in = shape(kind, n);
            ASSERT_EQ(referenceEncode(in), encode(in)) << "shape " << kind << ", " << n << " bytes";
        }
        const Bytes large = shape(kind, (1 << 20) + 13);
        EXPECT_EQ(referenceEncode(large), encode(large)) << "shape " << kind;
    }
}

// Long stretches of one byte, next to lone markers and short runs of other bytes at every
// alignment: the encoder remembers the stretches its first pass read and must never lend
// one to the run that ends where it begins.
TEST(RleCompress, StretchesBesideOtherRunsFollowTheRules) {
    for (size_t at = 0; at < 24; ++at) {
        Bytes in;
        for (int v = 0; v < 256; ++v) // 77 is the rarest value, hence the marker
            in.insert(in.end(), v == 77 ? 0 : 3, static_cast<unsigned char>(v));
        in.insert(in.end(), at, 9);
        in.push_back(77);
        in.insert(in.end(), 1000, 0);
        in.insert(in.end(), {5, 5, 5, 5});
        in.insert(in.end(), 700 + at, 6);
        in.push_back(77);
        in.insert(in.end(), 40000, 0);
        const Bytes want = referenceEncode(in);
        ASSERT_EQ(77, want[0]);
        ASSERT_EQ(want, encode(in)) << "offset " << at;
    }
}

TEST(RleUncompress, AcceptsLongCountForSmallRuns) {
    const Bytes enc = {0, 0, 0x80, 0x03, 0x41, 0x42};
    Bytes out(5);
    ASSERT_EQ(RLE_UncompressChecked(enc.data(), 6, out.data(), 5), 0);
    EXPECT_EQ(out, (Bytes{0x41, 0x41, 0x41, 0x41, 0x42}));
}

struct BadStream {
    const char* what;
    Bytes stream;
    unsigned int outsize;
};

TEST(RleUncompress, CheckedDecoderRefusesDamagedStreams) {
    const BadStream cases[] = {
        {"ends right after the marker", {0, 0x41, 0}, 1},
        {"short run without its byte", {0, 0x41, 0, 5}, 7},
        {"long count cut after first byte", {0, 0, 0x80}, 129},
        {"long count without its byte", {0, 0, 0x80, 0x80}, 129},
        {"decodes past the buffer", {0, 0, 3, 0x41}, 3},
        {"literals past the buffer", {0, 1, 2, 3}, 2},
        {"decodes short of the expected size", {0, 0, 3, 0x41}, 5},
        {"empty stream but data expected", {}, 1},
        {"marker only but data expected", {0}, 1},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.what);
        // Exact-size copies, so a read or write out of bounds trips the sanitizer.
        Bytes stream(c.stream);
        Bytes out(c.outsize);
        EXPECT_EQ(RLE_UncompressChecked(stream.data(), static_cast<unsigned int>(stream.size()),
                                        out.data(), c.outsize),
                  -1);
    }
}

TEST(RleUncompress, UncheckedDecoderStopsAtEndOfTruncatedInput) {
    // The trailing token is cut; the literal before it is still delivered and nothing
    // past the input is read.
    Bytes stream = {0, 0x41, 0, 0x80};
    Bytes out(4, 0xEE);
    RLE_Uncompress(stream.data(), out.data(), static_cast<unsigned int>(stream.size()));
    EXPECT_EQ(out, (Bytes{0x41, 0xEE, 0xEE, 0xEE}));
}

} // namespace
