// What the tool asks of the system, written once: a descriptor with an
// owner, a call retried when a signal interrupts it, and the message of a
// call that failed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace stagefit {

// An open descriptor and its owner: closed when it goes, moved, never
// copied. -1 holds none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one it holds (its close error lost), and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes it, and returns what close returned (errno set on failure).
    int close() noexcept { return fd_ >= 0 ? ::close(release()) : 0; }

private:
    int fd_ = -1;
};

// A file's identity, as stat gives it: its device and inode.
using FileId = std::pair<dev_t, ino_t>;
inline FileId fileIdOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }
inline bool sameFile(const struct stat& a, const struct stat& b) { return fileIdOf(a) == fileIdOf(b); }

// `call()` again as long as it fails with EINTR (a signal's handler ran
// while it waited); its result otherwise, errno as it left it.
template <class Call>
auto retryInterrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result < 0 && errno == EINTR) continue;
        return result;
    }
}

// Writes to a file that may wait for its reader (a pipe, a terminal, a
// socket), such as a standard stream, without waiting long: a stop must be
// heard while the reader does not read, or a terminal is stopped (Ctrl-S).
//
// How many of `n` bytes `fd` may be given in one call now without a long
// wait: all of them to a regular file or a block device (a slow disk is
// waited for, as ever) and to a non-blocking descriptor (its call says
// EAGAIN rather than wait); to any other blocking descriptor, none until
// poll finds room for some, and then at most PIPE_BUF, which a pipe with
// room takes at once.
std::size_t roomNow(int fd, std::size_t n);
// Waits until `fd` has room for some bytes, at most kWaitSliceMs.
void waitForRoom(int fd);
inline constexpr int kWaitSliceMs = 100;

// Gives `fd` some of `n` bytes by `put(most)`, a write or a sendfile of at
// most `most` bytes, returning what it returned (bytes given, or -1 with
// errno). While `fd` takes nothing, it waits for room in slices of
// kWaitSliceMs, and asks `stop()` before each: once that says yes, it gives
// up and returns -1 with errno ECANCELED.
template <class Put, class Stop>
long putWithin(int fd, std::size_t n, Put put, Stop stop) {
    for (;;) {
        const std::size_t most = roomNow(fd, n);
        if (most > 0) {
            const long done = put(most);
            if (done >= 0 || (errno != EAGAIN && errno != EINTR)) return done;
        }
        if (stop()) {
            errno = ECANCELED;
            return -1;
        }
        waitForRoom(fd);
    }
}

// Throws std::runtime_error "<what>: <the reason errno gives>".
[[noreturn]] void throwErrno(const std::string& what);

}  // namespace stagefit
