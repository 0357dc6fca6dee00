#include "tool/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "movie/trace.h"
#include "tool/command_line.h"
#include "tool/replace.h"
#include "tool/rewrite.h"

namespace stagefit {

namespace {

// The signals whose default action would end a run part-way, with its
// temporary file left behind: SIGPIPE when standard output's reader has
// gone, SIGXFSZ at a file-size limit (`ulimit -f`). Ignored, the write
// fails instead and the run fails cleanly. A line to standard error is
// written with SIGPIPE as the caller had it, as before any file is touched.
struct Signals {
    struct sigaction pipe {};
    struct sigaction fileSize {};
};
Signals callersSignals;

void ignoreSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &callersSignals.pipe);
    sigaction(SIGXFSZ, &ignore, &callersSignals.fileSize);
}

void restoreSignals() {
    sigaction(SIGPIPE, &callersSignals.pipe, nullptr);
    sigaction(SIGXFSZ, &callersSignals.fileSize, nullptr);
}

// One line to standard error, "stagefit: NAME: KIND MESSAGE", after the
// trace so far. Allocates nothing, as it also reports that memory ran out.
void printError(const char* name, const char* kind, const char* message) noexcept {
    try {
        flushTrace();
    } catch (const std::exception&) {
        // The trace has failed already; the line below says why.
    }
    struct sigaction ours {};
    sigaction(SIGPIPE, &callersSignals.pipe, &ours);
    std::fprintf(stderr, "stagefit: %s: %s%s\n", name, kind, message);
    std::fflush(stderr);
    sigaction(SIGPIPE, &ours, nullptr);
}

void warn(const std::string& name, const std::string& message) {
    printError(name.c_str(), "warning: ", message.c_str());
}

// Standard input, output and error that are closed get /dev/null: a file the
// tool opens must never take their numbers, or the trace would go into it.
void openStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0) close(opened);
    }
}

[[noreturn]] void failWithErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The movie, open for reading.
struct MovieFile {
    int fd = -1;
    struct stat info {};
    explicit MovieFile(const std::string& name) {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) failWithErrno("cannot open it");
        if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
            if (S_ISDIR(info.st_mode)) errno = EISDIR;
            const int saved = errno;
            close(fd);
            errno = saved;
            failWithErrno("cannot read it");
        }
        if (info.st_size > kMaxLoadSize) {
            close(fd);
            throw std::runtime_error("file is " + std::to_string(info.st_size) +
                                     " bytes; movies of 2 GiB or more are not supported");
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~MovieFile() { close(fd); }
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;
};

// The whole run on one movie: read it once, writing the new movie beside it
// as it goes, then put the new movie in its place.
void rewriteFile(const std::string& name) {
    const MovieFile movie(name);
    traceLine("Size: " + std::to_string(movie.info.st_size));
    Replacement replacement(name, movie.info);
    const FileRewrite result = rewriteFileAt(movie.fd, movie.info.st_size, replacement.sink());
    flushTrace();
    const std::string noBackup = replacement.commit();

    if (!noBackup.empty()) warn(name, noBackup);
    if (result.droppedBytes > 0) {
        const bool one = result.droppedBytes == 1;
        warn(name, std::to_string(result.droppedBytes) + (one ? " byte" : " bytes") +
                       " after the end of the " + compressionName(result.compression) +
                       (one ? " stream is not part of the movie and was left out"
                            : " stream are not part of the movie and were left out"));
    }
    const MovieHeader& header = result.header;
    const std::string changed = describeMeaningChange(header.frameSize, header.frameSizeBits);
    if (!changed.empty())
        warn(name, "frame rectangle stored with " + std::to_string(header.frameSizeBits) +
                       "-bit fields means something else with 16-bit fields: " + changed);
}

}  // namespace

int runStagefit(int argc, char** argv) {
    openStandardStreams();
    // The trace goes out in blocks unless a person watches it line by line.
    if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} << 10);
    ignoreSignals();
    Command command;
    std::string file;
    int status = 2;
    try {
        command = readCommandLine(argc, argv);
        if (command.action != Command::Action::Rewrite) {
            status = answerCommand(command, argc > 0 ? argv[0] : nullptr);
        } else {
            file = command.files.front();
            rewriteFile(file);
            status = 0;
        }
    } catch (const std::bad_alloc&) {
        printError(file.c_str(), "", "out of memory");
    } catch (const std::exception& e) {
        printError(file.c_str(), "", e.what());
    } catch (...) {
        printError(file.c_str(), "", "unexpected failure");
    }
    restoreSignals();
    return status;
}

}  // namespace stagefit
