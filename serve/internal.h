// internal.h -- what the server's parts share: requests and replies as plain values, the
// routes that turn one into the other, and the store's guarded calls.  Nothing here knows
// HTTP's transport, so the routes run without sockets (the fuzz harness calls them).
#ifndef VORNSERVE_INTERNAL_H
#define VORNSERVE_INTERNAL_H

#include "serve/picture.h"
#include "view/spectrumdata.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vornserve {

using vornview::CountStats;
using vornview::SpectrumShape;

// ---- limits (the README's server section lists them) ----
constexpr std::size_t kMaxValues = std::size_t{1} << 22; // values in one counts reply
constexpr std::size_t kMaxWindow = std::size_t{1} << 26; // channels read for one reply
constexpr std::size_t kPiece = 64 * 1024;                // bytes a streamed reply encodes at a time
constexpr std::size_t kChunkValues = 4096;       // values read under the store lock at a time
constexpr std::size_t kChunkChannels = 1u << 18; // channels read under the store lock at a time
constexpr std::size_t kMaxBody = 4096;           // bytes of a request body
constexpr std::size_t kMaxListed = 10000;        // spectra in one listing
constexpr std::size_t kMaxVisited = 100000;      // folder entries one listing visits
constexpr std::size_t kMaxWatchPerClient = 64;   // spectra one events connection watches
constexpr std::size_t kMaxWatched = 1024;        // distinct spectra watched at once
constexpr std::size_t kMaxEventClients = 128;    // open events connections
constexpr std::size_t kMaxEventClientsPerAddress = 16;
constexpr std::size_t kMaxPending = 64 * 1024;    // unsent event bytes of one connection
constexpr std::size_t kMaxStaticFile = 16u << 20; // a file of the page
constexpr std::size_t kMaxQueryItems = 64;        // parameters of one request
constexpr int kMaxLater = 4; // long requests (descriptions of large spectra) run at once

// ---- requests and replies ----

using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;        // GET, HEAD, POST, ...
    std::string uri;           // as sent: path and query, percent-encoded
    std::string host;          // the Host header
    std::string authorization; // the Authorization header
    bool hasHost = false;
};

// A reply's body made piece by piece, so that a large one never sits whole in memory.
struct Stream {
    virtual ~Stream() = default;
    // Appends the next piece (about kPiece bytes) to out: false when the body is complete;
    // failed() then tells whether it ended early (the connection is cut, never a short body
    // passed as whole).
    virtual bool next(std::string& out) = 0;
    virtual bool failed() const { return false; }
};

struct Reply {
    unsigned status = 200;
    std::string type = "application/json; charset=utf-8";
    std::string body;               // the whole body, or its start when a stream follows
    std::unique_ptr<Stream> stream; // the rest of the body, or null
    std::vector<std::pair<std::string, std::string>> headers;
    bool data = true;               // an API reply (no-store, same-origin), not the page
    std::vector<std::string> watch; // an events request: the names to watch (openEvents)
    bool events = false;
    std::unique_ptr<PictureJob> picture; // a picture to draw before the reply is sent
    // Work too long for a server thread, whose other connections would wait for it: run
    // apart, its result is the reply.
    std::function<Reply()> later;
};

Reply errorReply(unsigned http, uint32_t status, const std::string& reason);
Reply badRequest(const std::string& reason);
// A failure of the store for the spectrum at path: 404, 400 or 500 (a damaged spectrum).
Reply storeFailure(int status, const std::string& reason, const std::string& path);

// ---- the served folder and the store ----

struct Site {
    std::string root;               // real path of the served folder
    std::string webDir;             // real path of the page's files, or ""
    std::string token;              // "" when started without -token
    std::string readToken;          // "" when reads need no token (-read-token)
    std::vector<std::string> hosts; // Host names answered beside the loopback ones
};

// Whether the request may be answered at all (its Host names this server): "" or the reason.
std::string hostRefusal(const Site& site, const Request& request);

// Answers one request (never throws): the routes of the API and the page's files.
Reply answer(const Site& site, const Request& request);

// Splits a request's URI into its decoded path and parameters.  False, with the reason,
// for what no route can take: a NUL, a bad escape, no leading '/', too many parameters.
bool parseUri(const std::string& uri, std::string& path, Query& query, std::string& reason);

// The real path of a name below root, or "" (see routes.cpp).
std::string resolve(const std::string& root, const std::string& name);
bool plainName(const std::string& name);

// The store's calls are process-wide and not reentrant: each runs in a turn at the store,
// turns given in the order asked for, one bounded step at a time, never across a reply's
// encoding or sending.  A step also runs under a guard against SIGBUS (a served file cut
// short by someone else while it is read through its mapping): the step then fails with
// KAP_STATUS_DATA_ACCESS instead of killing the server.  Returns the step's status, or
// KAP_STATUS_DATA_ACCESS with reason set.
int storeStep(const std::function<int()>& step, std::string& reason);
// Installs the SIGBUS handler that storeStep relies on (once, at start).
void installGuard();

bool sameShape(const SpectrumShape& a, const SpectrumShape& b);

// Walks array 1 of the spectrum at path, described as shape, in runs of whole rows of at
// most kChunkChannels channels (one row where a row is longer), each run in a store step of
// its own, so that a large spectrum never holds the store for long.  visit(first, n, counts,
// native) gets the stored elements of rows [first, first + n) within that step: the pointer
// lasts until the step ends.  A spectrum whose shape changed between steps sets changed and
// fails with KAP_STATUS_DATA_ACCESS.
using StepVisitor = std::function<void(int first, int n, const void* counts, bool native)>;
int walkInSteps(const std::string& path, const SpectrumShape& shape, const StepVisitor& visit,
                bool& changed, std::string& reason);

// What one walk of a spectrum's counts tells: a hash of the stored bytes (a change anywhere
// changes it, totals kept or not) and the total and largest count (integers add exactly in
// 64 bits, floats in double; a NaN is never the largest).  The watcher and the description
// share the walk, so that a watched spectrum's description need not walk its counts again.
struct CountDigest {
    uint64_t hash = 0;
    CountStats stats{};
};
int digestCounts(const std::string& path, const SpectrumShape& shape, CountDigest& digest,
                 bool& changed, std::string& reason);
// The hash alone, at a fraction of the digest's cost: whether kept totals still hold.
int hashCounts(const std::string& path, const SpectrumShape& shape, uint64_t& hash, bool& changed,
               std::string& reason);

// A spectrum as it was when its counts were digested: the file, its header and its texts.
struct DigestKey {
    uint64_t device = 0, inode = 0;
    int64_t size = -1;
    SpectrumShape shape{};
    uint64_t texts = 0; // a hash of the texts (textsOf)
};
// The key of the spectrum at path, described as shape with texts; false when it is gone.
bool digestKey(const std::string& path, const SpectrumShape& shape, const std::string& texts,
               DigestKey& key);

using Clock = std::chrono::steady_clock;
// Keeps digest for path, as taken from the spectrum key.  Until fresh (the watcher's next
// look at it) it stands for the counts as they are, with no walk; after, only against a hash.
void keepDigest(const std::string& path, const DigestKey& key, const CountDigest& digest,
                Clock::time_point fresh);
// The digest kept for path under the same key: true, with whether it is still fresh.
bool keptDigest(const std::string& path, const DigestKey& key, CountDigest& digest, bool& fresh);
// Forgets what was kept of path: the server changed it itself.
void forgetDigest(const std::string& path);

// The texts as {"information": {"1": "..."}, ...}.  Caller holds the store.
std::string textsOf(const std::string& path, int dimensions);

// Route parameters: an integer within [low, high]; each of `known` at most once ("" when
// acceptable, else the reason for a 400).
bool parseInt(const std::string& s, long long low, long long high, long long& v);
std::string takeParameters(const Query& query, const std::set<std::string>& known,
                           std::map<std::string, std::string>& out);

// The analysis (analysis.cpp): GET NAME/peaks and NAME/fit, POST NAME/calibration and NAME/gate.
Reply peaksReply(const std::string& path, const Query& query);
Reply fitReply(const std::string& path, const Query& query);
Reply calibrationReply(const std::string& path, const Query& query);
Reply gateReply(const Site& site, const std::string& path, const Query& query);

void jsonString(std::string& out, const std::string& s);
void jsonNumber(std::string& out, double v);

} // namespace vornserve

#endif
