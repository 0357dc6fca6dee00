#include "tool/driver.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tool/batch.h"
#include "tool/command_line.h"
#include "tool/movie_run.h"
#include "tool/names.h"
#include "tool/output.h"
#include "tool/process.h"
#include "tool/replace.h"

namespace stagefit {

namespace {

// Descriptors a run at work may hold: the movie, its new file and its kept
// trace's spill file. A parked run holds as many at most: its new file has
// no name until its turn, so it stays open.
constexpr std::size_t kDescriptorsAtWork = 3;
constexpr std::size_t kDescriptorsParked = 3;
// Descriptors kept free for what the process opens besides (a folder read
// for the names, a library's file, the folder flushed at a commit with
// --sync).
constexpr std::size_t kSpareDescriptors = 5;

// Fits the jobs and what may be parked to the descriptors the process may
// still open, so that no run fails for want of one: each job has what a run
// at work may hold and room for a parked run; the rest is the parking's.
// Says once on standard error when it runs fewer jobs than asked.
void fitToDescriptors(BatchSettings& settings, std::size_t runs) {
    const std::size_t free = freeDescriptors();
    if (free == SIZE_MAX) return;
    const std::size_t usable = free > kSpareDescriptors ? free - kSpareDescriptors : 0;
    const std::size_t most = std::max<std::size_t>(usable / (kDescriptorsAtWork + kDescriptorsParked), 1);
    const unsigned asked = settings.jobs;
    if (std::min<std::size_t>(asked, runs) > most) {
        settings.jobs = static_cast<unsigned>(most);
        const std::string line = "stagefit: running " + std::to_string(most) + (most == 1 ? " job" : " jobs") +
                                 " at a time, not " + std::to_string(asked) +
                                 ": the limit of open files (ulimit -n) leaves no more";
        printLine(line.c_str());
    }
    const std::size_t atWork = std::min<std::size_t>(settings.jobs, runs) * kDescriptorsAtWork;
    settings.parking.descriptors = usable > atWork ? usable - atWork : 0;
}

// What an output elsewhere asks of the call before any run starts (-o or
// -c take one movie; -c none to a standard output that was closed, even
// with -f; no movie to a terminal, none from one, unless -f): "" when it can
// go on, else the line to say and whether it is a usage error.
struct Refusal {
    std::string line;
    bool usage = false;
};
Refusal refusalOf(const Command& command, const std::vector<std::string>& names, bool outputClosed) {
    const bool one = command.output == Command::Output::File || command.output == Command::Output::Stdout;
    if (one && names.size() > 1)
        return {(command.output == Command::Output::File ? "-o" : "-c") + std::string(" takes one movie; ") +
                    std::to_string(names.size()) + " are named",
                true};
    // Names from -r or --files-from may come to none: a call that was to
    // make one movie then says so rather than end without it.
    if (one && names.empty())
        return {std::string("stagefit: ") + (command.output == Command::Output::File ? "-o" : "-c") +
                    " takes one movie; none was found",
                false};
    // It was given /dev/null: the movie would be lost with a status of 0.
    if (command.output == Command::Output::Stdout && outputClosed)
        return {"stagefit: standard output is closed; -c has nowhere to write the movie", false};
    if (command.force) return {};
    if (command.output == Command::Output::Stdout && isatty(STDOUT_FILENO) == 1)
        return {"stagefit: refusing to write a movie to a terminal; use -f to force", false};
    if (std::find(names.begin(), names.end(), "-") != names.end() && isatty(STDIN_FILENO) == 1)
        return {"stagefit: refusing to read a movie from a terminal; use -f to force", false};
    return {};
}

// The call, once the process is set up: its status. Throws what a run
// does not catch (memory out while the names are read, say).
int runCall(int argc, char** argv, unsigned closedStreams) {
    const Command command = readCommandLine(argc, argv);
    if (command.action != Command::Action::Rewrite && command.action != Command::Action::Check) {
        return answerCommand(command, argc > 0 ? argv[0] : nullptr);
    }
    RunOptions options;
    options.check = command.action == Command::Action::Check;
    options.followSymlinks = command.followSymlinks;
    options.stop = kProcessStop;
    openQuickStreams();
    options.standardOutput = quickStream(STDOUT_FILENO);
    if (command.maxSize != 0 && command.maxSize < options.limits.maxMovieBytes) {
        options.limits.maxMovieBytes = command.maxSize;
        options.limits.chosen = true;
    }
    if (command.level != 0) options.limits.level = command.level;
    BatchSettings settings;
    settings.check = options.check;
    settings.quiet = command.quiet;
    settings.verbose = command.verbose;
    settings.json = command.json;
    settings.null = command.null;
    settings.jobs = command.jobs;
    if (settings.jobs == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        settings.jobs = online > 0 ? static_cast<unsigned>(std::min<long>(online, 1024)) : 1;
    }
    const NameList names = collectNames(command);
    settings.notRegular = names.notRegular;
    for (const std::string& line : names.problems) printLine(line.c_str());
    if (const Refusal refusal = refusalOf(command, names.names, (closedStreams & (1U << STDOUT_FILENO)) != 0); !refusal.line.empty()) {
        const int refused = refusal.usage ? usageError(command, refusal.line) : 1;
        if (!refusal.usage) printLine(refusal.line.c_str());
        return refused;
    }
    const OutputPlan plan(command, names.names);
    if (command.output != Command::Output::InPlace) options.output = &plan;
    options.force = command.force;
    options.backup = command.backup;
    options.preserveTimes = command.preserveTimes;
    options.skipExisting = command.skipExisting;
    options.sync = command.sync;
    FolderFlushes folders;
    options.folders = &folders;
    std::vector<PlannedRun> runs = plannedRuns(names.names, options.followSymlinks,
                                               !options.check && command.output == Command::Output::InPlace,
                                               command.backup);
    std::unique_ptr<Leftovers> leftovers;
    if (command.output == Command::Output::InPlace && !options.check) {
        std::vector<std::string> movies;
        movies.reserve(runs.size());
        for (const PlannedRun& run : runs)
            movies.push_back(options.followSymlinks ? followedName(run.name) : run.name);
        leftovers = std::make_unique<Leftovers>(movies);
        options.leftovers = leftovers.get();
    }
    // Where not even one run could open what it needs, every movie would
    // fail with the same "Too many open files": one line says it instead.
    if (const std::size_t free = freeDescriptors(), least = options.check ? 1 : 2; !runs.empty() && free < least) {
        const std::string line = "stagefit: the limit of open files (ulimit -n) leaves " + std::to_string(free) +
                                 (free == 1 ? " descriptor" : " descriptors") + "; a movie needs " +
                                 std::to_string(least) + "; nothing was changed";
        printLine(line.c_str());
        return 2;
    }
    if (runs.size() > 1) fitToDescriptors(settings, runs.size());
    // The pieces of a large zlib stream go to the cores the jobs may use:
    // the movie's own thread and one more a job.
    PieceWorkers pieceWorkers(settings.jobs > 1 ? settings.jobs - 1 : 0);
    options.limits.workers = &pieceWorkers;
    BatchOutlets outlets;
    // With -c the movie has standard output, and the trace goes to
    // standard error.
    outlets.out = quickStream(command.output == Command::Output::Stdout ? STDERR_FILENO : STDOUT_FILENO);
    outlets.outIsTerminal = isatty(outlets.out) == 1;
    outlets.errorLine = [](const char* line, bool alone) { printLine(line, alone); };
    // The progress line is for a person at a terminal who has not asked
    // for quiet.
    outlets.progressFd =
        !command.quiet && !command.noProgress && isatty(STDERR_FILENO) == 1 ? quickStream(STDERR_FILENO) : -1;
    outlets.stopRequested = [] { return stopRequested(); };
    outlets.resized = [] { return windowResized(); };
    const BatchEnd end = runBatch(
        std::move(runs), settings,
        [&options](const std::string& name, Trace& trace, PassProgress& progress) {
            return runMovie(name, options, trace, &progress);
        }, outlets);
    // The folders' entries of every movie put in place, before the call
    // ends, by a stop too.
    const std::vector<std::string> unflushed = folders.flush();
    for (const std::string& line : unflushed) printLine(line.c_str());
    if (end.stopSignal != 0) dieBy(end.stopSignal);
    return names.problems.empty() && unflushed.empty() ? end.status : 2;
}

}  // namespace

int runStagefit(int argc, char** argv) {
    const unsigned closedStreams = openStandardStreams();
    // The encoding of the terminal, from the environment, for the columns
    // that the progress line's characters take: LC_CTYPE alone, which
    // changes no other output (names are quoted as UTF-8 whatever the
    // locale; numbers, LC_NUMERIC, and messages, LC_MESSAGES, stay "C").
    if (const char* now = std::setlocale(LC_CTYPE, nullptr); now != nullptr && std::strcmp(now, "C") == 0)
        std::setlocale(LC_CTYPE, "");
    takeSignals();
    shareOneArena();
    int status = 2;
    // Memory may run out anywhere, reading the command line included: one
    // line and status 2, never an abort.
    try {
        status = runCall(argc, argv, closedStreams);
    } catch (const std::bad_alloc&) {
        printLine("stagefit: out of memory");
    } catch (const std::exception& e) {
        const std::string line = std::string("stagefit: ") + e.what();
        printLine(line.c_str());
    }
    restoreSignals();
    return status;
}

}  // namespace stagefit
