// What the command line asks for: `stagefit [OPTION]... MOVIE...`, read with
// getopt_long as GNU tools read theirs. Options may stand before or after the
// names; `--` ends them, so a movie whose name starts with a dash is named
// with `--` or as ./-x.swf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/backup.h"

namespace stagefit {

struct Command {
    // Rewrite: every movie in `files`. Check: --check, the same names.
    // Usage: no movie named. BadOption: an unknown option, a missing or bad
    // argument; `error` says which, as getopt words it.
    enum class Action { Rewrite, Check, Help, Version, Usage, BadOption };
    Action action = Action::Usage;
    std::vector<std::string> files;  // in the order given, duplicates kept
    unsigned jobs = 0;               // -j N, --jobs=N; 0: one per online CPU
    bool quiet = false;              // -q, --quiet: no trace
    bool verbose = false;            // -v, --verbose: a line per movie on stderr
    bool noProgress = false;         // --no-progress: no progress line (nor -q's)
    bool json = false;               // --json: a record per movie on stdout, no trace
    bool followSymlinks = false;     // --follow-symlinks
    bool sync = false;               // --sync: each new movie on the disk before it takes its name
    bool preserveTimes = false;      // -p, --preserve-times: the new movie keeps the movie's times
    std::uint64_t maxSize = 0;       // --max-size=SIZE; 0: no limit of the user's
    int level = 0;                   // -1 ... -9, --level=N, --fast, --best; 0: the default
    std::string error;               // for BadOption, without "stagefit: "
    // --check was given, whatever the action: its usage errors exit 2.
    bool check = false;

    // Where names come from, besides the command line.
    bool recursive = false;              // -r, --recursive: folders named are walked
    std::vector<std::string> filesFrom;  // --files-from=FILE ("-": standard input), in order
    bool null = false;                   // -0, --null: names end with NUL, read and printed

    // Where each new movie goes: in place (MOVIE, MOVIE.bak), or elsewhere
    // with the original untouched and no backup.
    enum class Output { InPlace, File, Stdout, MirrorDir, FlatDir };
    Output output = Output::InPlace;
    std::string outputPath;  // -o FILE, --output-dir-mirror=DIR, --output-dir-flat=DIR
    bool force = false;      // -f, --force: overwrite an output, accept a terminal
    // -n, --no-clobber, --skip-existing: a movie whose file output exists is
    // skipped (only with -o and the output folders; not with -f).
    bool skipExisting = false;

    // How the original of a movie rewritten in place is kept: -b,
    // --backup[=CONTROL], -S, --suffix=SUFFIX, and VERSION_CONTROL and
    // SIMPLE_BACKUP_SUFFIX when one of those is given (NAME.bak, replaced,
    // whatever the environment holds, when none is). Outputs elsewhere
    // make no backup whatever it says.
    BackupChoice backup;
};

// Reads the whole argument vector. The first of --help, --version and a bad
// option on the line wins over everything else; then no name at all is
// Usage.
Command readCommandLine(int argc, const char* const* argv);

// The text of --help, and the line of --version ("stagefit X.Y.Z").
const std::string& helpText();
const std::string& versionLine();

// Prints what a Help, Version, Usage or BadOption command prints and returns
// the exit status: Help and Version print on standard output and return 0;
// Usage prints argv[0] followed by " swf file" on standard output and
// returns 1; BadOption prints "stagefit: <error>" and "Try 'stagefit --help'
// for more information." on standard error and returns 1. Returns 2, with
// one line on standard error, when standard output cannot be written. With
// --check on the line, a usage error returns 2, as diff's trouble does.
int answerCommand(const Command& command, const char* program);

// A usage error found once the names are known (-o or -c with more than
// one movie): "stagefit: <error>" and the line that points to --help on
// standard error; returns 1, or 2 with --check.
int usageError(const Command& command, const std::string& error);

}  // namespace stagefit
