#include "bitstream/posix_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace stagefit {

std::size_t roomNow(int fd, std::size_t n) {
    const int flags = fcntl(fd, F_GETFL);
    struct stat info {};
    if (flags < 0 || (flags & O_NONBLOCK) != 0 || fstat(fd, &info) != 0 || S_ISREG(info.st_mode) ||
        S_ISBLK(info.st_mode))
        return n;  // a descriptor that fails: its call says why
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, 0) <= 0) return 0;
    // A reader gone, an error: the call says so.
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return n;
    return std::min<std::size_t>(n, PIPE_BUF);
}

void waitForRoom(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    poll(&ready, 1, kWaitSliceMs);
}

void throwErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace stagefit
