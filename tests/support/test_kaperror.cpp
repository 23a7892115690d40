// Message lookup of both code spaces, errno classification and the error report.
#include "support/kaperror.h"
#include "support/vornsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct StatusCase {
    int32_t status;
    const char* message;
};

// The public lookup is expected to map codes in the 0x3xxxx space to general texts, with 0x3FFFF
// as RPC error and unlisted ones such as 0x30010 as "Unknown error". Codes in the 0x1xxxx space
// map to ZQ texts, and unlisted ones there fall back to the ZQ unspecified text. Anything outside
// both spaces gives "Unspecified error", including 0, 7, negatives and values with high bits set.
TEST(KapErrorMessage, PublicStatusCodes) {
    const StatusCase cases[] = {
        {0, "Unspecified error"},
        {7, "Unspecified error"},
        {0x30000, "OK"},
        {0x30004, "Pathname invalid"},
        {0x30005, "Parameter invalid"},
        {0x30009, "Count too small"},
        {0x3FFFF, "RPC error"},
        {0x30010, "Unknown error"},
        {0x10000, "ZQ unspecified error"},
        {0x10002, "ZQ no suitable resource claimed "},
        {0x10003, "ZQ name or pattern too long"},
        {0x1001B, "ZQ cant cant delete capability file"},
        {0x1001C, "ZQ no reply from ping attempt"},
        {0x1001D, "ZQ unspecified error"},
        {0x1FFFF, "ZQ unspecified error"},
        {0x20004, "Unspecified error"},
        {0x1010004, "Unspecified error"},
        {-1, "Unspecified error"},
        {static_cast<int32_t>(0x80030004u), "Unspecified error"},
    };
    // Printing the status in hex after a failure names the failing case in the same form as the
    // table, e.g. 30004 rather than 196612.
    for (const StatusCase& c : cases)
        EXPECT_STREQ(KAPerrorMessage(c.status), c.message) << std::hex << c.status;
}

// The store lookup gives the same text for a full code such as 0x1010004 and for its bare low half
// 4. Bare 0 is "OK", but 0x1010000, -1 and any unlisted low half such as 10 are "Unknown error",
// while 0xFFFF is RPC error.
TEST(KapErrorMessage, StoreCodesFullAndLowHalf) {
    const StatusCase cases[] = {
        {0, "OK"},
        {1, "Authentication failure"},
        {0x1010002, "Already in use"},
        {3, "Capability invalid"},
        {4, "Pathname invalid"},
        {0x1010004, "Pathname invalid"},
        {0x1010006, "Not a spectrum"},
        {7, "Not a directory"},
        {0x1010008, "Data access error"},
        {0x1010009, "Count too small"},
        {0xFFFF, "RPC error"},
        {0x1010000, "Unknown error"},
        {10, "Unknown error"},
        {0x101000A, "Unknown error"},
        {0x101FFFF, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const StatusCase& c : cases)
        EXPECT_STREQ(vornkapErrMsg(c.status), c.message) << std::hex << c.status;
}

// The report is expected to be "KAP error" with KAPerrno's value in hex digits without "0x"
// (1010004), then the message on its own line. The message is also returned. A non-empty prefix is
// written first, followed by ": ".
TEST(KapPerror, PrintsCodeAndMessage) {
    KAPerrno = KAP_ERR_PATHNAME;
    CaptureStderr();
    const char* msg = vornkapPerror("");
    EXPECT_EQ(GetCapturedStderr(), "KAP error 1010004\nPathname invalid\n");
    EXPECT_STREQ(msg, "Pathname invalid");

    KAPerrno = 0;
    CaptureStderr();
    vornkapPerror("spec");
    EXPECT_EQ(GetCapturedStderr(), "spec: KAP error 0\nOK\n");
}

// Both global switches are zeroed before and after each test, so logging switched on by one test
// cannot add output to another test's captured text.
class SetErrno : public testing::Test {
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

// Each listed errno must give a KAP code and a fixed "Errno: NAME - text" message, and errno
// itself must come back unchanged. KAPerrno is reset before each row, so a code left by the
// previous row cannot satisfy the check.
TEST_F(SetErrno, ClassifiesEveryListedErrno) {
    struct Row {
        int err;
        uint32_t code;
        const char* text;
    };
    const Row rows[] = {
        {ENOENT, KAP_ERR_PATHNAME, "Errno: ENOENT - No such file or directory"},
        {EIO, KAP_ERR_DATA_ACCESS, "Errno: EIO - I/O Error"},
        {EBADF, KAP_ERR_DATA_ACCESS, "Errno: EBADF - File not open"},
        {EACCES, KAP_ERR_PATHNAME, "Errno: EACCES - Access to file denied"},
        {EEXIST, KAP_ERR_PATHNAME, "Errno: EEXIST - File exists"},
        {ENOTDIR, KAP_ERR_NOT_DIRECTORY, "Errno: ENOTDIR - Not a directory"},
        {EISDIR, KAP_ERR_PATHNAME, "Errno: EISDIR - Is a directory"},
        {ENOSPC, KAP_ERR_PATHNAME, "Errno: ENOSPC - No space left on device"},
        {EROFS, KAP_ERR_PATHNAME, "Errno: EROFS - Read-only file system"},
        {ENAMETOOLONG, KAP_ERR_PATHNAME, "Errno: ENAMETOOLONG - File name too long"},
        {ELOOP, KAP_ERR_PATHNAME, "Errno: ELOOP - Too many symbolic links"},
    };
    for (const Row& r : rows) {
        KAPerrno = 0;
        errno = r.err;
        vornSetErrno("x", "");
        EXPECT_EQ(KAPerrno, r.code) << r.text;
        EXPECT_STREQ(errmsg, r.text);
        EXPECT_EQ(errno, r.err) << "errno must be left unchanged";
    }
}

// An errno missing from the table becomes a data access error. Its text embeds the numeric errno
// (1 here) followed by the system's strerror text.
TEST_F(SetErrno, UnlistedErrnoIsDataAccessWithSystemText) {
    errno = EPERM;
    vornSetErrno("x", "Could not delete file");
    EXPECT_EQ(KAPerrno, KAP_ERR_DATA_ACCESS);
    EXPECT_EQ(std::string(errmsg), std::string("System file access error 1: ") + strerror(EPERM));
}

// With logging on and the KAP_DEBUG_LOG bit set, the record goes to standard output as name,
// message and errno text in parentheses.
TEST_F(SetErrno, LogsRecordWhenLoggingIsOn) {
    kapLogging = 1;
    kapDebug = KAP_DEBUG_LOG;
    CaptureStdout();
    errno = EACCES;
    vornSetErrno("x", "Could not create file");
    EXPECT_EQ(GetCapturedStdout(),
              "x: Could not create file, (Errno: EACCES - Access to file denied)\n");
    EXPECT_EQ(errno, EACCES);

    // Logging off: nothing is written even with the echo bit set.
    kapLogging = 0;
    CaptureStdout();
    vornSetErrno("x", "Could not create file");
    EXPECT_EQ(GetCapturedStdout(), "");
}

// The report copies the last stored text into the caller's buffer and returns KAP_ERROR while
// KAPerrno is non-zero. With KAPerrno zero it returns KAP_OK, but the copied text is still the one
// left by the failure.
TEST(GenerateErrorReport, CopiesLastTextAndReportsStatus) {
    char out[VORN_ERRMSG_SIZE];
    errno = ENOENT;
    vornSetErrno("", "");
    EXPECT_EQ(vornGenerateErrorReport(out), KAP_ERROR);
    EXPECT_STREQ(out, "Errno: ENOENT - No such file or directory");

    // A later success resets the code but leaves the text of the previous failure.
    KAPerrno = 0;
    EXPECT_EQ(vornGenerateErrorReport(out), KAP_OK);
    EXPECT_STREQ(out, "Errno: ENOENT - No such file or directory");
}

// A 1000-character text must come out cut to VORN_ERRMSG_SIZE - 1 characters plus the terminator.
// The 'Z' fill beyond that size shows any write past the limit. errmsg is cleared at the end so no
// later test reads this text.
TEST(GenerateErrorReport, NeverCopiesMoreThanTheDocumentedSize) {
    static const std::string longText(1000, 'e');
    char out[VORN_ERRMSG_SIZE + 16];
    memset(out, 'Z', sizeof out);
    errmsg = longText.c_str();
    KAPerrno = KAP_ERR_PARAMETER;
    EXPECT_EQ(vornGenerateErrorReport(out), KAP_ERROR);
    EXPECT_EQ(strlen(out), static_cast<size_t>(VORN_ERRMSG_SIZE - 1));
    EXPECT_EQ(out[VORN_ERRMSG_SIZE], 'Z');
    errmsg = nullptr;
}

// Every member of the failure family records code and text, returns KAP_ERROR and, with
// logging on, writes the one record shape.
TEST_F(SetErrno, FailureFamilyRecordsCodeTextAndLogRecord) {
    kapLogging = 1;
    kapDebug = KAP_DEBUG_LOG;
    // The lambdas capture nothing, so they convert to the plain function pointer stored here.
    struct Case {
        int (*fail)();
        uint32_t code;
        std::string text, record;
    };
    // vornFail records but writes no record. vornFailLog writes "name: text". vornFailDetail adds
    // its formatted detail in parentheses. vornFailFormat formats the message itself and puts its
    // fixed detail string in parentheses.
    const Case cases[] = {
        {[] { return vornFail(KAP_ERR_PARAMETER, "Bad"); }, KAP_ERR_PARAMETER, "Bad", ""},
        {[] { return vornFailLog(KAP_ERR_PATHNAME, "Gone", 4, "f"); }, KAP_ERR_PATHNAME, "Gone",
         "f: Gone\n"},
        {[] { return vornFailDetail(KAP_ERR_DATA_ACCESS, "Empty", 5, "f", "fd = %d", 7); },
         KAP_ERR_DATA_ACCESS, "Empty", "f: Empty, (fd = 7)\n"},
        {[] { return vornFailFormat(KAP_ERR_PARAMETER, 4, "f", "-1", "Dim %d", 3); },
         KAP_ERR_PARAMETER, "Dim 3", "f: Dim 3, (-1)\n"},
    };
    for (const Case& c : cases) {
        KAPerrno = 0;
        CaptureStdout();
        EXPECT_EQ(c.fail(), KAP_ERROR);
        EXPECT_EQ(GetCapturedStdout(), c.record) << c.text;
        EXPECT_EQ(KAPerrno, c.code);
        EXPECT_EQ(std::string(errmsg), c.text);
    }
    // With logging off vornFailLog writes nothing. vornSucceed then sets KAPerrno to 0 and the
    // text to "KAP_OK".
    kapLogging = 0;
    CaptureStdout();
    vornFailLog(KAP_ERR_PATHNAME, "Gone", 4, "f");
    EXPECT_EQ(GetCapturedStdout(), "");
    vornSucceed();
    EXPECT_EQ(KAPerrno, 0u);
    EXPECT_STREQ(errmsg, "KAP_OK");
}

// A composed text never runs past the one buffer, however long its parts.
TEST_F(SetErrno, FormattedFailureTextIsCutToTheBuffer) {
    // A name twice the buffer size forces the composed text to be cut to VORN_ERRMSG_SIZE - 1
    // characters, and checking the first 9 characters shows the start is kept. vornForgetText then
    // leaves errmsg null.
    const std::string longName(2 * VORN_ERRMSG_SIZE, 'n');
    vornFailFormat(KAP_ERR_PARAMETER, 4, "", "", "Bad name %s", longName.c_str());
    EXPECT_EQ(std::strlen(errmsg), size_t(VORN_ERRMSG_SIZE - 1));
    EXPECT_EQ(std::string(errmsg, 9), "Bad name ");
    vornForgetText();
    EXPECT_EQ(errmsg, nullptr);
}

} // namespace
