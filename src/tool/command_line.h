// What the command line asks for. Only the first argument can be an option
// (--help, -h, --version, or -- to end the options); every other first
// argument is the movie's file name, and further arguments are ignored.
#pragma once

#include <string>

namespace stagefit {

struct Command {
    enum class Action { Rewrite, Help, Version, Usage };
    Action action = Action::Usage;
    std::string file;  // the movie, for Rewrite
};

// Reads argv[1] (and argv[2] after "--"). No file name means Usage.
Command readCommandLine(int argc, const char* const* argv);

// The text of --help, and the line of --version ("stagefit X.Y.Z").
const std::string& helpText();
const std::string& versionLine();

// Prints what a Help, Version or Usage command prints on standard output
// (the usage line is argv[0] followed by " swf file") and returns the exit
// status: 0 for Help and Version, 1 for Usage, and 2, with one line on
// standard error, when standard output cannot be written.
int answerCommand(const Command& command, const char* program);

}  // namespace stagefit
