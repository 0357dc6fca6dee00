// The run of one movie, apart from any other: a function from the movie's
// name, the options and the run's own trace to what became of it. The pass
// (the movie read once, the new movie written beside it) is done at once;
// putting the new movie in place is left, as a PendingCommit, to whoever
// decides when the movie's turn has come.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/byte_io.h"
#include "tool/backup.h"
#include "tool/trace.h"
#include "tool/rewrite.h"

namespace stagefit {

class FolderFlushes;
class Leftovers;
class OutputPlan;

struct RunOptions {
    bool check = false;           // --check: the pass only, into nothing
    bool followSymlinks = false;  // --follow-symlinks
    StopQuery stop = nullptr;     // asked between buffers of the pass
    RewriteLimits limits;         // the size limit (--max-size)
    // Where the new movies go when not in place (-o, -c, --output-dir-*):
    // the movie is then left as it is, with no backup. Null: in place.
    const OutputPlan* output = nullptr;
    bool force = false;  // -f: an output that exists is overwritten
    bool skipExisting = false;  // --skip-existing: a movie whose output exists is skipped
    // How the original of a movie rewritten in place is kept.
    BackupChoice backup;
    // -p: the new movie (in place or at a file output) gets the movie's
    // access and modification times.
    bool preserveTimes = false;
    // --sync: each new movie's bytes on the disk before it takes its name,
    // and its folder added to `folders`, whose entries go to the disk once
    // the runs are over.
    bool sync = false;
    FolderFlushes* folders = nullptr;
    // What killed runs left beside the movies (in place only): a movie
    // with such a name beside it is refused. Null: none looked for.
    const Leftovers* leftovers = nullptr;
    // Where -c writes the new movie: standard output, or a descriptor of it
    // that never waits (see quickStream).
    int standardOutput = STDOUT_FILENO;
};

// What became of one movie. `passed`: the pass is done and the new movie
// waits to be put in place (MovieResult::pending).
// `skipped`: its output was there already (--skip-existing), nothing done.
enum class Outcome { passed, rewritten, left, wouldChange, failed, interrupted, skipped };

// What a run found, for the line of -v and the record of --json: what is
// not known (the run failed first) stays as it is here.
struct MovieReport {
    static constexpr std::uint64_t kUnknown = UINT64_MAX;
    std::uint64_t sizeBefore = kUnknown;  // the movie's bytes
    std::uint64_t sizeAfter = kUnknown;   // the new file's bytes, once in place
    std::string compression;              // "FWS", "CWS" or "ZWS"; "" unknown
    std::uint64_t shapes = kUnknown;      // DefineShape3 tags given the stage
    std::vector<std::string> warnings;    // the messages of its warnings
    std::string error;                    // the message of its failure
};

// A new movie written in full beside its movie, to be put in its place.
// Dropped without commit, it removes the new file and changes no name.
class PendingCommit {
public:
    virtual ~PendingCommit() = default;
    // Puts the new movie in place: returns Outcome::rewritten, or
    // Outcome::left for a rerun on a movie that would not change (its
    // backups stay as they are; see hasBackup), and adds its warnings to
    // `lines` (and their messages to `report`, with the new file's size).
    // Throws when it cannot (see Replacement::commit); every name is then
    // as it was.
    virtual Outcome commit(std::vector<std::string>& lines, MovieReport& report) = 0;
    // Descriptors it holds open until it is committed or dropped.
    virtual std::size_t descriptors() const noexcept = 0;
};

struct MovieResult {
    Outcome outcome = Outcome::failed;
    // Whole lines for standard error ("stagefit: NAME: ..."), in order.
    std::vector<std::string> lines;
    // The facts of the run for -v and --json.
    MovieReport report;
    // Set with Outcome::passed.
    std::unique_ptr<PendingCommit> pending;
};

// The run of the movie `name`: its pass, with the trace lines of the movie
// going to `trace` (the "Size:" line first). Without options.check, a pass
// that succeeds leaves the new movie pending; with it, the outcome is
// Outcome::left or Outcome::wouldChange. A failure is Outcome::failed with
// its line, a stop during the pass Outcome::interrupted with none. Never
// throws.
// `progress`, when not null, follows the pass (see PassProgress).
MovieResult runMovie(const std::string& name, const RunOptions& options, Trace& trace,
                     PassProgress* progress = nullptr) noexcept;

// Called in a catch block: notes the exception being handled in `result`,
// as runMovie does: Interrupted as Outcome::interrupted, anything else as
// Outcome::failed with a line "stagefit: NAME: <what>" (and <what> as the
// report's error). Where no memory is
// left for the line, it is written to standard error at once, out of turn.
void noteFailure(MovieResult& result, const std::string& name) noexcept;

// The file a movie's name leads to, through every symbolic link, for
// --follow-symlinks; the name itself when it is no link (or a broken one,
// which then fails to open).
std::string followedName(const std::string& name);

}  // namespace stagefit
