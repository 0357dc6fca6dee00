#include "tool/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace stagefit {

namespace {

[[noreturn]] void failWithErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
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

}  // namespace

Replacement::Replacement(std::string name, const struct stat& movie)
    : name_(std::move(name)), movie_(movie), temp_(besidePattern(name_)), sink_(ByteSink::failed("")) {
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) {
        sink_ = ByteSink::failed(std::string("cannot create a new file beside it: ") + std::strerror(errno));
        return;
    }
    created_ = true;
    // Best effort, as the new file is the user's either way: the old file's
    // owner and group (which only root can give away), then its permission
    // bits, which a change of owner may clear.
    if (fchown(fd_, movie.st_uid, movie.st_gid) != 0) {
        const int groupOnly = fchown(fd_, static_cast<uid_t>(-1), movie.st_gid);
        (void)groupOnly;
    }
    fchmod(fd_, movie.st_mode & 07777);
    try {
        sink_ = ByteSink::toFile(fd_);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        close(fd_);
        unlink(temp_.c_str());
        throw;
    }
}

Replacement::~Replacement() {
    if (fd_ >= 0) close(fd_);
    if (created_ && !placed_) unlink(temp_.c_str());
}

std::string Replacement::commit() {
    sink_.finish();
    if (fd_ < 0 || !sink_.error().empty()) throw std::runtime_error(sink_.error());
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) failWithErrno("cannot write the new movie");

    const std::string& name = name_;
    const std::string& temp = temp_;
    const std::string backup = name + std::string(kBackupSuffix);
    const std::string spare = temp + std::string(kBackupSuffix);
    const bool alreadyBackedUp = backupIsTheMovie(backup, movie_);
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
        placed_ = true;  // nothing left to remove
        errno = saved;
        failWithErrno("cannot put the new movie in its place");
    }
    placed_ = true;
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
    return noBackup;
}

}  // namespace stagefit
