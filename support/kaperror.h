/*
 * kaperror.h -- the one way the library records a failure. Internal to the library: not
 * installed, every name hidden from the shared object.
 *
 * Each member sets KAPerrno to code and errmsg to the text and returns KAP_ERROR, so that a
 * caller can `return vornFail...(...)`. errmsg keeps pointing at the text, so it must be a
 * literal, errmsg itself, or text that this family formatted into its one buffer (which the
 * next formatted failure overwrites). The logged members write the record
 * "name: text, (detail)" when logging is on; severity is kept for the record's callers.
 */
#ifndef VORN_KAPERROR_H
#define VORN_KAPERROR_H

#include "support/vornsupport.h"

#if defined(__GNUC__)
#define VORN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VORN_PRINTF(f, a)
#endif

/* Records the failure without a log record. */
int vornFail(uint32_t code, const char* text);
/* Records the failure and logs it with a fixed detail. */
int vornFailLog(uint32_t code, const char* text, int severity = 4, const char* name = "",
                const char* detail = "");
/* Records the failure and logs it with a detail composed from detailFormat (only when
 * logging is on). */
int vornFailDetail(uint32_t code, const char* text, int severity, const char* name,
                   const char* detailFormat, ...) VORN_PRINTF(5, 6);
/* Records a failure whose text is composed from textFormat into the family's buffer (cut to
 * VORN_ERRMSG_SIZE), and logs it with a fixed detail. */
int vornFailFormat(uint32_t code, int severity, const char* name, const char* detail,
                   const char* textFormat, ...) VORN_PRINTF(5, 6);
/* Logs the failure a lower layer already recorded, under this layer's name. */
void vornLogFailure(int severity, const char* name, const char* detail = "");
/* An operation that reports its success in errmsg: "KAP_OK", KAPerrno 0. */
void vornSucceed();
/* Forgets the last failure's text (KAPerrno is left alone), so that only what follows can
 * be reported. */
void vornForgetText();

#endif /* VORN_KAPERROR_H */
