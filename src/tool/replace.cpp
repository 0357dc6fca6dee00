#include "tool/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bitstream/posix_io.h"
#include "tool/quote.h"

namespace stagefit {

namespace {

constexpr std::string_view kBackupSuffix = ".bak";

}  // namespace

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

namespace {

// The folder that holds `name`.
std::string folderOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Fills the last six characters of `name` with random letters and digits,
// as mkstemp does.
void fillRandom(std::string& name) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No entropy to be had: the time and the address will do, as the
        // name only has to be free.
        const auto seed = static_cast<unsigned long>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&name);
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    for (std::size_t i = 0; i < sizeof random; ++i)
        name[name.size() - sizeof random + i] = kLetters[random[i] % (sizeof kLetters - 1)];
}

}  // namespace

UniqueFd openBeside(const std::string& name, std::string& temp, bool& unnamed) {
    temp = besidePattern(name);
    UniqueFd fd(open(folderOf(name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    unnamed = static_cast<bool>(fd);
    // A file system without O_TMPFILE (or a kernel before 3.11): a name of
    // its own from the start. Any other failure shows again there, as the
    // reason given.
    if (!unnamed) fd.reset(mkostemp(temp.data(), O_CLOEXEC));
    return fd;
}

void nameAndClose(UniqueFd& fd, std::string& temp, bool& unnamed, bool& created, bool& placed,
                  const std::string& what) {
    if (unnamed) {
        if (!linkBeside(fd.get(), temp)) throwErrno(what);
        created = true;
        unnamed = false;
    }
    if (fd.close() != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        placed = true;
        errno = saved;
        throwErrno("cannot write the new movie");
    }
}

bool linkBeside(int fd, std::string& temp) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int tries = 0; tries < 100; ++tries) {
        fillRandom(temp);
        // Through /proc, which any user may; where /proc is missing, by the
        // descriptor itself, which needs CAP_DAC_READ_SEARCH.
        if (linkat(AT_FDCWD, self, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == ENOENT && linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

Leftovers::Leftovers(const std::vector<std::string>& movies) {
    for (const std::string& movie : movies) {
        const std::string folder = folderOf(movie);
        const auto [at, first] = entries_.try_emplace(folder);
        if (!first) continue;
        DIR* read = opendir(folder.c_str());
        if (read == nullptr) continue;  // the run says what is wrong with it
        while (const dirent* entry = readdir(read))
            if (std::strstr(entry->d_name, ".stagefit-") != nullptr) at->second.emplace_back(entry->d_name);
        closedir(read);
    }
}

std::string Leftovers::beside(const std::string& movie) const {
    const auto found = entries_.find(folderOf(movie));
    if (found == entries_.end()) return "";
    const std::string pattern = besidePattern(movie);
    const std::size_t slash = pattern.rfind('/');
    const std::string start = pattern.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t fixed = start.size() - 6;  // less the XXXXXX
    for (const std::string& entry : found->second) {
        if (entry.compare(0, fixed, start, 0, fixed) != 0) continue;
        const std::string_view rest = std::string_view(entry).substr(std::min(fixed, entry.size()));
        if (rest.size() != 6 && !(rest.size() == 6 + kBackupSuffix.size() && rest.substr(6) == kBackupSuffix))
            continue;
        if (std::all_of(rest.begin(), rest.begin() + 6, [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            }))
            return pattern.substr(0, slash == std::string::npos ? 0 : slash + 1) + entry;
    }
    return "";
}

void keepTimes(int fd, const struct stat& movie, bool durable) {
    const struct timespec times[2] = {movie.st_atim, movie.st_mtim};
    if (futimens(fd, times) != 0) throwErrno("cannot give the new movie the times of the movie");
    if (durable && retryInterrupted([&] { return fsync(fd); }) != 0) throwErrno("cannot write the new movie");
}

void startWriteOut(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

void FolderFlushes::add(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    folders_.insert(folderOf(name));
}

void FolderFlushes::addWithFoldersAbove(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::string folder = folderOf(name);; folder = folderOf(folder)) {
        // A folder already there has its own above it there too.
        if (!folders_.insert(folder).second || folder == "." || folder == "/" || folder == "..") break;
    }
}

std::vector<std::string> FolderFlushes::flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const std::string& folder : folders_) {
        const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || retryInterrupted([&] { return fsync(fd.get()); }) != 0)
            lines.push_back("stagefit: cannot write the folder " + quotedName(folder) + " to the disk: " +
                            std::strerror(errno));
    }
    folders_.clear();
    return lines;
}

namespace {

// Whether the backup name is itself the file that was read (a second hard
// link of the movie, or the file a symbolic link under the movie's name
// leads to): then it already holds the old bytes and is left as it is.
bool backupIsTheMovie(const std::string& backup, const struct stat& movie) {
    struct stat entry {};
    return lstat(backup.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && sameFile(entry, movie);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the open movie still has the size and times it had when it was
// opened: a write changes its modification time, and so does a cut. Its
// change time also moves when a name of it is made or changed, so it is
// compared only before the run makes one.
bool keptAsOpened(int fd, const struct stat& opened, bool withChangeTime) {
    struct stat now {};
    return fstat(fd, &now) == 0 && now.st_size == opened.st_size && sameTime(now.st_mtim, opened.st_mtim) &&
           (!withChangeTime || sameTime(now.st_ctim, opened.st_ctim));
}

// Whether `path` leads to the file that was read.
bool leadsTo(const std::string& path, const struct stat& movie) {
    struct stat entry {};
    return stat(path.c_str(), &entry) == 0 && sameFile(entry, movie);
}

// The extended attributes of `from` (POSIX ACLs and security labels among
// them) set on `to`, each as far as the file system and the user's rights
// allow; the others are left out, as an owner that cannot be given is.
void copyAttributes(int from, int to) {
    ssize_t listed = flistxattr(from, nullptr, 0);
    if (listed <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(listed));
    listed = flistxattr(from, names.data(), names.size());
    if (listed <= 0) return;
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
        const char* attribute = names.data() + at;
        at += std::strlen(attribute) + 1;
        const ssize_t size = fgetxattr(from, attribute, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(from, attribute, value.data(), value.size());
        if (got < 0) continue;
        const int set = fsetxattr(to, attribute, value.data(), static_cast<std::size_t>(got), 0);
        (void)set;
    }
}

// SIGINT, SIGTERM and SIGHUP held back while it lives: names that are
// changing are settled before the run stops.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t before_;
};

[[noreturn]] void failToBackUp(const std::string& backup, int error) {
    throw std::runtime_error("cannot move it to " + quotedName(backup) + " (" + std::strerror(error) +
                             "); nothing was changed");
}

}  // namespace

Replacement::Replacement(std::string name, int movieFd, const struct stat& movie, StopQuery stop,
                         BackupChoice choice)
    : name_(std::move(name)),
      backup_(std::move(choice)),
      movieFd_(movieFd),
      movie_(movie),
      sink_(ByteSink::discard()) {
    // In a sticky folder (such as /tmp) only root and the owner of the file
    // or of the folder may remove or replace a name.
    struct stat entry {};
    struct stat folder {};
    if (lstat(name_.c_str(), &entry) == 0 && stat(folderOf(name_).c_str(), &folder) == 0 &&
        (folder.st_mode & S_ISVTX) != 0) {
        const uid_t me = geteuid();
        if (me != 0 && entry.st_uid != me && folder.st_uid != me) {
            errno = EPERM;
            throwErrno("cannot put the new movie in its place");
        }
    }
    // A backup name that cannot be a file's.
    if (const std::string backup = backupNameOf(name_, backup_); !backup.empty()) {
        const std::size_t slash = backup.rfind('/');
        if (backup.size() - (slash == std::string::npos ? 0 : slash + 1) > NAME_MAX)
            failToBackUp(backup, ENAMETOOLONG);
        struct stat taken {};
        if (lstat(backup.c_str(), &taken) == 0 && S_ISDIR(taken.st_mode)) failToBackUp(backup, EISDIR);
    }

    fd_ = openBeside(name_, temp_, unnamed_);
    if (!fd_) throwErrno("cannot create a new file beside it");
    created_ = !unnamed_;
    try {
        // Best effort, as the new file is the user's either way: the old
        // file's owner and group (which only root can give away), then its
        // permission bits, which a change of owner may clear, then its
        // extended attributes, whose ACL agrees with those bits.
        if (fchown(fd_.get(), movie.st_uid, movie.st_gid) != 0) {
            const int groupOnly = fchown(fd_.get(), static_cast<uid_t>(-1), movie.st_gid);
            (void)groupOnly;
        }
        fchmod(fd_.get(), movie.st_mode & 07777);
        copyAttributes(movieFd_, fd_.get());
        sink_ = ByteSink::toFile(fd_.get(), kSinkBufferBytes, stop);
    } catch (...) {
        // The destructor does not run for a constructor that throws; the
        // descriptor, a member, is closed.
        if (created_) unlink(temp_.c_str());
        throw;
    }
}

Replacement::~Replacement() {
    if (created_ && !placed_) unlink(temp_.c_str());
}

void Replacement::finishWriting() {
    if (!fd_ || finished_) return;
    finished_ = true;
    sink_.finish();
    writeError_ = sink_.error();
    sink_ = ByteSink::discard();
    if (writeError_.empty()) startWriteOut(fd_.get());
}

void Replacement::commit(bool durable) {
    finishWriting();
    if (!writeError_.empty()) throw std::runtime_error(writeError_);
    if (preserveTimes_) keepTimes(fd_.get(), movie_, durable);
    if (durable && retryInterrupted([&] { return fdatasync(fd_.get()); }) != 0)
        throwErrno("cannot write the new movie");

    const StopSignalsHeld held;
    nameAndClose(fd_, temp_, unnamed_, created_, placed_, "cannot put the new movie in its place");
    commitNamed();
}

void Replacement::commitNamed() {
    const std::string& name = name_;
    const std::string& temp = temp_;
    // A numbered backup's name is chosen again when the spare moves to it.
    const std::string backup = backupNameOf(name, backup_);
    // The spare's name is the same whatever the backups' suffix, so that
    // a later call finds it (Leftovers) whatever its options.
    const std::string spare = temp + std::string(kBackupSuffix);
    // Gives up with every name as it was and the temporary file gone.
    const auto giveUp = [this](int error) {
        unlink(temp_.c_str());
        placed_ = true;  // nothing left to remove
        errno = error;
    };

    if (!backup.empty() && backupIsTheMovie(backup, movie_)) {
        if (!leadsTo(name, movie_) || !keptAsOpened(movieFd_, movie_, true)) {
            giveUp(0);
            throw MovieChanged();
        }
        if (std::rename(temp.c_str(), name.c_str()) != 0) {
            giveUp(errno);
            throwErrno("cannot put the new movie in its place");
        }
        placed_ = true;
        return;
    }

    if (!keptAsOpened(movieFd_, movie_, true)) {
        giveUp(0);
        throw MovieChanged();
    }
    const bool linked = link(name.c_str(), spare.c_str()) == 0;
    const bool moved = !linked && std::rename(name.c_str(), spare.c_str()) == 0;
    if (!linked && !moved) {
        const int saved = errno;
        giveUp(saved);
        // The name is gone, or leads elsewhere: that is the change to say.
        if (saved == ENOENT || !leadsTo(name, movie_)) throw MovieChanged();
        failToBackUp(backup, saved);
    }
    // Puts the spare name back the way it was.
    const auto undoSpare = [&] {
        if (linked) unlink(spare.c_str());
        if (moved) std::rename(spare.c_str(), name.c_str());
    };
    // The last moment at which everything can still be undone: the spare
    // holds what the name held, and the file read must not have changed.
    if (!leadsTo(spare, movie_) || !keptAsOpened(movieFd_, movie_, false)) {
        undoSpare();
        giveUp(0);
        throw MovieChanged();
    }
    // With a spare link the new movie takes the name in one exchange of the
    // two names, checked after: a file that another program saved under the
    // name in the last instant goes back to its name, and the run fails as
    // changed, where a plain rename would have removed that file. Without
    // a link (the name moved to the spare) or where the file system cannot
    // exchange names, a plain rename.
    const auto failToPlace = [&] {
        const int saved = errno;
        undoSpare();
        giveUp(saved);
        throwErrno("cannot put the new movie in its place");
    };
    bool exchanged = false;
    if (linked) {
        exchanged = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0;
        if (!exchanged && errno == ENOENT) {
            // The name was removed meanwhile.
            undoSpare();
            giveUp(0);
            throw MovieChanged();
        }
        if (!exchanged && errno != EINVAL && errno != ENOSYS) failToPlace();
    }
    if (exchanged) {
        // What the name held must be what the spare links (the movie, or a
        // symbolic link to it, checked above), and the movie unchanged.
        struct stat swapped {};
        struct stat kept {};
        if (lstat(temp.c_str(), &swapped) != 0 || lstat(spare.c_str(), &kept) != 0 || !sameFile(swapped, kept) ||
            !keptAsOpened(movieFd_, movie_, false)) {
            if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) {
                // Nothing may be removed now: the spare holds the old movie,
                // and what the other program saved is under the temporary name.
                placed_ = true;
                throw std::runtime_error("the movie changed while it was being rewritten, and the new movie "
                                         "could not be taken back (" + std::string(std::strerror(errno)) +
                                         "): the file that was under its name is now " + quotedName(temp) +
                                         ", the old movie " + quotedName(spare));
            }
            undoSpare();
            giveUp(0);
            throw MovieChanged();
        }
        // The old movie's second name: the spare keeps it.
        unlink(temp.c_str());
    } else if (std::rename(temp.c_str(), name.c_str()) != 0) {
        failToPlace();
    }
    placed_ = true;
    if (backup.empty()) {
        // No backup: the original's last name goes, now that the new movie
        // has the movie's name.
        if (unlink(spare.c_str()) != 0)
            throw std::runtime_error("the new movie is in place, but the original could not be removed from " +
                                     quotedName(spare) + " (" + std::strerror(errno) + ")");
        return;
    }
    if (!keepSpare(spare, backup)) {
        // Never without a backup: the old movie goes back under its name,
        // over the new one.
        const int saved = errno;
        if (std::rename(spare.c_str(), name.c_str()) != 0)
            throw std::runtime_error("cannot move it to " + quotedName(backup) + " (" + std::strerror(saved) +
                                     "), and cannot put it back (" + std::strerror(errno) +
                                     "): the new movie is in place and the old one is " + quotedName(spare));
        failToBackUp(backup, saved);
    }
    struct stat left {};
    // rename does nothing when both names already name one file.
    if (lstat(spare.c_str(), &left) == 0) unlink(spare.c_str());
}

bool Replacement::keepSpare(const std::string& spare, const std::string& chosen) noexcept {
    // A simple backup: the name chosen, made before the names changed, so
    // that nothing here needs memory (which may have run out).
    const bool numbered = backup_.control == BackupChoice::Control::Numbered ||
                          (backup_.control == BackupChoice::Control::Existing &&
                           !(chosen.size() == name_.size() + backup_.suffix.size() && chosen.ends_with(backup_.suffix)));
    if (!numbered) return std::rename(spare.c_str(), chosen.c_str()) == 0;
    // A numbered backup never replaces one: a name that another program
    // (or another stagefit) took since it was chosen makes the next one be
    // chosen. Without memory for the name, the caller puts the original
    // back.
    try {
        return keepNumbered(spare);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

bool Replacement::keepNumbered(const std::string& spare) {
    for (int tries = 0; tries < 100; ++tries) {
        const std::string backup = name_ + ".~" + std::to_string(highestNumberedBackup(name_) + 1) + "~";
        if (renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flag: a second name, which cannot
            // replace one either, and the spare's removed.
            if (link(spare.c_str(), backup.c_str()) == 0) {
                unlink(spare.c_str());
                return true;
            }
            if (errno != EEXIST) return std::rename(spare.c_str(), backup.c_str()) == 0;
            continue;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace stagefit
