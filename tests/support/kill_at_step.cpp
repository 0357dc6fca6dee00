// Preloaded into the tool by tests (LD_PRELOAD): counts the calls that change
// the names in a folder (link, rename, unlink) and kills the process with
// SIGKILL just before the call that STAGEFIT_TEST_KILL_AT numbers, counting
// from 1. A test then sees the folder as a crash or a power cut at that step
// leaves it. With STAGEFIT_TEST_NO_LINKS set, link fails as it does on a file
// system without hard links.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int steps = 0;

void stepTaken() {
    const char* at = std::getenv("STAGEFIT_TEST_KILL_AT");
    if (at != nullptr && ++steps == std::atoi(at)) kill(getpid(), SIGKILL);
}

template <class Fn>
Fn real(const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    stepTaken();
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

extern "C" int link(const char* from, const char* to) noexcept {
    stepTaken();
    if (std::getenv("STAGEFIT_TEST_NO_LINKS") != nullptr) {
        errno = EPERM;
        return -1;
    }
    static const auto next = real<int (*)(const char*, const char*)>("link");
    return next(from, to);
}

extern "C" int unlink(const char* path) noexcept {
    stepTaken();
    static const auto next = real<int (*)(const char*)>("unlink");
    return next(path);
}
