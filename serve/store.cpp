// store.cpp -- the store's calls, one bounded step at a time, guarded against SIGBUS.
//
// A served file that someone else cuts short in place leaves pages of its mapping with no
// file behind them: reading them raises SIGBUS.  The store checks a file's size before each
// call, so that takes a truncation in the middle of a read; a server must survive it all the
// same.  The handler jumps back to the step that was reading, on that thread, and the step
// fails as damaged data.  A jump skips whatever the step had not finished, which is why the
// step holds no lock of its own (its turn at the store is held outside the jump) and why a fault
// that no step guards still ends the process, as it would without the handler.
#include "serve/internal.h"

#include <setjmp.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace vornserve {

namespace {

// Turns at the store are taken in the order asked for: a plain mutex lets a thread that walks
// a large spectrum step after step take it again before a waiting small read wakes.
class Turns {
  public:
    void take() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = next_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    void give() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0, serving_ = 0;
};

Turns turns;

struct Turn {
    Turn() { turns.take(); }
    ~Turn() { turns.give(); }
};

thread_local sigjmp_buf guardJump;
thread_local volatile sig_atomic_t guardActive = 0;

void onBusError(int signal, siginfo_t*, void*) {
    if (guardActive) {
        guardActive = 0;
        siglongjmp(guardJump, 1);
    }
    // Not ours: the default action, which ends the process with the signal.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

void installGuard() {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

int storeStep(const std::function<int()>& step, std::string& reason) {
    const Turn turn;
    int rc;
    if (sigsetjmp(guardJump, 1) == 0) {
        guardActive = 1;
        rc = step();
        guardActive = 0;
    } else {
        rc = static_cast<int>(KAP_STATUS_DATA_ACCESS);
        reason = "the spectrum's file was cut short while it was read";
    }
    return rc;
}

bool sameShape(const SpectrumShape& a, const SpectrumShape& b) {
    return a.dimensions == b.dimensions && std::equal(a.bases, a.bases + 2, b.bases) &&
           std::equal(a.ranges, a.ranges + 2, b.ranges) && a.types[0] == b.types[0] &&
           a.native == b.native && a.hasCounts == b.hasCounts;
}

int walkInSteps(const std::string& path, const SpectrumShape& shape, const StepVisitor& visit,
                bool& changed, std::string& reason) {
    changed = false;
    if (shape.dimensions != 1 && shape.dimensions != 2) {
        reason = "only 1-D and 2-D spectra are walked";
        return static_cast<int>(KAP_STATUS_PARAMETER);
    }
    const std::size_t width = shape.dimensions == 2 ? static_cast<std::size_t>(shape.ranges[1]) : 1;
    const int step = static_cast<int>(std::max<std::size_t>(1, kChunkChannels / width));
    std::vector<unsigned char> scratch;
    for (int first = 0; first < shape.ranges[0]; first += step) {
        const int n = std::min(step, shape.ranges[0] - first);
        int rc = storeStep(
            [&] {
                vornview::SpectrumShape now{};
                if (int rc = vornview::describe(path, now, reason)) return rc;
                if (!sameShape(now, shape)) {
                    changed = true;
                    reason = "the spectrum changed while it was read";
                    return static_cast<int>(KAP_STATUS_DATA_ACCESS);
                }
                vornview::StoredRows rows{};
                if (int rc = vornview::readStoredRows(path, shape, shape.bases, shape.ranges, first,
                                                      n, scratch, rows, reason))
                    return rc;
                visit(first, n, rows.counts, rows.native);
                return 0;
            },
            reason);
        if (rc != 0) return rc;
    }
    return 0;
}

using vornview::toDoubles;

namespace {

// ---- the digest of a spectrum's counts ----

constexpr uint64_t kHashPrime = 0x100000001b3u;

// Four independent lanes over the stored bytes, 32 at a time, so that the multiplications do
// not wait on each other; what is left over goes into the first lane a byte at a time.
struct Lanes {
    uint64_t h[4] = {0x9e3779b97f4a7c15u, 0xbf58476d1ce4e5b9u, 0x94d049bb133111ebu,
                     0x2545f4914f6cdd1du};

    void add(const unsigned char* p, std::size_t bytes) {
        std::size_t i = 0;
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (; i + 32 <= bytes; i += 32) {
            uint64_t w[4];
            std::memcpy(w, p + i, 32);
            a = (a ^ w[0]) * kHashPrime;
            b = (b ^ w[1]) * kHashPrime;
            c = (c ^ w[2]) * kHashPrime;
            d = (d ^ w[3]) * kHashPrime;
            a ^= a >> 29;
            b ^= b >> 29;
            c ^= c >> 29;
            d ^= d >> 29;
        }
        for (; i < bytes; ++i)
            a = (a ^ p[i]) * kHashPrime;
        h[0] = a, h[1] = b, h[2] = c, h[3] = d;
    }

    uint64_t value() const {
        uint64_t v = 0;
        for (uint64_t lane : h) {
            v = (v ^ lane) * kHashPrime;
            v ^= v >> 31;
        }
        return v;
    }
};

std::size_t rowBytes(const SpectrumShape& shape) {
    const int type = shape.types[0];
    return vornview::typeSize(type) *
           static_cast<std::size_t>(shape.dimensions == 2 ? shape.ranges[1] : 1);
}

struct Kept {
    DigestKey key;
    CountDigest digest;
    Clock::time_point fresh;
};

constexpr std::size_t kMaxKept = 2 * kMaxWatched;

std::mutex keptMutex;
std::map<std::string, Kept> kept; // real path -> what its last digest found

bool sameKey(const DigestKey& a, const DigestKey& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           sameShape(a.shape, b.shape) && a.shape.types[1] == b.shape.types[1] &&
           a.shape.layouts[0] == b.shape.layouts[0] && a.shape.created == b.shape.created &&
           a.shape.modified == b.shape.modified && a.texts == b.texts;
}

} // namespace

int hashCounts(const std::string& path, const SpectrumShape& shape, uint64_t& hash, bool& changed,
               std::string& reason) {
    Lanes lanes;
    const std::size_t row = rowBytes(shape);
    hash = 0;
    changed = false;
    if (!shape.hasCounts || row == 0) return 0;
    int rc = walkInSteps(
        path, shape,
        [&](int, int n, const void* counts, bool) {
            lanes.add(static_cast<const unsigned char*>(counts), row * static_cast<std::size_t>(n));
        },
        changed, reason);
    hash = lanes.value();
    return rc;
}

int digestCounts(const std::string& path, const SpectrumShape& shape, CountDigest& digest,
                 bool& changed, std::string& reason) {
    CountStats& stats = digest.stats;
    stats = CountStats{
        0.0, 0.0, {shape.bases[0], shape.dimensions == 2 ? shape.bases[1] : 0}, shape.hasCounts};
    digest.hash = 0;
    changed = false;
    const std::size_t row = rowBytes(shape);
    if (!shape.hasCounts || row == 0) return 0;
    const std::size_t width = shape.dimensions == 2 ? static_cast<std::size_t>(shape.ranges[1]) : 1;
    const int type = shape.types[0];
    const std::size_t size = vornview::typeSize(type);
    const bool isFloat = type == KAP_TYPE_FLOAT32;
    // Blocks of whole 32-byte groups, so that the hash comes out as hashCounts' does; each
    // block is hashed and added up while it is still in the cache.
    constexpr std::size_t kBlock = 4096;
    Lanes lanes;
    long long whole = 0;
    double fraction = 0, best = -std::numeric_limits<double>::infinity();
    std::size_t bestAt = 0; // element of the first largest count, row-major
    std::vector<double> values(kBlock);
    int rc = walkInSteps(
        path, shape,
        [&](int first, int n, const void* counts, bool native) {
            const auto* p = static_cast<const unsigned char*>(counts);
            const std::size_t elements = static_cast<std::size_t>(n) * width;
            const std::size_t offset = static_cast<std::size_t>(first) * width;
            for (std::size_t at = 0; at < elements; at += kBlock) {
                const std::size_t m = std::min(kBlock, elements - at);
                lanes.add(p + at * size, m * size);
                if (native && !isFloat) {
                    // Integers in this host's order, the common case: added and compared as
                    // they are stored, without a conversion.
                    kap::visitType(type, [&](auto tag) {
                        using T = typename decltype(tag)::type;
                        const unsigned char* q = p + at * size;
                        long long sum = 0;
                        T top = 0;
                        std::size_t topAt = 0;
                        for (std::size_t i = 0; i < m; ++i) {
                            T v;
                            std::memcpy(&v, q + i * sizeof(T), sizeof(T));
                            sum += v;
                        }
                        std::memcpy(&top, q, sizeof(T));
                        for (std::size_t i = 1; i < m; ++i) {
                            T v;
                            std::memcpy(&v, q + i * sizeof(T), sizeof(T));
                            if (v > top) {
                                top = v;
                                topAt = i;
                            }
                        }
                        whole += sum;
                        if (static_cast<double>(top) > best) {
                            best = static_cast<double>(top);
                            bestAt = offset + at + topAt;
                        }
                    });
                    continue;
                }
                toDoubles(type, p + at * size, m, native, values.data());
                const double* v = values.data();
                if (isFloat) {
                    for (std::size_t i = 0; i < m; ++i)
                        fraction += v[i];
                } else {
                    for (std::size_t i = 0; i < m; ++i)
                        whole += static_cast<long long>(v[i]);
                }
                for (std::size_t i = 0; i < m; ++i)
                    if (v[i] > best) {
                        best = v[i];
                        bestAt = offset + at + i;
                    }
            }
        },
        changed, reason);
    digest.hash = lanes.value();
    stats.total = isFloat ? fraction : static_cast<double>(whole);
    if (std::isinf(best) && best < 0) {
        stats.maximum = 0; // all NaN
    } else {
        stats.maximum = best;
        stats.maxChannel[0] = shape.bases[0] + static_cast<int>(bestAt / width);
        if (shape.dimensions == 2)
            stats.maxChannel[1] = shape.bases[1] + static_cast<int>(bestAt % width);
    }
    return rc;
}

bool digestKey(const std::string& path, const SpectrumShape& shape, const std::string& texts,
               DigestKey& key) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    key.device = static_cast<uint64_t>(st.st_dev);
    key.inode = static_cast<uint64_t>(st.st_ino);
    key.size = static_cast<int64_t>(st.st_size);
    key.shape = shape;
    key.texts = std::hash<std::string>{}(texts);
    return true;
}

void keepDigest(const std::string& path, const DigestKey& key, const CountDigest& digest,
                Clock::time_point fresh) {
    // A file replaced while its counts were walked: the walk may have mixed both.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != key.device ||
        static_cast<uint64_t>(st.st_ino) != key.inode ||
        static_cast<int64_t>(st.st_size) != key.size)
        return;
    std::lock_guard<std::mutex> lock(keptMutex);
    auto it = kept.find(path);
    if (it == kept.end()) {
        // Bounded: the stalest goes (a watched spectrum's is renewed at each look).
        if (kept.size() >= kMaxKept)
            kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
                return a.second.fresh < b.second.fresh;
            }));
        it = kept.emplace(path, Kept{}).first;
    }
    it->second = Kept{key, digest, fresh};
}

bool keptDigest(const std::string& path, const DigestKey& key, CountDigest& digest, bool& fresh) {
    std::lock_guard<std::mutex> lock(keptMutex);
    auto it = kept.find(path);
    if (it == kept.end() || !sameKey(it->second.key, key)) return false;
    digest = it->second.digest;
    fresh = Clock::now() <= it->second.fresh;
    return true;
}

void forgetDigest(const std::string& path) {
    std::lock_guard<std::mutex> lock(keptMutex);
    kept.erase(path);
}

} // namespace vornserve
