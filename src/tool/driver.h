#pragma once

namespace stagefit {

// The whole program: `stagefit [OPTION]... MOVIE...` rewrites each movie in
// place and keeps its original as MOVIE.bak (tool/command_line.h says what
// the options and the answers to --help and --version are). Returns the exit
// status: 0 when every movie was rewritten (or left as it was, having nothing
// to change and a backup already), 1 for a usage error (the usage line goes
// to stdout, a bad option's two lines to stderr), 2 when any movie failed
// (one "stagefit: MOVIE: ..." line on stderr; MOVIE and any existing
// MOVIE.bak are then exactly as they were). With --check: 0 none would
// change, 1 some would, 2 any could not be read. On SIGINT, SIGTERM or
// SIGHUP it settles the runs and ends the process by that signal. Never
// throws.
int runStagefit(int argc, char** argv);

}  // namespace stagefit
