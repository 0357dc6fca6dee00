// Preloaded into the tool by tests (LD_PRELOAD) to see what a crash, a
// failing file system or a codec without memory (see the end) does to the
// folder:
// - STAGEFIT_TEST_KILL_AT=N kills the process with SIGKILL just before the
//   Nth call that changes the names in a folder (link, linkat, rename,
//   renameat2, unlink), counting from 1;
// - STAGEFIT_TEST_FAIL_AT=N makes the Nth link (linkat) or rename
//   (renameat2) call fail with EIO;
// - STAGEFIT_TEST_NO_LINKS makes link fail as on a file system without hard
//   links (EEXIST for a name that is taken, EPERM otherwise);
// - STAGEFIT_TEST_NO_RENAME_NOREPLACE makes renameat2 with RENAME_NOREPLACE
//   fail with EINVAL, as on a file system without that flag;
// - STAGEFIT_TEST_SHRINK_TO=N cuts the file that is read to N bytes just
//   before the Kth pread call (STAGEFIT_TEST_SHRINK_AT=K, 2 by default), as
//   another program might while the tool works;
// - STAGEFIT_TEST_SIGNAL=S sends signal S instead of SIGKILL at the step of
//   STAGEFIT_TEST_KILL_AT, or before the Kth pread call with
//   STAGEFIT_TEST_SIGNAL_AT_READ=K (the signal a user's Ctrl-C sends, say);
// - STAGEFIT_TEST_CHANGE_AT=N changes the movie STAGEFIT_TEST_CHANGE_FILE
//   just before the Nth naming step, as another program saving it would:
//   STAGEFIT_TEST_CHANGE=renamed (a new file renamed over its name), removed,
//   appended (bytes written to its end), or rerun (the tool itself, run on it
//   to the end), chmod (its permission bits changed) or edited (its first
//   bytes overwritten in place, its size and modification time kept);
//   with STAGEFIT_TEST_CHANGE_AT_READ=K instead, just after the Kth pread
//   call, while the tool works on the bytes it read;
// - STAGEFIT_TEST_SIGNAL_AT_COPY=K and STAGEFIT_TEST_SHRINK_AT_COPY=K do
//   what STAGEFIT_TEST_SIGNAL_AT_READ and STAGEFIT_TEST_SHRINK_AT do, before
//   the Kth copy_file_range call (the kernel's copy of a long tag body);
// - STAGEFIT_TEST_LOG=PATH appends a line to PATH for each pread and
//   copy_file_range ("read NAME BYTES", "copy NAME BYTES": the file read
//   and the bytes the call returned) and for each signal the library sends
//   ("signal S"), so that a test sees what was read after a stop;
// - STAGEFIT_TEST_CALLS=PATH appends a line to PATH for each call that
//   writes the new file or changes what a power cut leaves: "tmpfile FD",
//   "write FD", "sync_file_range FD FROM BYTES", "fdatasync FD", "fsync FD NAME" (the last part of the folder's path),
//   "linkat FD TO", "link FROM TO", "rename FROM TO", "exchange A B",
//   "unlink NAME" (names as the tool gave them, FD the descriptor);
// - STAGEFIT_TEST_THREADS=PATH appends "thread" to PATH for each thread the
//   process starts (pthread_create), so that a test sees how many it used,
//   and "deflate main" or "deflate other" for each deflate call made on
//   the process's first thread or another; STAGEFIT_TEST_SLOW_DEFLATE=MS
//   makes each deflate call on another thread wait MS milliseconds first;
//   STAGEFIT_TEST_SIGNAL_AT_DEFLATE=K sends the signal of
//   STAGEFIT_TEST_SIGNAL just before the Kth deflate call on the first
//   thread;
// - STAGEFIT_TEST_UNREADABLE_FOLDER=NAME makes the listing (readdir) of a
//   folder called NAME fail with EIO, as on a damaged file system;
// - STAGEFIT_TEST_TIME_LIMIT=S ends the process by SIGALRM after S
//   seconds, so that a run that never ends fails its test instead.
// - STAGEFIT_TEST_SLOW_READ=MS makes each pread call take MS milliseconds
//   longer, as a slow disk would, so that a pass lasts long enough for the
//   progress line to show it.
// - STAGEFIT_TEST_NO_MEMORY_FROM=N makes every malloc from the Nth on (in
//   any thread, counting from 1) fail, as when memory runs out for good.
// - STAGEFIT_TEST_NO_MEMORY_AT=N makes the Nth malloc alone fail, as when
//   memory is short for a moment.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int steps = 0;
int namings = 0;

__attribute__((constructor)) void limitTime() {
    if (const char* seconds = std::getenv("STAGEFIT_TEST_TIME_LIMIT")) alarm(static_cast<unsigned>(std::atoi(seconds)));
}

// The path of the file open as `fd`, as /proc gives it, into `target`
// (allocating nothing); false when there is none.
bool pathOf(int fd, char (&target)[4096]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return true;
}

// The last component of the name `fd` was opened by.
std::string nameOf(int fd) {
    char target[4096];
    if (!pathOf(fd, target)) return "?";
    const std::string path(target);
    return path.substr(path.rfind('/') + 1);
}

// One line to the log of STAGEFIT_TEST_LOG, if set, in one write.
void logLine(const std::string& line) {
    const char* log = std::getenv("STAGEFIT_TEST_LOG");
    if (log == nullptr) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string whole = line + "\n";
    if (write(fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) std::abort();
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    next(fd);
}

// Whether calls are logged: a line is made only then, as it takes memory,
// which a test may make run out.
bool loggingCalls() { return std::getenv("STAGEFIT_TEST_CALLS") != nullptr; }

// One line to the log that the setting `variable` names, if set.
void logCallTo(const char* variable, const std::string& line) {
    const char* log = std::getenv(variable);
    if (log == nullptr) return;
    static const auto nextOpen = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
    static const auto nextWrite = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    static const auto nextClose = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    const int fd = nextOpen(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string whole = line + "\n";
    if (nextWrite(fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) std::abort();
    nextClose(fd);
}

// One line to the log of STAGEFIT_TEST_CALLS, if set.
void logCall(const std::string& line) { logCallTo("STAGEFIT_TEST_CALLS", line); }

bool setting(const char* variable, int count) {
    const char* value = std::getenv(variable);
    return value != nullptr && count == std::atoi(value);
}

int signalToSend() {
    const char* chosen = std::getenv("STAGEFIT_TEST_SIGNAL");
    return chosen != nullptr ? std::atoi(chosen) : SIGKILL;
}

void sendSignal() {
    const int signal = signalToSend();
    logLine("signal " + std::to_string(signal));
    kill(getpid(), signal);
}

// Cuts the file open as `fd` to STAGEFIT_TEST_SHRINK_TO bytes.
void shrink(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (truncate(path, std::atol(std::getenv("STAGEFIT_TEST_SHRINK_TO"))) != 0) std::abort();
}

void changeMovie();

void stepTaken() {
    ++steps;
    if (setting("STAGEFIT_TEST_CHANGE_AT", steps)) changeMovie();
    if (setting("STAGEFIT_TEST_KILL_AT", steps)) sendSignal();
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

// Whether `fd` is a file in the folder STAGEFIT_TEST_FULL_FOLDER, whose
// writes fail (errno then ENOSPC). An unnamed file shows as
// "FOLDER/#N (deleted)".
bool inFullFolder(int fd) {
    const char* full = std::getenv("STAGEFIT_TEST_FULL_FOLDER");
    if (full == nullptr) return false;
    char folder[4096];
    if (realpath(full, folder) == nullptr) return false;
    char target[4096];
    if (!pathOf(fd, target)) return false;
    const std::size_t length = std::strlen(folder);
    if (std::strncmp(target, folder, length) != 0 || target[length] != '/') return false;
    errno = ENOSPC;
    return true;
}

}  // namespace

namespace {

// Whether the folder listed through `dir` is STAGEFIT_TEST_UNREADABLE_FOLDER.
bool unreadable(DIR* dir) {
    const char* name = std::getenv("STAGEFIT_TEST_UNREADABLE_FOLDER");
    if (name == nullptr) return false;
    char path[4096];
    if (!pathOf(dirfd(dir), path)) return false;
    const char* base = std::strrchr(path, '/');
    return std::strcmp(base != nullptr ? base + 1 : path, name) == 0;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto next = reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        dlsym(RTLD_NEXT, "pthread_create"));
    if (std::getenv("STAGEFIT_TEST_THREADS") != nullptr) logCallTo("STAGEFIT_TEST_THREADS", "thread");
    return next(thread, attributes, start, argument);
}

extern "C" struct dirent* readdir(DIR* dir) {
    if (unreadable(dir)) {
        errno = EIO;
        return nullptr;
    }
    static const auto next = real<struct dirent* (*)(DIR*)>("readdir");
    return next(dir);
}

extern "C" struct dirent64* readdir64(DIR* dir) {
    if (unreadable(dir)) {
        errno = EIO;
        return nullptr;
    }
    static const auto next = real<struct dirent64* (*)(DIR*)>("readdir64");
    return next(dir);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    if (namingFails()) return -1;
    if (loggingCalls()) logCall(std::string("rename ") + from + " " + to);
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

// The rename that takes a name only while it is free (an output without -f).
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept {
    if (namingFails()) return -1;
    if ((flags & RENAME_NOREPLACE) != 0 && std::getenv("STAGEFIT_TEST_NO_RENAME_NOREPLACE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (loggingCalls()) logCall(std::string((flags & RENAME_EXCHANGE) != 0 ? "exchange " : "rename ") + from + " " + to);
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
    if (namingFails()) return -1;
    if (loggingCalls()) logCall(std::string("link ") + from + " " + to);
    if (std::getenv("STAGEFIT_TEST_NO_LINKS") != nullptr) {
        struct stat taken {};
        errno = lstat(to, &taken) == 0 ? EEXIST : EPERM;
        return -1;
    }
    static const auto next = real<int (*)(const char*, const char*)>("link");
    return next(from, to);
}

// The link that gives an unnamed new file its name.
extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
    if (namingFails()) return -1;
    // The descriptor linked: through /proc/self/fd/N, or itself.
    const char* fdName = std::strrchr(from, '/');
    if (loggingCalls()) logCall("linkat " + std::to_string((flags & AT_EMPTY_PATH) != 0 ? fromFolder : std::atoi(fdName ? fdName + 1 : from)) +
            " " + to);
    static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int unlink(const char* path) noexcept {
    stepTaken();
    if (loggingCalls()) logCall(std::string("unlink ") + path);
    static const auto next = real<int (*)(const char*)>("unlink");
    return next(path);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static int signalReads = 0;
    if (std::getenv("STAGEFIT_TEST_SIGNAL_AT_READ") != nullptr &&
        setting("STAGEFIT_TEST_SIGNAL_AT_READ", ++signalReads))
        sendSignal();
    static int reads = 0;
    const char* size = std::getenv("STAGEFIT_TEST_SHRINK_TO");
    const char* at = std::getenv("STAGEFIT_TEST_SHRINK_AT");
    if (size != nullptr && std::getenv("STAGEFIT_TEST_SHRINK_AT_COPY") == nullptr &&
        ++reads == (at != nullptr ? std::atoi(at) : 2))
        shrink(fd);
    if (const char* slow = std::getenv("STAGEFIT_TEST_SLOW_READ")) {
        const int ms = std::atoi(slow);
        timespec left{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    const ssize_t got = next(fd, buffer, count, offset);
    const int saved = errno;
    // The line only for a log: it takes memory, which a test may run out of.
    if (std::getenv("STAGEFIT_TEST_LOG") != nullptr) logLine("read " + nameOf(fd) + " " + std::to_string(got));
    static int changeReads = 0;
    if (std::getenv("STAGEFIT_TEST_CHANGE_AT_READ") != nullptr &&
        setting("STAGEFIT_TEST_CHANGE_AT_READ", ++changeReads))
        changeMovie();
    errno = saved;
    return got;
}

extern "C" ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t count,
                                   unsigned flags) {
    static int copies = 0;
    ++copies;
    if (setting("STAGEFIT_TEST_SIGNAL_AT_COPY", copies)) sendSignal();
    if (setting("STAGEFIT_TEST_SHRINK_AT_COPY", copies)) shrink(in);
    if (loggingCalls()) logCall("write " + std::to_string(out));
    if (inFullFolder(out)) return -1;
    static const auto next = real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
    const ssize_t got = next(in, inAt, out, outAt, count, flags);
    const int saved = errno;
    // The line only for a log: it takes memory, which a test may run out of.
    if (std::getenv("STAGEFIT_TEST_LOG") != nullptr) logLine("copy " + nameOf(in) + " " + std::to_string(got));
    errno = saved;
    return got;
}

namespace {

// The change another program makes, made with the C library's own calls so
// that it counts as no step of the tool's.
void changeMovie() {
    const char* file = std::getenv("STAGEFIT_TEST_CHANGE_FILE");
    const char* how = std::getenv("STAGEFIT_TEST_CHANGE");
    if (file == nullptr || how == nullptr) std::abort();
    const std::string change = how;
    const auto nextRename = real<int (*)(const char*, const char*)>("rename");
    const auto nextUnlink = real<int (*)(const char*)>("unlink");
    const auto writeAll = [](const char* path, int flags) {
        const int fd = open(path, flags, 0644);
        const char bytes[] = "theirs";
        if (fd < 0 || write(fd, bytes, 6) != 6) std::abort();
        close(fd);
    };
    if (change == "renamed") {
        const std::string fresh = std::string(file) + ".theirs";
        writeAll(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (nextRename(fresh.c_str(), file) != 0) std::abort();
    } else if (change == "removed") {
        if (nextUnlink(file) != 0) std::abort();
    } else if (change == "appended") {
        writeAll(file, O_WRONLY | O_APPEND);
    } else if (change == "chmod") {
        struct stat now {};
        if (stat(file, &now) != 0 || chmod(file, (now.st_mode & 07777) ^ S_IWGRP) != 0) std::abort();
    } else if (change == "edited") {
        // As an editor that keeps the times of what it saves would.
        struct stat before {};
        if (stat(file, &before) != 0) std::abort();
        writeAll(file, O_WRONLY);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        if (utimensat(AT_FDCWD, file, times, 0) != 0) std::abort();
    } else if (change == "rerun") {
        // The tool itself, as a second run started at the same time would
        // be, without this library and with no signal held back.
        const pid_t child = fork();
        if (child == 0) {
            unsetenv("LD_PRELOAD");
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            char self[] = "/proc/self/exe";
            char name[4096];
            std::snprintf(name, sizeof name, "%s", file);
            char* argv[] = {self, name, nullptr};
            execv(self, argv);
            _exit(127);
        }
        if (child < 0 || waitpid(child, nullptr, 0) != child) std::abort();
    } else {
        std::abort();
    }
}

}  // namespace

// Failures of the new file's last writes:
// - STAGEFIT_TEST_FAIL_CLOSE makes close fail with EIO (after closing, as
//   Linux does) for a descriptor open for writing on a name that contains
//   ".stagefit-", the tool's temporary file;
// - STAGEFIT_TEST_FAIL_PWRITE makes every pwrite fail with EIO before it
//   writes anything, as the one that sets FileLength;
// - STAGEFIT_TEST_FAIL_FDATASYNC makes every fdatasync fail with EIO, as
//   the flush of --sync does on a disk that cannot take the data;
// - STAGEFIT_TEST_FULL_FOLDER=PATH makes every write to a file in the
//   folder PATH (write, writev, pwrite, copy_file_range, fwrite) fail with
//   ENOSPC before it writes anything, as on a full disk, where the file is
//   made but takes no byte.
// - STAGEFIT_TEST_NO_TMPFILE makes every open with O_TMPFILE fail with
//   EOPNOTSUPP, as on a file system that makes no file without a name.
// - STAGEFIT_TEST_STDOUT_TAKES_NOTHING makes every write to descriptor 1
//   take no byte and give no error (return 0), as a device with no more
//   room may.
#include <fcntl.h>

#include <cstdarg>
#include <cstring>

namespace {


// The descriptors opened with O_TMPFILE: the new files that have no name.
constexpr int kTracked = 4096;
bool unnamedFile[kTracked];

// Whether `fd` is open for writing on an unnamed new file, or on a name
// that contains ".stagefit-".
bool isNewMovie(int fd) {
    if (fd >= 0 && fd < kTracked && unnamedFile[fd]) return true;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    char target[4096];
    if (!pathOf(fd, target)) return false;
    return std::strstr(target, ".stagefit-") != nullptr;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = static_cast<mode_t>(va_arg(rest, int));
        va_end(rest);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("STAGEFIT_TEST_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    const int fd = next(path, flags, mode);
    if (fd >= 0 && fd < kTracked) unnamedFile[fd] = (flags & O_TMPFILE) == O_TMPFILE;
    if (fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE) logCall("tmpfile " + std::to_string(fd));
    return fd;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (inFullFolder(fd)) return -1;
    if (fd == STDOUT_FILENO && count > 0 && std::getenv("STAGEFIT_TEST_STDOUT_TAKES_NOTHING") != nullptr) return 0;
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return next(fd, buffer, count);
}

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (inFullFolder(fileno(stream))) return 0;
    static const auto next = real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    return next(data, size, count, stream);
}

extern "C" ssize_t writev(int fd, const struct iovec* pieces, int count) {
    if (inFullFolder(fd)) return -1;
    if (loggingCalls()) logCall("write " + std::to_string(fd));
    static const auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return next(fd, pieces, count);
}

extern "C" int sync_file_range(int fd, off64_t from, off64_t bytes, unsigned int flags) {
    if (loggingCalls()) logCall("sync_file_range " + std::to_string(fd) + " " + std::to_string(from) + " " + std::to_string(bytes));
    static const auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    return next(fd, from, bytes, flags);
}

extern "C" int fdatasync(int fd) {
    if (std::getenv("STAGEFIT_TEST_FAIL_FDATASYNC") != nullptr) {
        errno = EIO;
        return -1;
    }
    if (loggingCalls()) logCall("fdatasync " + std::to_string(fd));
    static const auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int fsync(int fd) {
    if (loggingCalls()) logCall("fsync " + std::to_string(fd) + " " + nameOf(fd));
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int close(int fd) {
    const bool fails = std::getenv("STAGEFIT_TEST_FAIL_CLOSE") != nullptr && isNewMovie(fd);
    if (fd >= 0 && fd < kTracked) unnamedFile[fd] = false;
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
    if (inFullFolder(fd)) return -1;
    if (loggingCalls()) logCall("write " + std::to_string(fd));
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return next(fd, buffer, count, offset);
}

// Codecs without memory: STAGEFIT_TEST_NO_MEMORY_FOR=NAME makes the setup
// call NAME fail as it does when memory runs out: lzma_raw_encoder and
// lzma_raw_decoder with LZMA_MEM_ERROR, libdeflate_alloc_compressor with a
// null compressor, deflateInit2_, inflateInit_ and inflateCopy with
// Z_MEM_ERROR. STAGEFIT_TEST_REFUSED_SETUP_FOR=NAME makes it fail for
// another reason, as a library built without a feature or of another
// version would: lzma_raw_encoder and lzma_raw_decoder with
// LZMA_OPTIONS_ERROR, deflateInit2_ with Z_STREAM_ERROR, inflateInit_ with
// Z_VERSION_ERROR. Declared
// here without the libraries' headers; C linkage knows only the names.
namespace {

bool chosenBy(const char* variable, const char* name) {
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}
bool noMemoryFor(const char* name) { return chosenBy("STAGEFIT_TEST_NO_MEMORY_FOR", name); }
bool refusedSetupFor(const char* name) { return chosenBy("STAGEFIT_TEST_REFUSED_SETUP_FOR", name); }

constexpr int kLzmaMemError = 5;
constexpr int kLzmaOptionsError = 8;
constexpr int kZlibMemError = -4;
constexpr int kZlibStreamError = -2;
constexpr int kZlibVersionError = -6;

}  // namespace

extern "C" int lzma_raw_encoder(void* stream, const void* filters) {
    if (noMemoryFor("lzma_raw_encoder")) return kLzmaMemError;
    if (refusedSetupFor("lzma_raw_encoder")) return kLzmaOptionsError;
    static const auto next = real<int (*)(void*, const void*)>("lzma_raw_encoder");
    return next(stream, filters);
}

extern "C" int lzma_raw_decoder(void* stream, const void* filters) {
    if (noMemoryFor("lzma_raw_decoder")) return kLzmaMemError;
    if (refusedSetupFor("lzma_raw_decoder")) return kLzmaOptionsError;
    static const auto next = real<int (*)(void*, const void*)>("lzma_raw_decoder");
    return next(stream, filters);
}

extern "C" void* libdeflate_alloc_compressor(int level) {
    if (noMemoryFor("libdeflate_alloc_compressor")) return nullptr;
    static const auto next = real<void* (*)(int)>("libdeflate_alloc_compressor");
    return next(level);
}

extern "C" int deflateInit2_(void* stream, int level, int method, int windowBits, int memLevel, int strategy,
                             const char* version, int size) {
    if (noMemoryFor("deflateInit2_")) return kZlibMemError;
    if (refusedSetupFor("deflateInit2_")) return kZlibStreamError;
    static const auto next =
        real<int (*)(void*, int, int, int, int, int, const char*, int)>("deflateInit2_");
    return next(stream, level, method, windowBits, memLevel, strategy, version, size);
}

extern "C" int inflateInit_(void* stream, const char* version, int size) {
    if (noMemoryFor("inflateInit_")) return kZlibMemError;
    if (refusedSetupFor("inflateInit_")) return kZlibVersionError;
    static const auto next = real<int (*)(void*, const char*, int)>("inflateInit_");
    return next(stream, version, size);
}

extern "C" int deflate(void* stream, int flush) {
    static const auto next = real<int (*)(void*, int)>("deflate");
    const bool main = gettid() == getpid();
    if (std::getenv("STAGEFIT_TEST_THREADS") != nullptr)
        logCallTo("STAGEFIT_TEST_THREADS", main ? "deflate main" : "deflate other");
    static int mainDeflates = 0;  // counted on the first thread alone
    if (main && std::getenv("STAGEFIT_TEST_SIGNAL_AT_DEFLATE") != nullptr &&
        setting("STAGEFIT_TEST_SIGNAL_AT_DEFLATE", ++mainDeflates))
        sendSignal();
    if (const char* slow = std::getenv("STAGEFIT_TEST_SLOW_DEFLATE"); slow != nullptr && !main)
        usleep(static_cast<useconds_t>(std::atoi(slow)) * 1000);
    return next(stream, flush);
}

extern "C" int inflateCopy(void* dest, void* source) {
    if (noMemoryFor("inflateCopy")) return kZlibMemError;
    static const auto next = real<int (*)(void*, void*)>("inflateCopy");
    return next(dest, source);
}

// Memory that runs out for good: malloc, which operator new calls, fails
// from the call STAGEFIT_TEST_NO_MEMORY_FROM gives on (or at the call
// STAGEFIT_TEST_NO_MEMORY_AT gives alone). The allocator
// itself is the C library's, reached by its own name (dlsym would ask
// malloc for memory).
extern "C" void* __libc_malloc(size_t size);

namespace {

std::atomic<long> mallocs{0};
long noMemoryFrom = 0;
long noMemoryAt = 0;

__attribute__((constructor)) void readNoMemoryFrom() {
    if (const char* from = std::getenv("STAGEFIT_TEST_NO_MEMORY_FROM")) noMemoryFrom = std::atol(from);
    if (const char* at = std::getenv("STAGEFIT_TEST_NO_MEMORY_AT")) noMemoryAt = std::atol(at);
}

}  // namespace

extern "C" void* malloc(size_t size) {
    if (noMemoryFrom > 0 || noMemoryAt > 0) {
        const long n = mallocs.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((noMemoryFrom > 0 && n >= noMemoryFrom) || n == noMemoryAt) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return __libc_malloc(size);
}
