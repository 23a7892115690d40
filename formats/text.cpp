// text -- plain text and CSV: one column of counts, or channel and count (further columns, as
// spectool csv's energy, are left aside), '#' comments, a heading line allowed before the
// numbers.  CSV is written as spectool csv writes a 1-D spectrum: "channel,count" lines.
#include "formats/value.h"

namespace vvfmt {

namespace {

// Only spaces and tabs are skipped, so a line that is empty after them, or whose first other
// character is '#', counts as blank or comment.
bool blankOrComment(const char* b, const char* e) {
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    return b == e || *b == '#';
}

// The first line that is neither blank nor a comment, or the end.
bool firstDataLine(const unsigned char* data, size_t size, std::string& line) {
    // Only the first 4096 bytes are scanned: a first data line beyond them gives false, and one
    // crossing that limit is cut there.
    Lines lines(data, std::min<size_t>(size, 4096));
    const char *b, *e;
    while (lines.next(b, e))
        if (!blankOrComment(b, e)) {
            line.assign(b, e);
            return true;
        }
    return false;
}

// Any control byte other than newline, carriage return or tab rejects the data; bytes of 0x80 and
// above pass, and empty data is rejected.
bool looksLikeText(const unsigned char* data, size_t size) {
    const size_t n = std::min<size_t>(size, 4096);
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (data[i] < 0x20 && data[i] != '\n' && data[i] != '\r' && data[i] != '\t') return false;
    return true;
}

bool startsWithNumber(const std::string& line) {
    const char* p = line.data();
    double v;
    // Only whether a number starts the line matters; whatever follows it is not looked at.
    return parseNumber(p, line.data() + line.size(), v);
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

bool readColumns(const unsigned char* data, size_t size, Value& value, Messages& m) {
    Lines lines(data, size);
    const char *b, *e;
    std::vector<double> counts;
    // Each count takes at least a digit and a line end, so size / 2 + 1 bounds the number of
    // lines, capped at the channel limit.
    counts.reserve(std::min<size_t>(size / 2 + 1, kMaxChannels));
    int columns = 0;
    double first = 0;
    bool heading = false;
    while (lines.next(b, e)) {
        if (blankOrComment(b, e)) continue;
        const char* p = b;
        double v[2];
        int n = 0;
        // At most two numbers are parsed, with separators skipped after each, so on a two-column
        // line a third column is left unread.
        while (n < 2 && parseNumber(p, e, v[n])) {
            ++n;
            while (p < e && isSeparator(*p))
                ++p;
        }
        // A single line without a number is taken as a heading, and only before the first data
        // line; any later such line fails.
        if (n == 0 && columns == 0 && !heading) {
            heading = true; // "channel,count" and the like
            continue;
        }
        if (n == 0) return fail(m, lineError(lines.number(), "no number"));
        // The first data line fixes the column count and, for two columns, the first channel that
        // every later line must follow.
        if (columns == 0) {
            columns = n;
            first = v[0];
        }
        if (n != columns)
            return fail(m, lineError(lines.number(), "expected " + std::to_string(columns) +
                                                         (columns == 1 ? " column" : " columns")));
        if (columns == 1 && p != e && !blankOrComment(p, e))
            return fail(m, lineError(lines.number(), "not a number: " + std::string(p, e)));
        // Channels must run on by one: with first 10, the third count must be on channel 12, else
        // the line fails.
        if (columns == 2 && v[0] != first + double(counts.size()))
            return fail(m, lineError(lines.number(),
                                     "channel " + formatNumber(v[0]) + " where " +
                                         formatNumber(first + double(counts.size())) + " was due"));
        if (counts.size() >= kMaxChannels)
            return fail(m, lineError(lines.number(),
                                     "more than " + std::to_string(kMaxChannels) + " channels"));
        // The count is the last number read: the only one, or the second of channel and count.
        counts.push_back(v[columns - 1]);
    }
    if (counts.empty()) return fail(m, "no counts");
    if (columns == 2 && (first != std::floor(first) || first < INT32_MIN || first > INT32_MAX))
        return fail(m, lineError(1, "first channel " + formatNumber(first) + " is no channel"));
    value.dimensions = 1;
    // One column starts at channel 0; two start at the file's first channel.
    value.bases[0] = columns == 2 ? int(first) : 0;
    value.ranges[0] = int(counts.size());
    storeBest(value, counts);
    return true;
}

} // namespace

// A file whose first data line is a heading passes the CSV sniff only, though the reader accepts
// it either way.
bool sniff_text(const unsigned char* data, size_t size) {
    std::string line;
    return looksLikeText(data, size) && firstDataLine(data, size, line) && startsWithNumber(line);
}

// Any comma in the first data line, heading or numbers, makes it CSV.
bool sniff_csv(const unsigned char* data, size_t size) {
    std::string line;
    if (!looksLikeText(data, size) || !firstDataLine(data, size, line)) return false;
    // A heading first, as spectool csv writes it, or numbers.
    return line.find(',') != std::string::npos;
}

bool read_text(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
               Messages& m) {
    return readColumns(data, size, value, m);
}

bool read_csv(const unsigned char* data, size_t size, const ReadOptions&, Value& value,
              Messages& m) {
    return readColumns(data, size, value, m);
}

bool write_csv(const Value& v, const WriteOptions& options, Output& o, Messages& m) {
    if (v.dimensions != 1) return fail(m, "holds 1-D spectra only (spectool csv writes matrices)");
    std::vector<double> scratch;
    // The counts come back as doubles, converted into scratch when stored as another type; null
    // means m already holds the reason.
    const double* counts = countsAs(v, options.saturate, scratch, m, "CSV");
    if (!counts) return false;
    std::string& out = o.bytes;
    out.reserve(v.channels() * 12 + 16);
    out = "channel,count\n";
    for (size_t i = 0; i < v.channels(); ++i) {
        // Channel numbers start at the value's base and are added as long, so base plus index does
        // not overflow int.
        out += std::to_string(long(v.bases[0]) + long(i));
        out += ',';
        out += formatNumber(counts[i]);
        out += '\n';
    }
    if (!std::isnan(v.liveTime) || !std::isnan(v.realTime) || !v.start.empty() ||
        !v.calibration[0].empty() || !v.title.empty() || !v.detector.empty())
        m.notes.push_back("metadata left out: CSV holds channels and counts only");
    return true;
}

} // namespace vvfmt
