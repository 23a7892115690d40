/*
 * fuzz_pattern.cpp -- the name pattern matcher on any pattern and name.
 *
 * The input is the pattern, a NUL, and the name (a missing NUL gives an empty name), each cut
 * to the longest a listing hands over: 1024 and 4096 characters.  Run under a time limit per
 * input (make fuzz sets one): a slow match is a fault like a crash.  Beside that, a few laws
 * that hold for every pattern: a star in front never loses a match, and a pattern free of
 * wildcards matches only itself.
 */
#include "support/vornsupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const size_t cut = strnlen(text, size);
    std::string pattern(text, cut > 1024 ? 1024 : cut);
    std::string name;
    if (cut < size) name.assign(text + cut + 1, strnlen(text + cut + 1, size - cut - 1));
    if (name.size() > 4096) name.resize(4096);

    const bool matches = vornPatternMatch(pattern.c_str(), name.c_str()) == 0;
    if (matches && vornPatternMatch(("*" + pattern).c_str(), name.c_str()) != 0) std::abort();
    if (pattern.find_first_of("*?[") == std::string::npos && matches != (pattern == name))
        std::abort();
    return 0;
}
