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

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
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
        rc = static_cast<int>(kStatusDataAccess);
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
        return static_cast<int>(kStatusParameter);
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
                    return static_cast<int>(kStatusDataAccess);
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

} // namespace vornserve
