/*
 * pattern.cpp -- wildcard matching of one search-path component against an entry name.
 *
 * Language: "*" any run, "?" any one character, "[item,item,...]" alternatives, where an
 * item is plain text (may hold wildcards), a character range "a-z" or a decimal number
 * range "1-10". Each alternative is the item followed by the text after the bracket.
 */
#include "support/vornsupport.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// Expanded bracket alternatives are built here. An alternative that would not fit never
// matches; only patterns of this length or more can produce one.
constexpr size_t kExpandSize = 256;

// Abort means: failed, and so would every shorter rest of the same name. A "*" loop that
// sees it stops trying further positions, which keeps patterns with many stars linear per
// star instead of exponential. A bracket passes it on when every alternative aborted, so
// that the shortcut also reaches the stars before a bracket.
enum Result : uint8_t { Match, NoMatch, Abort };

// Memo tables larger than this are not made; the abort shortcut alone then bounds the work.
constexpr size_t kMemoLimit = size_t(1) << 23;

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

// One match of a pattern against a name.
//
// A pattern being matched is a text that ends at `end`; from `suffix` on it is the same as
// the end of the original pattern. That holds for every expansion: an alternative is an item
// followed by the text after its bracket, items hold no "]", so the text after any bracket
// lies in the part that is already original. Wherever the matcher stands in that part, it
// continues on the original pattern instead, so that equal states have equal pointers and
// the result of (pattern position, name position) is computed only once. That memo makes
// bracket groups polynomial: alternatives that match nothing (such as the empty ones of
// "[,]") no longer multiply the star loops behind them.
class Matcher {
  public:
    Matcher(const char* pattern, const char* name)
        : pattern_(pattern), patternEnd_(pattern + strlen(pattern)), name_(name),
          nameSize_(strlen(name) + 1) {
        // Without brackets the abort shortcut alone keeps the matching polynomial.
        const size_t cells = size_t(patternEnd_ - pattern_ + 1) * nameSize_;
        if (strchr(pattern_, '[') && cells / nameSize_ == size_t(patternEnd_ - pattern_ + 1) &&
            cells <= kMemoLimit)
            memo_ = static_cast<uint8_t*>(calloc(cells, 1));
    }
    ~Matcher() { free(memo_); }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    bool matches() { return match(pattern_, patternEnd_, pattern_, name_) == Match; }

  private:
    const char* const pattern_;
    const char* const patternEnd_;
    const char* const name_;
    const size_t nameSize_;
    /* Per (pattern position from the end, name position): bits 0-1 the result + 1 of the
     * pattern from there, bits 2-3 that of a star before it; 0 while unknown.  A failed
     * allocation only costs the memo. */
    uint8_t* memo_ = nullptr;
    std::unordered_map<std::string, Result> expandedMemo_; /* states inside an item's text */

    Result match(const char* p, const char* end, const char* suffix, const char* s) {
        if (p >= suffix && end != patternEnd_) {
            p = patternEnd_ - (end - p);
            end = patternEnd_;
            suffix = pattern_;
        }
        if (!memo_) return walk(p, end, suffix, s);
        if (end != patternEnd_) {
            // Plain item text leads straight into the original part, where the memo is.
            if (!memchr(p, '[', size_t(suffix - p))) return walk(p, end, suffix, s);
            return expanded(p, end, suffix, s);
        }
        const size_t cell = size_t(patternEnd_ - p) * nameSize_ + size_t(s - name_);
        if ((memo_[cell] & 3) == 0) memo_[cell] |= uint8_t(walk(p, end, suffix, s) + 1);
        return Result((memo_[cell] & 3) - 1);
    }

    // A state that still begins with text of an item that opens a bracket. That bracket
    // closes in the original part, and expanding it builds further texts of the same kind,
    // so these states are kept by their text: the part before the original one, the length
    // of the original part and the name position.
    Result expanded(const char* p, const char* end, const char* suffix, const char* s) {
        std::string key(p, size_t(suffix - p));
        const uint32_t numbers[2] = {uint32_t(end - suffix), uint32_t(s - name_)};
        key.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
        const auto known = expandedMemo_.find(key);
        if (known != expandedMemo_.end()) return known->second;
        const Result r = walk(p, end, suffix, s);
        expandedMemo_.emplace(std::move(key), r);
        return r;
    }

    Result walk(const char* p, const char* end, const char* suffix, const char* s) {
        while (*s) {
            const char c = *p++;
            if (c == '*') {
                // A run of stars is one star; collapsing it also bounds the recursion
                // depth by the name length.
                while (*p == '*')
                    ++p;
                if (*p == '\0') return Match;
                return star(p, end, suffix, s);
            }
            if (c == '[') return bracket(p, end, suffix, s);
            if (c == '\0') return NoMatch;
            if (c != '?' && c != *s) return NoMatch;
            ++s;
        }
        while (*p == '*')
            ++p;
        return *p == '\0' ? Match : Abort;
    }

    // A star followed by p, tried at s and every later position. Its result at a name
    // position depends only on what follows the star, so it is kept beside the state of p
    // (wherever the star stood, in the original or in an item), and one pass fills it for
    // every position it walks: each loop is then walked once per name, not once per
    // position it is entered at.
    Result star(const char* p, const char* end, const char* suffix, const char* s) {
        if (p >= suffix && end != patternEnd_) {
            p = patternEnd_ - (end - p);
            end = patternEnd_;
            suffix = pattern_;
        }
        if (!memo_ || end != patternEnd_) {
            for (; *s; ++s) {
                const Result r = match(p, end, suffix, s);
                if (r != NoMatch) return r;
            }
            return Abort;
        }
        uint8_t* row = memo_ + size_t(patternEnd_ - p) * nameSize_;
        const char* t = s;
        Result r = Abort;
        for (; *t; ++t) {
            if (row[t - name_] >> 2 != 0) {
                r = Result((row[t - name_] >> 2) - 1);
                break;
            }
            r = match(p, end, suffix, t);
            if (r != NoMatch) {
                ++t;
                break;
            }
            r = Abort;
        }
        for (const char* u = s; u < t; ++u)
            row[u - name_] |= uint8_t((r + 1) << 2);
        return r;
    }

    // Matches text followed by tail against s, through the expansion buffer. An
    // alternative too long for the buffer fails on every name, which is an abort.
    Result joined(const char* text, size_t textLen, const char* tail, const char* end,
                  const char* suffix, const char* s) {
        const size_t tailLen = size_t(end - tail);
        if (textLen + tailLen >= kExpandSize) return Abort;
        if (textLen == 0) return match(tail, end, suffix, s);
        char buf[kExpandSize];
        memcpy(buf, text, textLen);
        memcpy(buf + textLen, tail, tailLen + 1);
        const size_t original = suffix > tail ? size_t(suffix - tail) : 0;
        return match(buf, buf + textLen + tailLen, buf + textLen + original, s);
    }

    // Numbers n in [lo, hi] written as "%d" followed by tail. Only numbers whose decimal
    // text begins the name can match, so those few candidates are tried instead of walking
    // the range: wide ranges cost nothing and a range ending at INT_MAX cannot wrap.
    Result numbers(long long lo, long long hi, const char* tail, const char* end,
                   const char* suffix, const char* s) {
        const char* d = s;
        const bool neg = (*d == '-');
        if (neg) ++d;
        if (*d < '0' || *d > '9') return NoMatch;
        // The same limit as for every other alternative, although nothing is copied here.
        const size_t tailLen = size_t(end - tail);
        if (1 + tailLen >= kExpandSize) return Abort;
        // "%d" never writes a leading zero except for zero itself, and never "-0".
        const int maxLen = (*d == '0') ? 1 : 10;
        long long v = 0;
        for (int len = 1; len <= maxLen && d[len - 1] >= '0' && d[len - 1] <= '9'; ++len) {
            v = v * 10 + (d[len - 1] - '0');
            const long long n = neg ? -v : v;
            if (neg && v == 0) break;
            if (n < lo || n > hi) continue;
            if (size_t(neg + len) + tailLen >= kExpandSize) break;
            if (match(tail, end, suffix, d + len) == Match) return Match;
        }
        // Every candidate here and on any shorter rest puts the tail after the first digit;
        // when the tail aborts there, no number can help.
        return match(tail, end, suffix, d + 1) == Abort ? Abort : NoMatch;
    }

    // s is non-empty and p points just past a "[".
    Result bracket(const char* p, const char* end, const char* suffix, const char* s) {
        const char* close = strchr(p, ']');
        if (!close) return Abort; // an unclosed bracket means nothing, whatever the name
        const char* tail = close + 1;
        const char* item = p;
        bool allAbort = true;
        auto note = [&allAbort](Result r) {
            if (r != Abort) allAbort = false;
            return r == Match;
        };
        while (item <= close) {
            const char* itemEnd = item;
            while (itemEnd < close && *itemEnd != ',')
                ++itemEnd;
            const char* dash = static_cast<const char*>(memchr(item, '-', size_t(itemEnd - item)));
            if (!dash) {
                if (note(joined(item, size_t(itemEnd - item), tail, end, suffix, s))) return Match;
            } else if (dash + 1 < itemEnd) { // a dash that ends the item stands for nothing
                const char* left = item;
                const char* right = dash + 1;
                if (dash - left == 1 && itemEnd - right == 1) {
                    // Character codes compare as signed bytes; an int counter stops after
                    // the upper end even at 127.
                    const int lo = static_cast<signed char>(*left);
                    const int hi = static_cast<signed char>(*right);
                    for (int c = lo; c <= hi; ++c) {
                        const char ch = static_cast<char>(c);
                        if (note(joined(&ch, 1, tail, end, suffix, s))) return Match;
                    }
                } else {
                    long long lo, hi;
                    if (readInt(left, dash, &lo) && readInt(right, itemEnd, &hi) && lo <= hi) {
                        if (note(numbers(lo, hi, tail, end, suffix, s))) return Match;
                    }
                }
            }
            item = itemEnd + 1;
        }
        return allAbort ? Abort : NoMatch;
    }
};

} // namespace

VORN_EXPORT int vornPatternMatch(const char* pattern, const char* name) {
    if (!pattern || !name) return -1;
    return Matcher(pattern, name).matches() ? 0 : -1;
}
