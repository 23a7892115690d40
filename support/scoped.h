/*
 * scoped.h -- owners of a file descriptor and a directory stream for one scope, so that
 * every exit path, an exception included, releases them. Internal to the library.
 *
 * Releasing keeps errno: callers classify a failure (vornSetErrno) and their callers may
 * still read errno afterwards, which a close on the way out must not change.
 */
#ifndef VORN_SCOPED_H
#define VORN_SCOPED_H

#include <cerrno>
#include <dirent.h>
#include <unistd.h>

namespace vornres {

class ScopedFd {
  public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held (if any) and holds fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Hands the descriptor over to a longer-lived owner.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

class ScopedDir {
  public:
    explicit ScopedDir(DIR* dir) : dir_(dir) {}
    ~ScopedDir() {
        if (dir_) {
            const int saved = errno;
            ::closedir(dir_);
            errno = saved;
        }
    }
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

  private:
    DIR* dir_;
};

} // namespace vornres

#endif /* VORN_SCOPED_H */
