// iaea -- IAEA/IEC 1455 SPE text: sections "$NAME:" on a line of their own, each followed by
// its lines.  $DATA: gives "first last" channel, then the counts, any number per line;
// $MEAS_TIM: "live real" in seconds; $DATE_MEA: "mm/dd/yyyy hh:mm:ss"; $MCA_CAL: the number of
// coefficients, then the coefficients (and a unit); $ENER_FIT: "offset slope".
#include "formats/value.h"

#include <cstdio>

namespace vvfmt {

namespace {

// Trims blanks at both ends, then requires a leading '$' and a trailing ':'. For example, "
// $DATA:  " gives "DATA". A lone "$" is refused, while "$:" gives an empty name.
bool sectionLine(const char* b, const char* e, std::string& name) {
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    if (e - b < 2 || *b != '$' || e[-1] != ':') return false;
    name.assign(b + 1, e - 1);
    return true;
}

// "mm/dd/yyyy hh:mm:ss" (or with '-'), as ISO 8601.
bool parseDate(const std::string& text, Civil& c) {
    // Hour, minute and second default to 0, so a date without a time is accepted (5 or more fields
    // scanned).
    int mo, d, y, h = 0, mi = 0, s = 0;
    char sep1, sep2;
    const int n =
        std::sscanf(text.c_str(), " %d%c%d%c%d %d:%d:%d", &mo, &sep1, &d, &sep2, &y, &h, &mi, &s);
    // Both date separators must be the same character, '/' or '-'. Two-digit years below 70 gain
    // 2000, the others 1900.
    if (n < 5 || sep1 != sep2 || (sep1 != '/' && sep1 != '-')) return false;
    if (y < 100) y += y < 70 ? 2000 : 1900;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    // The day is checked only against 1..31, not against its month, and a second of 60 is let
    // through.
    return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && y <= 9999 && h >= 0 && h < 24 && mi >= 0 &&
           mi < 60 && s >= 0 && s < 61;
}

std::vector<double> numbers(const std::string& line) {
    // Collects numbers in order for as long as parseNumber accepts them.
    std::vector<double> out;
    const char* p = line.data();
    const char* end = p + line.size();
    double v;
    while (parseNumber(p, end, v))
        out.push_back(v);
    return out;
}

} // namespace

bool sniff_iaea(const unsigned char* data, size_t size) {
    // Within the first 4096 bytes, the first non-blank character must be '$'. Either the text
    // starts with $SPEC_ID, or $DATA: or $MEAS_TIM: appears anywhere in that head.
    const std::string head(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
    const auto first = head.find_first_not_of(" \t\r\n");
    return first != std::string::npos && head[first] == '$' &&
           (head.compare(first, 8, "$SPEC_ID") == 0 || head.find("$DATA:") != std::string::npos ||
            head.find("$MEAS_TIM:") != std::string::npos);
}

bool read_iaea(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
               Messages& m) {
    // A single pass over the lines. section holds the last header seen, and counting is set while
    // the counts of $DATA: are being read.
    Lines lines(data, size);
    const char *b, *e;
    std::string section, line;
    std::vector<double> counts;
    bool haveData = false, haveCal = false;
    size_t declared = 0, dataLine = 0;
    bool counting = false;
    while (lines.next(b, e)) {
        // In counting mode, each line's numbers are appended. A line that then holds anything but
        // blanks must start with '$': it ends the counts and falls through to be read as a section
        // header.
        if (counting) {
            // The counts, the bulk of the file, up to the next section.
            const char* p = b;
            double v;
            while (parseNumber(p, e, v)) {
                // Excess counts fail as soon as they appear, so counts never outgrows the
                // reservation made from the declaration.
                if (counts.size() == declared)
                    return fail(m, lineError(lines.number(), "more counts than $DATA declares (" +
                                                                 std::to_string(declared) + ")"));
                counts.push_back(v);
            }
            while (p < e && (*p == ' ' || *p == '\t'))
                ++p;
            if (p == e) continue;
            if (*p != '$')
                return fail(m,
                            lineError(lines.number(), "$DATA: not a count: " + std::string(p, e)));
            counting = false;
        }
        // A header only changes section; the lines after it are dispatched on that name. Blank
        // lines are skipped.
        if (sectionLine(b, e, section)) continue;
        if (b == e) continue;
        line.assign(b, e);
        const size_t number = lines.number();
        if (section == "SPEC_ID") {
            // Only the first non-blank line of $SPEC_ID: becomes the title.
            if (value.title.empty()) value.title = trim(line);
        } else if (section == "SPEC_REM") {
            const std::string t = trim(line);
            // The description names the detector better than its number.
            if (t.compare(0, 8, "DETDESC#") == 0)
                value.detector = trim(t.substr(8));
            else if (t.compare(0, 4, "DET#") == 0 && value.detector.empty())
                value.detector = trim(t.substr(4));
        } else if (section == "DATE_MEA") {
            Civil c;
            // Only the first date line counts, and later ones are skipped before parsing.
            if (!value.start.empty()) continue;
            if (!parseDate(line, c))
                return fail(m, lineError(number, "$DATE_MEA: not mm/dd/yyyy hh:mm:ss: " + line));
            value.start = isoText(c);
        } else if (section == "MEAS_TIM") {
            if (!std::isnan(value.liveTime)) continue;
            const auto t = numbers(line);
            // The first line of $MEAS_TIM: is used. The negated tests also refuse NaN.
            if (t.size() < 2 || !(t[0] >= 0) || !(t[1] >= 0))
                return fail(m, lineError(number, "$MEAS_TIM: not \"live real\" in seconds"));
            value.liveTime = t[0];
            value.realTime = t[1];
        } else if (section == "DATA") {
            // Only the first line of the first $DATA: section is read as the range. The lines of a
            // later $DATA: section fall through and are ignored.
            if (!haveData) {
                const auto range = numbers(line);
                if (range.size() != 2 || range[0] != std::floor(range[0]) ||
                    range[1] != std::floor(range[1]) || range[0] < 0 || range[1] < range[0] ||
                    range[1] > INT32_MAX)
                    return fail(m, lineError(number, "$DATA: not \"first last\" channels"));
                // For example, "0 1023" declares 1024 counts.
                declared = size_t(range[1] - range[0]) + 1;
                // Each count takes at least two bytes of the file.
                if (declared > kMaxChannels || declared > size / 2 + 1)
                    return fail(m, lineError(number, "$DATA: " + std::to_string(declared) +
                                                         " channels are more than the file holds"));
                value.bases[0] = int(range[0]);
                counts.reserve(declared);
                haveData = true;
                counting = true;
                dataLine = number;
                continue;
            }
        } else if (section == "MCA_CAL") {
            // The count of coefficients, then the coefficients on the next line.
            const auto n = numbers(line);
            if (n.size() != 1 || n[0] < 1 || n[0] > 16 || n[0] != std::floor(n[0]))
                return fail(m, lineError(number, "$MCA_CAL: not a number of coefficients"));
            std::string next;
            // The coefficient line is taken directly from lines, so it is never tested as a header
            // or as counts. Clearing section ignores further lines until the next header.
            if (!lines.next(b, e)) return fail(m, lineError(number + 1, "$MCA_CAL: cut short"));
            next.assign(b, e);
            auto c = numbers(next);
            if (c.size() < size_t(n[0]))
                return fail(m, lineError(number + 1, "$MCA_CAL: fewer coefficients than " +
                                                         formatNumber(n[0])));
            // Numbers beyond the declared count are dropped. For example, a count of "2" with "0.1
            // 0.5 0.003" keeps 0.1 and 0.5.
            c.resize(size_t(n[0]));
            value.calibration[0] = c;
            haveCal = true;
            section.clear();
        } else if (section == "ENER_FIT") {
            const auto c = numbers(line);
            // $MCA_CAL: wins in either order: it sets haveCal when read first, and it overwrites
            // when read after this.
            if (!haveCal && c.size() >= 2) value.calibration[0] = c;
        } else if (section == "ROI") {
            const auto r = numbers(line);
            if (r.size() == 1 && r[0] > 0)
                m.notes.push_back("$ROI: " + formatNumber(r[0]) + " regions are not imported");
        }
    }
    if (!haveData) return fail(m, "no $DATA: section");
    // The count must match the declaration exactly, and a short $DATA: fails here.
    if (counts.size() != declared)
        return fail(m, lineError(lines.number(), "cut short: $DATA: on line " +
                                                     std::to_string(dataLine) + " declares " +
                                                     std::to_string(declared) + " counts, " +
                                                     std::to_string(counts.size()) + " follow"));
    // Trailing zero coefficients are dropped, but one is always kept: {1, 0.5, 0, 0} becomes {1,
    // 0.5}, and {0} stays.
    while (value.calibration[0].size() > 1 && value.calibration[0].back() == 0)
        value.calibration[0].pop_back();
    value.dimensions = 1;
    value.ranges[0] = int(declared);
    storeBest(value, counts);
    return true;
}

bool write_iaea(const Value& v, const WriteOptions& options, Output& o, Messages& m) {
    if (v.dimensions != 1) return fail(m, "holds 1-D spectra only");
    std::vector<double> scratch;
    // A null result is a refusal, and write_iaea returns false at once.
    const double* counts = countsAs(v, options.saturate, scratch, m, "SPE text");
    if (!counts) return false;
    std::string& out = o.bytes;
    out.reserve(v.channels() * 10 + 512);
    // Without a title, $SPEC_ID: holds "spectrum", so the section is never empty.
    out += "$SPEC_ID:\n" + (v.title.empty() ? std::string("spectrum") : v.title) + "\n";
    // Written as DETDESC#, the form read_iaea prefers over DET#.
    if (!v.detector.empty()) out += "$SPEC_REM:\nDETDESC# " + v.detector + "\n";
    if (!v.start.empty()) {
        Civil c;
        char date[64];
        if (parseIso(v.start, c)) {
            std::snprintf(date, sizeof date, "%02d/%02d/%04d %02d:%02d:%02d\n", c.month, c.day,
                          c.year, c.hour, c.minute, int(c.second));
            out += "$DATE_MEA:\n";
            out += date;
            if (!c.zone.empty() || c.second != std::floor(c.second))
                m.notes.push_back("start time " + v.start +
                                  ": fractions of seconds and the zone are left out");
        } else {
            m.notes.push_back("start time " + v.start + " is no ISO 8601 time: left out");
        }
    }
    if (!std::isnan(v.liveTime) || !std::isnan(v.realTime)) {
        // Both or neither: a missing one is written as the other.
        const double live = std::isnan(v.liveTime) ? v.realTime : v.liveTime;
        const double real = std::isnan(v.realTime) ? v.liveTime : v.realTime;
        out += "$MEAS_TIM:\n" + formatNumber(live) + " " + formatNumber(real) + "\n";
        if (std::isnan(v.liveTime) || std::isnan(v.realTime))
            m.notes.push_back("only one of live and real time: written as both");
    }
    out += "$DATA:\n" + std::to_string(v.bases[0]) + " " +
           std::to_string(long(v.bases[0]) + v.ranges[0] - 1) + "\n";
    char buffer[40];
    for (size_t i = 0; i < v.channels(); ++i) {
        const double c = counts[i];
        // Counts right-aligned in 8 columns, as acquisition programs write them.
        const std::string t = formatNumber(c);
        // For example, "42" gets 6 spaces. Counts of 8 or more characters get none and are still
        // separated by the newline.
        const int pad = 8 - int(t.size());
        std::memset(buffer, ' ', 8);
        if (pad > 0) {
            out.append(buffer, size_t(pad));
        }
        out += t;
        out += '\n';
    }
    const auto& cal = v.calibration[0];
    if (!cal.empty()) {
        // $ENER_FIT: gets only the first two coefficients, with a slope of 0 when there is one.
        // $MCA_CAL: gets them all with " keV" after the last, and read_iaea prefers it.
        out += "$ENER_FIT:\n" + formatNumber(cal[0]) + " " +
               formatNumber(cal.size() > 1 ? cal[1] : 0.0) + "\n";
        out += "$MCA_CAL:\n" + std::to_string(cal.size()) + "\n";
        for (size_t i = 0; i < cal.size(); ++i)
            out += formatNumber(cal[i]) + (i + 1 < cal.size() ? " " : " keV\n");
    }
    return true;
}

} // namespace vvfmt
