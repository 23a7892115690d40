// http.cpp -- `spectool serve`: HTTP and its limits.
//
// HTTP is libmicrohttpd's: an event loop over a small pool of threads, so that a slow or idle
// client holds a connection slot but never a thread.  On top of its connection, header-size
// and idle limits, the keeper thread gives every request a deadline for its request line and
// headers (shorter while connections are many), so that a trickle of header bytes keeps no
// slot; replies are sent from bounded buffers (a Stream refilled as the client reads, a
// picture from its file), so that slow readers cost no more than a piece each.
#include "serve/serve.h"

#include "serve/events.h"
#include "serve/internal.h"

#include <microhttpd.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vornview {

using namespace vornserve;

namespace {

namespace fs = std::filesystem;

constexpr unsigned kConnectionLimit = 1024;
constexpr unsigned kPerAddressLimit = 768; // below the limit, so that one address leaves room
constexpr unsigned kIdleSeconds = 15;
constexpr auto kHeaderDeadline = std::chrono::seconds(10);
constexpr auto kCrowdedDeadline = std::chrono::seconds(2); // past half the connection limit
constexpr std::size_t kConnectionMemory = 64 * 1024;       // request line and headers must fit
constexpr unsigned kThreads = 4;
constexpr int kMaxStreams = 64;             // streamed replies in progress; more are a 503
constexpr std::size_t kCompressFrom = 1024; // smaller replies gain nothing from gzip

using Clock = std::chrono::steady_clock;

// ---- connections and their header deadline ----

struct Connection {
    int fd = -1;
    Clock::time_point since = Clock::now(); // waiting for a request's head since
    bool busy = false;                      // its head arrived: a request is being answered
};

std::mutex connectionsMutex;
std::map<MHD_Connection*, Connection> connections;

void noteConnection(void*, MHD_Connection* connection, void**,
                    MHD_ConnectionNotificationCode code) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        connections.erase(connection);
        return;
    }
    Connection& c = connections[connection];
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        c.fd = info->connect_fd;
}

void markBusy(MHD_Connection* connection, bool busy) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(connection);
    if (it == connections.end()) return;
    it->second.busy = busy;
    it->second.since = Clock::now();
}

// Ends connections whose request head is overdue.  Shutting the socket down (the library
// still owns and closes it) makes its next read fail; the table's lock is held meanwhile, and
// the library reports a connection closed before it closes the socket, so no other
// connection's descriptor can be hit.
void keepDeadlines(std::atomic<bool>* stopping) {
    bool crowded = false;
    while (!*stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(connectionsMutex);
        // Crowded from half the limit until a quarter: slow heads are cut in a sweep or two,
        // not one at a time as the count dips below half.
        if (connections.size() > kConnectionLimit / 2) crowded = true;
        if (connections.size() < kConnectionLimit / 4) crowded = false;
        const auto deadline = crowded ? kCrowdedDeadline : kHeaderDeadline;
        const auto now = Clock::now();
        for (auto& [connection, c] : connections)
            if (!c.busy && c.fd >= 0 && now - c.since > deadline) {
                ::shutdown(c.fd, SHUT_RDWR);
                c.fd = -1;
            }
    }
}

// ---- one request ----

// What a connection's request carries between the library's calls: the URI as sent (the
// library's decoded copy stops at a NUL), the body's size, and a picture being drawn.
struct Exchange {
    std::string uri;
    bool started = false;
    std::size_t bodyBytes = 0;
    std::mutex mutex; // guards what follows, shared with the drawing's thread
    bool drawing = false, suspended = false, drawn = false;
    Picture picture;                   // once drawn
    std::unique_ptr<Reply> laterReply; // once a long request's work is done
    std::string picturePath;
};

void* logUri(void*, const char* uri, MHD_Connection*) {
    auto* e = new Exchange;
    e->uri = uri ? uri : "";
    return e;
}

std::atomic<int> streams{0};

// Whether the client takes gzip: named in Accept-Encoding without q=0 (a q of 0.001 is
// taken as a yes).
bool acceptsGzip(const char* accept) {
    if (!accept) return false;
    std::string a = accept;
    for (char& c : a)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t start = 0;
    while (start < a.size()) {
        std::size_t end = a.find(',', start);
        if (end == std::string::npos) end = a.size();
        std::string item = a.substr(start, end - start);
        start = end + 1;
        item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
        std::string coding = item.substr(0, item.find(';'));
        if (coding != "gzip" && coding != "*") continue;
        std::size_t q = item.find(";q=");
        if (q == std::string::npos) return true;
        const std::string value = item.substr(q + 3);
        return value.find_first_not_of("0.") != std::string::npos;
    }
    return false;
}

// gzip with a small state: 160 KiB per reply being compressed (window 32 KiB, memLevel 6).
struct Gzip {
    z_stream z{};
    bool open = false;
    bool begin() {
        open = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 6, Z_DEFAULT_STRATEGY) == Z_OK;
        return open;
    }
    ~Gzip() {
        if (open) deflateEnd(&z);
    }
    // Compresses in, appending to out; finish ends the gzip stream.
    bool add(const std::string& in, bool finish, std::string& out) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char chunk[16384];
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(chunk);
            z.avail_out = sizeof chunk;
            int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return false;
            out.append(chunk, sizeof chunk - z.avail_out);
            if (finish ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return true;
        }
    }
};

struct StreamOut {
    std::string buffer; // encoded bytes not yet sent
    std::size_t sent = 0;
    std::string raw; // the reply's next piece, before compression
    std::unique_ptr<Stream> stream;
    std::unique_ptr<Gzip> gzip;
    bool more = true;
};

ssize_t streamReader(void* cls, uint64_t, char* buf, size_t max) {
    auto* out = static_cast<StreamOut*>(cls);
    while (out->sent == out->buffer.size()) {
        out->buffer.clear();
        out->sent = 0;
        if (!out->more) return MHD_CONTENT_READER_END_OF_STREAM;
        std::string& piece = out->gzip ? out->raw : out->buffer;
        if (piece.empty()) { // else the first piece, which came with the reply
            out->more = out->stream->next(piece);
            if (out->stream->failed()) return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        if (out->gzip) {
            if (!out->gzip->add(out->raw, !out->more, out->buffer))
                return MHD_CONTENT_READER_END_WITH_ERROR;
            out->raw.clear();
        }
    }
    std::size_t n = std::min(max, out->buffer.size() - out->sent);
    std::memcpy(buf, out->buffer.data() + out->sent, n);
    out->sent += n;
    return static_cast<ssize_t>(n);
}

void streamFree(void* cls) {
    delete static_cast<StreamOut*>(cls);
    --streams;
}

void addHeaders(MHD_Response* response, const Reply& reply) {
    MHD_add_response_header(response, "Content-Type", reply.type.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Cache-Control", reply.data ? "no-store" : "no-cache");
    MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' blob: data:; "
                            "frame-ancestors 'none'");
    for (const auto& [key, value] : reply.headers)
        MHD_add_response_header(response, key.c_str(), value.c_str());
}

MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response,
                 const Reply& reply) {
    if (!response) return MHD_NO;
    addHeaders(response, reply);
    MHD_Result rc = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return rc;
}

// Sends a reply, gzipped when the client takes it and it is data worth compressing.
MHD_Result send(MHD_Connection* connection, Reply&& reply, bool gzip = false) {
    gzip = gzip && reply.data && reply.status == 200 &&
           (reply.stream || reply.body.size() >= kCompressFrom);
    if (gzip) {
        reply.headers.emplace_back("Content-Encoding", "gzip");
        reply.headers.emplace_back("Vary", "Accept-Encoding");
    }
    if (reply.stream) {
        if (++streams > kMaxStreams) {
            --streams;
            Reply busy = errorReply(503, 0, "too many large replies in progress; ask again");
            busy.headers.emplace_back("Retry-After", "1");
            return send(connection, std::move(busy));
        }
        auto out = std::make_unique<StreamOut>();
        if (gzip) {
            out->gzip = std::make_unique<Gzip>();
            if (!out->gzip->begin()) {
                --streams;
                return MHD_NO;
            }
            out->raw = std::move(reply.body);
        } else {
            out->buffer = std::move(reply.body);
        }
        out->stream = std::move(reply.stream);
        StreamOut* o = out.release();
        MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024,
                                                                   streamReader, o, streamFree);
        if (!response) streamFree(o);
        return queue(connection, reply.status, response, reply);
    }
    if (gzip) {
        Gzip z;
        std::string packed;
        if (!z.begin() || !z.add(reply.body, true, packed)) return MHD_NO;
        reply.body.swap(packed);
    }
    auto* body = new std::string(std::move(reply.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body);
    if (!response) delete body;
    return queue(connection, reply.status, response, reply);
}

std::string peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

// The drawn picture's reply, once its drawing has ended.
MHD_Result sendPicture(MHD_Connection* connection, Exchange& e) {
    Picture& p = e.picture;
    if (p.status == 200) {
        Reply r;
        r.type = "image/png";
        MHD_Response* response =
            MHD_create_response_from_fd_at_offset64(p.size, p.fd, static_cast<uint64_t>(p.offset));
        if (!response) ::close(p.fd);
        p.fd = -1;
        return queue(connection, 200, response, r);
    }
    if (p.status == 0)
        return send(connection, storeFailure(static_cast<int>(p.code), p.reason, e.picturePath));
    return send(connection, errorReply(p.status, 0, p.reason));
}

MHD_Result startDrawing(MHD_Connection* connection, Exchange& e, const PictureJob& job) {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.picturePath = job.path;
    bool started = startPicture(job, [connection, &e](Picture&& p) {
        std::lock_guard<std::mutex> lock(e.mutex);
        e.picture = std::move(p);
        e.drawn = true;
        if (e.suspended) {
            e.suspended = false;
            MHD_resume_connection(connection);
        }
    });
    if (!started) {
        Reply busy = errorReply(503, 0, "pictures are being drawn; ask again");
        busy.headers.emplace_back("Retry-After", "1");
        return send(connection, std::move(busy));
    }
    e.drawing = true;
    if (!e.drawn) {
        e.suspended = true;
        MHD_suspend_connection(connection);
        return MHD_YES;
    }
    return sendPicture(connection, e);
}

std::atomic<int> working{0};

// Runs a long request's work on a thread of its own while its connection sleeps, so that the
// server thread goes on with its other connections.
MHD_Result startLater(MHD_Connection* connection, Exchange& e, std::function<Reply()> work) {
    if (++working > kMaxLater) {
        --working;
        Reply busy = errorReply(503, 0, "the server is busy with long requests; ask again");
        busy.headers.emplace_back("Retry-After", "1");
        return send(connection, std::move(busy));
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    e.drawing = true;
    std::thread([connection, &e, work = std::move(work)] {
        Reply r;
        try {
            r = work();
        } catch (const std::exception& x) {
            r = errorReply(500, 0, std::string("the server failed: ") + x.what());
        }
        std::lock_guard<std::mutex> lock(e.mutex);
        e.laterReply = std::make_unique<Reply>(std::move(r));
        e.drawn = true;
        if (e.suspended) {
            e.suspended = false;
            MHD_resume_connection(connection);
        }
        --working;
    }).detach();
    e.suspended = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
    const Site& site = *static_cast<const Site*>(cls);
    auto* e = static_cast<Exchange*>(*state);
    if (!e) *state = e = new Exchange;
    if (!e->started) {
        e->started = true;
        markBusy(connection, true);
        // A body announced beyond the limit is refused before any of it is read.
        const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        char* end = nullptr;
        if (length && (std::strtoull(length, &end, 10) > kMaxBody || *end || !*length))
            return send(connection, errorReply(413, 0, "request body too large"));
        return MHD_YES;
    }
    if (*uploadSize) { // a body is read and dropped; none of ours needs one
        e->bodyBytes += *uploadSize;
        *uploadSize = 0;
        // A chunked body that grows past the limit ends the connection.
        return e->bodyBytes > kMaxBody ? MHD_NO : MHD_YES;
    }
    {
        std::unique_lock<std::mutex> lock(e->mutex);
        if (e->drawing) {
            if (!e->drawn) return MHD_YES; // woken early: the drawing's end resumes it
            e->drawing = false;
            lock.unlock();
            if (e->laterReply)
                return send(connection, std::move(*e->laterReply),
                            acceptsGzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING)));
            return sendPicture(connection, *e);
        }
    }
    Request request;
    request.method = method ? method : "";
    request.uri = e->uri;
    const char* host = header(connection, MHD_HTTP_HEADER_HOST);
    request.hasHost = host != nullptr;
    request.host = host ? host : "";
    const char* authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    request.authorization = authorization ? authorization : "";
    Reply r = answer(site, request);
    if (r.events) {
        if (request.method == "HEAD") {
            r.type = "text/event-stream";
            return send(connection, std::move(r));
        }
        return openEvents(
            site, connection, r.watch, peerOf(connection),
            [connection](Reply&& refusal) { return send(connection, std::move(refusal)); });
    }
    if (r.picture && request.method != "HEAD") return startDrawing(connection, *e, *r.picture);
    if (r.later) return startLater(connection, *e, std::move(r.later));
    r.picture.reset();
    return send(connection, std::move(r),
                acceptsGzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING)));
}

void completed(void*, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    auto* e = static_cast<Exchange*>(*state);
    if (e && e->picture.fd >= 0) ::close(e->picture.fd);
    delete e;
    *state = nullptr;
    markBusy(connection, false);
}

// ---- starting ----

bool isLoopback(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

constexpr std::size_t kMaxToken = 4096;

std::string readToken(const std::string& file, std::string& error) {
    // Non-blocking: a FIFO named by mistake must not hang the start (it is refused below).
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = file + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return "";
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = file + ": a token file must be a plain file that only its owner may read "
                       "(chmod 600)";
        return "";
    }
    std::string token(kMaxToken + 1, '\0');
    ssize_t n = ::read(fd, &token[0], token.size());
    ::close(fd);
    token.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    // A longer token would be compared by its start only.
    if (static_cast<std::size_t>(n) > kMaxToken && token.size() > kMaxToken)
        error = file + ": the token must have at most 4096 characters";
    else if (token.size() < 16)
        error = file + ": the token must have at least 16 characters";
    return token;
}

// The page's files: beside the program in a build folder, in share/ when installed.
std::string findWebDir() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    fs::path dir = fs::path(exe).parent_path();
    for (fs::path candidate : {dir / "web", dir / ".." / "share" / "varavodededor" / "web"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate / "index.html", ec))
            return fs::canonical(candidate, ec).string();
    }
    return "";
}

// Room for every connection's descriptor, as far as the hard limit allows.
unsigned connectionLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
    rlim_t want = kConnectionLimit + 128;
    if (files.rlim_cur < want) {
        files.rlim_cur = std::min(want, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur > 192
               ? static_cast<unsigned>(std::min<rlim_t>(kConnectionLimit, files.rlim_cur - 128))
               : 64;
}

// The address of -listen (HOST:PORT or [HOST]:PORT): 0, or the exit status with the reason
// said.
int listenAddress(const std::string& listen, std::string& host, unsigned long& portNumber,
                  sockaddr_storage& address) {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "spectool serve: -listen wants HOST:PORT, not \"%s\"\n",
                     listen.c_str());
        return 2;
    }
    host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char* portEnd = nullptr;
    portNumber = std::strtoul(port.c_str(), &portEnd, 10);
    if (host.empty() || port.empty() || *portEnd || portNumber > 65535) {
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
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return 0;
}

// The site: tokens, the host names clients may use, the folder served and the page's files.
// 0, or the exit status with the reason said.
int siteOf(const ServeOptions& options, const std::string& host, const sockaddr* sa, Site& site) {
    std::string error;
    for (auto [file, token] : {std::pair{&options.tokenFile, &site.token},
                               std::pair{&options.readTokenFile, &site.readToken}}) {
        if (file->empty()) continue;
        *token = readToken(*file, error);
        if (!error.empty()) {
            std::fprintf(stderr, "spectool serve: %s\n", error.c_str());
            return 1;
        }
    }
    if (!isLoopback(sa) && site.token.empty()) {
        std::fprintf(stderr,
                     "spectool serve: %s is not a loopback address: serving beyond this host "
                     "needs -token FILE\n",
                     host.c_str());
        return 1;
    }
    for (std::string name : options.hosts) {
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        site.hosts.push_back(name);
    }
    // The listen address by name is one the clients use.
    site.hosts.push_back(host);
    char* real = ::realpath(options.dir.c_str(), nullptr);
    struct stat st {};
    if (!real || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "spectool serve: %s: not a folder\n", options.dir.c_str());
        std::free(real);
        return 1;
    }
    site.root = real;
    std::free(real);
    if (!options.webDir.empty()) {
        std::error_code ec;
        site.webDir = fs::canonical(options.webDir, ec).string();
    } else {
        site.webDir = findWebDir();
    }
    if (site.webDir.empty())
        std::fprintf(stderr, "spectool serve: the page's files were not found; serving the "
                             "API only\n");
    return 0;
}

// Serves the site until SIGINT or SIGTERM: 0, or 1 when the address cannot be listened on.
int runDaemon(Site& site, const ServeOptions& options, const std::string& host,
              unsigned long portNumber, const sockaddr* sa) {
    // Signals go to the thread that waits for them below, never to the server's threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    installGuard();

    const unsigned limit = connectionLimit();
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (sa->sa_family == AF_INET6) flags |= MHD_USE_IPv6;
    startEvents(site);
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(portNumber), nullptr, nullptr, handle, &site,
        MHD_OPTION_SOCK_ADDR, sa, MHD_OPTION_THREAD_POOL_SIZE, kThreads,
        MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        std::min(kPerAddressLimit, limit * 3 / 4), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, logUri,
        nullptr, MHD_OPTION_NOTIFY_CONNECTION, noteConnection, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
        completed, nullptr, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "spectool serve: cannot listen on %s: %s\n", options.listen.c_str(),
                     std::strerror(errno ? errno : EADDRINUSE));
        stopEvents();
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    unsigned bound = info ? info->port : static_cast<unsigned>(portNumber);
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("serving %s at http://%s:%u/\n", options.dir.c_str(), shown.c_str(), bound);
    std::fflush(stdout);

    std::atomic<bool> stopping{false};
    std::thread keeper(keepDeadlines, &stopping);
    int signal = 0;
    sigwait(&signals, &signal);

    // The library wants no connection asleep when it stops: events connections are woken to
    // end, pictures being drawn and long requests to be sent.
    stopEvents();
    waitForPictures();
    while (working > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopping = true;
    keeper.join();
    MHD_stop_daemon(daemon);
    return 0;
}

} // namespace

int serve(const ServeOptions& options) {
    std::string host;
    unsigned long portNumber = 0;
    sockaddr_storage address{};
    if (int rc = listenAddress(options.listen, host, portNumber, address)) return rc;
    const auto* sa = reinterpret_cast<const sockaddr*>(&address);
    Site site;
    if (int rc = siteOf(options, host, sa, site)) return rc;
    return runDaemon(site, options, host, portNumber, sa);
}

void setupServe(CLI::App& app, Action& action) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* cmd = app.add_subcommand("serve", "the spectra below DIR over HTTP, with a web "
                                                "display");
    cmd->add_option("DIR", options->dir, "the served folder")->required();
    cmd->add_option("--listen", options->listen,
                    "HOST:PORT to listen on (127.0.0.1:8080; port 0 picks a free one)");
    cmd->add_option("--token", options->tokenFile,
                    "file holding the token that changes need (mode 600); required beyond "
                    "the loopback");
    cmd->add_option("--read-token", options->readTokenFile,
                    "file holding a token that reads need too (mode 600); --token's serves "
                    "as well");
    cmd->add_option("--host", options->hosts,
                    "a host name the clients use for this server (repeatable); with --token, "
                    "requests naming another name are refused");
    cmd->add_option("--web", options->webDir, "folder of the page's files");
    cmd->callback([options, &action]() { action = [options]() { return serve(*options); }; });
}

} // namespace vornview
