#pragma once

namespace stagefit {

// The whole program: `stagefit FILE` rewrites FILE in place and keeps the
// input as FILE.bak (`stagefit --help`, `-h` and `--version` print and
// return as tool/command_line.h says). Returns the exit status: 0 after a
// successful rewrite, 1 when no file name is given (the usage line goes to
// stdout), 2 when the run fails (one "stagefit: FILE: ..." line on stderr;
// FILE and any existing FILE.bak are then exactly as they were). Never
// throws.
int runStagefit(int argc, char** argv);

}  // namespace stagefit
