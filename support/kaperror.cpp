/*
 * kaperror.cpp -- store error codes, public status codes and their messages, and the
 * mapping of operating-system errno values onto store error codes.
 */
#include "support/kaperror.h"
#include "support/vornsupport.h"

#include <cstdarg>

#include <cerrno>
#include <cstdio>
#include <cstring>

VORN_EXPORT uint32_t KAPerrno = 0;
VORN_EXPORT uint32_t VORNerrno = 0;
VORN_EXPORT const char* errmsg = nullptr;

namespace {

// The one buffer of composed failure texts (vornSetErrno, vornFailFormat); errmsg points
// here after such a failure, until the next one.
char addmess[VORN_ERRMSG_SIZE];

const char nullstring[] = "Unspecified error";

// Messages of status class 1. Entry 2's trailing blank and entry 27's doubled word are
// part of the texts callers have always received, so they stay.
const char* const ZQerrors[] = {
    "ZQ unspecified error",
    "ZQ not yet implemented",
    "ZQ no suitable resource claimed ",
    "ZQ name or pattern too long",
    "ZQ register not known",
    "ZQ experiment already connected",
    "ZQ cant open experiment file",
    "ZQ cant memorymap experiment file",
    "ZQ no experiment connected",
    "ZQ apparatus already attached",
    "ZQ cant open apparatus file",
    "ZQ error parsing apparatus file",
    "ZQ some resources still claimed",
    "ZQ cant claim all resources",
    "ZQ cant free all resources",
    "ZQ apparatus file punctuation expected",
    "ZQ apparatus file number expected",
    "ZQ apparatus file string expected",
    "ZQ apparatus file keyword expected",
    "ZQ apparatus file invalid character",
    "ZQ apparatus file premature EOF",
    "ZQ cant create RPC client",
    "ZQ too many resources",
    "ZQ capability file already exists",
    "ZQ cant open capability file",
    "ZQ cant initialise capability file",
    "ZQ cant access experiment directory",
    "ZQ cant cant delete capability file",
    "ZQ no reply from ping attempt",
};
constexpr int kZQcount = sizeof(ZQerrors) / sizeof(ZQerrors[0]);
static_assert(kZQcount == 29, "class-1 messages are indexed 0 to 28");

// Store error codes and their messages, entry for entry.
const uint32_t storeCodes[] = {
    0,
    KAP_ERR_AUTHENTICATION,
    KAP_ERR_IN_USE,
    KAP_ERR_CAPABILITY,
    KAP_ERR_PATHNAME,
    KAP_ERR_PARAMETER,
    KAP_ERR_NOT_SPECTRUM,
    KAP_ERR_NOT_DIRECTORY,
    KAP_ERR_DATA_ACCESS,
    KAP_ERR_COUNT_TOO_SMALL,
    KAP_ERR_RPC,
};
const char* const storeMessages[] = {
    "OK",
    "Authentication failure",
    "Already in use",
    "Capability invalid",
    "Pathname invalid",
    "Parameter invalid",
    "Not a spectrum",
    "Not a directory",
    "Data access error",
    "Count too small",
    "RPC error",
};
static_assert(sizeof(storeCodes) / sizeof(storeCodes[0]) ==
                  sizeof(storeMessages) / sizeof(storeMessages[0]),
              "every store error code needs its message");

struct ErrnoClass {
    int value;
    uint32_t code;
    const char* text;
};

const ErrnoClass errnoTable[] = {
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

} // namespace

VORN_EXPORT const char* vornkapErrMsg(int32_t code) {
    uint32_t c = static_cast<uint32_t>(code);
    // The public interface passes on only the low half of a store code, so both forms
    // are accepted for the facility's numbered codes (but not for the bare base).
    if (c > KAP_ERR_BASE && c <= KAP_ERR_COUNT_TOO_SMALL) c -= KAP_ERR_BASE;
    for (size_t i = 0; i < sizeof(storeCodes) / sizeof(storeCodes[0]); ++i) {
        if (c == (storeCodes[i] & 0xFFFFu)) return storeMessages[i];
    }
    return "Unknown error";
}

VORN_EXPORT const char* KAPerrorMessage(int32_t status) {
    int32_t cls = status >> 16; // arithmetic: negative statuses give a negative class
    int32_t detail = status & 0xFFFF;
    if (cls == KAP_CLASS_ZQ) return ZQerrors[detail < kZQcount ? detail : 0];
    if (cls == KAP_CLASS_STORE) return vornkapErrMsg(detail);
    return nullstring;
}

VORN_EXPORT const char* KAPerrorReason(void) {
    return errmsg ? errmsg : "";
}

VORN_EXPORT const char* vornkapPerror(const char* prefix) {
    const char* msg = vornkapErrMsg(static_cast<int32_t>(KAPerrno));
    if (prefix && *prefix) fprintf(stderr, "%s: ", prefix);
    fprintf(stderr, "KAP error %x\n%s\n", static_cast<unsigned>(KAPerrno), msg);
    return msg;
}

VORN_EXPORT int vornGenerateErrorReport(char* out) {
    if (out) {
        // Bounded so that a caller's VORN_ERRMSG_SIZE buffer is always enough, whatever
        // errmsg was pointed at.
        const char* text = errmsg ? errmsg : "";
        size_t n = strnlen(text, VORN_ERRMSG_SIZE - 1);
        memcpy(out, text, n);
        out[n] = '\0';
    }
    return KAPerrno == 0 ? KAP_OK : KAP_ERROR;
}

VORN_EXPORT void vornSetErrno(const char* name, const char* message) {
    const int saved = errno;
    addmess[0] = '\0';
    uint32_t code = KAP_ERR_DATA_ACCESS;
    const char* text = nullptr;
    for (const ErrnoClass& e : errnoTable) {
        if (e.value == saved) {
            code = e.code;
            text = e.text;
            break;
        }
    }
    // A long system text is cut to the buffer; the number in front still identifies it.
    if (text)
        snprintf(addmess, sizeof addmess, "%s", text);
    else
        snprintf(addmess, sizeof addmess, "System file access error %d: %s", saved,
                 strerror(saved));
    vornFail(code, addmess);
    // The one record whose detail is the classified text and whose message is the caller's.
    if (kapLogging) vornLogMessage(5, name, addmess, message);
    // Callers may still look at errno after classifying it.
    errno = saved;
}

int vornFail(uint32_t code, const char* text) {
    KAPerrno = code;
    errmsg = text;
    return KAP_ERROR;
}

int vornFailLog(uint32_t code, const char* text, int severity, const char* name,
                const char* detail) {
    vornFail(code, text);
    if (kapLogging) vornLogMessage(severity, name, detail, text);
    return KAP_ERROR;
}

int vornFailDetail(uint32_t code, const char* text, int severity, const char* name,
                   const char* detailFormat, ...) {
    vornFail(code, text);
    if (kapLogging) {
        char detail[320];
        va_list ap;
        va_start(ap, detailFormat);
        vsnprintf(detail, sizeof detail, detailFormat, ap);
        va_end(ap);
        vornLogMessage(severity, name, detail, text);
    }
    return KAP_ERROR;
}

int vornFailFormat(uint32_t code, int severity, const char* name, const char* detail,
                   const char* textFormat, ...) {
    va_list ap;
    va_start(ap, textFormat);
    vsnprintf(addmess, sizeof addmess, textFormat, ap);
    va_end(ap);
    return vornFailLog(code, addmess, severity, name, detail);
}

void vornLogFailure(int severity, const char* name, const char* detail) {
    if (kapLogging) vornLogMessage(severity, name, detail, errmsg);
}

void vornSucceed() {
    KAPerrno = 0;
    errmsg = "KAP_OK";
}

void vornForgetText() {
    errmsg = nullptr;
}
