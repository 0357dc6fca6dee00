// Putting a new movie in place of an old one, as `sed -i.bak` does: the new
// bytes go to a temporary file beside the movie, which then takes the
// movie's name, and the old file stays as NAME.bak. Until then no name in
// the folder changes, and a failed run leaves none behind.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "bitstream/byte_io.h"
#include "bitstream/posix_io.h"

namespace stagefit {

// The movie is no longer what was read: another file has taken its name, the
// name is gone, or the file was written to while it was read.
struct MovieChanged : std::runtime_error {
    MovieChanged() : std::runtime_error("the movie changed while it was being rewritten; nothing was changed") {}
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
    // Then creates the temporary file beside `name` (NAME.stagefit-XXXXXX,
    // cut short for the longest names) with the owner and group of `movie`
    // where the user may give them, its permission bits, and the extended
    // attributes of the open movie (so its ACLs) where the file system and
    // the user's rights allow. Throws std::runtime_error ("cannot create a
    // new file beside it: <reason>") when it cannot be created.
    // The sink's kernel copies ask `stop` whether to stop.
    Replacement(std::string name, int movieFd, const struct stat& movie, StopQuery stop = nullptr);
    // Removes the temporary file unless commit has put it in place.
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Where the new movie's bytes go.
    ByteSink& sink() { return sink_; }

    // Writes out what the sink holds, closes the new file and lets the
    // sink's buffers go, so that a run waiting for its turn holds no more
    // than the open movie. An error is kept for commit to throw. Once done,
    // the sink may not be used.
    void finishWriting();

    // Writes out the sink (finishWriting) and puts the new file in place of the movie; the
    // old file becomes NAME.bak. On any failure every name is as it was and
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
    // is. SIGINT, SIGTERM and SIGHUP wait until the names are settled.
    void commit();

private:
    std::string name_;
    int movieFd_ = -1;
    struct stat movie_ {};
    std::string temp_;
    UniqueFd fd_;  // the new file, until finishWriting
    bool created_ = false;  // the temporary file exists
    bool placed_ = false;   // and has been renamed, or removed
    ByteSink sink_;
    std::string writeError_;  // what finishWriting found
};

}  // namespace stagefit
