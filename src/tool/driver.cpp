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
#include "tool/command_line.h"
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

// Loads the file into fileStream; returns what fstat says of it.
struct stat loadMovie(const std::string& name) {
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
    return info;
}

constexpr std::string_view kBackupSuffix = ".bak";

// A mkstemp pattern for a new file beside `name`: the name with
// ".stagefit-XXXXXX" appended, its last component cut short (never inside a
// UTF-8 character) where that and a further ".bak" would make it longer than
// a folder entry may be.
std::string besidePattern(const std::string& name) {
    constexpr std::string_view kSuffix = ".stagefit-XXXXXX";
    constexpr std::size_t kLongestBase = NAME_MAX - kSuffix.size() - kBackupSuffix.size();
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string pattern = name;
    if (pattern.size() - base > kLongestBase) {
        std::size_t cut = base + kLongestBase;
        while (cut > base && (static_cast<unsigned char>(pattern[cut]) & 0xC0) == 0x80) --cut;
        pattern.resize(cut);
    }
    return pattern.append(kSuffix);
}

// The folder that holds `name`.
std::string folderOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Whether a second name of the movie's file, made beside it, could be
// removed again: in a sticky folder (such as /tmp) only the owner of the
// file or of the folder may remove a name.
bool mayLinkBeside(const std::string& name) {
    struct stat entry {};
    struct stat folder {};
    if (lstat(name.c_str(), &entry) != 0 || stat(folderOf(name).c_str(), &folder) != 0) return false;
    const uid_t me = geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || me == 0 || entry.st_uid == me || folder.st_uid == me;
}

// Whether the backup name is itself the file that was loaded (a second hard
// link of the movie, or the file a symbolic link under the movie's name
// leads to): then it already holds the old bytes and is left as it is.
bool backupIsTheMovie(const std::string& backup, const struct stat& movie) {
    struct stat entry {};
    return lstat(backup.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_dev == movie.st_dev &&
           entry.st_ino == movie.st_ino;
}

// Writes all of fileStream to a new file beside `name`, puts it in place of
// `name`, and leaves the old file as `name`.bak. The old file gets a spare
// second name (a hard link) before the new file is renamed over `name`, and
// the spare is then renamed to the backup name, so that `name` names the old
// or the new movie at every moment, even when the run is killed. Where no
// hard link can be made, the old file is moved to the spare name instead.
// A failure before the new file is in place leaves every name as it was,
// and no partial file under any name.
void replaceWithBackup(const std::string& name, const struct stat& movie) {
    std::string temp = besidePattern(name);
    const int fd = mkstemp(temp.data());
    if (fd < 0) failWithErrno("cannot create a new file beside it");
    // Best effort, as the new file is the user's either way: the old file's
    // owner and group (which only root can give away), then its permission
    // bits, which a change of owner may clear.
    if (fchown(fd, movie.st_uid, movie.st_gid) != 0) {
        const int groupOnly = fchown(fd, static_cast<uid_t>(-1), movie.st_gid);
        (void)groupOnly;
    }
    fchmod(fd, movie.st_mode & 07777);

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

    const std::string backup = name + std::string(kBackupSuffix);
    const std::string spare = temp + std::string(kBackupSuffix);
    const bool alreadyBackedUp = backupIsTheMovie(backup, movie);
    const bool linked = !alreadyBackedUp && mayLinkBeside(name) && link(name.c_str(), spare.c_str()) == 0;
    const bool moved = !alreadyBackedUp && !linked && std::rename(name.c_str(), spare.c_str()) == 0;
    // The warning, with errno's reason, when the backup cannot be made.
    const auto noBackupBecause = [&backup](int error) {
        return "cannot move it to " + backup + " (" + std::strerror(error) + "); no backup was made";
    };
    std::string noBackup;
    if (!alreadyBackedUp && !linked && !moved) noBackup = noBackupBecause(errno);

    if (std::rename(temp.c_str(), name.c_str()) != 0) {
        const int saved = errno;
        if (linked) unlink(spare.c_str());
        if (moved) std::rename(spare.c_str(), name.c_str());
        unlink(temp.c_str());
        errno = saved;
        failWithErrno("cannot put the new movie in its place");
    }
    if (linked || moved) {
        struct stat left {};
        if (std::rename(spare.c_str(), backup.c_str()) != 0) {
            noBackup = noBackupBecause(errno);
            if (unlink(spare.c_str()) != 0)
                noBackup += ", and its old bytes are left as " + spare + " (" + std::strerror(errno) + ")";
        } else if (lstat(spare.c_str(), &left) == 0) {
            // rename does nothing when both names already name one file.
            unlink(spare.c_str());
        }
    }
    // Warned of only once the temporary file is gone: writing to a closed
    // stderr raises SIGPIPE, which must not end the run between the renames.
    if (!noBackup.empty()) warn(name, noBackup);
}

void rewriteFile(const std::string& name) {
    const struct stat movie = loadMovie(name);
    traceLine("Size: " + std::to_string(fileStream.size()));
    const FileRewrite result = rewriteFileBytes();
    replaceWithBackup(name, movie);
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
    const Command command = readCommandLine(argc, argv);
    if (command.action != Command::Action::Rewrite)
        return answerCommand(command, argc > 0 ? argv[0] : nullptr);
    const std::string name = command.file;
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
