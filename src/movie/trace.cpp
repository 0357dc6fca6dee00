/*
 * Writes trace lines to one shared sink and turns a failed write or flush into an exception; with
 * a null sink both do nothing.
 */
#include "movie/trace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace stagefit {

namespace {

std::FILE* traceSink = stdout;

[[noreturn]] void failToTrace() {
    throw std::runtime_error(std::string("cannot write the trace to standard output: ") +
                             std::strerror(errno != 0 ? errno : EIO));
}

}  // namespace

void traceLine(std::string_view line) {
    if (traceSink == nullptr) return;
    // Cleared so that an error left by an earlier call is not given as the reason; if it stays 0,
    // EIO is.
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), traceSink);
    std::fputc('\n', traceSink);
    // The stream's error flag sticks, so an earlier failed write is caught here too.
    if (std::ferror(traceSink)) failToTrace();
}

void flushTrace() {
    if (traceSink == nullptr) return;
    errno = 0;
    if (std::fflush(traceSink) != 0 || std::ferror(traceSink)) failToTrace();
}

void setTraceSink(std::FILE* sink) { traceSink = sink; }

}  // namespace stagefit
