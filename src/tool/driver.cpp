#include "tool/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "movie/movie.h"
#include "movie/trace.h"
#include "tool/rewrite.h"

namespace stagefit {

namespace {

[[noreturn]] void failWithErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void warn(const std::string& name, const std::string& message) {
    std::fprintf(stderr, "stagefit: %s: warning: %s\n", name.c_str(), message.c_str());
    std::fflush(stderr);
}

// Loads the file into fileStream; returns its permission bits.
mode_t loadMovie(const std::string& name) {
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) failWithErrno("cannot open it");
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) errno = EISDIR;
        std::fclose(file);
        failWithErrno("cannot read it");
    }
    try {
        fileStream.loadFile(file);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    return info.st_mode & 07777;
}

// A mkstemp pattern for a new file beside `name`: the name with
// ".stagefit-XXXXXX" appended, its last component cut short where the suffix
// would make it longer than a folder entry may be.
std::string besidePattern(const std::string& name) {
    constexpr std::string_view kSuffix = ".stagefit-XXXXXX";
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string pattern = name;
    if (pattern.size() - base > NAME_MAX - kSuffix.size()) pattern.resize(base + NAME_MAX - kSuffix.size());
    return pattern.append(kSuffix);
}

// Gives the movie's file the backup name as a second name, replacing what
// had that name, while the movie keeps its own: no moment passes in which
// the movie is missing under its name. Returns false, with errno set, when
// hard links cannot do that here (a file system without them, say).
bool linkBackup(const std::string& name, const std::string& backup) {
    if (link(name.c_str(), backup.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    // The backup name is taken: link under a spare name, then rename that
    // over the backup, which replaces it in one step.
    std::string spare = besidePattern(name);
    const int fd = mkstemp(spare.data());
    if (fd < 0) return false;
    close(fd);
    unlink(spare.c_str());
    if (link(name.c_str(), spare.c_str()) != 0) return false;
    const bool moved = std::rename(spare.c_str(), backup.c_str()) == 0;
    const int saved = errno;
    // rename leaves both names in place when they already name one file.
    unlink(spare.c_str());
    errno = saved;
    return moved;
}

// Writes all of fileStream to a new file beside `name`, then makes the file
// `name` holds the backup `name`.bak and renames the new file to `name`.
// Until the last rename nothing the user had is touched, so a failure leaves
// `name` and any existing backup as they were; the renames themselves never
// leave a partial file.
void replaceWithBackup(const std::string& name, mode_t mode) {
    std::string temp = besidePattern(name);
    const int fd = mkstemp(temp.data());
    if (fd < 0) failWithErrno("cannot create a new file beside it");
    fchmod(fd, mode);  // best effort: the new file stays private otherwise

    const auto& bytes = fileStream.data;
    std::FILE* out = fdopen(fd, "wb");
    bool written = out != nullptr;
    if (written) {
        errno = 0;
        written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        written = std::fflush(out) == 0 && written;
        const int writeErrno = errno;
        written = std::fclose(out) == 0 && written;
        if (!written && writeErrno != 0) errno = writeErrno;
    } else {
        close(fd);
    }
    if (!written) {
        if (errno == 0) errno = EIO;
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        failWithErrno("cannot write the new movie");
    }

    const std::string backup = name + ".bak";
    // A second name where hard links work; otherwise the movie moves to the
    // backup name, and for an instant exists only there.
    const bool linked = linkBackup(name, backup);
    const bool backedUp = linked || std::rename(name.c_str(), backup.c_str()) == 0;
    // Warned of only once the temporary file is gone: writing to a closed
    // stderr raises SIGPIPE, which must not end the run between the renames.
    const std::string noBackup = backedUp ? "" : "cannot move it to " + backup + " (" +
                                                     std::strerror(errno) + "); no backup was made";
    if (std::rename(temp.c_str(), name.c_str()) != 0) {
        const int saved = errno;
        if (backedUp && !linked) std::rename(backup.c_str(), name.c_str());
        unlink(temp.c_str());
        errno = saved;
        failWithErrno("cannot put the new movie in its place");
    }
    if (!backedUp) warn(name, noBackup);
}

void rewriteFile(const std::string& name) {
    const mode_t mode = loadMovie(name);
    traceLine("Size: " + std::to_string(fileStream.size()));
    const FileRewrite result = rewriteFileBytes();
    replaceWithBackup(name, mode);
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
    if (argc < 2) {
        traceLine(std::string(argc > 0 && argv[0] != nullptr ? argv[0] : "stagefit") + " swf file");
        return 1;
    }
    const std::string name = argv[1];
    std::string error;
    try {
        rewriteFile(name);
        return 0;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unexpected failure";
    }
    std::fprintf(stderr, "stagefit: %s: %s\n", name.c_str(), error.c_str());
    std::fflush(stderr);
    return 2;
}

}  // namespace stagefit
