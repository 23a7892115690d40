/*
 * logging.cpp -- the logging and debug switches, debug lines and log records.
 */
#include "support/vornsupport.h"

#include <cstdarg>
#include <cstdio>

VORN_EXPORT int kapLogging = 0;
VORN_EXPORT uint32_t kapDebug = 0;

VORN_EXPORT int vornGetLogging(void) {
    return kapLogging;
}

VORN_EXPORT int vornSetLogging(int on) {
    // Switching on announces every time, so a script can confirm the state; switching
    // off is silent when nothing changes.
    if (on) {
        kapLogging = 1;
        fprintf(stderr, "Logging now %s\n", "on");
    } else if (kapLogging) {
        kapLogging = 0;
        fprintf(stderr, "Logging now %s\n", "off");
    }
    return 0;
}

VORN_EXPORT int vornGetDebug(void) {
    return static_cast<int>(kapDebug);
}

VORN_EXPORT int vornSetDebug(int flags) {
    if (flags == 0 && kapDebug == 0) return 0;
    kapDebug = static_cast<uint32_t>(flags);
    fprintf(stderr, "kapDebug now set to %d (0x%x)\n", flags, static_cast<unsigned>(flags));
    return 0;
}

VORN_EXPORT int KAPgetSpectrumLogging(void) {
    return vornGetLogging();
}
VORN_EXPORT int KAPsetSpectrumLogging(int on) {
    return vornSetLogging(on);
}
VORN_EXPORT int KAPgetSpectrumDebug(void) {
    return vornGetDebug();
}
VORN_EXPORT int KAPsetSpectrumDebug(int flags) {
    return vornSetDebug(flags);
}

VORN_EXPORT void vornDebugMessage(const char* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
}

VORN_EXPORT void vornLogMessage(int severity, const char* name, const char* detail,
                                const char* message) {
    (void)severity; // kept for callers; records carry no level
    // The record is only ever echoed, so its parts are written straight out instead of
    // being composed in a fixed buffer: names of up to 1024 characters and long system
    // texts then appear whole rather than cut off.
    const bool hasName = name && *name;
    const bool hasMessage = message && *message;
    const bool hasDetail = detail && *detail;
    if (!(kapDebug & KAP_DEBUG_LOG)) return;
    const char* sep1 = (hasMessage && hasName) ? ": " : "";
    const bool before = hasName || hasMessage;
    vornDebugMessage("%s%s%s%s%s%s\n", hasName ? name : "", sep1, hasMessage ? message : "",
                     hasDetail && before ? ", (" : "", hasDetail ? detail : "",
                     hasDetail && before ? ")" : "");
}
