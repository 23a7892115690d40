// Base64: the known texts of RFC 4648, and every vector encoder byte for byte against the
// scalar one.
#include "support/vornsupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The output buffer is sized by VORN_BASE64_LENGTH for the input length, and a return of 0 means
// the encoder accepted the level.
std::string encodeWith(int level, const std::vector<unsigned char>& in) {
    std::string out(VORN_BASE64_LENGTH(in.size()), '\0');
    EXPECT_EQ(0, vornBase64EncodeWith(level, in.data(), in.size(), out.data()));
    return out;
}

std::vector<unsigned char> bytesOf(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(Base64, KnownTextsAtEveryLevel) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // Levels run from the scalar one up to the highest vornBase64Level reports. The cases cover
    // inputs of 1, 2 and 3 bytes mod 3, giving "==", "=" or no padding.
    for (int level = VORN_BASE64_SCALAR; level <= vornBase64Level(); ++level)
        for (const auto& c : cases)
            EXPECT_EQ(c.out, encodeWith(level, bytesOf(c.in))) << "level " << level;
}

// Long enough for whole vector steps at every level, and every character of the alphabet
// in turn, so that each of its five ranges meets each lane position.
TEST(Base64, WholeAlphabetAtEveryLevel) {
    // Each half is 68 characters, so the text's 136 characters carry 816 bits, exactly 102 bytes,
    // and encoding those bytes must give the text back with no padding.
    const std::string text = "+/+/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                             "/+/+zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA9876543210+/";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> in;
    uint32_t bits = 0;
    int held = 0;
    // Each character adds 6 bits, and a byte is emitted once 8 are held. No more than 13 bits are
    // ever pending, so the uint32 accumulator loses only bits already emitted.
    for (char c : text) {
        bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
        held += 6;
        if (held >= 8) {
            held -= 8;
            in.push_back(static_cast<unsigned char>(bits >> held));
        }
    }
    for (int level = VORN_BASE64_SCALAR; level <= vornBase64Level(); ++level)
        EXPECT_EQ(text, encodeWith(level, in)) << "level " << level;
}

TEST(Base64, VectorEncodersMatchScalarOnRandomInput) {
    // A fixed seed makes any mismatch reproducible.
    std::mt19937 random(20261212);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 256; ++n)
        lengths.push_back(n);
    // All lengths up to 256 reach every tail after whole vector steps. 1000003, 2^20 and 2^20 + 1
    // leave remainders 1, 1 and 2 mod 3 on large inputs.
    lengths.insert(lengths.end(), {1000003, 1 << 20, (1 << 20) + 1});
    for (size_t n : lengths) {
        std::vector<unsigned char> in(n);
        for (auto& b : in)
            b = static_cast<unsigned char>(random());
        const std::string scalar = encodeWith(VORN_BASE64_SCALAR, in);
        // ASSERT stops at the first mismatching level, which keeps a megabyte string from being
        // printed again and again.
        for (int level = VORN_BASE64_SCALAR + 1; level <= vornBase64Level(); ++level)
            ASSERT_EQ(scalar, encodeWith(level, in)) << "level " << level << ", " << n << " bytes";
    }
}

// The input ends where an unreadable page begins: an encoder that loaded past its n bytes
// would fault, at every length up to several vector steps.
TEST(Base64, NeverReadsPastTheInput) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, area);
    unsigned char* end = static_cast<unsigned char*>(area) + page;
    // The second page becomes inaccessible, so the last readable input byte sits right before it.
    ASSERT_EQ(0, mprotect(end, page, PROT_NONE));
    for (size_t i = 0; i < page; ++i)
        end[-1 - static_cast<long>(i)] = static_cast<unsigned char>(i * 37);
    for (int level = VORN_BASE64_SCALAR; level <= vornBase64Level(); ++level)
        for (size_t n = 0; n <= 100; ++n) {
            // The reference encoding runs on an ordinary copy, so only the level under test reads
            // next to the guard page.
            std::vector<unsigned char> copy(end - n, end);
            std::string out(VORN_BASE64_LENGTH(n), '\0');
            // With n = 0 the input pointer is the guard page's first address itself.
            ASSERT_EQ(0, vornBase64EncodeWith(level, end - n, n, out.data()));
            EXPECT_EQ(encodeWith(VORN_BASE64_SCALAR, copy), out) << "level " << level;
        }
    munmap(area, 2 * page);
}

TEST(Base64, RefusesLevelsThisProcessorLacks) {
    char out[4];
    const unsigned char in[1] = {0};
    // Both a negative level and the one just above the highest supported level return -1.
    EXPECT_EQ(-1, vornBase64EncodeWith(-1, in, 1, out));
    EXPECT_EQ(-1, vornBase64EncodeWith(vornBase64Level() + 1, in, 1, out));
}

} // namespace
