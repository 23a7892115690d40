/*
 * Spectrum strings: record placement in the string area, rewrites, deletes, checks, and
 * files of either byte order.
 */
#include "support/vornsupport.h"
#include "store/vornstore.h"
#include "fixtures/specfile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using vorntest::fileWord;
using vorntest::readFile;

const char kOldDate[] = "01-Jan-2000 00:00:00";

std::string readBack(const std::string& path, int kind, unsigned number) {
    std::vector<char> buffer(100000);
    unsigned length = 12345;
    EXPECT_EQ(KAP_OK, vornReadString(path.c_str(), kind, number, &length, buffer.data()));
    return std::string(buffer.data(), length);
}

std::string modifiedOf(const std::string& path) {
    std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin() + vorntest::OFF_MODIFIED,
                       bytes.begin() + vorntest::OFF_MODIFIED + 20);
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every case runs on a file of this host's byte order and on one of the other order.
class Strings : public ::testing::TestWithParam<bool> {
  protected:
    bool big() const { return GetParam(); }

    // A 1-D spectrum of 100 int32 channels with its counts allocated: 512 + 512 bytes.
    std::string spectrum(const std::string& name, int dimensions = 1) {
        std::vector<int32_t> bases(dimensions, 0), ranges(dimensions, 100);
        if (dimensions == 2) ranges[1] = 1;
        vorntest::SpecFile f = vorntest::SpecFile::make(name, bases, ranges, 5);
        f.bigEndian = big();
        f.modified = kOldDate;
        f.setCounts(1, nullptr, 4, 100);
        std::string path = dir_.file(name);
        f.write(path);
        return path;
    }

    uint32_t word(const std::string& path, size_t off) { return fileWord(path, off, big()); }
    size_t info(unsigned n) { return vorntest::OFF_INFORMATION + 4 * (n - 1); }

    vorntest::TempDir dir_;
};

TEST_P(Strings, AreaGrowsAndGapsAndBlocksAreReused) {
    std::string s = spectrum("s");
    ASSERT_EQ(1024, sizeOf(s));
    const uint32_t area = 1024;

    // The first string creates the area at the old end of the file: four one-block records.
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), KAP_STRING_INFORMATION, 1, 5, "hello"));
    EXPECT_EQ(area, word(s, vorntest::OFF_STRING_START));
    EXPECT_EQ(1023u, word(s, vorntest::OFF_STRING_EXTENT));
    EXPECT_EQ(256u, word(s, vorntest::OFF_STRING_USED));
    EXPECT_EQ(0u, word(s, info(1)));
    EXPECT_EQ(2048, sizeOf(s));
    EXPECT_EQ(5u, word(s, area)); // length word in the file's byte order
    EXPECT_NE(kOldDate, modifiedOf(s));

    // The second goes into the gap behind it without growing the file.
    std::string text252(252, 'b'); // 4 + 252 bytes: exactly one block
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 2, 252, text252.c_str()));
    EXPECT_EQ(256u, word(s, info(2)));
    EXPECT_EQ(512u, word(s, vorntest::OFF_STRING_USED));
    EXPECT_EQ(2048, sizeOf(s));

    // 600 bytes need three blocks; the 512 free bytes do not hold them, so the area grows by
    // four times the record at its end.
    std::string text600(600, 'c');
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), KAP_STRING_ANNOTATION, 1, 600, text600.c_str()));
    EXPECT_EQ(1024u, word(s, vorntest::OFF_ANNOTATION));
    EXPECT_EQ(1792u, word(s, vorntest::OFF_STRING_USED));
    EXPECT_EQ(1023u + 4 * 768, word(s, vorntest::OFF_STRING_EXTENT));
    EXPECT_EQ(2048 + 4 * 768, sizeOf(s));

    // A rewrite never touches the record it replaces (a process killed halfway through would
    // leave neither text): it goes to the first free blocks, and the old ones are released
    // once the slot has moved, their bytes left as they are.
    std::vector<uint8_t> before = readFile(s);
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), KAP_STRING_ANNOTATION, 1, 10, "0123456789"));
    EXPECT_EQ(512u, word(s, vorntest::OFF_ANNOTATION));
    EXPECT_EQ(1024u, word(s, vorntest::OFF_STRING_USED));
    std::vector<uint8_t> bytes = readFile(s);
    EXPECT_EQ(std::vector<uint8_t>(before.begin() + area + 1024, before.begin() + area + 1792),
              std::vector<uint8_t>(bytes.begin() + area + 1024, bytes.begin() + area + 1792));
    EXPECT_EQ("0123456789", readBack(s, KAP_STRING_ANNOTATION, 1));

    // Two-block records take the first gaps that hold them, the released blocks among them.
    std::string text300(300, 'd');
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 3, 300, text300.c_str()));
    EXPECT_EQ(768u, word(s, info(3)));
    EXPECT_EQ(1024u, word(s, vorntest::OFF_STRING_USED));
    std::string text253(253, 'e'); // one byte too many for one block
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 4, 253, text253.c_str()));
    EXPECT_EQ(1280u, word(s, info(4)));
    EXPECT_EQ(1792u, word(s, vorntest::OFF_STRING_USED));

    // Deleting the record that reaches the used mark lowers it; deleting an earlier one
    // does not.
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 4, 0, ""));
    EXPECT_EQ(0xFFFFFFFFu, word(s, info(4)));
    EXPECT_EQ(1280u, word(s, vorntest::OFF_STRING_USED));
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 1, 0, nullptr));
    EXPECT_EQ(1280u, word(s, vorntest::OFF_STRING_USED));

    // A rewrite that needs more blocks moves to the first gap that holds it: 0..256 is too
    // small, the space behind the third text is not.
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 2, 600, text600.c_str()));
    EXPECT_EQ(1280u, word(s, info(2)));
    EXPECT_EQ(2048u, word(s, vorntest::OFF_STRING_USED));
    EXPECT_EQ(2048 + 4 * 768, sizeOf(s));

    EXPECT_EQ("", readBack(s, 0, 1));
    EXPECT_EQ(text600, readBack(s, 0, 2));
    EXPECT_EQ(text300, readBack(s, 0, 3));
    EXPECT_EQ("", readBack(s, 0, 4));
    EXPECT_EQ("0123456789", readBack(s, KAP_STRING_ANNOTATION, 1));
}

TEST_P(Strings, ExistingRecordsOfTheOtherWriterAreReadAndKept) {
    // Records laid down by the fixture's own writer, in the file's byte order.
    vorntest::SpecFile f = vorntest::SpecFile::make("w", {0, 0}, {10, 10}, 3);
    f.bigEndian = big();
    f.addString(KAP_STRING_INFORMATION, 7, "run 42");
    f.addString(KAP_STRING_EFFICIENCY, 2, std::string(300, 'x'));
    std::string s = dir_.file("w");
    f.write(s);

    EXPECT_EQ("run 42", readBack(s, 0, 7));
    EXPECT_EQ(std::string(300, 'x'), readBack(s, KAP_STRING_EFFICIENCY, 2));
    EXPECT_EQ("", readBack(s, KAP_STRING_CALIBRATION, 2));

    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), KAP_STRING_CALIBRATION, 2, 4, "keV!"));
    EXPECT_EQ("keV!", readBack(s, KAP_STRING_CALIBRATION, 2));
    EXPECT_EQ("run 42", readBack(s, 0, 7));
    EXPECT_EQ(std::string(300, 'x'), readBack(s, KAP_STRING_EFFICIENCY, 2));
}

TEST_P(Strings, BadNumbersAndKindsAreRefused) {
    struct Case {
        int kind;
        unsigned number;
        const char* message;
    } cases[] = {
        {KAP_STRING_INFORMATION, 33, "String number out of range"},
        {KAP_STRING_ANNOTATION, 2, "String number out of range"},
        {KAP_STRING_EFFICIENCY, 2, "String number out of range"},
        {KAP_STRING_CALIBRATION, 0, "String number out of range"},
        {4, 1, "Invalid string type"},
        {-1, 1, "Invalid string type"},
        {4, 0, "String number out of range"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.number));
        std::string s = spectrum("s" + std::to_string(index++));
        // A failing read changes nothing.
        std::vector<uint8_t> before = readFile(s);
        char buffer[8];
        unsigned length = 0;
        EXPECT_EQ(KAP_ERROR, vornReadString(s.c_str(), c.kind, c.number, &length, buffer));
        EXPECT_EQ(KAP_ERR_PARAMETER, KAPerrno);
        EXPECT_STREQ(c.message, errmsg);
        EXPECT_EQ(before, readFile(s));

        // A failing write stamps the date and nothing else.
        EXPECT_EQ(KAP_ERROR, vornWriteString(s.c_str(), c.kind, c.number, 3, "abc"));
        EXPECT_EQ(KAP_ERR_PARAMETER, KAPerrno);
        EXPECT_STREQ(c.message, errmsg);
        std::vector<uint8_t> after = readFile(s);
        EXPECT_NE(kOldDate, modifiedOf(s));
        std::copy(before.begin() + vorntest::OFF_MODIFIED,
                  before.begin() + vorntest::OFF_MODIFIED + 20,
                  after.begin() + vorntest::OFF_MODIFIED);
        EXPECT_EQ(before, after);
    }

    // A spectrum without dimensions has information strings only.
    vorntest::SpecFile none = vorntest::SpecFile::make("z", {}, {}, 5);
    none.bigEndian = big();
    none.write(dir_.file("z"));
    EXPECT_EQ(KAP_ERROR, vornWriteString(dir_.file("z").c_str(), 1, 1, 1, "a"));
    EXPECT_EQ(KAP_OK, vornWriteString(dir_.file("z").c_str(), 0, 32, 1, "a"));
    EXPECT_EQ("a", readBack(dir_.file("z"), 0, 32));

    // A missing spectrum.
    unsigned length;
    char buffer[4];
    EXPECT_EQ(KAP_ERROR, vornWriteString(dir_.file("missing").c_str(), 0, 1, 1, "a"));
    EXPECT_EQ(KAP_ERR_PATHNAME, KAPerrno);
    EXPECT_EQ(KAP_ERROR, vornReadString(dir_.file("missing").c_str(), 0, 1, &length, buffer));
    EXPECT_EQ(KAP_ERR_PATHNAME, KAPerrno);
}

TEST_P(Strings, RefusalsAreLoggedWithKindAndNumber) {
    std::string s = spectrum("s");
    const uint32_t savedDebug = kapDebug;
    kapLogging = 1;
    kapDebug = KAP_DEBUG_LOG;
    testing::internal::CaptureStdout();
    vornWriteString(s.c_str(), 0, 33, 3, "abc");
    unsigned length;
    char buffer[4];
    vornReadString(s.c_str(), 4, 1, &length, buffer);
    const std::string out = testing::internal::GetCapturedStdout();
    kapLogging = 0;
    kapDebug = savedDebug;
    EXPECT_EQ(s + ": String number out of range, (type = 0, number = 33)\n" + s +
                  ": Invalid string type, (type = 4, number = 1)\n",
              out);
}

TEST_P(Strings, AbsentStringsReadEmptyAndEmptyTextDeletes) {
    std::string s = spectrum("s");
    EXPECT_EQ("", readBack(s, 0, 9));
    // Deleting what is not there succeeds and stamps the date.
    EXPECT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 9, 0, ""));
    EXPECT_NE(kOldDate, modifiedOf(s));
    EXPECT_EQ(1024, sizeOf(s));

    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 9, 4, "text"));
    EXPECT_EQ("text", readBack(s, 0, 9));
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 9, 0, ""));
    EXPECT_EQ("", readBack(s, 0, 9));
    EXPECT_EQ(0u, word(s, vorntest::OFF_STRING_USED));
}

TEST_P(Strings, BoundedReadNeverOverrunsTheBuffer) {
    std::string s = spectrum("s");
    std::string text(300, 't');
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 1, 300, text.c_str()));

    unsigned length = 0;
    EXPECT_EQ(KAP_OK, vornReadStringBounded(s.c_str(), 0, 1, &length, nullptr, 0));
    EXPECT_EQ(300u, length);

    std::vector<char> small(299, '#');
    length = 0;
    EXPECT_EQ(KAP_ERROR,
              vornReadStringBounded(s.c_str(), 0, 1, &length, small.data(), small.size()));
    EXPECT_EQ(KAP_ERR_COUNT_TOO_SMALL, KAPerrno);
    EXPECT_EQ(300u, length);
    EXPECT_EQ(std::vector<char>(299, '#'), small);

    std::vector<char> exact(300);
    EXPECT_EQ(KAP_OK, vornReadStringBounded(s.c_str(), 0, 1, &length, exact.data(), exact.size()));
    EXPECT_EQ(text, std::string(exact.begin(), exact.end()));
}

TEST_P(Strings, DamagedRecordsAreRefusedNeverRead) {
    std::string s = spectrum("s");
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 1, 5, "hello"));
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 2, 5, "world"));
    std::vector<uint8_t> sound = readFile(s);

    struct Case {
        const char* label;
        size_t off;
        uint32_t value;
    } cases[] = {
        {"length word beyond the file", 1024, 0x7FFFFFF0u},
        {"length word beyond the area", 1024, 1021},
        {"slot beyond the area", info(1), 1024},
        {"slot beyond the file", info(1), 0x40000000u},
        {"negative slot", info(1), 0xFFFFFF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vorntest::writeFile(s, sound);
        vorntest::setFileWord(s, c.off, c.value, big());
        std::vector<uint8_t> damaged = readFile(s);

        std::vector<char> buffer(64);
        unsigned length = 0;
        EXPECT_EQ(KAP_ERROR,
                  vornReadStringBounded(s.c_str(), 0, 1, &length, buffer.data(), buffer.size()));
        EXPECT_NE(0u, KAPerrno);
        // Neither a rewrite nor a new string is placed by trusting the damaged record.
        EXPECT_EQ(KAP_ERROR, vornWriteString(s.c_str(), 0, 1, 3, "abc"));
        EXPECT_EQ(KAP_ERROR, vornWriteString(s.c_str(), 0, 3, 3, "abc"));
        std::vector<uint8_t> after = readFile(s);
        ASSERT_EQ(damaged.size(), after.size());
        std::copy(damaged.begin() + vorntest::OFF_MODIFIED,
                  damaged.begin() + vorntest::OFF_MODIFIED + 20,
                  after.begin() + vorntest::OFF_MODIFIED);
        EXPECT_EQ(damaged, after);
    }
}

TEST_P(Strings, GrowthNeverOverwritesCountsBehindTheArea) {
    // A damaged layout: the string area does not reach the end of the file because the
    // count space was put behind it.
    vorntest::SpecFile f = vorntest::SpecFile::make("b", {0}, {100}, 5);
    f.bigEndian = big();
    f.addString(KAP_STRING_INFORMATION, 1, "hello");
    f.countStart = static_cast<int32_t>(vorntest::HEADER_SIZE + f.body.size());
    f.countExtent = 511;
    f.countUsed = 400;
    f.arrays[0].offset = 0;
    f.body.insert(f.body.end(), 512, 0x11);
    std::string s = dir_.file("b");
    f.write(s);
    std::vector<uint8_t> before = readFile(s);

    std::string text(5000, 'g');
    EXPECT_EQ(KAP_ERROR, vornWriteString(s.c_str(), 0, 2, 5000, text.c_str()));
    EXPECT_EQ(KAP_ERR_DATA_ACCESS, KAPerrno);
    EXPECT_EQ(before, readFile(s));
}

TEST_P(Strings, FailedGrowthKeepsTheOldText) {
    std::string s = spectrum("s");
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 1, 5, "hello"));
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 2, 5, "world"));
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 3, 5, "third"));
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 4, 5, "forth"));
    std::vector<uint8_t> before = readFile(s);

    // The file may not grow: a rewrite that needs more blocks than any gap offers fails.
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old;
    capped.rlim_cur = static_cast<rlim_t>(before.size());
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &capped));
    std::string longer(400, 'L');
    int result = vornWriteString(s.c_str(), 0, 2, 400, longer.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(KAP_ERROR, result);
    EXPECT_EQ(before.size(), readFile(s).size());
    EXPECT_EQ("world", readBack(s, 0, 2));
    EXPECT_EQ("hello", readBack(s, 0, 1));
    // And the space is still accounted for: the next string does not overwrite it.
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 5, 5, "fifth"));
    EXPECT_EQ("world", readBack(s, 0, 2));
    EXPECT_EQ("fifth", readBack(s, 0, 5));
}

TEST_P(Strings, StringsSurviveTheFirstWriteOfCounts) {
    vorntest::SpecFile f = vorntest::SpecFile::make("c", {0}, {300}, 5);
    f.bigEndian = big();
    std::string s = dir_.file("c");
    f.write(s);
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 1, 5, "hello"));
    std::string text300(300, 'x');
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), KAP_STRING_CALIBRATION, 1, 300, text300.c_str()));
    ASSERT_EQ(512u, word(s, vorntest::OFF_STRING_START));

    // The counts take the area's place; the area moves up behind them.
    std::vector<int32_t> counts(300);
    for (int i = 0; i < 300; ++i)
        counts[i] = i;
    int32_t base = 0, range = 300;
    uint32_t status = 0;
    ASSERT_EQ(KAP_OK, vornWriteSpectrum(s.c_str(), 1, 0, 300, &base, &range, 5 | 0x100,
                                        counts.data(), &status));
    EXPECT_EQ(512u + 1280u, word(s, vorntest::OFF_STRING_START));
    EXPECT_EQ("hello", readBack(s, 0, 1));
    EXPECT_EQ(text300, readBack(s, KAP_STRING_CALIBRATION, 1));

    // And new strings still find their gaps in the moved area.
    ASSERT_EQ(KAP_OK, vornWriteString(s.c_str(), 0, 2, 3, "two"));
    EXPECT_EQ(768u, word(s, info(2)));
    EXPECT_EQ("two", readBack(s, 0, 2));
}

TEST_P(Strings, DebugLinesPreviewTheText) {
    std::string s = spectrum("s");
    struct Case {
        std::string text;
        const char* shown;
    } cases[] = {
        {std::string(36, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
        {std::string(35, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {std::string(50, 'b'), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb..."},
        {std::string("cut\0here", 8), "cut"},
    };
    uint32_t saved = kapDebug;
    kapDebug = KAP_DEBUG_STRINGS;
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        vornWriteString(s.c_str(), KAP_STRING_ANNOTATION, 1, c.text.size(), c.text.data());
        unsigned length;
        std::vector<char> buffer(64);
        vornReadString(s.c_str(), KAP_STRING_ANNOTATION, 1, &length, buffer.data());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string("Writing Annotation string 1 (\"") + c.shown + "\")\n" +
                      "Reading Annotation string 1 (\"" + c.shown + "\")\n",
                  out);
    }
    kapDebug = saved;
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, Strings, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Swapped" : "Native";
                         });

} // namespace
