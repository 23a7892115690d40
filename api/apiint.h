/*
 * apiint.h -- what the interface's modules share: the public status a store code gives.
 * Internal to the library: not installed.
 */
#ifndef VORN_APIINT_H
#define VORN_APIINT_H

#include "api/kapaccess.h"

#include <cstdint>

namespace kapapi {

/* The public status of class 3 that carries a store error code (KAP_ERR_*). */
constexpr uint32_t storeStatus(uint32_t storeCode) {
    return KAP_STATUS_OK + (storeCode & 0xFFFF);
}

/* The status of a failed store call.  A failure must never read as success, so one that
 * left no store code is reported as a pathname failure, the only way the store fails
 * without one (a spectrum that could not be found). */
inline uint32_t failureStatus() {
    uint32_t detail = KAPerrno & 0xFFFF;
    return KAP_STATUS_OK + (detail != 0 ? detail : KAP_STATUS_NO_SUCH_FILE - KAP_STATUS_OK);
}

} // namespace kapapi

#endif /* VORN_APIINT_H */
