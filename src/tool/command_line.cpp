#include "tool/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace stagefit {

Command readCommandLine(int argc, const char* const* argv) {
    Command command;
    if (argc < 2 || argv[1] == nullptr) return command;
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") {
        command.action = Command::Action::Help;
    } else if (first == "--version") {
        command.action = Command::Action::Version;
    } else if (first == "--") {
        if (argc >= 3 && argv[2] != nullptr) {
            command.action = Command::Action::Rewrite;
            command.file = argv[2];
        }
    } else {
        command.action = Command::Action::Rewrite;
        command.file = argv[1];
    }
    return command;
}

const std::string& helpText() {
    static const std::string text =
        "Usage: stagefit [--] MOVIE.swf\n"
        "       stagefit --help | -h | --version\n"
        "\n"
        "Rewrites one SWF movie in place (uncompressed, or compressed with zlib or LZMA)\n"
        "so that every DefineShape3 shape covers the whole stage: the frame rectangle\n"
        "and every DefineShape3's bounds are stored with 16-bit fields, every tag gets\n"
        "a canonical record header, and FileLength is set to the new size. The original\n"
        "is kept as MOVIE.swf.bak; a run that fails changes no file.\n"
        "\n"
        "Standard output gets a trace, one line per event: Size:, one Tag: line per tag,\n"
        "the new frame rectangle, each DefineShape3's old and new bounds, Save size:.\n"
        "Errors and warnings go to standard error as \"stagefit: MOVIE.swf: message\".\n"
        "\n"
        "Exit status: 0 the movie was rewritten, 1 no file name was given,\n"
        "2 the run failed.\n"
        "\n"
        "-- ends the options, for a movie whose name starts with a dash.\n"
        "The manual: man stagefit\n";
    return text;
}

const std::string& versionLine() {
    static const std::string line = "stagefit " STAGEFIT_VERSION "\n";
    return line;
}

int answerCommand(const Command& command, const char* program) {
    std::string text;
    int status = 0;
    switch (command.action) {
        case Command::Action::Help:
            text = helpText();
            break;
        case Command::Action::Version:
            text = versionLine();
            break;
        case Command::Action::Usage:
        case Command::Action::Rewrite:
            text = std::string(program != nullptr ? program : "stagefit") + " swf file\n";
            status = 1;
            break;
    }
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) == 0 && written) return status;
    std::fprintf(stderr, "stagefit: cannot write to standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    std::fflush(stderr);
    return 2;
}

}  // namespace stagefit
