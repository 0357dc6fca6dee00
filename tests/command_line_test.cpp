// The options of the command line: what each first argument asks for, and
// the built binary's answer to each, run in a temporary folder.
#include "tool/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using stagefit::Command;
using testsupport::Bytes;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

using Action = Command::Action;

const char* const kExampleTrace =
    "Size: 35\nTag: 32 len=11\nTag: 1 len=0\nTag: 0 len=0\n400,300\n120,220\n400,300\nSave size:41\n";
const std::string kVersionLine = "stagefit " STAGEFIT_PROJECT_VERSION "\n";
const std::string kUsageLine = std::string(STAGEFIT_BIN) + " swf file\n";

struct Reading {
    const char* name;
    std::vector<const char*> args;  // after argv[0]
    Action action;
    std::string file;
};
void PrintTo(const Reading& row, std::ostream* os) { *os << row.name; }

const Reading kReadings[] = {
    {"Nothing", {}, Action::Usage, ""},
    {"Movie", {"movie.swf"}, Action::Rewrite, "movie.swf"},
    {"Help", {"--help"}, Action::Help, ""},
    {"ShortHelp", {"-h"}, Action::Help, ""},
    {"Version", {"--version"}, Action::Version, ""},
    {"HelpBeforeAMovie", {"--help", "movie.swf"}, Action::Help, ""},
    {"OptionAfterTheMovie", {"movie.swf", "--help"}, Action::Rewrite, "movie.swf"},
    {"EndOfOptionsAlone", {"--"}, Action::Usage, ""},
    {"EndOfOptionsThenDashName", {"--", "--odd.swf"}, Action::Rewrite, "--odd.swf"},
    {"EndOfOptionsThenHelpName", {"--", "-h"}, Action::Rewrite, "-h"},
    {"EndOfOptionsTwice", {"--", "--"}, Action::Rewrite, "--"},
    {"DashName", {"-x.swf"}, Action::Rewrite, "-x.swf"},
    {"UnknownLongOption", {"--foo"}, Action::Rewrite, "--foo"},
    {"LoneDash", {"-"}, Action::Rewrite, "-"},
    {"EmptyName", {""}, Action::Rewrite, ""},
    {"VersionWithASuffix", {"--versions"}, Action::Rewrite, "--versions"},
};

class CommandLineReading : public ::testing::TestWithParam<Reading> {};

TEST_P(CommandLineReading, TakesOnlyTheFirstArgumentAsAnOption) {
    const Reading& c = GetParam();
    std::vector<const char*> argv{"stagefit"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    const Command command = stagefit::readCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.files.empty() ? std::string() : command.files.front(), c.file);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineReading, ::testing::ValuesIn(kReadings), testsupport::ByName());

// The folder whole: every file with its bytes.
std::map<std::string, Bytes> contents(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out[entry.path().filename()] = readFile(entry.path());
    return out;
}

// The binary run in a folder holding the example movie under each of
// `movies`: its status, outputs, and the folder afterwards, in which only
// `rewritten` (when given) has changed, with its backup beside it.
struct Invocation {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> movies;
    int status;
    std::string out;
    std::string err;
    std::string rewritten;
};
void PrintTo(const Invocation& row, std::ostream* os) { *os << row.name; }

std::vector<Invocation> invocations() {
    return {
        {"Help", {"--help"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"ShortHelp", {"-h"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"Version", {"--version"}, {"movie.swf"}, 0, kVersionLine, "", ""},
        {"HelpBeforeAMovie", {"--help", "movie.swf"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"HelpAfterTheMovie", {"movie.swf", "--help"}, {"movie.swf"}, 0, kExampleTrace, "", "movie.swf"},
        {"EndOfOptionsAlone", {"--"}, {"movie.swf"}, 1, kUsageLine, "", ""},
        {"EndOfOptionsThenDashName", {"--", "--odd.swf"}, {"--odd.swf", "movie.swf"}, 0, kExampleTrace, "",
         "--odd.swf"},
        {"EndOfOptionsThenHelpName", {"--", "-h"}, {"-h"}, 0, kExampleTrace, "", "-h"},
        {"DashName", {"-x.swf"}, {"-x.swf"}, 0, kExampleTrace, "", "-x.swf"},
        {"UnknownLongOptionIsAName", {"--foo"}, {"movie.swf"}, 2, "",
         "stagefit: --foo: cannot open it: No such file or directory\n", ""},
    };
}

class CommandLineRun : public ::testing::TestWithParam<Invocation> {};

TEST_P(CommandLineRun, AnswersAndTouchesOnlyTheNamedMovie) {
    const Invocation& c = GetParam();
    TempDir dir;
    for (const std::string& movie : c.movies) writeFile(dir / movie, exampleMovie());
    std::map<std::string, Bytes> expected = contents(dir.path());
    if (!c.rewritten.empty()) {
        expected[c.rewritten] = exampleOutput();
        expected[c.rewritten + ".bak"] = exampleMovie();
    }
    const auto run = runTool(c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(contents(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRun, ::testing::ValuesIn(invocations()), testsupport::ByName());

// The help fits a terminal, says how the tool is called and where the
// manual is, and is the same for both spellings.
TEST(CommandLine, HelpIsShortAndPointsToTheManual) {
    const std::string& help = stagefit::helpText();
    const auto lines = testsupport::splitLines(help);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(help.back(), '\n');
    EXPECT_EQ(lines.front().rfind("Usage: stagefit ", 0), 0U) << lines.front();
    EXPECT_LE(lines.size(), 24U);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80U) << line;
    EXPECT_NE(help.find("man stagefit"), std::string::npos);
}

TEST(CommandLine, VersionIsTheProjectsThreeNumbers) {
    EXPECT_EQ(stagefit::versionLine(), kVersionLine);
    EXPECT_TRUE(::testing::internal::RE::FullMatch(stagefit::versionLine(), "stagefit [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// Runs the binary with `args` and its standard output on /dev/full, where
// every write fails with ENOSPC; returns its status and standard error.
std::pair<int, std::string> runIntoAFullDevice(const std::vector<std::string>& args) {
    TempDir dir;
    const fs::path errFile = dir / "err";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int full = open("/dev/full", O_WRONLY);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (full < 0 || err < 0 || dup2(full, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
        std::vector<std::string> copies{STAGEFIT_BIN};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    const Bytes err = readFile(errFile);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), std::string(err.begin(), err.end())};
}

TEST(CommandLine, AnswerThatCannotBeWrittenFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--version"}, {}, {"--"}}) {
        SCOPED_TRACE(args.empty() ? "no argument" : args.front());
        const auto [status, err] = runIntoAFullDevice(args);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err, "stagefit: cannot write to standard output: No space left on device\n");
    }
}

}  // namespace
