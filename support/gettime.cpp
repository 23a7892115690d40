/*
 * gettime.cpp -- the date stamp written into spectrum files.
 */
#include "support/vornsupport.h"

#include <ctime>

namespace {
char dateBuffer[21];
}

VORN_EXPORT const char* vornDateString(void) {
    // UTC so that stamps written on hosts in different time zones compare directly.
    time_t now = time(nullptr);
    struct tm parts;
    if (!gmtime_r(&now, &parts)) {
        dateBuffer[0] = '\0';
        return dateBuffer;
    }
    // "%d-%b-%Y" with a four-digit year fills 20 characters; a year beyond 9999 would not
    // fit, and strftime then leaves the contents undefined, so fall back to empty.
    if (strftime(dateBuffer, sizeof dateBuffer, "%d-%b-%Y %H:%M:%S", &parts) == 0)
        dateBuffer[0] = '\0';
    return dateBuffer;
}
