// What the tool asks of the system, written once: a descriptor with an
// owner, a call retried when a signal interrupts it, and the message of a
// call that failed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Throws std::runtime_error "<what>: <the reason errno gives>".
[[noreturn]] void throwErrno(const std::string& what);

}  // namespace stagefit
