#include "movie/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stagefit {

namespace {
std::FILE* traceSink = stdout;
}

void traceLine(std::string_view line) {
    if (traceSink == nullptr) return;
    const int fd = fileno(traceSink);
    char buffer[128];
    if (fd < 0 || line.size() >= sizeof buffer) {
        std::fwrite(line.data(), 1, line.size(), traceSink);
        std::fputc('\n', traceSink);
        std::fflush(traceSink);
        return;
    }
    // A sink with a file descriptor gets each line with one write call of
    // its own, past the stream's buffer (a large movie prints one line per
    // tag, and this is most of the cost of each).
    std::fflush(traceSink);
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    const char* p = buffer;
    std::size_t left = line.size() + 1;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void setTraceSink(std::FILE* sink) { traceSink = sink; }

}  // namespace stagefit
