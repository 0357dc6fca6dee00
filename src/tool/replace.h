// Putting a new movie in place of an old one, as `sed -i.bak` does: the new
// bytes go to a new file in the movie's folder, unnamed until its turn
// comes, which then takes the movie's name, and the old file stays as
// NAME.bak. Until then no name in the folder changes, and a failed or
// killed run leaves none behind.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream/byte_io.h"
#include "bitstream/posix_io.h"
#include "tool/backup.h"

namespace stagefit {

// The movie is no longer what was read: another file has taken its name, the
// name is gone, or the file was written to while it was read.
struct MovieChanged : std::runtime_error {
    MovieChanged() : std::runtime_error("the movie changed while it was being rewritten; nothing was changed") {}
};

// A mkstemp pattern for a new file beside `name`: the name with
// ".stagefit-XXXXXX" appended, its last component cut short (never inside a
// UTF-8 character) where that and a further ".bak" would make it longer than
// a folder entry may be.
std::string besidePattern(const std::string& name);

// A new file in the folder of `name`, for its new movie, open for reading
// and writing: unnamed (O_TMPFILE) where the file system can make one, so
// that nothing is left in the folder whatever stops the process, and
// `temp` is then the pattern from besidePattern, for linkBeside to fill in;
// elsewhere a file named from that pattern (mkostemp), and `temp` is its
// name. `unnamed` says which. An invalid descriptor, errno set, when none
// can be made.
UniqueFd openBeside(const std::string& name, std::string& temp, bool& unnamed);

// Gives the unnamed file open as `fd` a name from the pattern `temp`
// (".stagefit-XXXXXX" filled in, as mkstemp does, another where that name is
// taken); `temp` is then that name. False, errno set, when it cannot.
bool linkBeside(int fd, std::string& temp);

// At a new file's turn: the file open as `fd`, if still unnamed (`unnamed`),
// gets its name from the pattern `temp` (linkBeside; `created` then says it
// exists), and is closed. A failure throws std::runtime_error ("<what>: <the
// reason>"; "cannot write the new movie: ..." for the close), the name it
// got removed (`placed` then says nothing is left to remove).
void nameAndClose(UniqueFd& fd, std::string& temp, bool& unnamed, bool& created, bool& placed,
                  const std::string& what);

// Gives the new file open as `fd` the access and modification times of
// `movie`, to the nanosecond (-p): called once its last byte is written, as
// a write would set its modification time again, and before it takes a
// name, so that the name never shows the new movie with another time. With
// `durable` (--sync) the times go to the disk with its inode (fsync).
// Throws std::runtime_error when it cannot.
void keepTimes(int fd, const struct stat& movie, bool durable);

// Starts the kernel's write-out of the whole file open as `fd`, as ext4
// does itself for a file renamed over another (see doc/design.md); only a
// hint.
void startWriteOut(int fd);

// The folders whose entries --sync writes to the disk (fsync of the
// folder) once the runs are over: each once, however many movies changed
// names in it, as one flush per movie cost as much as the movies' own.
class FolderFlushes {
public:
    // The folder that holds `name`. Safe from any thread.
    void add(const std::string& name);
    // The same, and every folder above it (as far as `name` tells, up to
    // "." or "/"): those that a call made hold new entries too.
    void addWithFoldersAbove(const std::string& name);
    // Flushes each folder added; a line "stagefit: cannot write the folder
    // F to the disk: <reason>" for each that fails.
    std::vector<std::string> flush();

private:
    std::mutex mutex_;
    std::set<std::string> folders_;
};

// What runs that were killed (SIGKILL, the out-of-memory killer, a power
// cut) in the instants of their commit may have left beside movies: a
// temporary name (NAME.stagefit-XXXXXX, the pattern of besidePattern) or a
// spare one (the same with ".bak"), either of which may hold the only copy
// of the original movie. Each folder that holds one of the movies is read
// once, when it is made, before any run of the call has made a name.
class Leftovers {
public:
    explicit Leftovers(const std::vector<std::string>& movies);
    // The name of one left beside `movie` (as `movie` names its folder), or
    // "" when there is none.
    std::string beside(const std::string& movie) const;

private:
    // For each folder, its entries whose names hold ".stagefit-".
    std::map<std::string, std::vector<std::string>> entries_;
};

class Replacement {
public:
    // For the movie `name`, open as `movieFd` (which must stay open until
    // commit), whose fstat when it was opened is `movie`.
    //
    // Checks first that the run can finish, so that one that cannot fails
    // before its pass: throws std::runtime_error when the name could not be
    // replaced ("cannot put the new movie in its place: Operation not
    // permitted": a sticky folder where neither the movie nor the folder is
    // the user's, who is not root), or when no backup could be made ("cannot
    // move it to NAME.bak (<reason>); nothing was changed": the backup name
    // is a folder or too long).
    //
    // Then creates the new file in the folder of `name` (see openBeside:
    // unnamed, or NAME.stagefit-XXXXXX, cut short for the longest names)
    // with the owner and group of `movie`
    // where the user may give them, its permission bits, and the extended
    // attributes of the open movie (so its ACLs) where the file system and
    // the user's rights allow. Throws std::runtime_error ("cannot create a
    // new file beside it: <reason>") when it cannot be created.
    // The sink's kernel copies ask `stop` whether to stop.
    //
    // The original is kept as `backup` says (see tool/backup.h); with None
    // there is no backup name to check, and at commit the original's last
    // name goes once the new movie has taken the movie's name.
    Replacement(std::string name, int movieFd, const struct stat& movie, StopQuery stop = nullptr,
                BackupChoice backup = {});
    // Removes the temporary file unless commit has put it in place.
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Where the new movie's bytes go.
    ByteSink& sink() { return sink_; }

    // The new movie gets the movie's access and modification times at
    // commit (see keepTimes).
    void preserveTimes() { preserveTimes_ = true; }

    // Writes out what the sink holds, starts the kernel's write-out of the
    // whole new file and lets the sink's buffers go, so that a run waiting
    // for its turn holds no more than the open movie and its new file. An
    // error is kept for commit to throw. Once done, the sink may not be
    // used.
    void finishWriting();

    // Writes out the sink (finishWriting) and puts the new file in place of the movie; the
    // old file becomes NAME.bak. With `durable` (--sync), the new file's
    // bytes are flushed to the disk (fdatasync) before it takes a name; the
    // folder's entries are the caller's to flush (FolderFlushes).
    //
    // An unnamed new file first gets its temporary name (linkBeside), and
    // is closed (a close that fails, as on a file system that writes at
    // close, fails the run as a write would). On any failure every name is as it was and
    // the temporary file is gone: throws std::runtime_error when the new
    // file cannot be written or take the movie's name, or when the old file
    // cannot be given the backup name ("cannot move it to NAME.bak
    // (<reason>); nothing was changed"), and MovieChanged when the movie is
    // not what was read.
    //
    // The old file first gets a spare second name (a hard link), and then
    // the checks are made: the spare must lead to the file that was read
    // (device and inode), and that file must have kept its size and times
    // since it was opened. Only then does the new file take the movie's
    // name, and the spare becomes the backup. The movie's name holds the old
    // or the new movie at every moment, even when the run is killed. Where
    // no hard link can be made, the old file is moved to the spare name
    // instead. A backup name that already is the movie's file is left as it
    // is. A numbered backup takes a name that no file has (NAME.~N~, N one
    // above the highest there at that moment), never replacing one. With
    // None, the spare is removed once the new movie has the name. SIGINT,
    // SIGTERM and SIGHUP wait until the names are settled.
    void commit(bool durable = false);

private:
    // The part of commit that changes names, once the new file has one.
    void commitNamed();

    // Moves the spare name (the original) to its backup name, `chosen`
    // or, for a numbered one, the next free number: false, errno set, when
    // it cannot.
    bool keepSpare(const std::string& spare, const std::string& chosen) noexcept;
    bool keepNumbered(const std::string& spare);

    std::string name_;
    BackupChoice backup_;
    int movieFd_ = -1;
    struct stat movie_ {};
    std::string temp_;
    UniqueFd fd_;  // the new file, until commit
    bool unnamed_ = false;  // the new file has no name yet
    bool created_ = false;  // the temporary file exists under temp_
    bool placed_ = false;   // and has been renamed, or removed
    bool finished_ = false;  // finishWriting is done
    bool preserveTimes_ = false;
    ByteSink sink_;
    std::string writeError_;  // what finishWriting found
};

}  // namespace stagefit
