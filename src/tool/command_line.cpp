#include "tool/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <vector>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace stagefit {

Command readCommandLine(int argc, const char* const* argv) {
    Command command;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
    args.push_back(nullptr);
    enum { kCheck = 256, kFollow, kVersion };
    static const option kLong[] = {{"jobs", required_argument, nullptr, 'j'},
                                   {"quiet", no_argument, nullptr, 'q'},
                                   {"check", no_argument, nullptr, kCheck},
                                   {"follow-symlinks", no_argument, nullptr, kFollow},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, kVersion},
                                   {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    bool help = false, version = false, check = false;
    for (int c; (c = getopt_long(argc, args.data(), "j:qh", kLong, nullptr)) != -1;) {
        switch (c) {
            case 'j': command.jobs = static_cast<unsigned>(std::atoi(optarg)); break;
            case 'q': command.quiet = true; break;
            case kCheck: check = true; break;
            case kFollow: command.followSymlinks = true; break;
            case 'h': help = true; break;
            case kVersion: version = true; break;
            default:
                if (command.error.empty())
                    command.error = std::string("unrecognized option '") + args[static_cast<std::size_t>(optind - 1)] + "'";
        }
    }
    for (int i = optind; i < argc; ++i) command.files.emplace_back(args[static_cast<std::size_t>(i)]);
    if (help) command.action = Command::Action::Help;
    else if (version) command.action = Command::Action::Version;
    else if (!command.error.empty()) command.action = Command::Action::BadOption;
    else if (command.files.empty()) command.action = Command::Action::Usage;
    else command.action = check ? Command::Action::Check : Command::Action::Rewrite;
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
        case Command::Action::BadOption:
            std::fprintf(stderr, "stagefit: %s\nTry 'stagefit --help' for more information.\n", command.error.c_str());
            return 1;
        case Command::Action::Usage:
        case Command::Action::Rewrite:
        case Command::Action::Check:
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
