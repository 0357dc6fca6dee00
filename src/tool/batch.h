// The batch: every movie named, each run on its own, up to `jobs` at a
// time, with what the runs show coming out in the order of the names. The
// run of one movie is a parameter (runMovie in the tool, stand-ins in the
// tests), so that the batch's rules of order, turn and scheduling hold for
// any run.
//
// A worker runs one movie's pass, then takes the next movie; the pass's
// result is parked until the movie's turn. Whoever finishes the movie whose
// turn it is shows its trace, puts its new file in place (after its trace
// is out, so that a reader of the trace that goes away stops the runs
// before they change a name), writes its lines to standard error, and goes
// on with the parked results that follow, in order.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool/backup.h"
#include "tool/trace.h"
#include "tool/movie_run.h"

namespace stagefit {

// A movie to run, and the last run before it that reads or replaces what it
// reads or replaces (the same file under another name, a hard link or a
// symbolic link and the file it leads to; its own name as another's backup,
// or the other way round), which it waits for: no two runs on one file at
// once.
struct PlannedRun {
    static constexpr std::size_t kNoRun = SIZE_MAX;
    std::string name;
    std::size_t after = kNoRun;
    // Why the movie is not run at all, or "": the batch then fails it with
    // this reason, in its turn, and touches nothing of it.
    std::string refusal;
};

// The runs for the names given: each name once, however it is spelt
// (movie.swf, ./movie.swf, dir/../movie.swf: the same entry of the same
// folder, or with --follow-symlinks the same file the links lead to); and
// each run after the last one before it on the same file.
//
// With `backups` (a rewrite in place), a movie whose backup name is
// another movie of the call, by name or as the file another run reads, is
// refused: its backup would replace that movie's file, in either order of
// the runs (before the other run has read it, or after it put its new
// movie there), and those bytes would exist nowhere. A backup name that is
// the movie's own file is no other movie. The backup name is the one that
// `choice` gives: none with None, and a numbered one never any file's.
std::vector<PlannedRun> plannedRuns(const std::vector<std::string>& names, bool followSymlinks, bool backups,
                                    const BackupChoice& choice = {});

// The run of one movie under its name, with the trace the batch gives it
// and the progress its pass is to follow (for the progress line). Must not
// throw.
using MovieRunner = std::function<MovieResult(const std::string& name, Trace& trace, PassProgress& progress)>;

// How much may wait parked for its turn, all runs together; a worker whose
// result would go past it waits for the turn to move on (or for its own).
struct ParkingLimits {
    std::size_t runs = 1024;
    // Kept trace in memory; beyond it a kept trace is in its spill file.
    std::size_t traceBytes = std::size_t{16} << 20;
    // Descriptors held (the open movie, a kept trace's spill file).
    std::size_t descriptors = 1024;
};

struct BatchSettings {
    bool check = false;
    bool quiet = false;
    bool null = false;  // --check's names end with NUL, as they are
    // -v: a line for each movie on standard error, after its own lines.
    bool verbose = false;
    // --json: a record for each movie on standard output, in place of the
    // trace (and of --check's names).
    bool json = false;
    unsigned jobs = 1;
    ParkingLimits parking;
    // Entries that -r met and did not take (NameList::notRegular), for the
    // summary line.
    std::size_t notRegular = 0;
};

// Where what the batch shows goes, and the stop it obeys.
struct BatchOutlets {
    int out = STDOUT_FILENO;  // traces, or with --check the names
    bool outIsTerminal = false;
    // Lines for standard error; see printLine for `alone`.
    std::function<void(const char* line, bool alone)> errorLine;
    // The progress line goes here when it is not -1, cut to the width of
    // the terminal it is (read again when `resized` says it changed).
    int progressFd = -1;
    std::function<bool()> resized = [] { return false; };
    // The signal that asks every run to stop, or 0: no run starts once it
    // is set, and no parked run is put in place.
    std::function<int()> stopRequested;
};

struct BatchEnd {
    int status = 0;  // 0, 1 (--check: some would change) or 2 (failures)
    int stopSignal = 0;  // the stop that ended the batch, or 0
};

// Runs every planned run with `runner`, up to settings.jobs at once (fewer
// where threads cannot be started: those there are do the work).
BatchEnd runBatch(std::vector<PlannedRun> runs, const BatchSettings& settings, const MovieRunner& runner,
                  const BatchOutlets& outlets);

}  // namespace stagefit
