// Preloaded into the tool by tests (LD_PRELOAD) to see what a crash or a
// failing file system does to the folder:
// - STAGEFIT_TEST_KILL_AT=N kills the process with SIGKILL just before the
//   Nth call that changes the names in a folder (link, rename, unlink),
//   counting from 1;
// - STAGEFIT_TEST_FAIL_AT=N makes the Nth link or rename call fail with EIO;
// - STAGEFIT_TEST_NO_LINKS makes link fail as on a file system without hard
//   links (EEXIST for a name that is taken, EPERM otherwise);
// - STAGEFIT_TEST_SHRINK_TO=N cuts the file that is read to N bytes just
//   before the Kth pread call (STAGEFIT_TEST_SHRINK_AT=K, 2 by default), as
//   another program might while the tool works.
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int steps = 0;
int namings = 0;

bool setting(const char* variable, int count) {
    const char* value = std::getenv(variable);
    return value != nullptr && count == std::atoi(value);
}

void stepTaken() {
    if (setting("STAGEFIT_TEST_KILL_AT", ++steps)) kill(getpid(), SIGKILL);
}

// Counts a link or rename; true when this one is to fail.
bool namingFails() {
    stepTaken();
    if (!setting("STAGEFIT_TEST_FAIL_AT", ++namings)) return false;
    errno = EIO;
    return true;
}

template <class Fn>
Fn real(const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    if (namingFails()) return -1;
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

extern "C" int link(const char* from, const char* to) noexcept {
    if (namingFails()) return -1;
    if (std::getenv("STAGEFIT_TEST_NO_LINKS") != nullptr) {
        struct stat taken {};
        errno = lstat(to, &taken) == 0 ? EEXIST : EPERM;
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

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static int reads = 0;
    const char* size = std::getenv("STAGEFIT_TEST_SHRINK_TO");
    const char* at = std::getenv("STAGEFIT_TEST_SHRINK_AT");
    if (size != nullptr && ++reads == (at != nullptr ? std::atoi(at) : 2)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (truncate(path, std::atol(size)) != 0) std::abort();
    }
    static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return next(fd, buffer, count, offset);
}

// Failures of the new file's last writes:
// - STAGEFIT_TEST_FAIL_CLOSE makes close fail with EIO (after closing, as
//   Linux does) for a descriptor open for writing on a name that contains
//   ".stagefit-", the tool's temporary file;
// - STAGEFIT_TEST_FAIL_PWRITE makes every pwrite fail with EIO before it
//   writes anything, as the one that sets FileLength.
#include <fcntl.h>

#include <cstring>

namespace {

// Whether `fd` is open for writing on a name that contains ".stagefit-".
bool isNewMovie(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strstr(target, ".stagefit-") != nullptr;
}

}  // namespace

extern "C" int close(int fd) {
    const bool fails = std::getenv("STAGEFIT_TEST_FAIL_CLOSE") != nullptr && isNewMovie(fd);
    static const auto next = real<int (*)(int)>("close");
    const int result = next(fd);
    if (!fails) return result;
    errno = EIO;
    return -1;
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (std::getenv("STAGEFIT_TEST_FAIL_PWRITE") != nullptr) {
        errno = EIO;
        return -1;
    }
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return next(fd, buffer, count, offset);
}
