// common -- helpers the readers and writers share: numbers in text, durations, count
// conversion with its range check.
#include "formats/value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace vvfmt {

// Stores counts in the narrowest kind that holds them all: int32 when integral and within its
// range, uint32 when integral, non-negative and up to 4294967295, doubles otherwise; {1, 3e9}
// gives uint32, {-1, 3e9} and {2.5} give doubles.
void storeBest(Value& value, const std::vector<double>& counts) {
    bool integral = true;
    double lo = 0, hi = 0;
    for (double c : counts) {
        // A NaN fails this test, so any NaN sends the whole set to doubles.
        integral = integral && c == std::floor(c);
        // lo and hi start at 0, so an empty vector takes the int32 branch with no channels.
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    const size_t n = counts.size();
    // +*out yields the element as a plain value rather than a reference, so the cast names the
    // element type.
    auto fill = [&](auto* out) {
        for (size_t i = 0; i < n; ++i)
            out[i] = decltype(+*out)(counts[i]);
    };
    if (integral && lo >= INT32_MIN && hi <= INT32_MAX) {
        value.allocate(KAP_TYPE_INT32, n);
        fill(value.as<int32_t>());
    } else if (integral && lo >= 0 && hi <= UINT32_MAX) {
        value.allocate(KAP_TYPE_UINT32, n);
        fill(value.as<uint32_t>());
    } else {
        // Fractional or beyond 32 bits: doubles, which the import narrows to floats.
        value.allocate(kDouble, n);
        std::memcpy(value.as<double>(), counts.data(), n * sizeof(double));
    }
}

// Gives the counts as T: v's own storage when its type already is T, otherwise converted into out,
// which must then stay alive while the result is used.
template <class T>
const T* countsAs(const Value& v, bool saturate, std::vector<T>& out, Messages& m,
                  const char* what) {
    const size_t n = v.channels();
    if (v.type == kTypeOf<T>) return v.as<T>();
    out.resize(n);
    // bad == n means no count failed; otherwise it holds the flat index of the first count that
    // did not fit.
    size_t bad = n;
    visitCounts(v, [&](const auto* in) {
        if constexpr (std::is_floating_point_v<T>) {
            for (size_t i = 0; i < n; ++i)
                out[i] = T(in[i]);
        } else {
            constexpr double lo = double(std::numeric_limits<T>::lowest());
            constexpr double hi = double(std::numeric_limits<T>::max());
            for (size_t i = 0; i < n; ++i) {
                const double c = double(in[i]);
                // Integer targets keep only exact whole numbers in range; with saturate, a uint16
                // target turns -3 into 0, 70000 into 65535, 2.7 into 2 and NaN into 0.
                if (c >= lo && c <= hi && c == std::floor(c)) {
                    out[i] = T(c);
                    continue;
                }
                if (!saturate) {
                    bad = i;
                    return;
                }
                out[i] = std::isnan(c) ? T(0) : c < lo ? T(lo) : c > hi ? T(hi) : T(std::trunc(c));
            }
        }
    });
    if (bad == n) return out.data();
    // Turns the flat index back into channels, rows of ranges[1] counts each: with bases 0,0 and
    // 512 columns, index 1030 reports channel 2,6.
    const size_t width = v.dimensions == 2 ? size_t(v.ranges[1]) : 1;
    std::string where = v.dimensions == 2 ? std::to_string(v.bases[0] + long(bad / width)) + "," +
                                                std::to_string(v.bases[1] + long(bad % width))
                                          : std::to_string(v.bases[0] + long(bad));
    double c = 0;
    visitCounts(v, [&](const auto* in) { c = double(in[bad]); });
    m.error = "channel " + where + " holds " + formatNumber(c) + ", which " + what +
              " cannot hold (-saturate stores the nearest count it can)";
    return nullptr;
}

// Instantiates countsAs for each count type the writers ask for; any other T would not link.
#define VV_COUNTS_AS(T)                                                                            \
    template const T* countsAs(const Value&, bool, std::vector<T>&, Messages&, const char*);
VV_COUNTS_AS(uint8_t)
VV_COUNTS_AS(int8_t)
VV_COUNTS_AS(uint16_t)
VV_COUNTS_AS(int16_t)
VV_COUNTS_AS(uint32_t)
VV_COUNTS_AS(int32_t)
VV_COUNTS_AS(float)
VV_COUNTS_AS(double)
#undef VV_COUNTS_AS

bool parseNumber(const char*& p, const char* end, double& out) {
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    // from_chars accepts no leading '+', so it is skipped here.
    if (p < end && *p == '+') ++p;
    // Whole numbers, the common case of counts, without the general conversion.
    const char* q = p;
    uint64_t whole = 0;
    // At most 18 digits, so whole cannot overflow uint64; the fast path is taken only when the
    // digits are followed by the end or by a character that cannot continue a number, so "42 "
    // uses it while "42.5", "1e3", "-7" and 19-digit numbers go to from_chars.
    while (q < end && q - p < 18 && unsigned(*q - '0') < 10)
        whole = whole * 10 + unsigned(*q++ - '0');
    if (q > p && (q == end || (unsigned(*q - '0') >= 10 && *q != '.' && *q != 'e' && *q != 'E'))) {
        out = double(whole);
        p = q;
        return true;
    }
    const auto r = std::from_chars(p, end, out);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond a double: infinity, which no integer type holds and so is caught later.
        out = (p < end && *p == '-') ? -HUGE_VAL : HUGE_VAL;
        p = r.ptr;
        return true;
    }
    // On failure p is left where it was, past the blanks and any '+'.
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
}

// Strips spaces, tabs, CRs and LFs from both ends; text of nothing but these becomes empty.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string lineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

std::string byteError(size_t offset, const std::string& what) {
    return "byte " + std::to_string(offset) + ": " + what;
}

// to_chars without a format gives the shortest text that reads back to the same double: 300 gives
// "300", 0.1 gives "0.1".
std::string formatNumber(double v) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// 300 s becomes "PT300S", a form parseDuration reads back.
std::string isoDuration(double seconds) {
    return "PT" + formatNumber(seconds) + "S";
}

// Reads either a plain number of seconds or an ISO 8601 duration of days, hours, minutes and
// seconds: "P1DT2H30M" gives 86400 + 7200 + 1800 = 95400 s, "PT90S" 90 s.
bool parseDuration(const std::string& raw, double& seconds) {
    const std::string text = trim(raw);
    const char* p = text.data();
    const char* end = p + text.size();
    double v;
    if (p < end && *p != 'P' && *p != 'p') {
        // A plain number of seconds, as some writers give.
        if (!parseNumber(p, end, v) || p != end) return false;
        seconds = v;
        return true;
    }
    // Empty text after trimming is no duration.
    if (p == end) return false;
    ++p;
    bool time = false, any = false;
    seconds = 0;
    while (p < end) {
        if (*p == 'T' || *p == 't') {
            time = true;
            ++p;
            continue;
        }
        if (!parseNumber(p, end, v) || p == end) return false;
        // Clearing bit 0x20 upper-cases the unit letter, so "pt5s" reads like "PT5S".
        const char unit = char(*p++ & ~0x20);
        // Days only before the T and hours, minutes and seconds only after it; years, weeks and
        // months (an M before the T) are refused.
        if (unit == 'D' && !time)
            seconds += v * 86400;
        else if (unit == 'H' && time)
            seconds += v * 3600;
        else if (unit == 'M' && time)
            seconds += v * 60;
        else if (unit == 'S' && time)
            seconds += v;
        else
            return false;
        any = true;
    }
    // "P" or "PT" with no component fails, as does a total that is infinite or negative.
    return any && std::isfinite(seconds) && seconds >= 0;
}

// Reads exactly n digits, moving p past them; it fails at the end of the text or at any non-digit.
static bool digits(const char*& p, const char* end, int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (p >= end || *p < '0' || *p > '9') return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

// Reads YYYY-MM-DD, optionally followed by T or a space, HH:MM, optional :SS with a fraction, and
// a zone of Z or +hh:mm / -hh:mm; "T12:30:05.25+02:00" gives second 5.25 and zone "+02:00".
bool parseIso(const std::string& raw, Civil& c) {
    const std::string text = trim(raw);
    const char* p = text.data();
    const char* end = p + text.size();
    auto sep = [&](char s) { return p < end && *p++ == s; };
    int whole;
    if (!digits(p, end, 4, c.year) || !sep('-') || !digits(p, end, 2, c.month) || !sep('-') ||
        !digits(p, end, 2, c.day))
        return false;
    // A date alone is accepted with only month and day checked; the time fields and zone are not
    // assigned on this path.
    if (p == end) return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31;
    if (*p != 'T' && *p != ' ') return false;
    ++p;
    if (!digits(p, end, 2, c.hour) || !sep(':') || !digits(p, end, 2, c.minute)) return false;
    c.second = 0;
    if (p < end && *p == ':') {
        ++p;
        if (!digits(p, end, 2, whole)) return false;
        c.second = whole;
        if (p < end && *p == '.') {
            double fraction = 0, scale = 0.1;
            for (++p; p < end && *p >= '0' && *p <= '9'; ++p, scale /= 10)
                fraction += (*p - '0') * scale;
            c.second += fraction;
        }
    }
    // Whatever follows the time is the zone; only its length, sign and colon positions are
    // checked.
    c.zone.assign(p, end);
    const bool zoneOk =
        c.zone.empty() || c.zone == "Z" ||
        (c.zone.size() == 6 && (c.zone[0] == '+' || c.zone[0] == '-') && c.zone[3] == ':');
    // second < 61 lets a leap second of 60 through.
    return zoneOk && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour < 24 &&
           c.minute < 60 && c.second < 61;
}

const char* const kMonthNames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Blanks read as zeros, so " 5" gives 5 and two blanks give 0.
bool fixedDigits(const unsigned char* p, int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = p[i] == ' ' ? '0' : p[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Text of a fixed field ends at its first NUL or after n bytes, then is trimmed.
std::string fieldText(const unsigned char* p, size_t n) {
    const void* nul = std::memchr(p, 0, n);
    const size_t length = nul ? size_t(static_cast<const unsigned char*>(nul) - p) : n;
    return trim(std::string(reinterpret_cast<const char*>(p), length));
}

// Matches the first three bytes against kMonthNames without regard to case, giving 1 to 12, or 0
// for no month.
int monthOf(const unsigned char* p) {
    for (int i = 0; i < 12; ++i)
        if (std::toupper(p[0]) == kMonthNames[i][0] && std::toupper(p[1]) == kMonthNames[i][1] &&
            std::toupper(p[2]) == kMonthNames[i][2])
            return i + 1;
    return 0;
}

// Writes the whole seconds with two digits and appends a fraction only when it would show at six
// places: 5.25 s gives "05.25", since "0.250000" loses its leading 0 and trailing zeros; the zone
// is appended as stored.
std::string isoText(const Civil& c) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, int(c.second));
    std::string s = buffer;
    const double fraction = c.second - std::floor(c.second);
    if (fraction >= 5e-7) {
        std::snprintf(buffer, sizeof buffer, "%.6f", fraction); // "0.250000"
        std::string f = buffer + 1;
        f.erase(f.find_last_not_of('0') + 1);
        s += f;
    }
    return s + c.zone;
}

} // namespace vvfmt
