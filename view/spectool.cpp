// spectool -- lists, describes, exports, draws and adds spectra from the command line.
//
// Exit status 0 on success, 1 when an operation fails (the status code, its message and the
// store's reason go to standard error), 2 on bad arguments (with the usage).
#include "view/spectool.h"

#include "api/kapaccess.h"
#include "store/vornstore.h"
#include "view/render.h"
#include "view/serve.h"
#include "view/spectrumdata.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

namespace vornview {

// Writes one line to standard error: the command, what failed, the status in hex with its message,
// and the store's reason when there is one. Standard output is flushed first so that the error
// follows what the command already printed. It returns 1 so that a command can end with return
// failure(...).
int failure(const std::string& command, const std::string& what, int status,
            const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "spectool %s: %s: 0x%x %s", command.c_str(), what.c_str(),
                 unsigned(status), KAPerrorMessage(status));
    if (!reason.empty()) std::fprintf(stderr, ": %s", reason.c_str());
    std::fputc('\n', stderr);
    return 1;
}

// The plain form, for failures without a store status: command and message only, after the same
// flush of standard output, and again returning 1.
int failure(const std::string& command, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "spectool %s: %s\n", command.c_str(), message.c_str());
    return 1;
}

} // namespace vornview

using namespace vornview;

namespace {

// Fixed at compile time from the compiler's predefined byte-order macros: true when the host
// stores the most significant byte first.
constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The file of a spectrum name: names without a leading "/" live in the home directory of the
// effective user, as the store resolves them.
std::string pathOf(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    const passwd* pw = getpwuid(geteuid());
    // With no password entry or no home directory the prefix is empty, so "a" becomes "/a". Either
    // way the result always contains a '/', which Output::create relies on.
    const std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
    return home + "/" + name;
}

const char* orderName(bool native) {
    // native tells whether the counts are in host order, so the name follows from the host. On a
    // little-endian host, native true gives "little-endian" and false gives "big-endian".
    return (native != kHostBig) ? "little-endian" : "big-endian";
}

std::string channelsText(const SpectrumShape& s) {
    std::string out;
    // Only the first two axes are described, each as "base-last" and joined by " x ". For example,
    // base 0 with range 4096 gives "0-4095".
    for (int d = 0; d < std::min(s.dimensions, 2); ++d) {
        if (d) out += " x ";
        // The last channel is computed in 64 bits, so that a base near the int limit plus its
        // range cannot overflow.
        out += std::to_string(s.bases[d]) + "-" +
               std::to_string(int64_t(s.bases[d]) + s.ranges[d] - 1);
    }
    return out;
}

// Standard output failed: a reader that stopped early (spectool csv ... | head) is no
// failure worth a message.
int finishOutput(const char* command) {
    // Flushing is what reveals a write failure hidden by buffering; success gives exit status 0.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    // A closed pipe still ends with status 1, but without a message (main ignores SIGPIPE so that
    // this case arrives as EPIPE).
    if (errno == EPIPE) return 1;
    return failure(command, std::string("standard output: ") + std::strerror(errno));
}

// ---- ls ----

void setupLs(CLI::App& app, Action& action) {
    // Option values live in a shared_ptr held both by the option and by the callback, because the
    // callback and the action run after setupLs returns. The callback only stores the work in
    // action; main runs it once parsing has finished.
    auto* cmd = app.add_subcommand("ls", "spectra and directories matching PATTERN, as a table");
    auto pattern = std::make_shared<std::string>();
    cmd->add_option("PATTERN", *pattern, "search path with wildcards")->required();
    cmd->callback([&action, pattern] {
        action = [pattern] {
            // Both buffers are fixed at 4096 bytes; getcwd fails on a longer directory, and ls
            // then ends with that error.
            char here[4096], at[4096];
            if (!getcwd(here, sizeof here)) return failure("ls", std::strerror(errno));
            std::vector<std::pair<std::string, int>> entries;
            std::vector<char> entry(KAP_ENTRY_NAME_MAX + 1);
            // The first call takes the pattern and each later call yields the next match, writing
            // its name into entry. A positive result is the entry's kind, 0 ends the listing, and
            // a negative result is an error.
            int kind = KAPinquireDirectory(pattern->c_str(), entry.data());
            while (kind > 0) {
                entries.emplace_back(entry.data(), kind);
                kind = KAPinquireDirectoryMore(entry.data());
            }
            // Status and reason are saved before getcwd and chdir, whose failures could replace
            // them.
            const int status = int(VORNerrno);
            const std::string reason = KAPerrorReason();
            // The listing moved into the listed folder; its names are relative to it.
            const bool moved = getcwd(at, sizeof at) != nullptr;
            // The starting directory is restored before any error is reported, so later relative
            // paths keep their meaning.
            if (chdir(here) != 0) return failure("ls", std::strerror(errno));
            if (kind < 0) return failure("ls", *pattern, status, reason);
            // Sorting the pairs orders by name first, then by kind.
            std::sort(entries.begin(), entries.end());
            std::vector<std::vector<std::string>> rows{
                {"kind", "name", "dims", "channels", "type", "order"}};
            for (const auto& [name, k] : entries) {
                // Kind 1 is taken as a spectrum; every other kind is listed as a directory, with
                // dashes in its columns.
                if (k != 1) {
                    rows.push_back({"dir", name, "-", "-", "-", "-"});
                    continue;
                }
                const std::string full =
                    name[0] == '/' || !moved ? name : std::string(at) + "/" + name;
                SpectrumShape s;
                std::string why;
                // A spectrum that cannot be described still gets a row, with question marks and
                // its status in hex, instead of failing the whole listing.
                if (int rc = describe(full, s, why)) {
                    char code[32];
                    std::snprintf(code, sizeof code, "error 0x%x", unsigned(rc));
                    rows.push_back({"spectrum", name, "?", "?", "?", code});
                    continue;
                }
                std::string dims;
                for (int d = 0; d < s.dimensions; ++d)
                    dims += (d ? "x" : "") + std::to_string(d < 2 ? s.ranges[d] : 0);
                rows.push_back({"spectrum", name, dims, channelsText(s), typeName(s.types[0]),
                                orderName(s.native)});
            }
            // Each column is as wide as its widest cell, header included.
            std::vector<size_t> widths(6, 0);
            for (const auto& row : rows)
                for (size_t i = 0; i < row.size(); ++i)
                    widths[i] = std::max(widths[i], row[i].size());
            for (const auto& row : rows) {
                std::string line;
                for (size_t i = 0; i < row.size(); ++i) {
                    line += row[i];
                    // Each cell but the last is padded to its column's width plus two spaces. For
                    // example, when "spectrum" (8) is the widest kind, "dir" gets 8-3+2 = 7
                    // spaces.
                    if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
                }
                // When the last cells of a row are empty, the padding before them would remain; it
                // is cut here.
                while (!line.empty() && line.back() == ' ')
                    line.pop_back();
                std::printf("%s\n", line.c_str());
            }
            return finishOutput("ls");
        };
    });
}

// ---- info ----

std::string countText(double v, int type) {
    char buffer[64];
    // Float spectra show up to nine significant digits; every other type is rounded to a whole
    // number.
    if (type == VORN_TYPE_FLOAT)
        std::snprintf(buffer, sizeof buffer, "%.9g", v);
    else
        std::snprintf(buffer, sizeof buffer, "%.0f", v);
    return buffer;
}

// A text line of info; absent texts are left out, and lines after the first are indented.
void printText(const char* label, const std::string& text) {
    // An empty text prints nothing, not even its label.
    if (text.empty()) return;
    std::string indented;
    for (char c : text) {
        indented += c;
        // Sixteen spaces line continuation lines up with the text after a 15-wide label and its
        // separating space.
        if (c == '\n') indented += std::string(16, ' ');
    }
    std::printf("%-15s %s\n", label, indented.c_str());
}

int runInfo(const std::string& name) {
    SpectrumShape s;
    std::string reason;
    if (int rc = describe(name, s, reason)) return failure("info", name, rc, reason);
    struct stat st {};
    const std::string file = pathOf(name);
    // The result of stat is not checked. st starts zeroed, so a failed stat shows a file size of
    // 0.
    stat(file.c_str(), &st);
    std::printf("%-15s %s\n", "name", name.c_str());
    std::printf("%-15s %d\n", "dimensions", s.dimensions);
    std::string ranges;
    for (int d = 0; d < std::min(s.dimensions, 2); ++d)
        ranges += (d ? " x " : "") + std::to_string(s.ranges[d]);
    std::printf("%-15s %s\n", "ranges", ranges.c_str());
    std::printf("%-15s %s\n", "channels", channelsText(s).c_str());
    // Both arrays are shown, each with its type name, numeric type and layout.
    for (int a = 0; a < 2; ++a)
        std::printf("array %-9d type %s (%d), layout %d\n", a + 1, typeName(s.types[a]), s.types[a],
                    s.layouts[a]);
    std::printf("%-15s %s\n", "byte order", orderName(s.native));
    std::printf("%-15s %s\n", "created", s.created.c_str());
    std::printf("%-15s %s\n", "modified", s.modified.c_str());
    std::printf("%-15s %lld bytes\n", "file size", (long long)st.st_size);
    // Total and maximum are computed only for 1-D and 2-D spectra, formatted by the first array's
    // type.
    if (s.dimensions == 1 || s.dimensions == 2) {
        CountStats c;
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
    // Information texts 1 to 32 are read in turn. A read error ends info with that error, after
    // whatever has already been printed.
    for (int n = 1; n <= 32; ++n) {
        if (int rc = readText(name, KAP_STRING_INFORMATION, n, text, reason))
            return failure("info", name, rc, reason);
        printText(("information " + std::to_string(n)).c_str(), text);
    }
    static const std::pair<int, const char*> kinds[] = {{KAP_STRING_ANNOTATION, "annotation"},
                                                        {KAP_STRING_CALIBRATION, "calibration"},
                                                        {KAP_STRING_EFFICIENCY, "efficiency"}};
    // Annotation, calibration and efficiency texts exist once per dimension, numbered from 1.
    for (int d = 1; d <= s.dimensions; ++d) {
        for (const auto& [kind, label] : kinds) {
            if (int rc = readText(name, kind, d, text, reason))
                return failure("info", name, rc, reason);
            printText((std::string(label) + " " + std::to_string(d)).c_str(), text);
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
    std::string name;
    // One or two block sizes, at least 1 each; the parser lets at most one of these be given.
    std::vector<int> compress, rebin;
    // A matrix of counts, one line per first-axis block, with no header line.
    bool dense = false;
    std::string axis = "channel";
};

// A count as text: integers in full, floats in the fewest digits that read back the same.
void appendCount(std::string& line, double v, bool asFloat) {
    char buffer[64];
    // With asFloat the value is narrowed to float and written in the shortest form that reads back
    // as that float. Otherwise fixed notation is used, so 1e20 comes out as all its digits rather
    // than in exponent form.
    const auto r = asFloat
                       ? std::to_chars(buffer, buffer + sizeof buffer, float(v))
                       : std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    line.append(buffer, r.ptr);
}
void appendNumber(std::string& line, double v) {
    char buffer[64];
    // The shortest decimal that reads back as the same double; used for energies.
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
    // Only one of --rebin and --compress can be present; with neither, both factors are 1.
    const std::vector<int>& f = summed ? o.rebin : o.compress;
    // The second factor applies only to 2-D spectra; a 1-D spectrum ignores it.
    const int f0 = f.empty() ? 1 : f[0], f1 = two && f.size() > 1 ? f[1] : 1;
    const RebinMode mode = summed ? RebinMode::sum : RebinMode::max;
    // Sums of floats may need more digits than a float holds.
    const bool asFloat = s.types[0] == VORN_TYPE_FLOAT && (!summed || f0 * f1 == 1);
    const bool isFloat = s.types[0] == VORN_TYPE_FLOAT;
    std::vector<double> poly[2];
    // Each axis's calibration polynomial is read; an empty one adds no energy column for that
    // axis.
    if (o.axis == "energy")
        for (int d = 0; d < s.dimensions; ++d)
            poly[d] = calibration(o.name, d + 1);

    // Channels that do not fill a whole block are dropped. A range of 1000 with factor 3 gives 333
    // blocks, covering channels base to base+998.
    const int n0 = s.ranges[0] / f0, n1 = two ? s.ranges[1] / f1 : 1;
    std::string line;
    if (!o.dense) {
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
        // The block starts at channel base + i*f0 on the first axis; the second axis is always
        // read whole.
        const int base[2] = {s.bases[0] + i * f0, s.bases[1]};
        const int range[2] = {k * f0, two ? n1 * f1 : 1};
        const int rebin[2] = {f0, f1};
        // values holds k rows of n1 rebinned counts, row after row, as the index below assumes.
        if (int rc = readRebinned(o.name, base, range, rebin, mode, values, reason))
            return failure("csv", o.name, rc, reason);
        for (int a = 0; a < k; ++a) {
            // x and y are the first channel of each block.
            const int x = base[0] + a * f0;
            line.clear();
            for (int b = 0; b < n1; ++b) {
                const double v = values[size_t(a) * size_t(n1) + size_t(b)];
                if (o.dense) {
                    if (b) line += ',';
                    appendCount(line, v, asFloat);
                    continue;
                }
                // Zero counts of a 2-D spectrum are left out of the sparse form; a 1-D spectrum
                // lists every channel.
                if (two && v == 0) continue;
                const int y = s.bases[1] + b * f1;
                line += std::to_string(x);
                if (two) line += ',' + std::to_string(y);
                line += ',';
                appendCount(line, v, asFloat || (isFloat && v != std::floor(v)));
                // The energy is the polynomial evaluated at the block's first channel.
                if (!poly[0].empty()) line += ',', appendNumber(line, polynomial(poly[0], x));
                if (!poly[1].empty()) line += ',', appendNumber(line, polynomial(poly[1], y));
                line += '\n';
            }
            if (o.dense) line += '\n';
            // A short write means standard output failed; finishOutput reports it, or ends quietly
            // on a closed pipe.
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
                return finishOutput("csv");
        }
    }
    return finishOutput("csv");
}

void setupCsv(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "csv", "counts as CSV: channel,count (1-D); x,y,count of the non-zero counts (2-D)");
    auto o = std::make_shared<CsvOptions>();
    cmd->add_option("NAME", o->name, "spectrum name")->required();
    auto* compress = cmd->add_option("--compress", o->compress,
                                     "c1 ?c2?: each block of channels read as its largest count")
                         ->expected(1, 2)
                         ->check(CLI::Range(1, std::numeric_limits<int>::max()));
    // excludes makes --compress and --rebin mutually exclusive at parse time.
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
    // log is kept as the word given, so that any word parseBool accepts can be used.
    std::string name, file, log = "0", axis = "channel";
    int width = 800, height = 600;
};

// Tcl's booleans, as the script version took them.
int parseBool(const std::string& word) {
    // Words compare without regard to case. Anything else yields -1, which the --log validator
    // rejects.
    static const char* const yes[] = {"1", "true", "yes", "on"};
    static const char* const no[] = {"0", "false", "no", "off"};
    for (const char* w : yes)
        if (strcasecmp(word.c_str(), w) == 0) return 1;
    for (const char* w : no)
        if (strcasecmp(word.c_str(), w) == 0) return 0;
    return -1;
}

int runPng(const PngOptions& o) {
    RenderOptions r;
    r.width = o.width;
    r.height = o.height;
    // Only a word read as true turns the log axis on; the default "0" leaves it off.
    r.log = parseBool(o.log) == 1;
    r.energyAxis = o.axis == "energy";
    std::string image, reason;
    // The picture's format follows from FILE's name.
    if (int rc = renderSpectrum(o.name, r, imageFormatFor(o.file), image, reason))
        return failure("png", o.name, rc, reason);
    // Written beside the target and renamed over it: a reader never sees half a picture.
    const std::string temp = o.file + ".tmp" + std::to_string(getpid());
    FILE* f = std::fopen(temp.c_str(), "wb");
    bool ok = f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose is checked as well, because buffered data is written at close and can fail there.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(temp.c_str(), o.file.c_str()) != 0) {
        // errno is saved before remove can change it; when fopen failed, it is fopen's errno.
        const std::string why = std::strerror(errno);
        std::remove(temp.c_str());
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
    // Both sides are limited to kMinSide through kMaxSide pixels.
    cmd->add_option("--width", o->width, "picture width in pixels")
        ->check(CLI::Range(kMinSide, kMaxSide));
    cmd->add_option("--height", o->height, "picture height in pixels")
        ->check(CLI::Range(kMinSide, kMaxSide));
    cmd->add_option("--axis", o->axis, "channel or energy (from the calibration text)")
        ->check(CLI::IsMember({"channel", "energy"}));
    cmd->callback([&action, o] { action = [o] { return runPng(*o); }; });
}

// ---- sum ----

struct SumOptions {
    // type is empty unless -type was given.
    std::string type, out;
    std::vector<std::string> inputs;
    bool force = false;
};

// Bytes per element for each type code, in the order of the type tables in Kernels: 1 for the two
// 8-bit types, 2 for the 16-bit types, and 4 for the 32-bit and float types.
constexpr int kElementSize[VORN_NTYPES] = {1, 1, 2, 2, 4, 4, 4};

// Reverses the bytes of a 2- or 4-byte value. Copying through an unsigned word lets floats be
// swapped too without breaking aliasing rules.
template <class T> T swapped(T v) {
    if constexpr (sizeof(T) == 1) {
        return v;
    } else {
        using Word = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
        Word w;
        std::memcpy(&w, &v, sizeof w);
        if constexpr (sizeof(T) == 2)
            w = __builtin_bswap16(w);
        else
            w = __builtin_bswap32(w);
        std::memcpy(&v, &w, sizeof w);
        return v;
    }
}

// acc[i] += input[i]: one loop per stored type, byte order and accumulator, over the mapped
// counts. Integer inputs into an integer output add exactly in 64 bits (2^32 inputs of
// 32-bit counts fit); with floats among them the sums are doubles.
// The first input sets acc instead, which spares clearing it.
template <class T, class Acc, bool first>
void addRun(Acc* acc, const void* counts, size_t n, bool native) {
    const T* in = static_cast<const T*>(counts);
    // native is tested once per run rather than once per count; counts that are not native are
    // byte-swapped before conversion.
    if (native)
        for (size_t i = 0; i < n; ++i)
            acc[i] = (first ? Acc(0) : acc[i]) + Acc(in[i]);
    else
        for (size_t i = 0; i < n; ++i)
            acc[i] = (first ? Acc(0) : acc[i]) + Acc(swapped(in[i]));
}

// Stores the sums as whole, aligned elements of the output's type, saturated at its limits
// (integer sums of float inputs drop their fractions); returns the saturated channels.
template <class T, class Acc> size_t storeRun(void* target, const Acc* acc, size_t n) {
    T* out = static_cast<T*>(target);
    // Each sum is clamped to T's limits, expressed in the accumulator type. For a uint8 output,
    // 300 is stored as 255 and -5 as 0, and both count as saturated.
    const Acc lo = Acc(std::numeric_limits<T>::lowest());
    const Acc hi = Acc(std::numeric_limits<T>::max());
    size_t saturated = 0;
    for (size_t i = 0; i < n; ++i) {
        Acc v = acc[i];
        if constexpr (std::is_integral<T>::value && !std::is_integral<Acc>::value)
            v = std::trunc(v);
        // Using | on the two comparisons counts a channel once, without a branch.
        saturated += size_t((v < lo) | (v > hi));
        v = v < lo ? lo : v > hi ? hi : v;
        out[i] = T(v);
    }
    return saturated;
}

// Function tables indexed by type code. In add, the first index is 1 for the first input that has
// counts, which sets acc, and 0 for the later inputs, which add to it. store has one entry per
// output type.
template <class Acc> struct Kernels {
    using Add = void (*)(Acc*, const void*, size_t, bool);
    using Store = size_t (*)(void*, const Acc*, size_t);
    static constexpr Add add[2][VORN_NTYPES] = {
        {addRun<uint8_t, Acc, false>, addRun<int8_t, Acc, false>, addRun<uint16_t, Acc, false>,
         addRun<int16_t, Acc, false>, addRun<uint32_t, Acc, false>, addRun<int32_t, Acc, false>,
         addRun<float, Acc, false>},
        {addRun<uint8_t, Acc, true>, addRun<int8_t, Acc, true>, addRun<uint16_t, Acc, true>,
         addRun<int16_t, Acc, true>, addRun<uint32_t, Acc, true>, addRun<int32_t, Acc, true>,
         addRun<float, Acc, true>}};
    static constexpr Store store[VORN_NTYPES] = {storeRun<uint8_t, Acc>,  storeRun<int8_t, Acc>,
                                                 storeRun<uint16_t, Acc>, storeRun<int16_t, Acc>,
                                                 storeRun<uint32_t, Acc>, storeRun<int32_t, Acc>,
                                                 storeRun<float, Acc>};
};

// Accepts a type's name or its code written as a decimal number; anything else gives -1.
int parseType(const std::string& word) {
    for (int t = 0; t < VORN_NTYPES; ++t)
        if (word == typeName(t) || word == std::to_string(t)) return t;
    return -1;
}

// The new spectrum is built under a hidden name beside OUT and renamed to it only when it is
// complete, so that OUT is never seen half-summed, not even after a kill.
class Output {
  public:
    // Destruction discards an unpublished spectrum, so every early return from runSum removes the
    // hidden file.
    ~Output() { discard(); }
    int create(const std::string& out, const SpectrumShape& s, int type, std::string& reason) {
        const std::string path = pathOf(out);
        const auto slash = path.rfind('/');
        // pathOf always yields a '/'. So "runs/a" in home directory HOME, with pid 1234, is built
        // as HOME/runs/.a.sum1234, in the same directory as the result so that link and rename
        // stay within one file system.
        temp_ = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".sum" +
                std::to_string(getpid());
        const int rc = s.dimensions == 1
                           ? KAPcreate1dSpectrum(temp_.c_str(), s.bases[0], s.ranges[0], 0, type)
                           : KAPcreate2dSpectrum(temp_.c_str(), s.bases[0], s.ranges[0], s.bases[1],
                                                 s.ranges[1], 0, type);
        if (rc != 0) {
            // Nothing was created, so discard has nothing to unlink.
            temp_.clear();
            return fail(reason);
        }
        // One written count gives the array its zeroed counts, which are then mapped here.
        const uint64_t zero = 0;
        if ((s.dimensions == 1
                 ? KAPwrite1dSpectrum(temp_.c_str(), s.bases[0], 1, &zero, type | VORN_HOST_ORDER)
                 : KAPwrite2dSpectrum(temp_.c_str(), s.bases[0], 1, s.bases[1], 1, &zero,
                                      type | VORN_HOST_ORDER)) != 0)
            return fail(reason);
        SpectrumDescription d;
        // The description gives the offset of the counts within the file.
        if (!vornLookupSpectrum(temp_.c_str(), &d)) return fail(reason);
        // The product is taken in 64 bits: a 65536 x 65536 spectrum of 4-byte counts needs
        // 17179869184 bytes, more than 32 bits can hold.
        const uint64_t bytes = uint64_t(s.ranges[0]) *
                               uint64_t(s.dimensions == 2 ? s.ranges[1] : 1) *
                               uint64_t(kElementSize[type]);
        const int fd = open(temp_.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            return systemFailure(reason);
        }
        // The counts must lie wholly inside the file and start on a multiple of the element size,
        // since storeRun writes them as aligned elements.
        if (d.countPosition < 0 || uint64_t(d.countPosition) + bytes > uint64_t(st.st_size) ||
            d.countPosition % kElementSize[type] != 0) {
            close(fd);
            reason = "the new spectrum's counts lie outside its file";
            return int(KAP_STATUS_STORE + 8);
        }
        // The whole file is mapped shared, so stores through counts_ reach the file. The
        // descriptor can be closed at once, because the mapping stays valid on its own.
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) return systemFailure(reason);
#ifdef MADV_POPULATE_WRITE
        // Every page is written: one call maps them all, where page faults would take
        // them one by one (older kernels refuse the advice, and fault as before).
        madvise(map, size_t(st.st_size), MADV_POPULATE_WRITE);
#endif
        map_ = static_cast<char*>(map);
        mapLength_ = size_t(st.st_size);
        counts_ = map_ + d.countPosition;
        // The header keeps the spectrum's own name, not the hidden one it was built under.
        char* stored = map_ + offsetof(SpectrumHeader, name);
        const std::string base = path.substr(slash + 1);
        // The field is zero-filled, then the name is copied and cut at SPECTRUM_NAME_SIZE bytes; a
        // name of that full length has no terminating zero.
        std::memset(stored, 0, SPECTRUM_NAME_SIZE);
        std::memcpy(stored, base.data(), std::min<size_t>(base.size(), SPECTRUM_NAME_SIZE));
        return 0;
    }
    char* counts() const {
        // Null before create succeeds and after publish or discard.
        return counts_;
    }
    const std::string& name() const {
        // The hidden path; the text writers use it while the spectrum is being built.
        return temp_;
    }
    // Renames the finished spectrum to out: over an existing file only when forced.
    int publish(const std::string& out, bool force, std::string& reason) {
        // The mapping is released before the file takes its final name.
        unmap();
        const std::string path = pathOf(out);
        if (force) {
            if (rename(temp_.c_str(), path.c_str()) != 0) return systemFailure(reason);
        } else {
            // link fails with EEXIST when out exists, so even a file that appeared after runSum's
            // own check is never replaced. The hidden name is then unlinked, leaving the spectrum
            // under out only.
            if (link(temp_.c_str(), path.c_str()) != 0) {
                if (errno == EEXIST) {
                    reason = "the output exists; -force replaces it";
                    return int(KAP_STATUS_STORE + 4);
                }
                return systemFailure(reason);
            }
            unlink(temp_.c_str());
        }
        // Cleared so that discard and the destructor have nothing left to remove.
        temp_.clear();
        return 0;
    }
    void discard() {
        unmap();
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
    }

  private:
    static int fail(std::string& reason) {
        // Takes the status and reason of the last failed store call.
        reason = KAPerrorReason();
        return int(VORNerrno);
    }
    static int systemFailure(std::string& reason) {
        // A failed system call reports errno's text as the reason, under a store status.
        reason = std::strerror(errno);
        return int(KAP_STATUS_STORE + 8);
    }
    void unmap() {
        if (map_) munmap(map_, mapLength_);
        // Both pointers are reset, so that a second unmap does nothing.
        map_ = counts_ = nullptr;
    }
    std::string temp_;
    char* map_ = nullptr;
    char* counts_ = nullptr;
    size_t mapLength_ = 0;
};

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const std::string pa = pathOf(a), pb = pathOf(b);
    // When both exist they are compared by device and inode, which also catches differently
    // spelled paths and hard links. Otherwise the resolved paths are compared as text.
    if (stat(pa.c_str(), &sa) == 0 && stat(pb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return pa == pb;
}

int runSum(const SumOptions& o) {
    std::string reason;
    std::vector<SpectrumShape> shapes(o.inputs.size());
    for (size_t i = 0; i < o.inputs.size(); ++i) {
        const std::string& in = o.inputs[i];
        // An output that is also an input would be overwritten while its counts are still being
        // read.
        if (sameFile(in, o.out)) return failure("sum", o.out + " is also an input");
        if (int rc = describe(in, shapes[i], reason)) return failure("sum", in, rc, reason);
        // Every input is checked against the first, which is compared with itself.
        const SpectrumShape& a = shapes[0];
        const SpectrumShape& b = shapes[i];
        if (b.dimensions != a.dimensions)
            return failure("sum", in + " has other dimensions than " + o.inputs[0]);
        for (int d = 0; d < std::min(a.dimensions, 2); ++d) {
            if (b.bases[d] != a.bases[d])
                return failure("sum", in + " has other bases than " + o.inputs[0]);
            if (b.ranges[d] != a.ranges[d])
                return failure("sum", in + " has other ranges than " + o.inputs[0]);
        }
        // The type must be a valid index into the kernel tables.
        if (b.types[0] < 0 || b.types[0] >= VORN_NTYPES)
            return failure("sum", in + " has no element type");
    }
    const SpectrumShape& first = shapes[0];
    if (first.dimensions != 1 && first.dimensions != 2)
        return failure("sum", "sum adds 1-D and 2-D spectra, not " +
                                  std::to_string(first.dimensions) + "-D");
    // -type was already checked with parseType at parse time, so the code is valid here.
    const int type = o.type.empty() ? first.types[0] : parseType(o.type);
    struct stat st {};
    // This early check gives a clear message before any work is done; publish checks again when it
    // links the result.
    if (!o.force && stat(pathOf(o.out).c_str(), &st) == 0)
        return failure("sum", o.out + " exists; -force replaces it");

    Output output;
    if (int rc = output.create(o.out, first, type, reason))
        return failure("sum", o.out, rc, reason);

    const bool two = first.dimensions == 2;
    const size_t width = two ? size_t(first.ranges[1]) : 1;
    const int rows = first.ranges[0];
    // Blocks hold about 32768 counts: width 4096 gives 8 rows per block, and width 100000 gives
    // one row.
    const int step = int(std::max<size_t>(1, (size_t(1) << 15) / width));
    const size_t outSize = size_t(kElementSize[type]);
    double inputBytes = 0;
    for (const auto& s : shapes)
        inputBytes += double(rows) * double(width) * kElementSize[s.types[0]];
    // Progress is shown only when standard error is a terminal and the job is large: at least 8
    // inputs, or 256 MiB of counts.
    const bool progress =
        isatty(STDERR_FILENO) && (o.inputs.size() >= 8 || inputBytes >= 256.0 * 1024 * 1024);
    bool exact = type != VORN_TYPE_FLOAT;
    for (const auto& s : shapes)
        exact = exact && s.types[0] != VORN_TYPE_FLOAT;
    size_t saturated = 0;
    // The argument's type picks the accumulator: int64_t(0) gives exact integer sums, 0.0 gives
    // double sums. acc and scratch are reused from block to block.
    const auto addAll = [&](auto zero) {
        using Acc = decltype(zero);
        std::vector<Acc> acc;
        std::vector<unsigned char> scratch;
        int shown = -1;
        for (int row = 0; row < rows; row += step) {
            const int n = std::min(step, rows - row);
            const size_t count = size_t(n) * width;
            acc.resize(count);
            bool set = false;
            for (size_t i = 0; i < o.inputs.size(); ++i) {
                // A spectrum that was never written adds nothing.
                if (!shapes[i].hasCounts) continue;
                StoredRows run;
                // Reads rows row to row+n-1 of this input. run.counts then holds count values of
                // the input's stored type, and run.native tells whether they are in host order.
                if (int rc = readStoredRows(o.inputs[i], shapes[i], shapes[i].bases,
                                            shapes[i].ranges, row, n, scratch, run, reason))
                    return failure("sum", o.inputs[i], rc, reason);
                // !set is 1 for the first input with counts, which overwrites acc; later inputs
                // add to it.
                Kernels<Acc>::add[!set][shapes[i].types[0]](acc.data(), run.counts, count,
                                                            run.native);
                set = true;
            }
            // When no input has counts, the block is zero.
            if (!set) std::fill(acc.begin(), acc.end(), zero);
            // The block begins row*width elements past the first count. For example, row 8 of
            // width 4096 with 2-byte elements lies 65536 bytes in.
            saturated += Kernels<Acc>::store[type](output.counts() + size_t(row) * width * outSize,
                                                   acc.data(), count);
            // With 1000 rows, a block ending at row 250 shows 25%; the line is redrawn only when
            // the percentage changes.
            const int percent = int(100.0 * (row + n) / rows);
            if (progress && percent != shown) {
                std::fprintf(stderr, "\rspectool sum: %3d%% (%zu inputs)", percent,
                             o.inputs.size());
                shown = percent;
            }
        }
        return 0;
    };
    // A failure inside addAll has already been reported, and the Output destructor removes the
    // hidden file.
    if (int rc = exact ? addAll(int64_t(0)) : addAll(0.0)) return rc;
    if (progress) std::fputc('\n', stderr);

    // The texts come from the first input.
    const std::string& src = o.inputs[0];
    std::string text;
    // Information texts 1 to 32, and the per-dimension annotation, calibration and efficiency
    // texts, are copied; empty texts are skipped.
    for (int kind = KAP_STRING_INFORMATION; kind <= KAP_STRING_EFFICIENCY; ++kind) {
        const int last = kind == KAP_STRING_INFORMATION ? 32 : first.dimensions;
        for (int n = 1; n <= last; ++n) {
            if (int rc = readText(src, kind, n, text, reason))
                return failure("sum", src, rc, reason);
            if (text.empty()) continue;
            using Write = int (*)(const char*, int, const char*);
            // The writer is picked by using kind as an index, so the table follows the order in
            // which the loop walks the kinds.
            static const Write writers[] = {KAPwriteInformation, KAPwriteAnnotation,
                                            KAPwriteCalibration, KAPwriteEfficiency};
            if (writers[kind](output.name().c_str(), n, text.c_str()) != 0)
                return failure("sum", o.out, int(KAPerrno), KAPerrorReason());
        }
    }
    if (int rc = output.publish(o.out, o.force, reason)) return failure("sum", o.out, rc, reason);
    const size_t k = o.inputs.size();
    // Saturated channels are counted over all blocks.
    std::printf("%s: sum of %zu %s as %s, %zu %s saturated\n", o.out.c_str(), k,
                k == 1 ? "spectrum" : "spectra", typeName(type), saturated,
                saturated == 1 ? "channel" : "channels");
    return finishOutput("sum");
}

void setupSum(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand(
        "sum", "adds spectra of one shape channel by channel into the new spectrum OUT, of the "
               "first input's type or of type -type; counts that do not fit saturate");
    auto o = std::make_shared<SumOptions>();
    cmd->add_option("--type", o->type,
                    "output type: uchar char uint16 int16 uint32 int32 float, "
                    "or its code 0-6")
        ->check(CLI::Validator(
            [](std::string& v) { return parseType(v) < 0 ? "unknown type" : ""; }, "TYPE"));
    cmd->add_flag("--force", o->force, "replace an existing OUT");
    cmd->add_option("OUT", o->out, "the new spectrum")->required();
    // IN takes all the remaining words, so OUT comes first.
    cmd->add_option("IN", o->inputs, "spectra to add")->required();
    cmd->callback([&action, o] { action = [o] { return runSum(*o); }; });
}

// ---- help ----

void setupHelp(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("help", "this text, or the usage of one command");
    auto topic = std::make_shared<std::string>();
    cmd->add_option("COMMAND", *topic, "a command");
    // The top-level app is captured by pointer, so that help can reach its subcommands when the
    // action runs.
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
            // An unknown topic prints the full usage to standard error with status 2, the same as
            // an unknown command in main.
            std::fprintf(stderr, "spectool: unknown command \"%s\"\n%s", topic->c_str(),
                         top->help().c_str());
            return 2;
        };
    });
}

// Every subcommand, in the order of the usage.
constexpr CommandSetup kCommands[] = {setupLs,    setupInfo, setupCsv, setupPng, setupSum,
#ifdef VORN_SERVE
                                      setupServe,
#endif
                                      setupHelp};

// Options spelled with one dash, as the commands have always taken them, become CLI11's
// long options.
std::vector<std::string> longOptions(int argc, char** argv) {
    // Only words equal to one of these names change: "-log" becomes "--log", while its value is a
    // separate word and stays as it is.
    static const char* const names[] = {"-log",      "-width",  "-height", "-axis",
                                        "-compress", "-rebin",  "-dense",  "-type",
                                        "-force",    "-listen", "-token",  "-web"};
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
    // 64 KiB of full buffering; the buffer is static because stdout uses it until the program
    // ends.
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
    // Each setup registers its subcommand; the one that parses stores its work in action.
    for (CommandSetup setup : kCommands)
        setup(app, action);

    std::vector<std::string> args = longOptions(argc, argv);
    std::vector<char*> words;
    // words points into the strings of args, which must stay alive through parsing.
    for (auto& a : args)
        words.push_back(a.data());
    const auto known = [&app](const std::string& word) {
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->get_name() == word) return true;
        return false;
    };
    // A first word that is neither an option nor a known command is rejected here, with the usage
    // and status 2.
    if (args.size() > 1 && !args[1].empty() && args[1][0] != '-' && !known(args[1])) {
        std::fprintf(stderr, "spectool: unknown command \"%s\"\n%s", args[1].c_str(),
                     app.help().c_str());
        return 2;
    }
    try {
        app.parse(int(words.size()), words.data());
    } catch (const CLI::CallForHelp&) {
        // Help after a subcommand shows that command's usage; otherwise the whole program's usage
        // is shown.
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
    // An empty action means no subcommand callback ran, which counts as bad arguments.
    return action ? action() : 2;
}
