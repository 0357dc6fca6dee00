/*
 * Lines gather in one buffer, with used_ marking its end, and makeRoom decides by kind what
 * happens when the next line does not fit. A trace to a descriptor empties the buffer through
 * writeTrace, a silent one starts again at its front, and a kept one grows it until spill moves
 * the bytes to a file. The spilled bytes are older than those in the buffer, so writeTo and text
 * take the file first and then the buffer.
 */
#include "tool/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "bitstream/byte_io.h"

namespace stagefit {

namespace {

[[noreturn]] void failToTrace(int error, const char* what = "the trace") {
    throw std::runtime_error(std::string("cannot write ") + what + " to standard output: " +
                             std::strerror(error != 0 ? error : EIO));
}

}  // namespace

void writeTrace(int fd, const char* data, std::size_t n, const char* what, const std::function<bool()>& stop) {
    while (n > 0) {
        const long put = putWithin(
            fd, n, [&](std::size_t most) { return static_cast<long>(::write(fd, data, most)); },
            [&] { return stop && stop(); });
        // Tested before the general failure below, so that a stop surfaces as Interrupted and not
        // as a write error.
        if (put < 0 && errno == ECANCELED) throw Interrupted();
        // A write that takes nothing sets no errno, so zero is reported as ENOSPC.
        if (put <= 0) failToTrace(put == 0 ? ENOSPC : errno, what);
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

Trace::Trace(Kind kind, int fd, bool lineByLine, std::function<bool()> stop)
    : kind_(kind), out_(fd), stop_(std::move(stop)), lineByLine_(lineByLine) {}

Trace Trace::toFd(int fd, bool lineByLine, std::function<bool()> stop) {
    return Trace(Kind::toFd, fd, lineByLine, std::move(stop));
}
Trace Trace::kept() { return Trace(Kind::kept, -1, false, {}); }
Trace Trace::silent() { return Trace(Kind::silent, -1, false, {}); }

void Trace::flush() {
    if (kind_ != Kind::toFd || used_ == 0) return;
    const std::size_t n = used_;
    // Emptied before the write: if that throws, a later flush does not send the same bytes again.
    used_ = 0;
    writeTrace(out_, buffer_.data(), n, "the trace", stop_);
}

void Trace::makeRoom(std::size_t n) {
    switch (kind_) {
        case Kind::toFd:
            flush();
            break;
        case Kind::silent:
            used_ = 0;
            break;
        case Kind::kept:
            if (used_ + n > kKeptInMemory) spill();
            break;
    }
    // The buffer is made on the first line: a trace that is never written
    // to costs nothing. A trace to a descriptor takes its whole block at
    // once; a kept one grows with its lines.
    if (buffer_.size() - used_ < n) {
        const std::size_t least = kind_ == Kind::toFd ? kBufferBytes : std::size_t{4} << 10;
        // Doubling keeps regrowth rare. A kept trace starts at 4096 bytes; with 4090 used and 20
        // more wanted, it goes to max(4110, 8192, 4096) = 8192.
        buffer_.resize(std::max({used_ + n, buffer_.size() * 2, least}));
    }
}

// A kept trace past its share of memory goes on in a file; where none can
// be made it stays in memory.
void Trace::spill() {
    if (noSpillFile_) return;
    if (!spill_) spill_.reset(openUnnamedTempFile());
    if (!spill_) {
        // Remembered, so that later lines do not try to open a file again.
        noSpillFile_ = true;
        return;
    }
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t put = retryInterrupted([&] { return ::write(spill_.get(), buffer_.data() + done, used_ - done); });
        if (put <= 0) {
            // What did not go out stays in memory.
            std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
            used_ -= done;
            return;
        }
        done += static_cast<std::size_t>(put);
        // Counted after each write, so that when a later one fails, file and buffer still split
        // the bytes without gap or overlap.
        spilled_ += static_cast<std::size_t>(put);
    }
    used_ = 0;
    buffer_.resize(kBufferBytes);
    buffer_.shrink_to_fit();
}

void Trace::writeTo(int fd, const std::function<bool()>& stop) {
    if (kind_ != Kind::kept) return;
    if (spilled_ > 0) {
        std::vector<char> block(kBufferBytes);
        for (std::size_t at = 0; at < spilled_;) {
            const ssize_t got = retryInterrupted([&] {
                // Reading at an explicit offset leaves the descriptor's own position, where spill
                // appends, untouched.
                return pread(spill_.get(), block.data(), std::min(block.size(), spilled_ - at), static_cast<off_t>(at));
            });
            if (got <= 0) throw std::runtime_error(std::string("cannot read back the kept trace: ") +
                                                   std::strerror(got == 0 ? EIO : errno));
            writeTrace(fd, block.data(), static_cast<std::size_t>(got), "the trace", stop);
            at += static_cast<std::size_t>(got);
        }
        spilled_ = 0;
        // The position must go back to 0 with the length, or the next spill would write past a gap
        // while reads start at 0. If either call fails, the file is dropped and the next spill
        // opens another.
        if (ftruncate(spill_.get(), 0) != 0 || lseek(spill_.get(), 0, SEEK_SET) != 0) spill_.reset();
    }
    const std::size_t n = used_;
    used_ = 0;
    writeTrace(fd, buffer_.data(), n, "the trace", stop);
}

std::string Trace::text() {
    std::string out;
    if (kind_ != Kind::kept) return out;
    if (spilled_ > 0) {
        out.resize(spilled_);
        if (pread(spill_.get(), out.data(), spilled_, 0) != static_cast<ssize_t>(spilled_))
            throw std::runtime_error("cannot read back the kept trace");
    }
    out.append(buffer_.data(), used_);
    return out;
}

}  // namespace stagefit
