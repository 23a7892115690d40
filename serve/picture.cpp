// picture.cpp -- each picture is drawn by a child process of the server.
//
// Drawing a large spectrum reads all of its counts through the store, whose calls take turns
// (storeStep), and then draws for as long as cairo needs.  In the server's threads that would
// hold the store, or a thread, for the whole picture.  A child forked while the store is idle
// has the store's state to itself: it draws without delaying any other request, its time is
// capped (RLIMIT_CPU, and a kill at kDrawingSeconds), and its picture goes to an anonymous
// file that the reply is sent from, so the server never holds a picture in memory.
#include "serve/picture.h"

#include "serve/internal.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vornserve {

namespace {

std::atomic<int> drawing{0};

// What the child leaves before the picture: its status and reason.
struct Head {
    uint32_t code;
    uint32_t reasonLength;
};

bool writeAll(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readAt(int fd, void* data, std::size_t n, off_t at) {
    return ::pread(fd, data, n, at) == static_cast<ssize_t>(n);
}

// The child's copies of the server's sockets would keep clients' connections open after the
// server closed them.
void closeSockets() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd > 2 && fd != own && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(fd);
    }
    ::closedir(dir);
}

[[noreturn]] void drawInChild(const PictureJob& job, int fd) {
    ::signal(SIGBUS, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    closeSockets();
    rlimit cpu{kDrawingSeconds, kDrawingSeconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    std::string png, reason;
    int rc =
        vornview::renderSpectrum(job.path, job.options, vornview::ImageFormat::png, png, reason);
    Head head{static_cast<uint32_t>(rc), static_cast<uint32_t>(rc ? reason.size() : 0)};
    bool ok = writeAll(fd, &head, sizeof head) && writeAll(fd, reason.data(), head.reasonLength) &&
              (rc != 0 || writeAll(fd, png.data(), png.size()));
    ::_exit(ok ? 0 : 1);
}

} // namespace

bool startPicture(const PictureJob& job, std::function<void(Picture&&)> done) {
    if (++drawing > kMaxDrawing) {
        --drawing;
        return false;
    }
    Picture failed;
    int fd = ::memfd_create("picture", MFD_CLOEXEC);
    pid_t pid = -1;
    if (fd >= 0) {
        std::string ignored;
        // Forked between two store steps: the child's copy of the store is at rest.
        storeStep(
            [&] {
                pid = ::fork();
                if (pid == 0) drawInChild(job, fd);
                return 0;
            },
            ignored);
    }
    if (pid < 0) {
        if (fd >= 0) ::close(fd);
        --drawing;
        failed.reason = std::string("cannot draw: ") + std::strerror(errno);
        done(std::move(failed));
        return true;
    }
    std::thread([pid, fd, done = std::move(done)]() mutable {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(kDrawingSeconds);
        int wstatus = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &wstatus, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
        }
        Picture p;
        Head head{};
        struct stat st {};
        if (ended == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 &&
            ::fstat(fd, &st) == 0 && readAt(fd, &head, sizeof head, 0) &&
            sizeof head + head.reasonLength <= static_cast<std::size_t>(st.st_size)) {
            p.reason.resize(head.reasonLength);
            if (head.reasonLength) readAt(fd, &p.reason[0], head.reasonLength, sizeof head);
            p.code = head.code;
            p.offset = sizeof head + head.reasonLength;
            p.size = static_cast<std::size_t>(st.st_size) - p.offset;
            p.status = head.code == 0 ? 200 : 0; // the caller maps a store failure
        } else {
            p.reason =
                ended == 0 ? "drawing the picture took too long" : "drawing the picture failed";
        }
        if (p.status == 200) {
            p.fd = fd;
        } else {
            ::close(fd);
        }
        done(std::move(p));
        --drawing;
    }).detach();
    return true;
}

void waitForPictures() {
    while (drawing > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace vornserve
