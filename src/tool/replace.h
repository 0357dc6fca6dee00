// Putting a new movie in place of an old one, as `sed -i.bak` does: the new
// bytes go to a temporary file beside the movie, which then takes the
// movie's name, and the old file stays as NAME.bak. Until then no name in
// the folder changes, and a failed run leaves none behind.
#pragma once

#include <sys/stat.h>

#include <string>

#include "bitstream/byte_io.h"

namespace stagefit {

class Replacement {
public:
    // Creates the temporary file beside `name` (NAME.stagefit-XXXXXX, cut
    // short for the longest names), with the owner and group of `movie`
    // where the user may give them, and its permission bits. When the file
    // cannot be created, the sink takes the bytes and stores nothing, and
    // commit reports why ("cannot create a new file beside it: ...").
    Replacement(std::string name, const struct stat& movie);
    // Removes the temporary file unless commit has put it in place.
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Where the new movie's bytes go.
    ByteSink& sink() { return sink_; }

    // Writes out the sink and puts the new file in place of the movie; the
    // old file becomes NAME.bak. Throws std::runtime_error, with every name
    // as it was, when the new file cannot be written or take the movie's
    // name. A backup that cannot be made does not stop it: then it returns
    // the warning to give ("cannot move it to NAME.bak (reason); no backup
    // was made"), else an empty string.
    //
    // The old file gets a spare second name (a hard link) before the new
    // file is renamed over the movie, and the spare is then renamed to the
    // backup name, so that the movie's name holds the old or the new movie
    // at every moment, even when the run is killed. Where no hard link can
    // be made (or removed again), the old file is moved to the spare name
    // instead. A backup name that already is the movie's file is left as it
    // is.
    std::string commit();

private:
    std::string name_;
    struct stat movie_ {};
    std::string temp_;
    int fd_ = -1;
    bool created_ = false;  // the temporary file exists
    bool placed_ = false;   // and has been renamed, or removed
    ByteSink sink_;
};

}  // namespace stagefit
