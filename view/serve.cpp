// serve.cpp -- `spectool serve`: a spectrum server with a web display.
//
// HTTP is libmicrohttpd's: an event loop over a small pool of threads, so that a slow or idle
// client holds a connection slot but never a thread, with the connection, per-address,
// header-size and idle-time limits built in.  The store's calls are process-wide and not
// reentrant: every call into it (KAP functions, spectrumdata, the renderer) runs under one
// mutex, storeMutex; what a request does outside the store (checks, JSON, sending) does not.
//
// Live changes: an events connection names the spectra it watches, and one watcher thread
// fingerprints only those (file identity, header dates, texts, a hash of the stored counts)
// every kWatchPeriod, since fills change counts without stamping the file.
#include "view/serve.h"

#include "api/kapaccess.h"
#include "support/vornsupport.h"
#include "view/render.h"
#include "view/spectrumdata.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vornview {
namespace {

namespace fs = std::filesystem;

// ---- limits ----
constexpr std::size_t kMaxValues = std::size_t{1} << 22; // values in one counts reply
// Limits the channels read before rebinning, independently of kMaxValues, so that a large rebin
// cannot turn a small reply into a huge read. A 2-D window of 8192 by 8192 channels is exactly
// 2^26 and still passes.
constexpr std::size_t kMaxWindow = std::size_t{1} << 26; // channels read for one reply
// handle answers 413 to a Content-Length above this before any body is read. A chunked body that
// grows past it ends the connection once handle has counted the bytes.
constexpr std::size_t kMaxBody = 4096;                   // bytes of a request body
constexpr std::size_t kMaxListed = 10000;                // spectra in one listing
// Bounds the walk itself, not only the reply: a large tree with few matching names still stops
// here, and the listing is then marked truncated.
constexpr std::size_t kMaxVisited = 100000;              // folder entries one listing visits
// openEvents enforces this limit and the next two: watch names per connection, distinct watched
// paths across all connections, and open events connections.
constexpr std::size_t kMaxWatchPerClient = 16;           // spectra one events connection watches
constexpr std::size_t kMaxWatched = 64;                  // distinct spectra watched at once
constexpr std::size_t kMaxEventClients = 64;             // open events connections
constexpr std::size_t kMaxStaticFile = 16u << 20;        // a file of the page
// The smaller of 4096 and the renderer's kMaxSide, so a width or height that pictureReply accepts
// is never above what render.h accepts.
constexpr int kMaxPicture = 4096 < kMaxSide ? 4096 : kMaxSide; // pixels of a picture's side
constexpr unsigned kConnectionLimit = 256;
constexpr unsigned kPerAddressLimit = 64;
constexpr unsigned kIdleSeconds = 15;
// Passed as libmicrohttpd's per-connection memory limit, which the request line and headers must
// fit in.
constexpr std::size_t kConnectionMemory = 64 * 1024; // request line and headers must fit
constexpr unsigned kThreads = 4;
// The shortest pause between two watcher passes. watchLoop stretches it to four times the length
// of the last pass when that is longer.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
// An events connection that has been handed no bytes for this long gets a comment line, ": alive",
// as a heartbeat.
constexpr auto kHeartbeat = std::chrono::seconds(10);

// Public status codes reused for the server's own errors: a bad parameter is reported like the
// store's bad-argument status, and an unknown name like its pathname status. storeFailure maps
// these to 400 and 404.
constexpr uint32_t kStatusParameter = KAP_STATUS_STORE + 5;
constexpr uint32_t kStatusPathname = KAP_STATUS_STORE + 4;

// Serialises every call into the store (see the file comment).
std::mutex storeMutex;

// ---- JSON ----

// Appends s as a JSON string.  Stored texts are bytes of unknown encoding: a byte that does
// not begin a valid UTF-8 sequence becomes U+FFFD, so the reply is always valid UTF-8.
void jsonString(std::string& out, const std::string& s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t len = utf8Sequence(s, i)) {
            // A nonzero length from utf8Sequence is copied whole as one sequence. Zero falls
            // through to the replacement character below.
            out.append(s, i, len);
            i += len;
        } else {
            // Only the offending byte is consumed, so the byte after it is tried again as the
            // start of a sequence.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    out += '"';
}

// Writes v at p (at most 25 bytes): integers exactly, other values in their shortest form
// that reads back the same, and 0 for what JSON cannot say (NaN, infinities).
char* numberAt(char* p, double v) {
    // ±9e15 lies inside ±2^53, where every integer is exactly a double and the cast to int64_t
    // cannot overflow. NaN fails both comparisons and falls through. For example, 3.0 is written
    // "3". 2.5 casts to 2, which differs, so it is written "2.5" by the shortest-form branch.
    if (v >= -9.0e15 && v <= 9.0e15) {
        auto i = static_cast<int64_t>(v);
        if (static_cast<double>(i) == v) return std::to_chars(p, p + 25, i).ptr;
    }
    // Infinities fail the range test above and end here with NaN, as the single character 0.
    if (!std::isfinite(v)) {
        *p = '0';
        return p + 1;
    }
    return std::to_chars(p, p + 25, v).ptr;
}

void jsonNumber(std::string& out, double v) {
    // Sized to numberAt's stated bound of 25 bytes.
    char buf[25];
    out.append(buf, numberAt(buf, v));
}

// n values separated by commas, written in place: the counts of a reply are its hot path.
void jsonNumbers(std::string& out, const double* v, std::size_t n) {
    // Grows the string by 26 bytes per value (25 for a number and one for a comma), writes
    // straight into its buffer, then trims to the real end. Three values reserve 78 bytes, and
    // "1,2,3" trims the growth back to 5.
    std::size_t at = out.size();
    out.resize(at + n * 26);
    char* start = &out[0] + at;
    char* p = start;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) *p++ = ',';
        p = numberAt(p, v[i]);
    }
    out.resize(at + static_cast<std::size_t>(p - start));
}

void jsonInts(std::string& out, const int* v, int n) {
    out += '[';
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += std::to_string(v[i]);
    }
    out += ']';
}

// ---- replies ----

struct Reply {
    // Defaults to 200 with a JSON body. send adds the fixed security and cache headers after the
    // type and before the extra headers collected here.
    unsigned status = MHD_HTTP_OK;
    std::string type = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An error reply: the public status code, its message and the reason in words.
Reply errorReply(unsigned http, uint32_t status, const std::string& reason) {
    // The body carries the status twice: in decimal and as five hex digits. For example, 0x30005
    // gives "code":"0x30005". Status 0 is used for errors of the server itself: it gets an empty
    // message and the code "0x00000".
    Reply r;
    r.status = http;
    char code[16];
    std::snprintf(code, sizeof code, "0x%05x", status);
    r.body = "{\"status\":" + std::to_string(status) + ",\"code\":\"" + code + "\",\"message\":";
    jsonString(r.body, status ? KAPerrorMessage(static_cast<int32_t>(status)) : "");
    r.body += ",\"reason\":";
    jsonString(r.body, reason);
    r.body += "}\n";
    return r;
}

Reply badRequest(const std::string& reason) {
    return errorReply(MHD_HTTP_BAD_REQUEST, kStatusParameter, reason);
}

Reply notFound(const std::string& name) {
    return errorReply(MHD_HTTP_NOT_FOUND, kStatusPathname, "no spectrum \"" + name + "\" here");
}

// A failure of the store: missing or not a spectrum is 404, a bad argument 400, the rest
// (a damaged file, no access) 500.
Reply storeFailure(int status, const std::string& reason) {
    // For example, a status of KAP_STATUS_STORE + 6 gives 404, KAP_STATUS_STORE + 5 gives 400, and
    // any other status, including an unknown one, gives 500.
    uint32_t s = static_cast<uint32_t>(status);
    unsigned http = s == KAP_STATUS_STORE + 4 || s == KAP_STATUS_STORE + 6 ? MHD_HTTP_NOT_FOUND
                    : s == KAP_STATUS_STORE + 5                            ? MHD_HTTP_BAD_REQUEST
                                                : MHD_HTTP_INTERNAL_SERVER_ERROR;
    return errorReply(http, s, reason);
}

// ---- names ----

// The lexical checks of a name below the served folder: relative, '/'-separated, no empty,
// "." or ".." component.  The containment of what it leads to is checked by resolve().
bool plainName(const std::string& name) {
    // The loop runs while start is at most the size, so a trailing '/' leaves one empty final
    // component and is refused. "a//b" is refused the same way; "a/b.kap" passes with two
    // components.
    if (name.empty() || name.size() > KAP_NAME_MAX || name[0] == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
            part.find('\\') != std::string::npos)
            return false;
        // After the last component, start becomes size + 1, which ends the loop.
        start = end + 1;
    }
    return true;
}

// The real path of a name below root (itself a real path), or "" when the name is not plain,
// does not exist, or leads outside root through a symbolic link.
std::string resolve(const std::string& root, const std::string& name) {
    if (!plainName(name)) return "";
    std::string joined = root + "/" + name;
    // realpath follows every symbolic link and fails for a name that does not exist, so the prefix
    // test below sees where the name really leads.
    char* real = ::realpath(joined.c_str(), nullptr);
    if (!real) return "";
    std::string path(real);
    std::free(real);
    // Demands root followed by '/'. With root "/data", the path "/data2/x" shares the prefix but
    // is refused, and root itself is refused by the size test.
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return "";
    return path;
}

// ---- queries ----

using Query = std::map<std::string, std::string>;

bool parseInt(const std::string& s, long long low, long long high, long long& v) {
    if (s.empty()) return false;
    // from_chars takes a leading '-' but no '+' or spaces. The whole string must be consumed and
    // the bounds are inclusive, so "12x", "" and any value that overflows long long all fail.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= low && v <= high;
}

// ---- the server ----

struct EventClient {
    // Kept by the watcher and eventReader for each events connection and guarded by eventsMutex.
    // It is owned by its libmicrohttpd response and deleted in eventFree.
    MHD_Connection* connection = nullptr;
    // Keys are root + "/" + name, not resolved. They are the same strings fingerprint() and the
    // watcher's fingerprints map use, and the value is what a change event reports.
    std::map<std::string, std::string> watch; // lexical path -> the name the client gave
    std::string pending;                      // encoded events not yet sent
    // eventReader copies pending from this offset. Once all of pending is sent, both are reset.
    std::size_t sent = 0;                     // bytes of pending already sent
    // Set by eventReader when it suspends the connection and cleared by wakeClient when it resumes
    // it, so each resume pairs with one suspend.
    bool suspended = false;
    // Set only at shutdown. eventReader still sends what is pending, then ends the stream.
    bool closed = false;
    // When bytes were last handed out. The watcher compares this with kHeartbeat.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

struct Server {
    std::string root;   // real path of the served folder
    std::string webDir; // real path of the page's files, or ""
    std::string token;  // "" when started without -token
    MHD_Daemon* daemon = nullptr;

    // Taken by the watcher, eventReader, eventFree, openEvents and shutdown. The store lock is
    // never taken while this one is held here.
    std::mutex eventsMutex; // guards clients and stopping
    std::list<EventClient*> clients;
    bool stopping = false;
    std::condition_variable wake;
    // Read and written only by watchLoop, between passes, so no mutex guards it. It maps a watched
    // path to its last fingerprint.
    std::map<std::string, std::string> fingerprints; // watcher thread only
};

// eventReader and eventFree receive only the client pointer, so they reach the server's mutex
// through this global. It is set before the daemon starts and cleared only after the daemon has
// stopped.
Server* server = nullptr; // the one server of the process (signals and MHD callbacks)

// ---- describing a spectrum ----

const char* byteOrder(const SpectrumShape& shape) {
    // htonl leaves 1 unchanged only on a big-endian host. shape.native then decides whether the
    // stored order is the host's or the other one.
    const bool hostLittle = htonl(1) != 1;
    return shape.native == hostLittle ? "little" : "big";
}

// Indexed by the kind number that textsOf passes to readText, so the order of these names must
// follow those kind numbers.
const char* const kTextKinds[] = {"information", "annotation", "calibration", "efficiency"};

// The texts as {"information": {"1": "..."}, ...}; with raw set, a plain concatenation for
// fingerprints.  Caller holds storeMutex.
std::string textsOf(const std::string& path, int dimensions, bool raw) {
    std::string out = raw ? "" : "{";
    for (int kind = 0; kind < 4; ++kind) {
        // Information texts have 32 numbered slots. The other kinds have one slot per dimension.
        int count = kind == KAP_STRING_INFORMATION ? 32 : dimensions;
        if (!raw) {
            if (kind) out += ',';
            out += std::string("\"") + kTextKinds[kind] + "\":{";
        }
        bool first = true;
        for (int number = 1; number <= count; ++number) {
            std::string text, reason;
            // A text that cannot be read is treated like an empty one and left out, so one damaged
            // text does not fail the whole description.
            if (readText(path, kind, number, text, reason) != 0) text.clear();
            if (text.empty()) continue;
            if (raw) {
                // Each raw entry is prefixed by its length, so two different sets of texts cannot
                // concatenate to the same string. For example, kind 1, number 2, "ab" gives
                // "1:2:2:ab".
                out += std::to_string(kind) + ":" + std::to_string(number) + ":" +
                       std::to_string(text.size()) + ":" + text;
                continue;
            }
            if (!first) out += ',';
            first = false;
            out += '"' + std::to_string(number) + "\":";
            jsonString(out, text);
        }
        if (!raw) out += '}';
    }
    if (!raw) out += '}';
    return out;
}

void shapeFields(std::string& out, const SpectrumShape& shape) {
    // The "dimensions" field is written as stored, but jsonInts reads at most two entries of bases
    // and ranges.
    int dims = std::clamp(shape.dimensions, 0, 2);
    out += ",\"dimensions\":" + std::to_string(shape.dimensions) + ",\"bases\":";
    jsonInts(out, shape.bases, dims);
    out += ",\"ranges\":";
    jsonInts(out, shape.ranges, dims);
    out += ",\"type\":\"" + std::string(typeName(shape.types[0])) + '"';
}

Reply describeReply(const std::string& name, const std::string& path) {
    SpectrumShape shape{};
    CountStats stats{};
    std::string reason, texts;
    const char* order;
    {
        // Shape, totals and texts are read under one lock, so no other request's store call falls
        // between them. The JSON is built after the lock is released.
        std::lock_guard<std::mutex> lock(storeMutex);
        if (int rc = describe(path, shape, reason)) return storeFailure(rc, reason);
        if (int rc = countStats(path, stats, reason)) return storeFailure(rc, reason);
        texts = textsOf(path, std::clamp(shape.dimensions, 0, 2), false);
        order = byteOrder(shape);
    }
    Reply r;
    r.body = "{\"name\":";
    jsonString(r.body, name);
    shapeFields(r.body, shape);
    r.body += ",\"types\":[\"" + std::string(typeName(shape.types[0])) + "\",\"" +
              typeName(shape.types[1]) + "\"],\"layouts\":";
    jsonInts(r.body, shape.layouts, 2);
    r.body += ",\"order\":\"" + std::string(order) + "\",\"created\":";
    jsonString(r.body, shape.created);
    r.body += ",\"modified\":";
    jsonString(r.body, shape.modified);
    r.body += ",\"texts\":" + texts + ",\"hasCounts\":" + (shape.hasCounts ? "true" : "false");
    r.body += ",\"total\":";
    jsonNumber(r.body, stats.total);
    r.body += ",\"maximum\":";
    jsonNumber(r.body, stats.maximum);
    r.body += ",\"maxChannel\":";
    jsonInts(r.body, stats.maxChannel, std::clamp(shape.dimensions, 0, 2));
    r.body += "}\n";
    return r;
}

Reply listReply(const std::string& root, const Query& q) {
    auto it = q.find("pattern");
    // An absent or empty pattern lists everything. vornPatternMatch returns 0 for a match, as its
    // use below shows.
    std::string pattern = it == q.end() || it->second.empty() ? "*" : it->second;
    // The matcher's work grows with the pattern; no name is longer than this anyway.
    if (pattern.size() > KAP_NAME_MAX) return badRequest("pattern too long");
    std::vector<std::string> names;
    std::error_code ec;
    std::size_t visited = 0;
    bool truncated = false;
    // The folder is walked without the store lock, and names are collected first. With the default
    // options the walk does not descend into linked folders. Unreadable folders are skipped, and
    // any other error ends the walk.
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (++visited > kMaxVisited) {
            truncated = true;
            break;
        }
        if (!walk->is_regular_file(ec)) continue; // follows a link: checked by resolve below
        // Relative names with '/' separators are the form that resolve() and the routes accept, so
        // a listed name can be used as it stands.
        std::string name = walk->path().lexically_relative(root).generic_string();
        if (vornPatternMatch(pattern.c_str(), name.c_str()) != 0) continue;
        names.push_back(name);
    }
    // Sorted so the order is stable, and so that truncation at kMaxListed always keeps the same
    // first names.
    std::sort(names.begin(), names.end());
    Reply r;
    r.body = "{\"spectra\":[";
    std::size_t listed = 0;
    for (const std::string& name : names) {
        // Only names that describe successfully count toward the limit. It is tested before the
        // next name, so truncated is set only when a name is actually left out.
        if (listed == kMaxListed) {
            truncated = true;
            break;
        }
        std::string path = resolve(root, name);
        if (path.empty()) continue;
        SpectrumShape shape{};
        std::string reason;
        const char* order;
        {
            // The lock is taken once per file, so a long listing lets other requests run between
            // files.
            std::lock_guard<std::mutex> lock(storeMutex);
            if (describe(path, shape, reason) != 0) continue;
            order = byteOrder(shape);
        }
        r.body += listed++ ? ",{\"name\":" : "{\"name\":";
        jsonString(r.body, name);
        shapeFields(r.body, shape);
        r.body += ",\"order\":\"" + std::string(order) + "\",\"modified\":";
        jsonString(r.body, shape.modified);
        r.body += std::string(",\"hasCounts\":") + (shape.hasCounts ? "true" : "false") + "}";
    }
    r.body += std::string("],\"truncated\":") + (truncated ? "true" : "false") + "}\n";
    return r;
}

// ---- counts ----

// Little-endian element writers, one per stored type, chosen from a table by type code.
template <typename T> void appendLittle(std::string& out, const std::vector<double>& values) {
    // Grows the body once, then writes each value in the stored type's bytes. On a big-endian host
    // the bytes are reversed, so a uint16 value of 258 is always sent as 02 01.
    std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(T));
    char* p = &out[at];
    for (double v : values) {
        T t = static_cast<T>(v);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &t, sizeof(T));
        if (htonl(1) == 1) std::reverse(bytes, bytes + sizeof(T)); // a big-endian host
        std::memcpy(p, bytes, sizeof(T));
        p += sizeof(T);
    }
}

struct BinaryType {
    const char* name;
    const char* dtype; // numpy's name of the element type
    void (*append)(std::string&, const std::vector<double>&);
};
// Indexed by the stored type code. The extra slot at index VORN_NTYPES is kFloat64, used for
// summed values and for type codes out of range.
const BinaryType kBinaryTypes[VORN_NTYPES + 1] = {
    {"uchar", "<u1", appendLittle<uint8_t>},   {"char", "<i1", appendLittle<int8_t>},
    {"uint16", "<u2", appendLittle<uint16_t>}, {"int16", "<i2", appendLittle<int16_t>},
    {"uint32", "<u4", appendLittle<uint32_t>}, {"int32", "<i4", appendLittle<int32_t>},
    {"float", "<f4", appendLittle<float>},     {"float64", "<f8", appendLittle<double>}};
constexpr int kFloat64 = VORN_NTYPES;

Reply countsReply(const std::string& name, const std::string& path, const Query& q) {
    // A parameter the endpoint does not know is refused rather than ignored, so a misspelt name
    // cannot silently give the default window.
    static const std::set<std::string> known = {"base",  "range",  "base2", "range2",
                                                "rebin", "rebin2", "mode",  "format"};
    for (const auto& [key, value] : q)
        if (!known.count(key)) return badRequest("unknown parameter \"" + key + "\"");
    SpectrumShape shape{};
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        if (int rc = describe(path, shape, reason)) return storeFailure(rc, reason);
    }
    int dims = shape.dimensions;
    if (dims < 1 || dims > 2) return badRequest("only 1-D and 2-D spectra have windows here");
    int base[2] = {0, 0}, range[2] = {1, 1}, rebin[2] = {1, 1};
    std::size_t window = 1, values = 1;
    for (int d = 0; d < 2; ++d) {
        std::string suffix = d ? "2" : "";
        const char* keys[3] = {"base", "range", "rebin"};
        if (d >= dims) {
            for (const char* k : keys)
                if (q.count(k + suffix)) return badRequest(k + suffix + " needs a 2-D spectrum");
            continue;
        }
        // Computed as long long so that a base plus a range cannot overflow int.
        long long low = shape.bases[d], end = low + static_cast<long long>(shape.ranges[d]);
        long long b = low, r, k = 1;
        // Returns true when the key is absent, leaving v at its default.
        auto get = [&](const std::string& key, long long lo, long long hi, long long& v) {
            auto it = q.find(key);
            return it == q.end() || parseInt(it->second, lo, hi, v);
        };
        if (!get("base" + suffix, low, end - 1, b))
            return badRequest("base" + suffix + " must be a channel from " + std::to_string(low) +
                              " to " + std::to_string(end - 1));
        // By default the window runs from the chosen base to the last channel. For example, a
        // spectrum with base 0 and range 1024, asked for base=100, gets range 924. With rebin=5
        // that gives 924/5 = 184 values.
        r = end - b;
        if (!get("range" + suffix, 1, end - b, r))
            return badRequest("range" + suffix + " must be from 1 to " + std::to_string(end - b));
        // A rebin is at most the range, so every dimension yields at least one value.
        if (!get("rebin" + suffix, 1, r, k))
            return badRequest("rebin" + suffix + " must be from 1 to " + std::to_string(r));
        base[d] = static_cast<int>(b);
        range[d] = static_cast<int>(r);
        rebin[d] = static_cast<int>(k);
        window *= static_cast<std::size_t>(r);
        values *= static_cast<std::size_t>(r / k);
    }
    // Both limits are checked before anything is read from the store.
    if (values > kMaxValues || window > kMaxWindow)
        return badRequest("the window holds " + std::to_string(values) + " values from " +
                          std::to_string(window) + " channels; at most " +
                          std::to_string(kMaxValues) + " from " + std::to_string(kMaxWindow) +
                          " go in one reply: ask for a smaller window or a larger rebin");
    std::string mode = q.count("mode") ? q.at("mode") : "sum";
    std::string format = q.count("format") ? q.at("format") : "json";
    if (mode != "sum" && mode != "max") return badRequest("mode must be sum or max");
    if (format != "json" && format != "binary") return badRequest("format must be json or binary");

    std::vector<double> counts;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        if (int rc = readRebinned(path, base, range, rebin,
                                  mode == "max" ? RebinMode::max : RebinMode::sum, counts, reason))
            return storeFailure(rc, reason);
    }
    // Row-major with dimension 1 slowest: a 2-D reply is a list of rows, one per block of
    // dimension-1 channels, each holding the blocks along dimension 2.
    int rows = dims == 2 ? range[0] / rebin[0] : 1;
    int columns = dims == 2 ? range[1] / rebin[1] : range[0] / rebin[0];
    // Checks that readRebinned delivered exactly rows × columns values before they are indexed
    // below.
    if (counts.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows))
        return errorReply(MHD_HTTP_INTERNAL_SERVER_ERROR, KAP_STATUS_STORE + 8,
                          "the read delivered " + std::to_string(counts.size()) + " values");

    Reply r;
    if (format == "binary") {
        // Sums of several channels may not fit the stored type: they go as float64.
        bool summed = mode == "sum" && (rebin[0] > 1 || rebin[1] > 1);
        int type = summed ? kFloat64 : shape.types[0];
        // An unknown type code also goes out as float64 rather than indexing past the table.
        if (type < 0 || type > kFloat64) type = kFloat64;
        const BinaryType& bt = kBinaryTypes[type];
        r.type = "application/octet-stream";
        bt.append(r.body, counts);
        r.headers.emplace_back("X-Spectrum-Type", bt.name);
        r.headers.emplace_back("X-Spectrum-Dtype", bt.dtype);
        // Rows before columns for 2-D, such as "256,512"; a single number for 1-D.
        r.headers.emplace_back("X-Spectrum-Shape",
                               dims == 2 ? std::to_string(rows) + "," + std::to_string(columns)
                                         : std::to_string(columns));
        return r;
    }
    std::string& out = r.body;
    out = "{\"name\":";
    jsonString(out, name);
    out += ",\"dimensions\":" + std::to_string(dims);
    for (int d = 0; d < dims; ++d) {
        std::string suffix = d ? "2" : "";
        out += ",\"base" + suffix + "\":" + std::to_string(base[d]) + ",\"range" + suffix +
               "\":" + std::to_string(range[d]) + ",\"rebin" + suffix +
               "\":" + std::to_string(rebin[d]);
    }
    // A 1-D reply is one flat list. A 2-D reply is a list of rows, each with one value per block
    // along dimension 2.
    out += ",\"mode\":\"" + mode + "\",\"counts\":[";
    for (int row = 0; row < rows; ++row) {
        if (dims == 2) out += row ? ",[" : "[";
        jsonNumbers(out, counts.data() + static_cast<std::size_t>(row) * columns,
                    static_cast<std::size_t>(columns));
        if (dims == 2) out += ']';
    }
    out += "]}\n";
    return r;
}

Reply pictureReply(const std::string& path, const Query& q) {
    RenderOptions options;
    // Every parameter is checked, and an unknown one is refused. Width and height default to the
    // renderer's 800 by 600, and no fits are drawn.
    for (const auto& [key, value] : q) {
        long long v = 0;
        if (key == "width" || key == "height") {
            if (!parseInt(value, kMinSide, kMaxPicture, v))
                return badRequest(key + " must be from " + std::to_string(kMinSide) + " to " +
                                  std::to_string(kMaxPicture));
            (key == "width" ? options.width : options.height) = static_cast<int>(v);
        } else if (key == "log") {
            if (value != "0" && value != "1" && value != "true" && value != "false")
                return badRequest("log must be 0, 1, true or false");
            options.log = value == "1" || value == "true";
        } else if (key == "axis") {
            if (value != "channel" && value != "energy")
                return badRequest("axis must be channel or energy");
            options.energyAxis = value == "energy";
        } else {
            return badRequest("unknown parameter \"" + key + "\"");
        }
    }
    Reply r;
    std::string reason;
    {
        // render.h requires its callers to serialise, so the whole drawing runs under the store
        // lock.
        std::lock_guard<std::mutex> lock(storeMutex);
        if (int rc = renderSpectrum(path, options, ImageFormat::png, r.body, reason))
            return storeFailure(rc, reason);
    }
    r.type = "image/png";
    return r;
}

Reply zeroReply(const std::string& path) {
    // VORNerrno and KAPerrorReason are read while the lock is still held, so they belong to this
    // call and not to another request's. Only route calls this, and only after the token check.
    std::lock_guard<std::mutex> lock(storeMutex);
    if (KAPzeroSpectrum(path.c_str()) != 0)
        return storeFailure(static_cast<int>(VORNerrno), KAPerrorReason());
    Reply r;
    r.body = "{\"zeroed\":true}\n";
    return r;
}

// ---- the page ----

Reply staticReply(const std::string& webDir, const std::string& url) {
    // "/" serves index.html. Any other path drops its leading '/' and must pass resolve(), which
    // keeps it inside webDir.
    std::string name = url == "/" ? "index.html" : url.substr(1);
    std::string path = webDir.empty() ? "" : resolve(webDir, name);
    struct stat st {};
    // Anything that is not a regular file, or is larger than kMaxStaticFile, is reported as not
    // found.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxStaticFile)
        return errorReply(MHD_HTTP_NOT_FOUND, 0, "no such page: " + url);
    Reply r;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return errorReply(MHD_HTTP_NOT_FOUND, 0, "no such page: " + url);
    r.body.resize(static_cast<std::size_t>(st.st_size));
    // A short read shrinks the body to what was actually read.
    r.body.resize(std::fread(&r.body[0], 1, r.body.size(), f));
    std::fclose(f);
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},          {".png", "image/png"},
        {".json", "application/json; charset=utf-8"}, {".svg", "image/svg+xml"}};
    // The extension match is case-sensitive: "page.HTML" is sent as application/octet-stream.
    auto dot = name.rfind('.');
    auto it = dot == std::string::npos ? types.end() : types.find(name.substr(dot));
    r.type = it == types.end() ? "application/octet-stream" : it->second;
    return r;
}

// ---- events ----

// A hash of the stored counts, walked straight from the mapping eight bytes at a time: a
// change anywhere changes it, totals kept or not.  Caller holds storeMutex.
int countsHash(const std::string& path, const SpectrumShape& shape, uint64_t& hash,
               std::string& reason) {
    int type = shape.types[0];
    // Stops before kElemSize is indexed with a type code it has no entry for.
    if (type < 0 || type >= VORN_NTYPES) return KAP_STATUS_STORE + 8;
    struct Walk {
        uint64_t hash;
        std::size_t rowBytes;
    } walk{0x9e3779b97f4a7c15u,
           static_cast<std::size_t>(kElemSize[type]) *
               static_cast<std::size_t>(shape.dimensions == 2 ? shape.ranges[1] : 1)};
    int rc = walkStoredRows(
        path, shape,
        [](void* context, int, int n, const void* counts, bool) {
            // A captureless lambda, so it converts to a plain function pointer. Its state travels
            // through the context argument, and the hash runs on from one call to the next.
            auto& w = *static_cast<Walk*>(context);
            const auto* p = static_cast<const unsigned char*>(counts);
            std::size_t bytes = w.rowBytes * static_cast<std::size_t>(n), i = 0;
            uint64_t h = w.hash;
            for (; i + 8 <= bytes; i += 8) {
                uint64_t word;
                std::memcpy(&word, p + i, 8);
                // Each 8-byte word is mixed in with a multiply and a shift, and the bytes left
                // over are mixed in one at a time. A change to any stored byte changes the input
                // to the hash.
                h = (h ^ word) * 0x100000001b3u;
                h ^= h >> 29;
            }
            for (; i < bytes; ++i)
                h = (h ^ p[i]) * 0x100000001b3u;
            w.hash = h;
        },
        &walk, reason);
    hash = walk.hash;
    return rc;
}

// What changes when a spectrum's counts, texts or file change.  The stored bytes, not their
// totals: a fill is seen without any stamp in the file.
std::string fingerprint(const std::string& root, const std::string& lexical) {
    // lexical is root + "/" + name, as openEvents builds it, so the name is recovered by cutting
    // off the root and its '/'.
    std::string name = lexical.substr(root.size() + 1);
    std::string path = resolve(root, name);
    struct stat st {};
    // "missing" and "unreadable" are fingerprints of their own, so a spectrum that appears,
    // vanishes or becomes unreadable also counts as a change.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "missing";
    SpectrumShape shape{};
    uint64_t hash = 0;
    std::string reason, fp;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        if (describe(path, shape, reason) != 0) return "unreadable";
        // A failed hash is kept as 0 rather than failing the whole fingerprint.
        if (countsHash(path, shape, hash, reason) != 0) hash = 0;
        fp = textsOf(path, std::clamp(shape.dimensions, 0, 2), true);
    }
    char buf[160];
    // Device and inode change when the file is replaced, the header's modified text changes when
    // it is rewritten, and the hash changes when counts change in place. The texts are appended in
    // their raw form.
    std::snprintf(buf, sizeof buf,
                  "%llu:%llu:%s:%d:%016llx:", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), shape.modified.c_str(),
                  shape.hasCounts ? 1 : 0, static_cast<unsigned long long>(hash));
    return buf + fp;
}

// Wakes a suspended events connection that has something to send.  Caller holds eventsMutex.
void wakeClient(EventClient* c) {
    if (c->suspended) {
        c->suspended = false;
        MHD_resume_connection(c->connection);
    }
}

// Each pass collects the watched paths under eventsMutex, then fingerprints them with that mutex
// released. Each fingerprint takes storeMutex for one spectrum. The pass then retakes eventsMutex
// to queue events and wake connections. The wait ends early when openEvents or shutdown notifies.
void watchLoop(Server* s) {
    std::unique_lock<std::mutex> lock(s->eventsMutex);
    // A pass over large watched spectra holds the store for its length: the pause after it
    // grows with it, so that other requests keep most of the time.
    std::chrono::steady_clock::duration lastPass{};
    while (!s->stopping) {
        // For example, a pass of 100 ms makes the next pause 400 ms. A pass of 20 ms keeps it at
        // 250 ms.
        s->wake.wait_for(lock,
                         std::max<std::chrono::steady_clock::duration>(kWatchPeriod, 4 * lastPass));
        const auto passStart = std::chrono::steady_clock::now();
        if (s->stopping) break;
        std::set<std::string> watched;
        for (EventClient* c : s->clients)
            for (const auto& [path, name] : c->watch)
                watched.insert(path);
        // Released so that eventReader, openEvents and eventFree are not held up while spectra are
        // read.
        lock.unlock();
        std::vector<std::string> changed;
        std::map<std::string, std::string> next;
        for (const std::string& path : watched) {
            std::string fp = fingerprint(s->root, path);
            auto it = s->fingerprints.find(path);
            // A path with no earlier fingerprint is being seen for the first time: its fingerprint
            // becomes the baseline and no event is sent.
            if (it != s->fingerprints.end() && it->second != fp) changed.push_back(path);
            next[path] = std::move(fp);
        }
        s->fingerprints.swap(next); // forgets the spectra nobody watches any more
        lastPass = std::chrono::steady_clock::now() - passStart;
        lock.lock();
        auto now = std::chrono::steady_clock::now();
        for (EventClient* c : s->clients) {
            if (c->closed) continue;
            for (const std::string& path : changed) {
                auto it = c->watch.find(path);
                if (it == c->watch.end()) continue;
                std::string data = "{\"name\":";
                jsonString(data, it->second);
                // A server-sent event named "change", whose data carries the name exactly as this
                // client gave it.
                c->pending += "event: change\ndata: " + data + "}\n\n";
            }
            // A line starting with ':' is a comment to an event-stream reader. It only keeps the
            // connection busy.
            if (c->pending.empty() && now - c->last > kHeartbeat) c->pending = ": alive\n\n";
            if (!c->pending.empty()) wakeClient(c);
        }
    }
}

// libmicrohttpd calls this for more of the event stream. It copies up to max bytes of pending and
// returns the count. With nothing left it either ends the stream or suspends the connection until
// wakeClient resumes it.
ssize_t eventReader(void* cls, uint64_t, char* buf, size_t max) {
    auto* c = static_cast<EventClient*>(cls);
    std::lock_guard<std::mutex> lock(server->eventsMutex);
    // Pending bytes go out even after closed is set, so the last events are delivered before the
    // stream ends.
    if (c->sent < c->pending.size()) {
        std::size_t n = std::min(max, c->pending.size() - c->sent);
        std::memcpy(buf, c->pending.data() + c->sent, n);
        c->sent += n;
        if (c->sent == c->pending.size()) {
            c->pending.clear();
            c->sent = 0;
        }
        c->last = std::chrono::steady_clock::now();
        return static_cast<ssize_t>(n);
    }
    if (c->closed || server->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: the connection sleeps until the watcher has something for it.
    c->suspended = true;
    // Suspended and not ended: returning 0 with the connection suspended keeps the stream open
    // without a thread spinning on it.
    MHD_suspend_connection(c->connection);
    return 0;
}

void eventFree(void* cls) {
    auto* c = static_cast<EventClient*>(cls);
    {
        std::lock_guard<std::mutex> lock(server->eventsMutex);
        // The client leaves the list under the lock before it is deleted, so the watcher never
        // walks a freed pointer. openEvents also calls this directly when it cannot create the
        // response.
        server->clients.remove(c);
    }
    delete c;
}

// ---- dispatch ----

struct Request {
    // Created on handle's first call for a request and deleted in completed. It only counts body
    // bytes against kMaxBody.
    std::size_t bodyBytes = 0;
};

Query queryOf(MHD_Connection* connection) {
    Query q;
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            // For a key given twice, emplace keeps the first value. A key without a value maps to
            // "".
            static_cast<Query*>(cls)->emplace(key, value ? value : "");
            return MHD_YES;
        },
        &q);
    return q;
}

bool tokenMatches(const std::string& expected, const char* given) {
    // Constant time in the token's content: every byte of the longer one is looked at.
    std::string g = given ? given : "";
    const std::string prefix = "Bearer ";
    // The scheme word must be exactly "Bearer " with that case and a single space.
    if (g.compare(0, prefix.size(), prefix) != 0) return false;
    g.erase(0, prefix.size());
    std::size_t n = std::max(g.size(), expected.size());
    // A length difference already marks a mismatch. For example, a 17-byte token against a 16-byte
    // one still compares all 17 bytes.
    unsigned char diff = g.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char a = i < g.size() ? static_cast<unsigned char>(g[i]) : 0;
        unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    // An empty expected token never matches, even against an empty given token.
    return diff == 0 && !expected.empty();
}

MHD_Result send(MHD_Connection* connection, Reply&& reply, bool data) {
    // The body moves to the heap and is freed by libmicrohttpd's callback when the response goes.
    // If creating the response fails, the body is deleted here instead and MHD_NO is returned.
    auto* body = new std::string(std::move(reply.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body);
    if (!response) {
        delete body;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", reply.type.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Data replies must not be stored, and page files may be cached but must be revalidated.
    MHD_add_response_header(response, "Cache-Control", data ? "no-store" : "no-cache");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' blob: data:; "
                            "frame-ancestors 'none'");
    for (const auto& [key, value] : reply.headers)
        MHD_add_response_header(response, key.c_str(), value.c_str());
    MHD_Result rc = MHD_queue_response(connection, reply.status, response);
    // Drops this function's reference; the queued response stays alive until it has been sent.
    MHD_destroy_response(response);
    return rc;
}

MHD_Result openEvents(MHD_Connection* connection) {
    Server* s = server;
    auto client = std::make_unique<EventClient>();
    client->connection = connection;
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            auto* c = static_cast<EventClient*>(cls);
            // Each watch value becomes both key and value. Duplicates collapse, and the keys are
            // turned into paths below.
            if (std::strcmp(key, "watch") == 0) c->watch[value ? value : ""] = value ? value : "";
            return MHD_YES;
        },
        client.get());
    std::map<std::string, std::string> watch;
    for (const auto& [name, same] : client->watch) {
        // Names are checked only lexically and not resolved, so a spectrum that does not exist yet
        // can be watched: it fingerprints as "missing" until it appears.
        if (!plainName(name)) return send(connection, notFound(name), true);
        watch[s->root + "/" + name] = name;
    }
    if (watch.size() > kMaxWatchPerClient)
        return send(connection,
                    badRequest("watch at most " + std::to_string(kMaxWatchPerClient) +
                               " spectra per connection"),
                    true);
    client->watch.swap(watch);
    {
        std::lock_guard<std::mutex> lock(s->eventsMutex);
        std::set<std::string> all;
        for (EventClient* c : s->clients)
            for (const auto& [path, name] : c->watch)
                all.insert(path);
        for (const auto& [path, name] : client->watch)
            all.insert(path);
        // The connection count and the distinct paths over all connections, this one included, are
        // both checked under the lock. A refused client gets 503 with Retry-After.
        if (s->clients.size() >= kMaxEventClients || all.size() > kMaxWatched) {
            Reply busy = errorReply(MHD_HTTP_SERVICE_UNAVAILABLE, 0,
                                    "too many events connections or watched spectra");
            busy.headers.emplace_back("Retry-After", "5");
            return send(connection, std::move(busy), true);
        }
        // "retry: 1000" tells an event-stream reader to reconnect after 1000 ms. The comment line
        // reports how many spectra are watched.
        client->pending =
            "retry: 1000\n: watching " + std::to_string(client->watch.size()) + "\n\n";
        s->clients.push_back(client.get());
    }
    // From here on the client belongs to the response: eventFree deletes it, whether the response
    // was created or not.
    EventClient* c = client.release();
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, eventReader, c, eventFree);
    if (!response) {
        eventFree(c);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    s->wake.notify_one(); // the watcher takes its first fingerprints now
    return rc;
}

Reply route(Server& s, MHD_Connection* connection, const std::string& method,
            const std::string& url) {
    // Serves four things: GET /api/spectra lists; NAME describes; NAME/counts and NAME.png read;
    // POST NAME/zero clears. Every other path goes to the page's files, except paths under /api/,
    // which are 404.
    const std::string api = "/api/spectra";
    bool post = method == "POST";
    if (url == api) {
        if (post) return errorReply(MHD_HTTP_METHOD_NOT_ALLOWED, 0, "POST goes to NAME/zero only");
        return listReply(s.root, queryOf(connection));
    }
    if (url.compare(0, api.size() + 1, api + "/") != 0) {
        if (post) return errorReply(MHD_HTTP_METHOD_NOT_ALLOWED, 0, "POST goes to NAME/zero only");
        if (url.compare(0, 5, "/api/") == 0 || url == "/api")
            return errorReply(MHD_HTTP_NOT_FOUND, 0, "no such resource: " + url);
        return staticReply(s.webDir, url);
    }
    std::string rest = url.substr(api.size() + 1);
    // Requires rest to be longer than the tail, so "/api/spectra/.png" names the spectrum ".png"
    // rather than a picture of nothing.
    auto endsWith = [&](const std::string& tail) {
        return rest.size() > tail.size() &&
               rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0;
    };
    // A suffix names an operation on the spectrum before it, unless only the whole path names
    // a spectrum ("a/counts" stays the spectrum "a/counts" when "a" is none).
    std::string op, name = rest;
    // Only the first tail that matches is tried. For "a/counts": if "a" resolves, it is counts of
    // "a". If only "a/counts" resolves, it is that spectrum described. If neither resolves, it
    // becomes counts of "a", which then answers 404 for "a".
    for (const char* tail : {"/counts", "/zero", ".png"}) {
        if (!endsWith(tail)) continue;
        std::string stem = rest.substr(0, rest.size() - std::strlen(tail));
        if (!resolve(s.root, stem).empty() || resolve(s.root, rest).empty()) {
            op = tail;
            name = stem;
        }
        break;
    }
    // POST is allowed for zero and only for zero, and zero only with POST. HEAD is routed like
    // GET.
    if (post != (op == "/zero"))
        return errorReply(MHD_HTTP_METHOD_NOT_ALLOWED, 0,
                          post ? "POST goes to NAME/zero only" : "zero takes POST");
    std::string path = resolve(s.root, name);
    if (path.empty()) return notFound(name);
    if (op == "/zero") {
        // Without a token, nothing ever changes a spectrum: zero answers 403.
        if (s.token.empty())
            return errorReply(MHD_HTTP_FORBIDDEN, 0,
                              "this server was started without -token and changes nothing");
        if (!tokenMatches(s.token, MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                               MHD_HTTP_HEADER_AUTHORIZATION))) {
            Reply r = errorReply(MHD_HTTP_UNAUTHORIZED, 0, "a valid token is needed");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        return zeroReply(path);
    }
    if (op == "/counts") return countsReply(name, path, queryOf(connection));
    if (op == ".png") return pictureReply(path, queryOf(connection));
    return describeReply(name, path);
}

// Whether a Host header names this machine's loopback: localhost, 127.x.y.z or [::1], with
// or without a port.
bool loopbackHost(const char* host) {
    if (!host) return false;
    std::string h = host;
    // In bracketed form only exactly "[::1]" passes, alone or followed by ":port".
    if (!h.empty() && h[0] == '[')
        return h.compare(0, 5, "[::1]") == 0 && (h.size() == 5 || h[5] == ':');
    h = h.substr(0, h.find(':'));
    if (h == "localhost") return true;
    in_addr a{};
    return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
    // libmicrohttpd calls this first with only the headers, then once per body chunk, then once
    // more with no upload left. The response is built on that last call.
    Server& s = *static_cast<Server*>(cls);
    // The first call creates the request state and checks Content-Length. A length that is not a
    // number from 0 to kMaxBody is answered 413.
    if (!*state) {
        *state = new Request;
        // A body announced beyond the limit is refused before any of it is read.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        long long announced = 0;
        if (length && !(parseInt(length, 0, kMaxBody, announced)))
            return send(connection,
                        errorReply(MHD_HTTP_CONTENT_TOO_LARGE, 0, "request body too large"), true);
        return MHD_YES;
    }
    auto* request = static_cast<Request*>(*state);
    // Body chunks are counted and discarded. Setting uploadSize to 0 tells libmicrohttpd they were
    // consumed.
    if (*uploadSize) { // a body is read and dropped; none of ours needs one
        request->bodyBytes += *uploadSize;
        *uploadSize = 0;
        // A chunked body that grows past the limit ends the connection.
        return request->bodyBytes > kMaxBody ? MHD_NO : MHD_YES;
    }
    std::string m = method;
    if (m != "GET" && m != "HEAD" && m != "POST") {
        Reply r = errorReply(MHD_HTTP_METHOD_NOT_ALLOWED, 0, "method " + m + " not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD, POST");
        return send(connection, std::move(r), true);
    }
    // Without a token the server trusts whoever reaches the loopback address, so it must be
    // reached by that name: a page elsewhere that points its own host name at 127.0.0.1
    // (DNS rebinding) would otherwise read every spectrum through the user's browser.
    if (s.token.empty() && !loopbackHost(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                     MHD_HTTP_HEADER_HOST)))
        return send(connection, errorReply(MHD_HTTP_FORBIDDEN, 0, "host name not served"), true);
    std::string u = url;
    // The events stream is opened straight away, before route, and takes any method but POST.
    if (u == "/api/events" && m != "POST") return openEvents(connection);
    // Replies under /api/ are data and get no-store. Page files get no-cache.
    bool data = u.compare(0, 5, "/api/") == 0;
    Reply r = route(s, connection, m, u);
    // Every 405, from here or from route, carries the methods that are served.
    if (r.status == MHD_HTTP_METHOD_NOT_ALLOWED) r.headers.emplace_back("Allow", "GET, HEAD, POST");
    return send(connection, std::move(r), data);
}

void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    // Registered as the completion callback, so the request state is freed however the request
    // ends.
    delete static_cast<Request*>(*state);
    *state = nullptr;
}

// ---- starting ----

bool isLoopback(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // An IPv4-mapped address (::ffff:a.b.c.d) carries the IPv4 address in its last four bytes,
        // so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::string readToken(const std::string& file, std::string& error) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The checks use fstat on the descriptor that is read, so they concern the same file as the
    // read below.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = file + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return "";
    }
    // Any permission bit for group or others (mode & 077) refuses the file, so 600 and 400 pass
    // and 640 does not.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = file + ": a token file must be a plain file that only its owner may read "
                       "(chmod 600)";
        return "";
    }
    // One read of at most 4096 bytes. A failed read leaves the token empty, which the length check
    // below reports.
    std::string token(4096, '\0');
    ssize_t n = ::read(fd, &token[0], token.size());
    ::close(fd);
    token.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // Trailing whitespace is removed, such as the newline an editor adds. Leading whitespace is
    // kept as part of the token.
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    // A short token sets the error but is still returned. serve looks only at the error.
    if (token.size() < 16) error = file + ": the token must have at least 16 characters";
    return token;
}

// The page's files: beside the program in a build folder, in share/ when installed.
std::string findWebDir() {
    char exe[4096];
    // readlink does not terminate its result, hence the one byte kept back and the terminator
    // written below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    fs::path dir = fs::path(exe).parent_path();
    // First the folder beside the program, then the share folder above it. The first that holds
    // index.html wins, made canonical because resolve() needs a real root.
    for (fs::path candidate : {dir / "web", dir / ".." / "share" / "varavodededor" / "web"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate / "index.html", ec))
            return fs::canonical(candidate, ec).string();
    }
    return "";
}

} // namespace

int serve(const ServeOptions& options) {
    // Address: HOST:PORT or [HOST]:PORT.
    std::string host, port;
    const std::string& listen = options.listen;
    // Splits at the last ':', so "[::1]:8080" gives host "[::1]", whose brackets are removed
    // below, and port "8080".
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "spectool serve: -listen wants HOST:PORT, not \"%s\"\n",
                     listen.c_str());
        return 2;
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    long long portNumber = 0;
    // Port 0 is accepted: the system picks a free port, and the bound port is read back after the
    // daemon starts.
    if (host.empty() || !parseInt(port, 0, 65535, portNumber)) {
        std::fprintf(stderr, "spectool serve: -listen wants HOST:PORT, not \"%s\"\n",
                     listen.c_str());
        return 2;
    }
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found) {
        std::fprintf(stderr, "spectool serve: %s: %s\n", host.c_str(), gai_strerror(rc));
        return 2;
    }
    sockaddr_storage address{};
    // Only the first address getaddrinfo returns is used.
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    const auto* sa = reinterpret_cast<const sockaddr*>(&address);

    Server s;
    std::string error;
    if (!options.tokenFile.empty()) {
        // The token is read before the address test, so a loopback address needs no token while
        // any other address does.
        s.token = readToken(options.tokenFile, error);
        if (!error.empty()) {
            std::fprintf(stderr, "spectool serve: %s\n", error.c_str());
            return 1;
        }
    }
    if (!isLoopback(sa) && s.token.empty()) {
        std::fprintf(stderr,
                     "spectool serve: %s is not a loopback address: serving beyond this host "
                     "needs -token FILE\n",
                     host.c_str());
        return 1;
    }
    char* real = ::realpath(options.dir.c_str(), nullptr);
    struct stat st {};
    if (!real || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "spectool serve: %s: not a folder\n", options.dir.c_str());
        std::free(real);
        return 1;
    }
    s.root = real;
    std::free(real);
    if (!options.webDir.empty()) {
        std::error_code ec;
        s.webDir = fs::canonical(options.webDir, ec).string();
    } else {
        s.webDir = findWebDir();
    }
    if (s.webDir.empty())
        std::fprintf(stderr, "spectool serve: the page's files were not found; serving the "
                             "API only\n");

    // Signals go to the thread that waits for them below, never to the server's threads.
    sigset_t signals;
    // Blocked before the daemon starts its threads, which inherit the mask, so SIGINT and SIGTERM
    // reach only sigwait below. Writes to a closed socket return errors instead of ending the
    // process.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Set before the daemon starts, because eventReader and eventFree reach the server through
    // this global.
    server = &s;
    // Suspend and resume must be allowed for eventReader to park idle event streams.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (sa->sa_family == AF_INET6) flags |= MHD_USE_IPv6;
    s.daemon = MHD_start_daemon(flags, static_cast<uint16_t>(portNumber), nullptr, nullptr, handle,
                                &s, MHD_OPTION_SOCK_ADDR, sa, MHD_OPTION_THREAD_POOL_SIZE, kThreads,
                                MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
                                MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr, MHD_OPTION_END);
    if (!s.daemon) {
        std::fprintf(stderr, "spectool serve: cannot listen on %s: %s\n", listen.c_str(),
                     std::strerror(errno ? errno : EADDRINUSE));
        server = nullptr;
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    unsigned bound = info ? info->port : static_cast<unsigned>(portNumber);
    // An IPv6 host is shown in brackets so the printed URL can be used as it stands.
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("serving %s at http://%s:%u/\n", options.dir.c_str(), shown.c_str(), bound);
    std::fflush(stdout);

    std::thread watcher(watchLoop, &s);
    int signal = 0;
    sigwait(&signals, &signal);

    {
        // Shutdown order matters. Each event stream is closed and resumed so it can end. The
        // watcher is woken and joined before the daemon stops. The global is cleared only after
        // MHD_stop_daemon, whose freeing of the responses still calls eventFree.
        std::lock_guard<std::mutex> lock(s.eventsMutex);
        s.stopping = true;
        for (EventClient* c : s.clients) {
            c->closed = true;
            wakeClient(c);
        }
    }
    s.wake.notify_all();
    watcher.join();
    MHD_stop_daemon(s.daemon);
    server = nullptr;
    return 0;
}

void setupServe(CLI::App& app, Action& action) {
    // Shared so the options outlive this function. Parsing fills them, and the callback only
    // stores an action that runs serve later.
    auto options = std::make_shared<ServeOptions>();
    CLI::App* cmd = app.add_subcommand("serve", "the spectra below DIR over HTTP, with a web "
                                                "display");
    cmd->add_option("DIR", options->dir, "the served folder")->required();
    cmd->add_option("--listen", options->listen,
                    "HOST:PORT to listen on (127.0.0.1:8080; port 0 picks a free one)");
    cmd->add_option("--token", options->tokenFile,
                    "file holding the token that changes need (mode 600); required beyond "
                    "the loopback");
    cmd->add_option("--web", options->webDir, "folder of the page's files");
    cmd->callback([options, &action]() { action = [options]() { return serve(*options); }; });
}

} // namespace vornview
