#include "tool/process.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/posix_io.h"

namespace stagefit {

namespace {

// What is shared by the whole process, and why it cannot be narrower:
//
// - the stop: a signal handler has nowhere to put what it learns but a
//   variable of the process, and every run at work, on whatever thread,
//   must see it between two buffers;
// - the caller's dispositions of the signals the tool takes over: a
//   signal's disposition belongs to the process, and they are given back
//   when the tool is done, or used to die as the caller expects.
//
// The signals whose default action would end a run part-way, with its
// temporary file left behind: SIGPIPE when standard output's reader has
// gone, SIGXFSZ at a file-size limit (`ulimit -f`). Ignored, the write
// fails instead and the run fails cleanly. A line to standard error is
// written with SIGPIPE as the caller had it, as before any file is touched.
// The reader of -c's movie that has gone asks the stop instead (see
// stopForReaderGone), so that the process dies by SIGPIPE once the run has
// cleaned up.
//
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed terminal) ask the runs
// to stop: the handler only notes the signal; each run stops within one
// buffer of its pass, or one piece of a codec's work, cleans up, and once
// every run has, the process dies by that signal, as the caller expects of
// it. A signal the caller had ignored (nohup, a background job) stays
// ignored. The handler restarts the call it interrupts, so no call may
// wait without a bound: writes to standard output and error go through
// descriptors that never wait (see quickStream), in slices of waiting with
// the stop asked between them.
//
// SIGWINCH (the terminal's size changed) only sets a flag, which the
// progress line reads before it draws; its handler too restarts what it
// interrupts, so it stops no run and fails no call.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
std::atomic<bool> windowChanged{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

struct Signals {
    struct sigaction pipe {};
    struct sigaction fileSize {};
    struct sigaction stops[3] {};
    struct sigaction windowChange {};
};
Signals callersSignals;
bool signalsTaken = false;  // callersSignals holds the caller's

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Standard output's and error's descriptors that never wait, where they are
// not the caller's own (see quickStream).
UniqueFd quickStreams[3];

// A descriptor of the pipe or terminal that `fd` is, of our own, that never
// waits: a new open file description from /proc/self/fd, O_NONBLOCK, so
// that the caller's, which it may share with other programs, keeps its
// flags. None (-1) for a regular file or a device other than a terminal,
// whose open may do more than give a descriptor (a pseudo-terminal's
// master, opened again, would be a new terminal), nor where the open fails
// (no /proc, a pipe another user made). A FIFO is opened for writing only,
// so that it never counts as its own reader.
int openQuick(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return -1;
    constexpr unsigned kPtyMasterMajor = 5;
    constexpr unsigned kPtyMasterMinor = 2;
    const bool terminal = S_ISCHR(info.st_mode) && isatty(fd) == 1 &&
                          !(major(info.st_rdev) == kPtyMasterMajor && minor(info.st_rdev) == kPtyMasterMinor);
    if (!S_ISFIFO(info.st_mode) && !terminal) return -1;
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const int quick = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (quick >= 0 && (fstat(quick, &opened) != 0 || !sameFile(opened, info) || opened.st_rdev != info.st_rdev)) {
        close(quick);
        return -1;
    }
    return quick;
}

extern "C" void noteStop(int signal) { requestStop(signal); }

extern "C" void noteWindowChange(int) { windowChanged.store(true, std::memory_order_relaxed); }

}  // namespace

void requestStop(int signal) noexcept { stopSignal.store(signal, std::memory_order_relaxed); }

int stopRequested() noexcept { return stopSignal.load(std::memory_order_relaxed); }

bool stopAsked() noexcept { return stopRequested() != 0; }

bool windowResized() noexcept { return windowChanged.exchange(false, std::memory_order_relaxed); }

unsigned openStandardStreams() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1U << fd;
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0) close(opened);
    }
    return closed;
}

void shareOneArena() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
}

std::size_t freeDescriptors() {
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    std::size_t open = 3;  // where /proc cannot tell: the standard streams
    if (DIR* folder = opendir("/proc/self/fd")) {
        open = 0;
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') ++open;
        closedir(folder);
        if (open > 0) --open;  // the folder's own
    }
    const auto most = static_cast<std::size_t>(limit.rlim_cur);
    return most > open ? most - open : 0;
}

void openQuickStreams() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) quickStreams[fd].reset(openQuick(fd));
}

int quickStream(int fd) noexcept {
    return fd >= 0 && fd <= 2 && quickStreams[fd] ? quickStreams[fd].get() : fd;
}

void takeSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &callersSignals.pipe);
    signalsTaken = true;
    sigaction(SIGXFSZ, &ignore, &callersSignals.fileSize);
    struct sigaction stop {};
    stop.sa_handler = noteStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], nullptr, &callersSignals.stops[i]);
        if (callersSignals.stops[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &stop, nullptr);
    }
    struct sigaction resize = stop;
    resize.sa_handler = noteWindowChange;
    sigaction(SIGWINCH, nullptr, &callersSignals.windowChange);
    if (callersSignals.windowChange.sa_handler != SIG_IGN) sigaction(SIGWINCH, &resize, nullptr);
}

void restoreSignals() {
    sigaction(SIGPIPE, &callersSignals.pipe, nullptr);
    sigaction(SIGXFSZ, &callersSignals.fileSize, nullptr);
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &callersSignals.stops[i], nullptr);
    sigaction(SIGWINCH, &callersSignals.windowChange, nullptr);
}

void dieBy(int signal) {
    std::fflush(nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    std::_Exit(128 + signal);
}

bool stopForReaderGone() noexcept {
    if (!signalsTaken || callersSignals.pipe.sa_handler != SIG_DFL) return false;
    requestStop(SIGPIPE);
    return true;
}

namespace {

// Writes all `n` bytes at `data` to standard error unless a stop comes while
// it takes nothing: then the rest is dropped. False, errno set, when a
// write fails.
bool putError(const char* data, std::size_t n) noexcept {
    const int fd = quickStream(STDERR_FILENO);
    while (n > 0) {
        const long put = putWithin(
            fd, n, [&](std::size_t most) { return static_cast<long>(::write(fd, data, most)); }, stopAsked);
        if (put < 0 && errno == ECANCELED) return true;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The line and its newline, in one write where it is short.
bool putErrorLine(const char* line) noexcept {
    const std::size_t n = std::strlen(line);
    char joined[1024];
    if (n < sizeof joined) {
        std::memcpy(joined, line, n);
        joined[n] = '\n';
        return putError(joined, n + 1);
    }
    return putError(line, n) && putError("\n", 1);
}

}  // namespace

void printLine(const char* line, bool alone) noexcept {
    // What stdio holds for standard error goes first (it holds nothing
    // unless a caller made it buffered).
    std::fflush(stderr);
    if (!alone) {
        errno = 0;
        const bool written = putErrorLine(line);
        if (!written && errno == EPIPE && callersSignals.pipe.sa_handler == SIG_DFL) requestStop(SIGPIPE);
        return;
    }
    struct sigaction ours {};
    sigaction(SIGPIPE, &callersSignals.pipe, &ours);
    putErrorLine(line);
    sigaction(SIGPIPE, &ours, nullptr);
}

}  // namespace stagefit
