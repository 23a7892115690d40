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
    return KAP_STATUS_OK + (detail != 0 ? detail : KAP_STATUS_PATHNAME - KAP_STATUS_OK);
}

/* The library sees only this copy of a caller's name, never the caller's text, and no name
 * longer than KAP_NAME_MAX reaches it. */
extern char nameCopy[KAP_NAME_MAX + 1];

/* The status word the last call reported through (KAPlastStatus). */
extern uint32_t* lastWord;

/* Steps before the library call, on the status word the caller reports through (VORNerrno,
 * or KAPerrno for the string functions): the name is copied into `copy`, which holds
 * KAP_NAME_MAX + 1 bytes.  False when the name is refused: the status then says why and
 * nothing else has happened. */
bool acceptName(const char* name, uint32_t& status, char* copy = nameCopy);

/* Records the outcome of the library call: -1 or 0. */
int finishCall(int result, uint32_t& status);

/* Refuses a call with bad arguments other than the name; why becomes the failure's text
 * (errmsg), as the store leaves its own.  Always -1. */
int refuse(uint32_t& status, const char* why = "Invalid parameter");

} // namespace kapapi

#endif /* VORN_APIINT_H */
