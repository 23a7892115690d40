/*
 * pattern.cpp -- wildcard matching of one search-path component against an entry name.
 */
#include "support/vornsupport.h"

VORN_EXPORT int vornPatternMatch(const char* pattern, const char* name) {
    (void)pattern;
    (void)name;
    return -1;
}
