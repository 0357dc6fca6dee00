#include "tool/process.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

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
//
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed terminal) ask the runs
// to stop: the handler only notes the signal; each run stops within one
// buffer of its pass, cleans up, and once every run has, the process dies
// by that signal, as the caller expects of it. A signal the caller had
// ignored (nohup, a background job) stays ignored.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

struct Signals {
    struct sigaction pipe {};
    struct sigaction fileSize {};
    struct sigaction stops[3] {};
};
Signals callersSignals;

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void noteStop(int signal) { requestStop(signal); }

}  // namespace

void requestStop(int signal) noexcept { stopSignal.store(signal, std::memory_order_relaxed); }

int stopRequested() noexcept { return stopSignal.load(std::memory_order_relaxed); }

bool stopAsked() noexcept { return stopRequested() != 0; }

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

void takeSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &callersSignals.pipe);
    sigaction(SIGXFSZ, &ignore, &callersSignals.fileSize);
    struct sigaction stop {};
    stop.sa_handler = noteStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], nullptr, &callersSignals.stops[i]);
        if (callersSignals.stops[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &stop, nullptr);
    }
}

void restoreSignals() {
    sigaction(SIGPIPE, &callersSignals.pipe, nullptr);
    sigaction(SIGXFSZ, &callersSignals.fileSize, nullptr);
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &callersSignals.stops[i], nullptr);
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

void printLine(const char* line, bool alone) noexcept {
    if (!alone) {
        errno = 0;
        const bool written = std::fputs(line, stderr) >= 0 && std::fputc('\n', stderr) != EOF &&
                             std::fflush(stderr) == 0;
        if (!written && errno == EPIPE && callersSignals.pipe.sa_handler == SIG_DFL) requestStop(SIGPIPE);
        return;
    }
    struct sigaction ours {};
    sigaction(SIGPIPE, &callersSignals.pipe, &ours);
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    sigaction(SIGPIPE, &ours, nullptr);
}

}  // namespace stagefit
