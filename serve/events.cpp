// events.cpp -- Server-Sent Events of watched spectra.
//
// An events connection names the spectra it watches.  One watcher thread fingerprints only
// those (file identity, header dates, texts, a hash of the stored counts) every kWatchPeriod
// at least, since fills change counts without stamping the file, and queues a change event
// for each connection that watches a changed one.  The same walk of the counts adds them up,
// so that the description of a watched spectrum need not walk them again.  A ticker thread
// queues a heartbeat for every connection each kHeartbeat, so that a page sees a stalled
// stream, and notices connections that their clients closed while they slept, so that their
// slots come free.
#include "serve/events.h"

#include "api/kapaccess.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace vornserve {

using namespace vornview;

namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
constexpr auto kHeartbeat = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::milliseconds(200);

struct EventClient {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    std::string peer;
    std::map<std::string, std::string> watch; // lexical path -> the name the client gave
    std::string pending;                      // encoded events not yet sent
    std::size_t sent = 0;                     // bytes of pending already sent
    bool suspended = false;
    bool closed = false;
};

struct Events {
    std::string root;
    std::mutex mutex; // guards all below
    std::list<EventClient*> clients;
    bool stopping = false;
    std::condition_variable wake;
    std::thread watcher, ticker;
};

Events* events = nullptr;

// Wakes a suspended events connection that has something to send.  Caller holds the mutex.
void wakeClient(EventClient* c) {
    if (c->suspended) {
        c->suspended = false;
        MHD_resume_connection(c->connection);
    }
}

// Queues text for a client; one that has not read kMaxPending bytes is ended rather than
// buffered without bound.  Caller holds the mutex.
void queue(EventClient* c, const std::string& text) {
    if (c->closed) return;
    if (c->pending.size() - c->sent + text.size() > kMaxPending) {
        c->closed = true;
    } else {
        c->pending += text;
    }
    wakeClient(c);
}

// What changes when a spectrum's counts, texts or file change.  The stored bytes, not their
// totals: a fill is seen without any stamp in the file.  Each part is a store step of its own.
// The walk of the counts also gives their total and maximum, kept for the spectrum's
// descriptions until fresh: about when the next look at it will have been taken.
std::string fingerprint(const std::string& root, const std::string& lexical,
                        Clock::duration freshFor) {
    const Clock::time_point start = Clock::now();
    std::string path = resolve(root, lexical.substr(root.size() + 1));
    if (path.empty()) return "missing";
    SpectrumShape shape{};
    std::string reason, texts;
    if (storeStep([&] { return describe(path, shape, reason); }, reason) != 0 ||
        storeStep(
            [&] {
                texts = textsOf(path, std::clamp(shape.dimensions, 0, 2));
                return 0;
            },
            reason) != 0)
        return "unreadable";
    DigestKey key;
    if (!digestKey(path, shape, texts, key)) return "missing";
    CountDigest digest;
    bool changed = false;
    if (digestCounts(path, shape, digest, changed, reason) == 0)
        keepDigest(path, key, digest, start + freshFor);
    else
        digest.hash = 0;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%llu:%llu:%s:%d:%016llx:", static_cast<unsigned long long>(key.device),
                  static_cast<unsigned long long>(key.inode), shape.modified.c_str(),
                  shape.hasCounts ? 1 : 0, static_cast<unsigned long long>(digest.hash));
    return buf + texts;
}

void watchLoop(Events* e) {
    std::map<std::string, std::string> fingerprints;
    std::unique_lock<std::mutex> lock(e->mutex);
    // A pass over large watched spectra holds the store step by step: the pause after it
    // grows with it, so that other requests keep most of the time.
    Clock::duration lastPass{};
    while (!e->stopping) {
        const Clock::duration pause = std::max<Clock::duration>(kWatchPeriod, 4 * lastPass);
        e->wake.wait_for(lock, pause);
        const auto passStart = Clock::now();
        if (e->stopping) break;
        std::set<std::string> watched;
        for (EventClient* c : e->clients)
            for (const auto& [path, name] : c->watch)
                watched.insert(path);
        lock.unlock();
        std::vector<std::string> changed;
        std::map<std::string, std::string> next;
        for (const std::string& path : watched) {
            // Until the next look at it has ended: the rest of this pass, the pause and the
            // next pass up to it, with a period to spare for a busy machine.
            std::string fp = fingerprint(e->root, path, pause + 2 * lastPass + kWatchPeriod);
            auto it = fingerprints.find(path);
            if (it != fingerprints.end() && it->second != fp) changed.push_back(path);
            next[path] = std::move(fp);
        }
        fingerprints.swap(next); // forgets the spectra nobody watches any more
        lastPass = Clock::now() - passStart;
        lock.lock();
        for (EventClient* c : e->clients) {
            for (const std::string& path : changed) {
                auto it = c->watch.find(path);
                if (it == c->watch.end()) continue;
                std::string data = "{\"name\":";
                jsonString(data, it->second);
                queue(c, "event: change\ndata: " + data + "}\n\n");
            }
        }
    }
}

void tickLoop(Events* e) {
    std::unique_lock<std::mutex> lock(e->mutex);
    auto beat = std::chrono::steady_clock::now();
    while (!e->stopping) {
        e->wake.wait_for(lock, kTick);
        if (e->stopping) break;
        const auto now = std::chrono::steady_clock::now();
        const bool due = now - beat >= kHeartbeat;
        if (due) beat = now;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        for (EventClient* c : e->clients) {
            // A sleeping connection whose client went away is woken to be ended now, not at
            // its next event.
            if (c->suspended && c->fd >= 0) {
                pollfd p{c->fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                    c->closed = true;
                    wakeClient(c);
                    continue;
                }
            }
            if (due) queue(c, "event: heartbeat\ndata: " + std::to_string(ms) + "\n\n");
        }
    }
}

ssize_t eventReader(void* cls, uint64_t, char* buf, size_t max) {
    auto* c = static_cast<EventClient*>(cls);
    std::lock_guard<std::mutex> lock(events->mutex);
    if (c->closed || events->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (c->sent < c->pending.size()) {
        std::size_t n = std::min(max, c->pending.size() - c->sent);
        std::memcpy(buf, c->pending.data() + c->sent, n);
        c->sent += n;
        if (c->sent == c->pending.size()) {
            c->pending.clear();
            c->sent = 0;
        }
        return static_cast<ssize_t>(n);
    }
    // Nothing to send: the connection sleeps until there is.
    c->suspended = true;
    MHD_suspend_connection(c->connection);
    return 0;
}

void eventFree(void* cls) {
    auto* c = static_cast<EventClient*>(cls);
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->clients.remove(c);
    }
    delete c;
}

} // namespace

void startEvents(const Site& site) {
    events = new Events;
    events->root = site.root;
    events->watcher = std::thread(watchLoop, events);
    events->ticker = std::thread(tickLoop, events);
}

void stopEvents() {
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->stopping = true;
        for (EventClient* c : events->clients) {
            c->closed = true;
            wakeClient(c);
        }
    }
    events->wake.notify_all();
    events->watcher.join();
    events->ticker.join();
}

MHD_Result openEvents(const Site& site, MHD_Connection* connection,
                      const std::vector<std::string>& names, const std::string& peer,
                      const std::function<MHD_Result(Reply&&)>& refuse) {
    auto client = std::make_unique<EventClient>();
    client->connection = connection;
    client->peer = peer;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        client->fd = info->connect_fd;
    // A watched name must be a spectrum's file: names of nothing would cost a slot each.
    for (const std::string& name : names) {
        std::string path = resolve(site.root, name);
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return refuse(
                errorReply(404, KAP_STATUS_PATHNAME, "no spectrum \"" + name + "\" here"));
        client->watch[site.root + "/" + name] = name;
    }
    if (client->watch.size() > kMaxWatchPerClient)
        return refuse(badRequest("watch at most " + std::to_string(kMaxWatchPerClient) +
                                 " spectra per connection"));
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        std::set<std::string> all;
        std::size_t fromPeer = 0;
        for (EventClient* c : events->clients) {
            fromPeer += c->peer == peer;
            for (const auto& [path, name] : c->watch)
                all.insert(path);
        }
        for (const auto& [path, name] : client->watch)
            all.insert(path);
        if (events->clients.size() >= kMaxEventClients || fromPeer >= kMaxEventClientsPerAddress ||
            all.size() > kMaxWatched) {
            Reply busy = errorReply(503, 0, "too many events connections or watched spectra");
            busy.headers.emplace_back("Retry-After", "5");
            return refuse(std::move(busy));
        }
        client->pending =
            "retry: 1000\n: watching " + std::to_string(client->watch.size()) + "\n\n";
        events->clients.push_back(client.get());
    }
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
    MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
    MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    events->wake.notify_all(); // the watcher takes its first fingerprints now
    return rc;
}

} // namespace vornserve
