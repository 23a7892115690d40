// Diagnostic switches, their announcements, log records and the date stamp.
#include "support/vornsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Both switches are reset around each test, so announcements and records checked here depend only
// on the test's own settings.
class Switches : public testing::Test {
  protected:
    void SetUp() override {
        kapLogging = 0;
        kapDebug = 0;
    }
    void TearDown() override {
        kapLogging = 0;
        kapDebug = 0;
    }
};

// Switching logging on announces itself every time, even when it is already on, and 5 is stored as
// 1. Switching off announces only when logging was on, so the second off call adds nothing to the
// capture.
TEST_F(Switches, LoggingAnnouncesOnEveryTimeAndOffOnlyOnChange) {
    CaptureStderr();
    EXPECT_EQ(KAPsetSpectrumLogging(5), 0);
    EXPECT_EQ(KAPgetSpectrumLogging(), 1);
    EXPECT_EQ(vornSetLogging(1), 0);
    EXPECT_EQ(GetCapturedStderr(), "Logging now on\nLogging now on\n");

    CaptureStderr();
    EXPECT_EQ(vornSetLogging(0), 0);
    EXPECT_EQ(vornGetLogging(), 0);
    EXPECT_EQ(KAPsetSpectrumLogging(0), 0);
    EXPECT_EQ(GetCapturedStderr(), "Logging now off\n");
}

// The whole word is stored and announced in decimal and hex, -1 showing as 0xffffffff. Setting the
// value it already holds prints nothing, as the first call shows, while the final 0 after -1 is
// announced.
TEST_F(Switches, DebugStoresWholeWordAndAnnounces) {
    CaptureStderr();
    EXPECT_EQ(vornSetDebug(0), 0);
    EXPECT_EQ(GetCapturedStderr(), "");

    CaptureStderr();
    EXPECT_EQ(KAPsetSpectrumDebug(0x4000), 0);
    EXPECT_EQ(GetCapturedStderr(), "kapDebug now set to 16384 (0x4000)\n");
    EXPECT_EQ(KAPgetSpectrumDebug(), 0x4000);

    CaptureStderr();
    vornSetDebug(-1);
    EXPECT_EQ(GetCapturedStderr(), "kapDebug now set to -1 (0xffffffff)\n");
    EXPECT_EQ(vornGetDebug(), -1);

    CaptureStderr();
    vornSetDebug(0);
    EXPECT_EQ(GetCapturedStderr(), "kapDebug now set to 0 (0x0)\n");
}

TEST_F(Switches, LogRecordComposition) {
    struct Row {
        const char* name;
        const char* detail;
        const char* message;
        const char* record;
    };
    // A name is followed by ": " when a message follows, and a detail appears as ", (detail)" only
    // when a name or message precedes it. A lone detail is printed bare, and null behaves like an
    // empty string.
    const Row rows[] = {
        {"x", "d", "m", "x: m, (d)"},
        {"", "fd = 3", "", "fd = 3"},
        {nullptr, "fd = 3", nullptr, "fd = 3"},
        {"a", "d", "", "a, (d)"},
        {"", "d", "m", "m, (d)"},
        {"a", "", "m", "a: m"},
        {"a", nullptr, nullptr, "a"},
        {"", "", "", ""},
    };
    kapDebug = KAP_DEBUG_LOG;
    for (const Row& r : rows) {
        CaptureStdout();
        vornLogMessage(5, r.name, r.detail, r.message);
        EXPECT_EQ(GetCapturedStdout(), std::string(r.record) + "\n");
    }
}

TEST_F(Switches, LogRecordIsDroppedWithoutEchoBitAndLongRecordsStayWhole) {
    // With only KAP_DEBUG_SPECTRUM set, the echo bit is missing and the record is dropped.
    kapDebug = KAP_DEBUG_SPECTRUM;
    CaptureStdout();
    vornLogMessage(4, "a", "d", "m");
    EXPECT_EQ(GetCapturedStdout(), "");

    // Names may be up to 1024 characters; the detail must not be cut off after them.
    kapDebug = KAP_DEBUG_LOG;
    // A 1024-character name checks that the whole record, detail included, is written without
    // truncation.
    const std::string name(1024, 'n');
    CaptureStdout();
    vornLogMessage(5, name.c_str(), "Errno: ENOENT - No such file or directory", "msg");
    EXPECT_EQ(GetCapturedStdout(), name + ": msg, (Errno: ENOENT - No such file or directory)\n");
}

TEST(DebugMessage, FormatsToStandardOutputAsIs) {
    CaptureStdout();
    // The format is applied as given, with no newline added.
    vornDebugMessage("%s=%d", "n", 42);
    EXPECT_EQ(GetCapturedStdout(), "n=42");
}

TEST(DateString, IsCurrentUtcTime) {
    // A zone five hours from UTC (no zone database needed) makes local time differ.
    setenv("TZ", "XST+5", 1);
    // tzset makes the changed TZ take effect before the stamp is rendered.
    tzset();
    const time_t before = time(nullptr);
    const std::string s = vornDateString();
    const time_t after = time(nullptr);
    ASSERT_TRUE(std::regex_match(
        s, std::regex("[0-3][0-9]-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{4} "
                      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << s;
    // UTC, not local time: the stamp equals one of the UTC renderings around the call.
    bool found = false;
    // Trying every second between the two time readings tolerates the clock ticking during the
    // call. The stamp must equal one UTC rendering in the %d-%b-%Y %H:%M:%S form.
    for (time_t t = before; t <= after && !found; ++t) {
        struct tm parts;
        gmtime_r(&t, &parts);
        char buf[32];
        strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &parts);
        found = (s == buf);
    }
    // The zone is restored before the final check, so a failure does not leave TZ set for later
    // tests.
    unsetenv("TZ");
    tzset();
    EXPECT_TRUE(found) << s;
}

} // namespace
