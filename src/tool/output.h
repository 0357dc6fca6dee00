// A new movie that goes elsewhere than in place of its movie: to a file
// named with -o, to a file in an output folder (--output-dir-mirror,
// --output-dir-flat), or to standard output (-c). The movie itself is never
// touched and no backup is made. And the movie read from standard input
// (the name "-").
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "bitstream/bit_stream.h"
#include "bitstream/byte_io.h"
#include "bitstream/posix_io.h"
#include "tool/command_line.h"

namespace stagefit {

// The name under which standard output stands among outputs.
inline constexpr const char* kStandardOutput = "";

// Where each movie of a call goes: the output's name for each movie name,
// or why the movie has none. Made before any run starts, from all the
// names in their order, so that two movies never share an output.
class OutputPlan {
public:
    // -o FILE: FILE; -c: standard output; --output-dir-flat=DIR: DIR/its
    // base name; --output-dir-mirror=DIR: DIR/the name as given, less its
    // "." components, an absolute name less its leading "/" (as tar and
    // zstd do). A name with a ".." component has no mirrored output (it
    // would lead out of DIR), nor has a movie whose output an earlier movie
    // of the call already has (two movies of one base name in a flat
    // folder), nor one whose output is the file of another movie of the call
    // (by name or by hard link; even with -f): each such movie fails with
    // its reason, nothing overwritten.
    OutputPlan(const Command& command, const std::vector<std::string>& names);

    // The output of the movie `name` (kStandardOutput for standard output);
    // throws std::runtime_error with the reason when it has none.
    std::string outputFor(const std::string& name) const;

    // Whether the folders above an output are made as needed: under
    // --output-dir-mirror and --output-dir-flat, whose folder is the user's
    // choice of where outputs go; not for -o, where a missing folder is
    // more likely a mistyped name (as gzip and zstd have it).
    bool makesFolders() const { return makesFolders_; }

private:
    bool makesFolders_ = false;
    std::map<std::string, std::string> outputs_;
    std::map<std::string, std::string> refusals_;
};

// The new movie on its way to its output. The checks come first, before
// the pass, so that a run that cannot finish fails early:
// - the output is the movie itself (by name or by inode): "cannot write the
//   new movie to OUT: it is the movie itself", even with -f;
// - the output is a folder: "cannot write the new movie to OUT: it is a
//   folder";
// - the output is a symbolic link, a device, a pipe or a socket, which the
//   rename would replace with a plain file: "cannot write the new movie to
//   OUT: it is a pipe, not a regular file", even with -f;
// - the output exists and `force` is not set: "OUT exists; use -f to
//   overwrite".
// A file output is written to a new file in its folder (the folders above
// it made first with `makeFolders`), unnamed until commit where the file
// system can (see openBeside), with the permission bits `mode`; at commit
// it gets its temporary name (OUT.stagefit-XXXXXX) and takes the output's
// name in one rename, so that the output's name never holds part of a
// movie. Standard
// output gets the movie at commit from an unnamed temporary file in TMPDIR,
// where it was written whole (its FileLength set), so that neither side
// needs to seek.
class Delivery {
public:
    // Standard output is written through `standardOutput`, a descriptor of
    // it (see quickStream); `stop` is asked while the new movie is written,
    // and while it is copied to standard output.
    Delivery(std::string output, bool force, bool makeFolders, const struct stat& movie, mode_t mode, StopQuery stop,
             int standardOutput = STDOUT_FILENO);
    // Removes the temporary file unless commit has put it in place.
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    ByteSink& sink() { return sink_; }

    // A file output gets the movie's access and modification times at
    // commit (see keepTimes); standard output has none to get.
    void preserveTimes() { preserveTimes_ = true; }

    // An output that exists at commit (made by another program since the
    // check) is left as it is and the new movie dropped: commit returns
    // false, where it would fail without it.
    void skipExisting() { skipExisting_ = true; }

    // Writes out what the sink holds, and starts the kernel's write-out of
    // a file output's new file. An error is kept for commit to throw.
    void finishWriting();

    // Puts the new movie at its output: the temporary file takes the
    // output's name (without -f, only if no file has taken it meanwhile:
    // "OUT exists; use -f to overwrite"), or the movie goes to standard
    // output. Throws std::runtime_error when it cannot; a file output's name
    // is then as it was, and the temporary file gone. Interrupted when a
    // stop comes while the movie goes to standard output. With `durable`
    // (--sync), a file output's bytes are flushed to the disk (fdatasync)
    // before it takes a name; its folder's entries are the caller's to
    // flush (FolderFlushes).
    // Returns true, or false when the output was skipped (skipExisting).
    bool commit(bool durable = false);

private:
    std::string output_;
    bool force_;
    struct stat movie_ {};
    StopQuery stop_ = nullptr;
    int standardOutput_ = STDOUT_FILENO;
    std::string temp_;  // beside a file output
    UniqueFd fd_;       // the new movie's file until commit
    bool unnamed_ = false;  // the new file has no name yet
    bool created_ = false;  // the temporary file exists under temp_
    bool finished_ = false;
    bool placed_ = false;
    bool preserveTimes_ = false;
    bool skipExisting_ = false;
    ByteSink sink_;
    std::string writeError_;
};

// The movie named "-": standard input, open for reading (a descriptor of
// its own), with its fstat in `info`. A regular file is read whole,
// from its start; anything else (a pipe, a socket) is copied first into an
// unnamed temporary file in TMPDIR, in pieces, so that the movie can be
// read like a file whatever its size, and its size known. Throws
// std::runtime_error when standard input cannot be read, holds more than
// `limit` bytes (2 GiB or more at most), or starts with bytes that are no
// movie's signature (NotAMovie, as soon as they are read: a stream that is
// no movie is not copied whole first); Interrupted when `stop` says so while
// it is copied.
UniqueFd openStandardInputMovie(struct stat& info, StopQuery stop,
                                std::uint64_t limit = static_cast<std::uint64_t>(kMaxLoadSize));

}  // namespace stagefit
