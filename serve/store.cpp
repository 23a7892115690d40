// store.cpp -- the store's calls, one bounded step at a time, guarded against SIGBUS.
//
// A served file that someone else cuts short in place leaves pages of its mapping with no
// file behind them: reading them raises SIGBUS.  The store checks a file's size before each
// call, so that takes a truncation in the middle of a read; a server must survive it all the
// same.  The handler jumps back to the step that was reading, on that thread, and the step
// fails as damaged data.  A jump skips whatever the step had not finished, which is why the
// step holds no lock of its own (storeMutex is held outside the jump) and why a fault that
// no step guards still ends the process, as it would without the handler.
#include "serve/internal.h"

#include <setjmp.h>
#include <signal.h>

#include <cstring>

namespace vornserve {

namespace {

std::mutex storeMutex;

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
    std::lock_guard<std::mutex> lock(storeMutex);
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

} // namespace vornserve
