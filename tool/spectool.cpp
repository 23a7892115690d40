// spectool -- lists, describes, exports, draws and adds spectra from the command line.
//
// Exit status 0 on success, 1 when an operation fails (the status code, its message and the
// store's reason go to standard error), 2 on bad arguments (with the usage).
#include "tool/spectool.h"

#include "api/kapaccess.h"
#include "view/peaks.h"
#include "view/render.h"
#include "serve/serve.h"
#ifdef VORN_FORMATS
#include "tool/exchange.h"
#endif
#include "view/spectrumdata.h"
#include "tool/sum.h"

#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace vornview {

// Flushes standard output first, so that anything already printed comes before the error when both
// streams share a terminal. The line reads "spectool COMMAND: WHAT: 0xSTATUS message", plus ":
// reason" when the store gave one. It returns 1, the operation-failure exit status, so callers can
// return its result directly.
int failure(const std::string& command, const std::string& what, int status,
            const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "spectool %s: %s: 0x%x %s", command.c_str(), what.c_str(),
                 unsigned(status), KAPerrorMessage(status));
    if (!reason.empty()) std::fprintf(stderr, ": %s", reason.c_str());
    std::fputc('\n', stderr);
    return 1;
}

// The form for failures that carry no store status. It does the same flush and also returns exit
// status 1.
int failure(const std::string& command, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "spectool %s: %s\n", command.c_str(), message.c_str());
    return 1;
}

// Absolute names are kept as they are. Any other name is taken relative to the effective user's
// home directory: "run/a" with a home of /h gives "/h/run/a". With no password entry the home is
// empty, so the same name gives "/run/a".
std::string spectrumPath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    const passwd* pw = getpwuid(geteuid());
    const std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
    return home + "/" + name;
}

// Judges the target with lstat, so a link is seen as a link. A missing target or a regular file
// may be replaced by renaming over it. A FIFO is written in place. A link to anything other than a
// regular file is refused, and so is any other kind of file. When lstat fails for a reason other
// than a missing file, that errno text is the refusal's reason.
OutputPlace outputPlace(const std::string& path, std::string& why) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return OutputPlace::replace;
        why = std::strerror(errno);
        return OutputPlace::refused;
    }
    if (S_ISREG(st.st_mode)) return OutputPlace::replace;
    if (S_ISFIFO(st.st_mode)) {
        why = "a FIFO; left as it is";
        return OutputPlace::inPlace;
    }
    if (S_ISLNK(st.st_mode)) {
        // Renaming over the link replaces the link alone; where it leads is never written.
        if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return OutputPlace::replace;
        why = "a link to something other than a regular file; left as it is";
        return OutputPlace::refused;
    }
    why = std::string(S_ISDIR(st.st_mode)   ? "a directory"
                      : S_ISCHR(st.st_mode) ? "a character device"
                      : S_ISBLK(st.st_mode) ? "a block device"
                                            : "not a regular file") +
          "; left as it is";
    return OutputPlace::refused;
}

// Returns 0 only when the flush succeeded and the stream has no error flag. SIGPIPE is ignored in
// main, so a reader that went away shows up here as EPIPE. That ends the command with status 1 and
// no message; any other write error is reported.
int finishOutput(const char* command) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    if (errno == EPIPE) return 1;
    return failure(command, std::string("standard output: ") + std::strerror(errno));
}

} // namespace vornview

using namespace vornview;

namespace {

// The host's byte order, fixed at compile time through the compiler's predefined macros.
constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// `native` means the counts are stored in the host's order. On a little-endian host, native gives
// false != false, which is false, so "little-endian"; non-native gives "big-endian".
const char* orderName(bool native) {
    return (native != kHostBig) ? "little-endian" : "big-endian";
}

// Only the first two dimensions are shown, each as its first through last channel: a base of 0 and
// a range of 4096 give "0-4095". The last channel is computed in 64 bits, so a large base plus its
// range does not wrap.
std::string channelsText(const SpectrumShape& s) {
    std::string out;
    for (int d = 0; d < std::min(s.dimensions, 2); ++d) {
        if (d) out += " x ";
        out += std::to_string(s.bases[d]) + "-" +
               std::to_string(int64_t(s.bases[d]) + s.ranges[d] - 1);
    }
    return out;
}

// ---- ls ----

using Entries = std::vector<std::pair<std::string, int>>;

// The folder a listing's entries are relative to: the pattern's path up to its first
// wildcard component (the folder itself without one).
std::string listedFolder(const std::string& pattern) {
    // The store's search uses the same home-relative paths.
    const std::string path = spectrumPath(pattern);
    // `given` is the length of the home prefix that spectrumPath added (0 for an absolute
    // pattern). Wildcards are looked for only in the part the user typed, so a home path
    // containing '*', '?' or '[' is not cut.
    const size_t given = path.size() - pattern.size();
    const size_t wild = path.find_first_of("*?[", given);
    if (wild == std::string::npos) {
        // Without a wildcard, trailing slashes are dropped; a pattern of slashes only gives "/".
        const size_t end = path.find_last_not_of('/');
        return end == std::string::npos ? "/" : path.substr(0, end + 1);
    }
    const size_t slash = path.rfind('/', wild);
    return slash == 0 ? "/" : path.substr(0, slash);
}

int listEntries(const std::string& pattern, Entries& entries) {
    // Called by the store once for each entry, with the Entries vector as its context.
    const auto keep = [](void* context, const char* entry, int kind) {
        static_cast<Entries*>(context)->emplace_back(entry, kind);
        return 0;
    };
    if (KAPlistDirectory(pattern.c_str(), keep, &entries) != 0)
        return failure("ls", pattern, int(KAPlastStatus()), KAPerrorReason());
    // Sorted by name, then by kind, so the table does not depend on the store's listing order.
    std::sort(entries.begin(), entries.end());
    return 0;
}

using Row = std::vector<std::string>;

Row entryRow(const std::string& folder, const std::string& name, int kind) {
    // Any kind other than 1 is shown as a directory, with dashes in the spectrum columns.
    if (kind != 1) return {"dir", name, "-", "-", "-", "-"};
    SpectrumShape s;
    std::string why;
    const std::string full = name[0] == '/' ? name : folder + "/" + name;
    // A spectrum that cannot be described still gets its row, with "?" columns and the status in
    // hex. One unreadable spectrum does not end the listing.
    if (int rc = describe(full, s, why)) {
        char code[32];
        std::snprintf(code, sizeof code, "error 0x%x", unsigned(rc));
        return {"spectrum", name, "?", "?", "?", code};
    }
    std::string dims;
    // Sizes are joined by "x", as in "1024x1024"; dimensions past the second are written as 0.
    for (int d = 0; d < s.dimensions; ++d)
        dims += (d ? "x" : "") + std::to_string(d < 2 ? s.ranges[d] : 0);
    return {"spectrum", name, dims, channelsText(s), typeName(s.types[0]), orderName(s.native)};
}

// Columns as wide as their widest cell, two blanks apart, no blanks at the ends of lines.
void printTable(const std::vector<Row>& rows) {
    // The column count comes from the first row, the header, so no later row may have more cells.
    std::vector<size_t> widths(rows.empty() ? 0 : rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Each cell but the last is padded to its column width plus two blanks. For example,
            // "dir" under a widest cell "spectrum" gets 8 - 3 + 2 = 7 blanks.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        // Trims the padding left behind when trailing cells are empty.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

// Every spectrum entry is described on its own while its row is built, so a listing costs one
// describe for each spectrum.
int runLs(const std::string& pattern) {
    Entries entries;
    if (int rc = listEntries(pattern, entries)) return rc;
    const std::string folder = listedFolder(pattern);
    std::vector<Row> rows{{"kind", "name", "dims", "channels", "type", "order"}};
    for (const auto& [name, kind] : entries)
        rows.push_back(entryRow(folder, name, kind));
    printTable(rows);
    return finishOutput("ls");
}

// The pattern lives in a shared_ptr so that it outlives this function. The subcommand's callback,
// run during parsing, only stores the action. main runs the action after parse returns, which is
// why `action` must outlive the parse.
void setupLs(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("ls", "spectra and directories matching PATTERN, as a table");
    auto pattern = std::make_shared<std::string>();
    cmd->add_option("PATTERN", *pattern, "search path with wildcards")->required();
    cmd->callback([&action, pattern] { action = [pattern] { return runLs(*pattern); }; });
}

// ---- info ----

std::string countText(double v, int type) {
    // Float counts get nine significant digits, enough to tell any two floats apart. Other types
    // are printed as whole numbers.
    char buffer[64];
    if (type == KAP_TYPE_FLOAT32)
        std::snprintf(buffer, sizeof buffer, "%.9g", v);
    else
        std::snprintf(buffer, sizeof buffer, "%.0f", v);
    return buffer;
}

// A text line of info; absent texts are left out, and lines after the first are indented.
void printText(const char* label, const std::string& text) {
    if (text.empty()) return;
    std::string indented;
    for (char c : text) {
        indented += c;
        // A 16-blank indent: the 15-column label plus its separating blank, so continuation lines
        // line up under the first line's text.
        if (c == '\n') indented += std::string(16, ' ');
    }
    std::printf("%-15s %s\n", label, indented.c_str());
}

int runInfo(const std::string& name) {
    SpectrumShape s;
    std::string reason;
    if (int rc = describe(name, s, reason)) return failure("info", name, rc, reason);
    // Zero-initialised so that a failed stat, whose result is not checked, shows a size of 0.
    struct stat st {};
    const std::string file = spectrumPath(name);
    stat(file.c_str(), &st);
    std::printf("%-15s %s\n", "name", name.c_str());
    std::printf("%-15s %d\n", "dimensions", s.dimensions);
    std::string ranges;
    for (int d = 0; d < std::min(s.dimensions, 2); ++d)
        ranges += (d ? " x " : "") + std::to_string(s.ranges[d]);
    std::printf("%-15s %s\n", "ranges", ranges.c_str());
    std::printf("%-15s %s\n", "channels", channelsText(s).c_str());
    for (int a = 0; a < 2; ++a)
        std::printf("array %-9d type %s (%d), layout %d\n", a + 1, typeName(s.types[a]), s.types[a],
                    s.layouts[a]);
    std::printf("%-15s %s\n", "byte order", orderName(s.native));
    std::printf("%-15s %s\n", "created", s.created.c_str());
    std::printf("%-15s %s\n", "modified", s.modified.c_str());
    std::printf("%-15s %lld bytes\n", "file size", (long long)st.st_size);
    // Totals and the maximum are computed only for 1-D and 2-D spectra.
    if (s.dimensions == 1 || s.dimensions == 2) {
        CountStats c;
        // Any failed read from here on ends info with status 1, after the lines already printed.
        if (int rc = countStats(name, c, reason)) return failure("info", name, rc, reason);
        if (!c.hasCounts) {
            std::printf("%-15s 0 (never written)\n", "total");
        } else {
            std::printf("%-15s %s\n", "total", countText(c.total, s.types[0]).c_str());
            if (s.dimensions == 1)
                std::printf("%-15s %s at channel %d\n", "maximum",
                            countText(c.maximum, s.types[0]).c_str(), c.maxChannel[0]);
            else
                std::printf("%-15s %s at channels %d,%d\n", "maximum",
                            countText(c.maximum, s.types[0]).c_str(), c.maxChannel[0],
                            c.maxChannel[1]);
        }
    }
    std::string text;
    // Information texts 1 to 32 are all read; empty ones print nothing.
    for (int n = 1; n <= 32; ++n) {
        if (int rc = readText(name, KAP_STRING_INFORMATION, n, text, reason))
            return failure("info", name, rc, reason);
        printText(("information " + std::to_string(n)).c_str(), text);
    }
    static const std::pair<int, const char*> kinds[] = {{KAP_STRING_ANNOTATION, "annotation"},
                                                        {KAP_STRING_CALIBRATION, "calibration"},
                                                        {KAP_STRING_EFFICIENCY, "efficiency"}};
    // One annotation, calibration and efficiency text per dimension, numbered from 1.
    for (int d = 1; d <= s.dimensions; ++d) {
        for (const auto& [kind, label] : kinds) {
            if (int rc = readText(name, kind, d, text, reason))
                return failure("info", name, rc, reason);
            printText((std::string(label) + " " + std::to_string(d)).c_str(), text);
            // The text every tool refuses shows as such, not as a calibration in force.
            if (kind == KAP_STRING_CALIBRATION && !text.empty() && parseCalibration(text).empty())
                std::printf("%-15s refused: no \"poly c0 c1 ...\", so no energies\n", "");
        }
    }
    return finishOutput("info");
}

void setupInfo(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("info", "everything about one spectrum, with the total and "
                                           "the largest count");
    auto name = std::make_shared<std::string>();
    cmd->add_option("NAME", *name, "spectrum name")->required();
    cmd->callback([&action, name] { action = [name] { return runInfo(*name); }; });
}

// ---- csv ----

struct CsvOptions {
    // `compress` and `rebin` each hold one or two block sizes. The options exclude each other, so
    // at most one is set.
    std::string name;
    std::vector<int> compress, rebin;
    bool dense = false;
    std::string axis = "channel";
};

// A count as text: integers in full, floats in the fewest digits that read back the same.
void appendCount(std::string& line, double v, bool asFloat) {
    char buffer[64];
    // Floats are written in the shortest form that reads back as the same float. Other values use
    // fixed notation in the fewest digits, so 12345.0 becomes "12345", with no exponent and no
    // decimals.
    const auto r = asFloat
                       ? std::to_chars(buffer, buffer + sizeof buffer, float(v))
                       : std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    line.append(buffer, r.ptr);
}
// The shortest round-trip form of a double; to_chars picks fixed or scientific notation, whichever
// is shorter.
void appendNumber(std::string& line, double v) {
    char buffer[64];
    line.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

int runCsv(const CsvOptions& o) {
    SpectrumShape s;
    std::string reason;
    if (int rc = describe(o.name, s, reason)) return failure("csv", o.name, rc, reason);
    if (s.dimensions != 1 && s.dimensions != 2)
        return failure("csv", o.name + " has " + std::to_string(s.dimensions) +
                                  " dimensions; csv writes 1 and 2");
    const bool two = s.dimensions == 2;
    const bool summed = !o.rebin.empty();
    // Block sizes come from whichever option was given. With neither, both factors are 1. A second
    // factor is used only for a 2-D spectrum.
    const std::vector<int>& f = summed ? o.rebin : o.compress;
    const int f0 = f.empty() ? 1 : f[0], f1 = two && f.size() > 1 ? f[1] : 1;
    // A block larger than the channels would leave no whole block to write: say so before
    // anything is printed, rather than give an empty table.
    for (size_t d = 0; d < std::min(f.size(), size_t(s.dimensions)); ++d)
        if (f[d] > s.ranges[d])
            return failure("csv", o.name + ": " + (summed ? "-rebin " : "-compress ") +
                                      std::to_string(f[d]) + " exceeds the " +
                                      std::to_string(s.ranges[d]) + " channels of dimension " +
                                      std::to_string(d + 1));
    // Rebin blocks are summed; compress blocks keep their largest count.
    const RebinMode mode = summed ? RebinMode::sum : RebinMode::max;
    // Sums of floats may need more digits than a float holds.
    const bool asFloat = s.types[0] == KAP_TYPE_FLOAT32 && (!summed || (f0 == 1 && f1 == 1));
    const bool isFloat = s.types[0] == KAP_TYPE_FLOAT32;
    std::vector<double> poly[2];
    // A text the grammar refuses gives no energy column, and says so: silence would pass
    // for a spectrum without a calibration.
    if (o.axis == "energy")
        for (int d = 0; d < s.dimensions; ++d) {
            std::string text;
            // A calibration that cannot be read is treated like one that is absent.
            if (readText(o.name, KAP_STRING_CALIBRATION, d + 1, text, reason) != 0) text.clear();
            poly[d] = parseCalibration(text);
            if (poly[d].empty() && !text.empty())
                std::fprintf(stderr,
                             "spectool csv: %s: calibration %d \"%s\" is no \"poly c0 c1 ...\"; no "
                             "energy column\n",
                             o.name.c_str(), d + 1, validUtf8(text).c_str());
        }

    // Only whole blocks are written; leftover channels at the top end are dropped. For example,
    // 4096 channels with -rebin 3 give 1365 blocks, and the last channel is not written.
    const int n0 = s.ranges[0] / f0, n1 = two ? s.ranges[1] / f1 : 1;
    std::string line;
    if (!o.dense) {
        // The dense form has no header line, only counts.
        line = two ? "x,y,count" : "channel,count";
        if (!poly[0].empty()) line += two ? ",energy_x" : ",energy";
        if (!poly[1].empty()) line += ",energy_y";
        std::printf("%s\n", line.c_str());
    }
    // Blocks of rows at a time, so that no matrix is held whole.
    const int step = std::max(1, int(65536 / std::max(1, n1)));
    std::vector<double> values;
    for (int i = 0; i < n0; i += step) {
        const int k = std::min(step, n0 - i);
        // The run starts at the channel of its first block and spans k whole blocks of the first
        // dimension. It always spans the full used width of the second.
        const int base[2] = {s.bases[0] + i * f0, s.bases[1]};
        const int range[2] = {k * f0, two ? n1 * f1 : 1};
        const int rebin[2] = {f0, f1};
        if (int rc = readRebinned(o.name, base, range, rebin, mode, values, reason))
            return failure("csv", o.name, rc, reason);
        for (int a = 0; a < k; ++a) {
            // A block is labelled by its first channel, and any energy is computed at that
            // channel, not at the block's centre.
            const int64_t x = int64_t(base[0]) + int64_t(a) * f0;
            line.clear();
            for (int b = 0; b < n1; ++b) {
                const double v = values[size_t(a) * size_t(n1) + size_t(b)];
                if (o.dense) {
                    if (b) line += ',';
                    appendCount(line, v, asFloat);
                    continue;
                }
                // Sparse 2-D output leaves out zero counts; 1-D output writes every channel.
                if (two && v == 0) continue;
                const int64_t y = int64_t(s.bases[1]) + int64_t(b) * f1;
                line += std::to_string(x);
                if (two) line += ',' + std::to_string(y);
                line += ',';
                // In sparse rows, a float spectrum's count that is not a whole number is written
                // in float form even when blocks were summed. Whole counts are written in full.
                appendCount(line, v, asFloat || (isFloat && v != std::floor(v)));
                if (!poly[0].empty()) line += ',', appendNumber(line, polynomial(poly[0], x));
                if (!poly[1].empty()) line += ',', appendNumber(line, polynomial(poly[1], y));
                line += '\n';
            }
            // In dense form, each first-dimension block is one line of comma-separated counts. A
            // 1-D spectrum therefore gives one count per line.
            if (o.dense) line += '\n';
            // A short write stops at once; finishOutput then reports the error, or ends quietly on
            // a closed pipe.
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
                return finishOutput("csv");
        }
    }
    return finishOutput("csv");
}

// Block sizes are checked to be at least 1, so the block counts in runCsv never divide by zero.
void setupCsv(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "csv", "counts as CSV: channel,count (1-D); x,y,count of the non-zero counts (2-D)");
    auto o = std::make_shared<CsvOptions>();
    cmd->add_option("NAME", o->name, "spectrum name")->required();
    auto* compress = cmd->add_option("--compress", o->compress,
                                     "c1 ?c2?: each block of channels read as its largest count")
                         ->expected(1, 2)
                         ->check(CLI::Range(1, std::numeric_limits<int>::max()));
    cmd->add_option("--rebin", o->rebin, "n ?m?: each block of channels read as its sum")
        ->expected(1, 2)
        ->check(CLI::Range(1, std::numeric_limits<int>::max()))
        ->excludes(compress);
    cmd->add_flag("--dense", o->dense, "a 2-D spectrum as rows of counts, every count");
    cmd->add_option("--axis", o->axis, "channel or energy: energy adds the calibrated energy")
        ->check(CLI::IsMember({"channel", "energy"}));
    cmd->callback([&action, o] { action = [o] { return runCsv(*o); }; });
}

// ---- png ----

struct PngOptions {
    // `log` is kept as text so that every word parseBool takes is accepted. The validator in
    // setupPng refuses the rest.
    std::string name, file, log = "0", axis = "channel";
    int width = 800, height = 600;
    bool fit = false;
};

// Tcl's booleans, as the script version took them.
int parseBool(const std::string& word) {
    // Compared without regard to case. Any other word gives -1, which the --log validator turns
    // into an error.
    static const char* const yes[] = {"1", "true", "yes", "on"};
    static const char* const no[] = {"0", "false", "no", "off"};
    for (const char* w : yes)
        if (strcasecmp(word.c_str(), w) == 0) return 1;
    for (const char* w : no)
        if (strcasecmp(word.c_str(), w) == 0) return 0;
    return -1;
}

// A stream (a FIFO) takes the picture as it is written: nothing to rename over. Opened
// without following a link, and written only when it is still a FIFO.
int writeInPlace(const std::string& file, const std::string& image) {
    // Opens without creating and without following a link, so a link in that place makes open
    // fail. By POSIX, opening a FIFO for writing waits until a reader has it open.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // fstat checks the opened descriptor itself, so a FIFO swapped for something else since
    // outputPlace judged it is caught here.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        const std::string why = fd < 0 ? std::strerror(errno) : "no longer a FIFO; left as it is";
        if (fd >= 0) ::close(fd);
        return failure("png", file + ": " + why);
    }
    size_t done = 0;
    // Partial writes are continued and interrupted writes retried. A write that returns 0 is
    // treated as a failure, not retried.
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return failure("png", file + ": " + why);
        }
        done += size_t(n);
    }
    if (::close(fd) != 0) return failure("png", file + ": " + std::strerror(errno));
    std::printf("%s\n", file.c_str());
    return finishOutput("png");
}

int runPng(const PngOptions& o) {
    RenderOptions r;
    r.width = o.width;
    r.height = o.height;
    // Only a word parseBool reads as true turns on the log axis.
    r.log = parseBool(o.log) == 1;
    r.energyAxis = o.axis == "energy";
    std::string fitReason;
    if (o.fit) {
        // kMessage marks a failure that carries only a message; any other code is a store status
        // and is reported with it.
        if (int rc = fitEveryPeak(o.name, r.fits, fitReason))
            return rc == kMessage ? failure("png", o.name + ": " + fitReason)
                                  : failure("png", o.name, rc, fitReason);
    }
    // Judged before drawing, so that a refused path costs nothing; a FIFO is judged again as
    // it is opened, since it may change meanwhile.
    std::string why;
    const bool toStdout = o.file == "-";
    // "-" means standard output, which needs no judging.
    const OutputPlace place = toStdout ? OutputPlace::inPlace : outputPlace(o.file, why);
    if (place == OutputPlace::refused) return failure("png", o.file + ": " + why);
    std::string image, reason;
    if (int rc = renderSpectrum(o.name, r, imageFormatFor(o.file), image, reason))
        return failure("png", o.name, rc, reason);
    if (toStdout) {
        // An error from this write is left to finishOutput, which checks the stream's error flag.
        std::fwrite(image.data(), 1, image.size(), stdout);
        return finishOutput("png");
    }
    if (place == OutputPlace::inPlace) return writeInPlace(o.file, image);
    // Written beside the target and renamed over it: a reader never sees half a picture. The
    // new file is made exclusively and never through a link, so a name planted beside the
    // target (in /tmp, say) cannot redirect the write.
    std::string temp;
    int fd = -1;
    // The temporary name is the target plus ".tmp<pid>-<attempt>", for example "a.png.tmp4321-0",
    // so it sits in the target's directory and the rename stays on one file system. Only EEXIST
    // moves on to the next attempt, up to 100 in all; any other error stops at once.
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = o.file + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    // When fdopen fails, the descriptor is closed here and the write counts as failed. The
    // temporary file is still removed below.
    FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !f) ::close(fd);
    bool ok = f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (fd < 0) temp.clear(); // nothing of ours to remove
    // rename replaces the target in one step. On failure the temporary file is removed and the
    // errno of the failing call is reported.
    if (!ok || std::rename(temp.c_str(), o.file.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        if (!temp.empty()) std::remove(temp.c_str());
        return failure("png", o.file + ": " + why);
    }
    std::printf("%s\n", o.file.c_str());
    return finishOutput("png");
}

void setupPng(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "png", "a labelled picture, PNG, SVG or PDF by FILE's extension (no display needed)");
    auto o = std::make_shared<PngOptions>();
    cmd->add_option("NAME", o->name, "spectrum name")->required();
    cmd->add_option("FILE", o->file, "picture file: .png, .svg or .pdf")->required();
    cmd->add_option("--log", o->log, "0 or 1: logarithmic count axis")
        ->check(CLI::Validator([](std::string& v) { return parseBool(v) < 0 ? "not 0 or 1" : ""; },
                               "0|1"));
    // Picture sides are limited to the range kMinSide to kMaxSide.
    cmd->add_option("--width", o->width, "picture width in pixels")
        ->check(CLI::Range(kMinSide, kMaxSide));
    cmd->add_option("--height", o->height, "picture height in pixels")
        ->check(CLI::Range(kMinSide, kMaxSide));
    cmd->add_flag("--fit", o->fit, "every peak of a 1-D spectrum fitted, and drawn with its parts");
    cmd->add_option("--axis", o->axis, "channel or energy (from the calibration text)")
        ->check(CLI::IsMember({"channel", "energy"}));
    cmd->callback([&action, o] { action = [o] { return runPng(*o); }; });
}

// ---- help ----

void setupHelp(CLI::App& app, Action& action) {
    // With no COMMAND the full usage is printed. A name that matches no subcommand prints an error
    // and the usage, and returns 2, the bad-arguments status.
    auto* cmd = app.add_subcommand("help", "this text, or the usage of one command");
    auto topic = std::make_shared<std::string>();
    cmd->add_option("COMMAND", *topic, "a command");
    CLI::App* top = &app;
    cmd->callback([&action, topic, top] {
        action = [topic, top] {
            if (topic->empty()) {
                std::printf("%s", top->help().c_str());
                return 0;
            }
            for (CLI::App* sub : top->get_subcommands({})) {
                if (sub->get_name() == *topic) {
                    std::printf("%s", sub->help().c_str());
                    return 0;
                }
            }
            std::fprintf(stderr, "spectool: unknown command \"%s\"\n%s", topic->c_str(),
                         top->help().c_str());
            return 2;
        };
    });
}

// Every subcommand, in the order of the usage.
constexpr CommandSetup kCommands[] = {setupLs,     setupInfo,   setupCsv,       setupPng,  setupSum,
                                      setupPeaks,  setupFit,    setupCalibrate, setupGate,
#ifdef VORN_FORMATS
                                      setupImport, setupExport,
#endif
#ifdef VORN_SERVE
                                      setupServe,
#endif
                                      setupHelp};

// Options spelled with one dash, as the commands have always taken them, become CLI11's
// long options.
std::vector<std::string> longOptions(int argc, char** argv) {
    // Only arguments that equal a name exactly are rewritten, "-log" becoming "--log". "-log=1" is
    // left as it is, and so is anything not listed. A value that happens to equal one of these
    // names is rewritten too.
    static const char* const names[] = {
        "-log",        "-width",     "-height", "-axis",     "-compress", "-rebin", "-dense",
        "-type",       "-force",     "-listen", "-token",    "-web",      "-host",  "-read-token",
        "-fwhm",       "-threshold", "-json",   "-peaks",    "-tail",     "-step",  "-quadratic",
        "-own-widths", "-source",    "-lines",  "-order",    "-dry-run",  "-undo",  "-bg",
        "-project",    "-fit",       "-format", "-spectrum", "-saturate"};
    std::vector<std::string> args(argv, argv + argc);
    for (auto& a : args)
        for (const char* n : names)
            if (a == n) a = std::string("-") + n;
    return args;
}

} // namespace

int main(int argc, char** argv) {
    // A closed pipe shows as a failed write, which ends the command quietly.
    std::signal(SIGPIPE, SIG_IGN);
    // 64 KiB of full buffering for standard output. The buffer is static, so it is still alive
    // when the stream is flushed at exit.
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    CLI::App app{
        "spectool -- lists, describes, exports, draws and adds spectra.\n"
        "Options take one dash or two (-log 1, --log 1). Exit status 0 on success, 1 when an\n"
        "operation fails, 2 on bad arguments.",
        "spectool"};
    // Exactly one subcommand must be given.
    app.require_subcommand(1);
    Action action;
    for (CommandSetup setup : kCommands)
        setup(app, action);

    // `words` points into the strings held by `args`, so `args` must not change or go away before
    // parse.
    std::vector<std::string> args = longOptions(argc, argv);
    std::vector<char*> words;
    for (auto& a : args)
        words.push_back(a.data());
    const auto known = [&app](const std::string& word) {
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->get_name() == word) return true;
        return false;
    };
    // A first word that is not an option and names no command is reported in spectool's own words,
    // with status 2, before CLI11 would reject it.
    if (args.size() > 1 && !args[1].empty() && args[1][0] != '-' && !known(args[1])) {
        std::fprintf(stderr, "spectool: unknown command \"%s\"\n%s", args[1].c_str(),
                     app.help().c_str());
        return 2;
    }
    try {
        app.parse(int(words.size()), words.data());
    } catch (const CLI::CallForHelp&) {
        // Help asked for after a subcommand shows that subcommand's usage; otherwise the whole
        // usage is shown.
        const auto chosen = app.get_subcommands();
        std::printf("%s", (chosen.empty() ? app.help() : chosen.back()->help()).c_str());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::printf("%s", app.help("", CLI::AppFormatMode::All).c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        const auto chosen = app.get_subcommands();
        std::fprintf(stderr, "spectool: %s\n%s", e.what(),
                     (chosen.empty() ? app.help() : chosen.back()->help()).c_str());
        return 2;
    }
    // The action set by the chosen subcommand's callback runs here. If no callback set an action,
    // the status is 2.
    return action ? action() : 2;
}
