/*
 * pattern.cpp -- wildcard matching of one search-path component against an entry name.
 *
 * Language: "*" any run, "?" any one character, "[item,item,...]" alternatives, where an
 * item is plain text (may hold wildcards), a character range "a-z" or a decimal number
 * range "1-10". Each alternative is the item followed by the text after the bracket.
 */
#include "support/vornsupport.h"

#include <climits>
#include <cstring>

namespace {

// Expanded bracket alternatives are built here. An alternative that would not fit never
// matches; only patterns of this length or more can produce one.
constexpr size_t kExpandSize = 256;

// Abort means: failed, and so would every shorter rest of the same name. A "*" loop that
// sees it stops trying further positions, which keeps patterns with many stars linear per
// star instead of exponential.
enum Result { Match, NoMatch, Abort };

Result match(const char* p, const char* s);

// Reads a leading decimal integer the way "%d" does (blanks, optional sign, digits),
// saturating at the int limits. Returns false when there are no digits.
bool readInt(const char* t, const char* end, long long* out) {
    while (t < end && (*t == ' ' || (*t >= '\t' && *t <= '\r')))
        ++t;
    bool neg = false;
    if (t < end && (*t == '+' || *t == '-')) neg = (*t++ == '-');
    if (t >= end || *t < '0' || *t > '9') return false;
    long long v = 0;
    for (; t < end && *t >= '0' && *t <= '9'; ++t) {
        v = v * 10 + (*t - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    v = neg ? -v : v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = v;
    return true;
}

// Matches text followed by tail against s, through the expansion buffer.
Result matchJoined(const char* text, size_t textLen, const char* tail, const char* s,
                   bool* tooLong) {
    char buf[kExpandSize];
    const size_t tailLen = strlen(tail);
    if (textLen + tailLen >= sizeof buf) {
        *tooLong = true;
        return NoMatch;
    }
    memcpy(buf, text, textLen);
    memcpy(buf + textLen, tail, tailLen + 1);
    return match(buf, s);
}

// Numbers n in [lo, hi] written as "%d" followed by tail. Only numbers whose decimal text
// begins the name can match, so those few candidates are tried instead of walking the
// range: wide ranges cost nothing and a range ending at INT_MAX cannot wrap.
bool matchNumbers(long long lo, long long hi, const char* tail, const char* s) {
    const char* d = s;
    const bool neg = (*d == '-');
    if (neg) ++d;
    if (*d < '0' || *d > '9') return false;
    // "%d" never writes a leading zero except for zero itself, and never "-0".
    const int maxLen = (*d == '0') ? 1 : 10;
    // The same limit as for every other alternative, although nothing is copied here.
    const size_t tailLen = strlen(tail);
    long long v = 0;
    for (int len = 1; len <= maxLen && d[len - 1] >= '0' && d[len - 1] <= '9'; ++len) {
        v = v * 10 + (d[len - 1] - '0');
        const long long n = neg ? -v : v;
        if (neg && v == 0) break;
        if (n < lo || n > hi) continue;
        if (neg + len + tailLen >= kExpandSize) break;
        if (match(tail, d + len) == Match) return true;
    }
    return false;
}

// s is non-empty and p points just past a "[".
Result bracket(const char* p, const char* s) {
    const char* close = strchr(p, ']');
    if (!close) return NoMatch; // an unclosed bracket means nothing
    const char* tail = close + 1;
    const char* item = p;
    while (item <= close) {
        const char* itemEnd = item;
        while (itemEnd < close && *itemEnd != ',')
            ++itemEnd;
        const char* dash = static_cast<const char*>(memchr(item, '-', itemEnd - item));
        bool tooLong = false;
        if (!dash) {
            if (matchJoined(item, itemEnd - item, tail, s, &tooLong) == Match) return Match;
        } else if (dash + 1 < itemEnd) { // a dash that ends the item stands for nothing
            const char* left = item;
            const char* right = dash + 1;
            if (dash - left == 1 && itemEnd - right == 1) {
                // Character codes compare as signed bytes; an int counter stops after the
                // upper end even at 127.
                const int lo = static_cast<signed char>(*left);
                const int hi = static_cast<signed char>(*right);
                for (int c = lo; c <= hi; ++c) {
                    const char ch = static_cast<char>(c);
                    if (matchJoined(&ch, 1, tail, s, &tooLong) == Match) return Match;
                    if (tooLong) break;
                }
            } else {
                long long lo, hi;
                if (readInt(left, dash, &lo) && readInt(right, itemEnd, &hi) && lo <= hi &&
                    matchNumbers(lo, hi, tail, s))
                    return Match;
            }
        }
        item = itemEnd + 1;
    }
    return NoMatch;
}

Result match(const char* p, const char* s) {
    while (*s) {
        const char c = *p++;
        if (c == '*') {
            // A run of stars is one star; collapsing it also bounds the recursion depth
            // by the name length.
            while (*p == '*')
                ++p;
            if (*p == '\0') return Match;
            for (; *s; ++s) {
                const Result r = match(p, s);
                if (r != NoMatch) return r;
            }
            return Abort;
        }
        if (c == '[') return bracket(p, s) == Match ? Match : NoMatch;
        if (c == '\0') return NoMatch;
        if (c != '?' && c != *s) return NoMatch;
        ++s;
    }
    while (*p == '*')
        ++p;
    return *p == '\0' ? Match : Abort;
}

} // namespace

VORN_EXPORT int vornPatternMatch(const char* pattern, const char* name) {
    if (!pattern || !name) return -1;
    return match(pattern, name) == Match ? 0 : -1;
}
