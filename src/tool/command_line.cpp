#include "tool/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace stagefit {

namespace {

// The most movies worked on at a time that -j accepts.
constexpr unsigned kMaxJobs = 4096;

// Every long option has a value of its own, above any character, so that
// getopt's optopt tells which long option an error is about and whether it
// was spelt short or long (-j and --jobs differ in their messages).
enum LongValue : int {
    kBackup = 0x100,
    kBest,
    kCheck,
    kFast,
    kFilesFrom,
    kFollowSymlinks,
    kForce,
    kHelp,
    kJobs,
    kLevel,
    kJson,
    kMaxSize,
    kNoClobber,
    kNoProgress,
    kNull,
    kOutput,
    kOutputDirFlat,
    kOutputDirMirror,
    kPreserveTimes,
    kQuiet,
    kRecursive,
    kSkipExisting,
    kStdout,
    kSuffix,
    kSync,
    kVerbose,
    kVersion,
};

const option kLongOptions[] = {
    {"backup", optional_argument, nullptr, kBackup},
    {"best", no_argument, nullptr, kBest},
    {"check", no_argument, nullptr, kCheck},
    {"fast", no_argument, nullptr, kFast},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"follow-symlinks", no_argument, nullptr, kFollowSymlinks},
    {"force", no_argument, nullptr, kForce},
    {"help", no_argument, nullptr, kHelp},
    {"jobs", required_argument, nullptr, kJobs},
    {"level", required_argument, nullptr, kLevel},
    {"json", no_argument, nullptr, kJson},
    {"max-size", required_argument, nullptr, kMaxSize},
    {"no-clobber", no_argument, nullptr, kNoClobber},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"null", no_argument, nullptr, kNull},
    {"output", required_argument, nullptr, kOutput},
    {"output-dir-flat", required_argument, nullptr, kOutputDirFlat},
    {"output-dir-mirror", required_argument, nullptr, kOutputDirMirror},
    {"preserve-times", no_argument, nullptr, kPreserveTimes},
    {"quiet", no_argument, nullptr, kQuiet},
    {"recursive", no_argument, nullptr, kRecursive},
    {"skip-existing", no_argument, nullptr, kSkipExisting},
    {"stdout", no_argument, nullptr, kStdout},
    {"suffix", required_argument, nullptr, kSuffix},
    {"sync", no_argument, nullptr, kSync},
    {"verbose", no_argument, nullptr, kVerbose},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt return ':' for a missing argument, apart
// from '?' for an unknown option. No '+' or '-': getopt permutes, so options
// may follow the names (unless POSIXLY_CORRECT is set, as for every GNU tool).
// -1 to -9 are levels, as gzip's; -0 is --null, as xargs's.
constexpr const char* kShortOptions = ":0123456789bcfhj:no:pqrS:v";

const char* longName(int value) {
    for (const option& o : kLongOptions)
        if (o.name != nullptr && o.val == value) return o.name;
    return "";
}

// Three pieces in one string, appended (GCC 12 warns, wrongly, of
// overlapping copies in chains of operator+ on string literals).
std::string concat(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

std::string shortName(int value) { return std::string(1, static_cast<char>(value)); }

// A long option not taken: "--name" or "--name=value" that is no option's
// name, or the start of several.
std::string unknownLongOption(std::string_view argument) {
    std::string_view name = argument.substr(2);
    name = name.substr(0, name.find('='));
    int starts = 0;
    for (const option& o : kLongOptions)
        if (o.name != nullptr && std::string_view(o.name).starts_with(name)) ++starts;
    if (starts > 1) return concat("option '", argument, "' is ambiguous");
    return concat("unrecognized option '", argument, "'");
}

// A non-negative decimal number up to kMaxJobs, digits only.
bool readJobs(std::string_view text, unsigned& jobs) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > kMaxJobs) return false;
    jobs = value;
    return true;
}

// A size in bytes: decimal digits, then nothing or one of K, M and G (KiB,
// MiB, GiB; a trailing "B" or "iB" allowed), at least 1 and at most what
// 64 bits hold.
bool readSize(std::string_view text, std::uint64_t& size) {
    const std::size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty()) return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + std::min(digits, text.size()), value);
    if (error != std::errc()) return false;
    std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
    int shift = 0;
    if (!unit.empty()) {
        const char c = unit.front();
        shift = c == 'K' || c == 'k' ? 10 : c == 'M' ? 20 : c == 'G' ? 30 : -1;
        unit.remove_prefix(1);
        if (shift < 0 || !(unit.empty() || unit == "B" || unit == "iB")) return false;
    }
    if (value == 0 || value > (UINT64_MAX >> shift)) return false;
    size = value << shift;
    return true;
}

}  // namespace

Command readCommandLine(int argc, const char* const* argv) {
    Command command;
    if (argc < 1 || argv == nullptr) return command;
    // getopt moves the names behind the options; it does so on a copy of the
    // pointers, and never writes to the strings themselves.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
    args.push_back(nullptr);

    // Of --help, --version and a bad option, the first on the line is
    // answered, as GNU tools answer each as they meet it: a name such as
    // -dash.swf that a shell's *.swf put first is a bad option (-d), not a
    // request for help that would end the call with success.
    Command::Action answer = Command::Action::Rewrite;
    bool check = false;
    int outputs = 0;  // -o, -c and the output folders given
    std::string error;  // the first bad option's
    // The backup options: any of them asks for backups as the GNU tools
    // make them, the environment read then too.
    bool backupAsked = false;
    const char* control = nullptr;  // --backup's CONTROL
    const char* suffix = nullptr;   // --suffix's
    const auto fail = [&error, &answer](std::string_view before, std::string_view what, std::string_view after) {
        if (answer != Command::Action::Rewrite) return;
        answer = Command::Action::BadOption;
        error = concat(before, what, after);
    };

    optind = 0;  // glibc starts afresh, so the reading can be done again
    opterr = 0;  // the messages are worded below
    for (;;) {
        const int value = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr);
        if (value == -1) break;
        switch (value) {
            case 'h':
            case kHelp:
                if (answer == Command::Action::Rewrite) answer = Command::Action::Help;
                break;
            case kVersion:
                if (answer == Command::Action::Rewrite) answer = Command::Action::Version;
                break;
            case 'q':
            case kQuiet:
                command.quiet = true;
                break;
            case 'v':
            case kVerbose:
                command.verbose = true;
                break;
            case kJson:
                command.json = true;
                break;
            case kNoProgress:
                command.noProgress = true;
                break;
            case kCheck:
                check = true;
                break;
            case kFollowSymlinks:
                command.followSymlinks = true;
                break;
            case kSync:
                command.sync = true;
                break;
            case 'n':
            case kNoClobber:
            case kSkipExisting:
                command.skipExisting = true;
                break;
            case 'p':
            case kPreserveTimes:
                command.preserveTimes = true;
                break;
            case 'r':
            case kRecursive:
                command.recursive = true;
                break;
            case kFilesFrom:
                command.filesFrom.emplace_back(optarg);
                break;
            case '0':
            case kNull:
                command.null = true;
                break;
            case 'f':
            case kForce:
                command.force = true;
                break;
            case 'o':
            case kOutput:
            case 'c':
            case kStdout:
            case kOutputDirMirror:
            case kOutputDirFlat: {
                const Command::Output output = value == 'o' || value == kOutput ? Command::Output::File
                                               : value == 'c' || value == kStdout ? Command::Output::Stdout
                                               : value == kOutputDirMirror        ? Command::Output::MirrorDir
                                                                                  : Command::Output::FlatDir;
                // The same one again is taken, the last value winning; two
                // different ones are a usage error.
                if (outputs++ > 0 && output != command.output)
                    fail("only one of -o, -c, --output-dir-mirror and --output-dir-flat may be given", "", "");
                command.output = output;
                command.outputPath = output == Command::Output::Stdout ? "" : optarg;
                if (output != Command::Output::Stdout && command.outputPath.empty())
                    fail("option '", value == 'o' ? "-o" : concat("--", longName(value), ""), "' needs a name");
                break;
            }
            case 'j':
            case kJobs:
                if (!readJobs(optarg, command.jobs))
                    fail("invalid number of jobs: '", optarg, "'");
                break;
            case 'b':
            case kBackup:
                backupAsked = true;
                if (optarg != nullptr) control = optarg;
                break;
            case 'S':
            case kSuffix:
                backupAsked = true;
                suffix = optarg;
                if (!isBackupSuffix(optarg)) fail("invalid suffix '", optarg, "': it may be neither empty nor hold '/'");
                break;
            case kMaxSize:
                if (!readSize(optarg, command.maxSize)) fail("invalid size: '", optarg, "'");
                break;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                command.level = value - '0';
                break;
            case kFast:
                command.level = 1;
                break;
            case kBest:
                command.level = 9;
                break;
            case kLevel:
                // One digit, 1 to 9; the last level given wins, as gzip's.
                if (optarg[0] < '1' || optarg[0] > '9' || optarg[1] != '\0')
                    fail("invalid compression level: '", optarg, "' (1 to 9)");
                else
                    command.level = optarg[0] - '0';
                break;
            case ':':
                if (optopt >= 0x100)
                    fail("option '--", longName(optopt), "' requires an argument");
                else
                    fail("option requires an argument -- '", shortName(optopt), "'");
                break;
            default:  // '?'
                if (optopt == 0)
                    fail(unknownLongOption(args[static_cast<std::size_t>(optind - 1)]), "", "");
                else if (optopt >= 0x100)
                    fail("option '--", longName(optopt), "' doesn't allow an argument");
                else
                    fail("invalid option -- '", shortName(optopt), "'");
                break;
        }
    }
    for (int i = optind; i < argc; ++i) command.files.emplace_back(args[static_cast<std::size_t>(i)]);
    if (backupAsked) {
        // As the GNU tools read them: CONTROL, else VERSION_CONTROL when it
        // is not empty, else existing; the suffix given, else
        // SIMPLE_BACKUP_SUFFIX when it can end a name, else ".bak".
        const char* fromEnvironment = std::getenv("VERSION_CONTROL");
        const bool given = control != nullptr;
        if (!given && fromEnvironment != nullptr && *fromEnvironment != '\0') control = fromEnvironment;
        command.backup.control = BackupChoice::Control::Existing;
        bool ambiguous = false;
        if (control != nullptr && !readBackupControl(control, command.backup.control, ambiguous))
            fail(ambiguous ? "ambiguous backup type '" : "invalid backup type '", control,
                 concat(given ? "'" : "' in VERSION_CONTROL", "; valid: ", backupControlWords()));
        const char* simple = std::getenv("SIMPLE_BACKUP_SUFFIX");
        if (suffix == nullptr && simple != nullptr && isBackupSuffix(simple)) suffix = simple;
        if (suffix != nullptr) command.backup.suffix = suffix;
    }
    command.check = check;
    if (check && command.output != Command::Output::InPlace)
        fail("--check writes no movie: it takes no -o, -c, --output-dir-mirror or --output-dir-flat", "", "");
    if (command.json && command.output == Command::Output::Stdout)
        fail("--json writes its records to standard output, which -c gives the movie", "", "");
    if (command.skipExisting && command.force)
        fail("--skip-existing (-n) and -f (--force) contradict each other", "", "");
    if (command.skipExisting && (command.output == Command::Output::InPlace || command.output == Command::Output::Stdout))
        fail("--skip-existing (-n) is for outputs that are files: -o, --output-dir-mirror, --output-dir-flat", "", "");
    const bool fromStdin = std::find(command.filesFrom.begin(), command.filesFrom.end(), "-") != command.filesFrom.end();
    for (const std::string& name : command.files) {
        if (name != "-") continue;
        if (command.output != Command::Output::File && command.output != Command::Output::Stdout && !check)
            fail("the movie '-' (standard input) goes only to -o FILE or -c", "", "");
        else if (fromStdin)
            fail("standard input cannot hold both the names (--files-from=-) and the movie '-'", "", "");
        break;
    }

    if (answer != Command::Action::Rewrite) {
        command.action = answer;
        command.error = std::move(error);
    } else if (command.files.empty() && command.filesFrom.empty()) {
        command.action = Command::Action::Usage;
    } else {
        command.action = check ? Command::Action::Check : Command::Action::Rewrite;
    }
    return command;
}

const std::string& helpText() {
    static const std::string text =
        "Usage: stagefit [OPTION]... MOVIE...\n"
        "Rewrite each SWF movie (FWS, CWS, ZWS; written back in its own form) so that\n"
        "every DefineShape3 shape covers the whole stage: frame rectangle and bounds\n"
        "with 16-bit fields, canonical tag headers, FileLength set to the new size.\n"
        "In place the original is kept as MOVIE.bak; -o, -c, output folders leave it.\n"
        "\n"
        "  -j, --jobs=N           work on up to N movies at a time; 0 (default): 1 a CPU\n"
        "  -q, --quiet            print no trace nor progress; warnings and errors do\n"
        "      --no-progress      show no progress line on a terminal's stderr\n"
        "  -v, --verbose          a line per movie on stderr: what became of it\n"
        "      --json             a JSON record per movie on stdout, not the trace\n"
        "      --max-size=SIZE    refuse movies over SIZE bytes (FileLength); K, M, G\n"
        "      --check            change nothing; list the movies that would change\n"
        "  -0, --null             names end with NUL: --check's, and --files-from's\n"
        "  -r, --recursive        take every *.swf file in the folders named, and below\n"
        "      --files-from=FILE  take the names in FILE (- for stdin), one a line\n"
        "      --follow-symlinks  rewrite where a symbolic link leads; keep the link\n"
        "  -b, --backup[=CONTROL] keep the original as none (off), simple (never:\n"
        "                         replaced), numbered (t: MOVIE.~N~) or existing (nil)\n"
        "  -S, --suffix=SUFFIX    a simple backup's suffix, not .bak (asks for -b)\n"
        "  -p, --preserve-times   the new movie keeps the movie's atime and mtime\n"
        "  -o, --output=FILE      write the new movie to FILE (one movie)\n"
        "  -c, --stdout           write the new movie to stdout (one; MOVIE - is stdin)\n"
        "      --output-dir-mirror=DIR  write each new movie to DIR/MOVIE\n"
        "      --output-dir-flat=DIR    write each new movie to DIR/its base name\n"
        "  -f, --force            overwrite an output that exists; a terminal is taken\n"
        "  -n, --skip-existing    skip a movie whose output exists (--no-clobber)\n"
        "      --sync             flush each new movie to disk before it takes its name\n"
        "  -1 ... -9, --level=N   compress CWS/ZWS again from --fast (1) to --best (9)\n"
        "  -h, --help             print this help and exit\n"
        "      --version          print the version and exit\n"
        "\n"
        "The trace goes to stdout (stderr with -c), one block a movie (\"==> MOVIE <==\")\n"
        "in the order named; warnings and errors to stderr (\"stagefit: MOVIE: ...\").\n"
        "A movie that fails is left as it was. Write \"stagefit -- *.swf\".\n"
        "Exit status: 0 done (or --help, --version), 1 usage error, 2 a movie failed;\n"
        "with --check: 0 none would change, 1 some would, 2 trouble.\n"
        "\n"
        "The manual: man stagefit\n";
    return text;
}

const std::string& versionLine() {
    static const std::string line = "stagefit " STAGEFIT_VERSION "\n";
    return line;
}

int usageError(const Command& command, const std::string& error) {
    std::fprintf(stderr, "stagefit: %s\nTry 'stagefit --help' for more information.\n", error.c_str());
    std::fflush(stderr);
    return command.check ? 2 : 1;
}

int answerCommand(const Command& command, const char* program) {
    if (command.action == Command::Action::BadOption) return usageError(command, command.error);
    std::string text;
    int status = 0;
    switch (command.action) {
        case Command::Action::Help:
            text = helpText();
            break;
        case Command::Action::Version:
            text = versionLine();
            break;
        default:  // Usage; the movies of Rewrite and Check are the driver's
            text = std::string(program != nullptr ? program : "stagefit") + " swf file\n";
            status = command.check ? 2 : 1;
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
