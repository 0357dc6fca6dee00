// The command line: what each argument vector asks for, and the built
// binary's answer to the commands it answers itself, run in a temporary
// folder.
#include "tool/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

// The whole standard output expected from a run that rewrites the example movie. CommandLineRun
// compares it byte for byte, so a change to the trace's wording, numbers or line ends must be made
// here as well.
const char* const kExampleTrace =
    "Size: 35\nTag: 32 len=11\nTag: 1 len=0\nTag: 0 len=0\n400,300\n120,220\n400,300\nSave size:41\n";
// The literals are joined by the compiler, so STAGEFIT_PROJECT_VERSION has to be a quoted string
// and not a bare number.
const std::string kVersionLine = "stagefit " STAGEFIT_PROJECT_VERSION "\n";
// The usage line names the program by the path it was started with, STAGEFIT_BIN, whereas error
// lines start with the plain word stagefit. The rows below expect it on standard output although
// the status is not 0.
const std::string kUsageLine = std::string(STAGEFIT_BIN) + " swf file\n";
// Second line of the answer to a bad option. It follows the "stagefit: ..." message on standard
// error and is never expected on standard output.
const std::string kTryHelp = "Try 'stagefit --help' for more information.\n";

// Gives the reading an argument vector shaped as main() would get it: program name first, null
// pointer last. The pointers borrow the characters of `args`, so those strings must stay alive and
// unchanged until the call returns.
Command readArgs(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"stagefit"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The closing null is in the vector but not in the count. For {"-q", "a.swf"} the vector holds
    // four pointers and the count passed is 3.
    argv.push_back(nullptr);
    return stagefit::readCommandLine(static_cast<int>(argv.size() - 1), argv.data());
}

// Compares field by field with EXPECT, not ASSERT, so one failing row shows all its differing
// fields at once. A field added to Command needs a line here, or the readings will not notice a
// wrong value in it.
void expectSame(const Command& got, const Command& expected) {
    EXPECT_EQ(got.action, expected.action);
    EXPECT_EQ(got.files, expected.files);
    EXPECT_EQ(got.jobs, expected.jobs);
    EXPECT_EQ(got.quiet, expected.quiet);
    EXPECT_EQ(got.followSymlinks, expected.followSymlinks);
    EXPECT_EQ(got.maxSize, expected.maxSize);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.check, expected.check);
    EXPECT_EQ(got.recursive, expected.recursive);
    EXPECT_EQ(got.filesFrom, expected.filesFrom);
    EXPECT_EQ(got.null, expected.null);
    EXPECT_EQ(got.output, expected.output);
    EXPECT_EQ(got.outputPath, expected.outputPath);
    EXPECT_EQ(got.force, expected.force);
    EXPECT_EQ(got.sync, expected.sync);
    EXPECT_EQ(got.level, expected.level);
    EXPECT_EQ(got.verbose, expected.verbose);
    EXPECT_EQ(got.json, expected.json);
    EXPECT_EQ(got.skipExisting, expected.skipExisting);
    EXPECT_EQ(got.preserveTimes, expected.preserveTimes);
    EXPECT_EQ(got.noProgress, expected.noProgress);
}

// One row of the reading table: a command line and the Command it must give. `expected` is
// complete, not partial: a field the row does not set must come out with Command's default.
struct Reading {
    std::string name;
    std::vector<std::string> args;  // after argv[0]
    Command expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Reading. Without it a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const Reading& row, std::ostream* os) { *os << row.name; }

// A command to expect, built up from its action and names.
class Expect {
public:
    // Sets `check` along with the action, since a line that ends as Action::Check has had --check
    // read. The reverse does not hold: a line with --check can end as Usage or BadOption, and such
    // rows call check() themselves. Every field not named here keeps Command's default.
    explicit Expect(Action action, std::vector<std::string> files = {}) {
        command_.action = action;
        command_.files = std::move(files);
        command_.check = action == Action::Check;
    }
    // For rows where --check was read but the action is something else. {"--check", "--foo",
    // "a.swf"} ends as BadOption with `check` still true, and the binary needs that flag to answer
    // with status 2 instead of 1.
    Expect& check() {
        command_.check = true;
        return *this;
    }
    Expect& recursive() {
        command_.recursive = true;
        return *this;
    }
    // Replaces the whole list, so a row passes all its lists in one call, in the order of the
    // command line: --files-from b, then --files-from=-, is {"b", "-"}. The lists are kept by name
    // only; movies named directly stay in `files`.
    Expect& filesFrom(std::vector<std::string> lists) {
        command_.filesFrom = std::move(lists);
        return *this;
    }
    Expect& null() {
        command_.null = true;
        return *this;
    }
    // The path is left out for Output::Stdout, which has none. Two kinds of destination on one
    // line are an error, yet the last one read is still expected in the fields: -c -o x.swf gives
    // Output::File and x.swf next to the error text. The same kind given twice is no error, and
    // the later name wins.
    Expect& output(Command::Output output, std::string path = "") {
        command_.output = output;
        command_.outputPath = std::move(path);
        return *this;
    }
    Expect& force() {
        command_.force = true;
        return *this;
    }
    // Rows with --jobs=0 do not call this: a zero puts back Command's default, even after an
    // earlier -j5. Other accepted values go up to 4096.
    Expect& jobs(unsigned n) {
        command_.jobs = n;
        return *this;
    }
    // Does not clear `verbose`: the two are separate flags, and -qv expects both to be true.
    Expect& quiet() {
        command_.quiet = true;
        return *this;
    }
    Expect& followSymlinks() {
        command_.followSymlinks = true;
        return *this;
    }
    Expect& sync() {
        command_.sync = true;
        return *this;
    }
    Expect& verbose() {
        command_.verbose = true;
        return *this;
    }
    Expect& json() {
        command_.json = true;
        return *this;
    }
    // The rows that call this also name an output file, because -n on a movie rewritten in place
    // is answered as a bad option.
    Expect& skipExisting() {
        command_.skipExisting = true;
        return *this;
    }
    Expect& preserveTimes() {
        command_.preserveTimes = true;
        return *this;
    }
    Expect& noProgress() {
        command_.noProgress = true;
        return *this;
    }
    // Takes the number of bytes after the suffix has been applied, so 2K on the command line is
    // 2048 here.
    Expect& maxSize(std::uint64_t n) {
        command_.maxSize = n;
        return *this;
    }
    Expect& level(int n) {
        command_.level = n;
        return *this;
    }
    // Sets the text alone and leaves the action as it was. badOption() is the way to get both
    // together.
    Expect& error(std::string text) {
        command_.error = std::move(text);
        return *this;
    }
    // Implicit on purpose: it lets a chain of calls stand directly where a Reading wants its
    // Command. It hands out a copy, so the row does not depend on the temporary Expect, which is
    // gone at the end of the expression.
    operator Command() const { return command_; }

private:
    Command command_;
};

// The error text is the bare message, without the "stagefit: " in front and the --help hint
// behind, which appear only in the binary's own output. Returned by value so that a row can go on
// to add the options that were read in the same line.
Expect badOption(std::string error, std::vector<std::string> files = {}) {
    return Expect(Action::BadOption, std::move(files)).error(std::move(error));
}

// Builds the fixed rows first and then appends generated ones. Generated names contain the number
// of rows so far, which keeps them distinct but also means that a new fixed row renames the
// generated tests after it.
std::vector<Reading> readings() {
    // A bad option or --help settles the action but does not stop the reading, so these rows still
    // expect the names and flags found later. For example "-help" is read as h, e, l, p: h settles
    // on Help, e and l are unknown but come too late to matter, and p still sets preserveTimes. In
    // "-x.swf" the x is the error that is told, and the final f still sets force.
    std::vector<Reading> rows = {
        // Names, and where the options may stand.
        {"Nothing", {}, Expect(Action::Usage)},
        {"Movie", {"movie.swf"}, Expect(Action::Rewrite, {"movie.swf"})},
        {"MoviesInOrderDuplicatesKept",
         {"b.swf", "a.swf", "b.swf", "./b.swf"},
         Expect(Action::Rewrite, {"b.swf", "a.swf", "b.swf", "./b.swf"})},
        {"OptionsBeforeNames",
         {"-q", "--follow-symlinks", "--sync", "a.swf", "b.swf"},
         Expect(Action::Rewrite, {"a.swf", "b.swf"}).quiet().followSymlinks().sync()},
        // Each of these asks for its own thing alone.
        {"NoClobberShort", {"-n", "a.swf", "-o", "out.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf").skipExisting()},
        {"NoClobberLong", {"--no-clobber", "a.swf", "-o", "out.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf").skipExisting()},
        {"SkipExisting", {"--skip-existing", "a.swf", "-o", "out.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf").skipExisting()},
        {"PreserveTimesShort", {"-p", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).preserveTimes()},
        {"PreserveTimesLong", {"--preserve-times", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).preserveTimes()},
        {"NoProgress", {"--no-progress", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).noProgress()},
        {"NoClobberAndPreserveTimes", {"-np", "a.swf", "-o", "out.swf"},
         Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf").skipExisting().preserveTimes()},
        {"OptionsAmongAndAfterNames",
         {"a.swf", "-j", "2", "b.swf", "--check", "c.swf", "--quiet"},
         Expect(Action::Check, {"a.swf", "b.swf", "c.swf"}).jobs(2).quiet()},
        {"OptionsWithoutName",
         {"-q", "--check", "-j2", "--follow-symlinks"},
         Expect(Action::Usage).jobs(2).quiet().followSymlinks().check()},
        {"LoneDashInPlace", {"-"}, badOption("the movie '-' (standard input) goes only to -o FILE or -c", {"-"})},
        {"LoneDashToStandardOutput", {"-c", "-"}, Expect(Action::Rewrite, {"-"}).output(Command::Output::Stdout)},
        {"LoneDashToAFile", {"-", "-o", "x.swf"}, Expect(Action::Rewrite, {"-"}).output(Command::Output::File, "x.swf")},
        {"LoneDashChecked", {"--check", "-"}, Expect(Action::Check, {"-"})},
        {"LoneDashAndNamesFromStandardInput",
         {"-c", "--files-from=-", "-"},
         badOption("standard input cannot hold both the names (--files-from=-) and the movie '-'", {"-"})
             .output(Command::Output::Stdout)
             .filesFrom({"-"})},
        {"EmptyName", {""}, Expect(Action::Rewrite, {""})},
        {"DotSlashDashName", {"./-x.swf"}, Expect(Action::Rewrite, {"./-x.swf"})},
        // --
        {"EndOfOptionsAlone", {"--"}, Expect(Action::Usage)},
        {"EndOfOptionsThenDashNames",
         {"--", "-odd.swf", "--check", "-h"},
         Expect(Action::Rewrite, {"-odd.swf", "--check", "-h"})},
        {"EndOfOptionsAfterNames",
         {"a.swf", "-q", "b.swf", "--", "--version", "c.swf"},
         Expect(Action::Rewrite, {"a.swf", "b.swf", "--version", "c.swf"}).quiet()},
        {"EndOfOptionsTwice", {"--", "--"}, Expect(Action::Rewrite, {"--"})},
        // Every spelling of the jobs.
        {"JobsShortApart", {"-j", "3", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(3)},
        {"JobsShortJoined", {"-j3", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(3)},
        {"JobsLongEquals", {"--jobs=3", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(3)},
        {"JobsLongApart", {"--jobs", "3", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(3)},
        {"JobsAbbreviated", {"--jo=3", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(3)},
        {"JobsLastWins", {"--jobs=7", "-j", "2", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(2)},
        {"JobsZeroAfterOthers", {"-j5", "--jobs=0", "a.swf"}, Expect(Action::Rewrite, {"a.swf"})},
        {"JobsMost", {"-j4096", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(4096)},
        {"JobsLeadingZeros", {"-j0012", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(12)},
        {"JobsArgumentLooksLikeAName", {"-j", "-5", "a.swf"}, badOption("invalid number of jobs: '-5'", {"a.swf"})},
        // Names from folders and lists.
        {"Recursive", {"-r", "movies"}, Expect(Action::Rewrite, {"movies"}).recursive()},
        {"RecursiveLong", {"movies", "--recursive"}, Expect(Action::Rewrite, {"movies"}).recursive()},
        {"FilesFromAloneIsNoUsageError", {"--files-from=list"}, Expect(Action::Rewrite).filesFrom({"list"})},
        {"FilesFromEachInOrder",
         {"--files-from", "b", "a.swf", "--files-from=-"},
         Expect(Action::Rewrite, {"a.swf"}).filesFrom({"b", "-"})},
        {"NullShort", {"-0", "--check", "--files-from=-"}, Expect(Action::Check).null().filesFrom({"-"})},
        {"NullLong", {"--null", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).null()},
        // Where the new movies go.
        {"OutputShortApart", {"-o", "out.swf", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf")},
        {"OutputShortJoined", {"-oout.swf", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf")},
        {"OutputLong", {"a.swf", "--output=out.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "out.swf")},
        {"OutputLastWins", {"-o", "x", "-o", "y", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::File, "y")},
        {"OutputEmpty", {"-o", "", "a.swf"}, badOption("option '-o' needs a name", {"a.swf"}).output(Command::Output::File)},
        {"Stdout", {"-c", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::Stdout)},
        {"StdoutLong", {"--stdout", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::Stdout)},
        {"MirrorDir", {"--output-dir-mirror=out", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::MirrorDir, "out")},
        {"FlatDir", {"--output-dir-flat", "out", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::FlatDir, "out")},
        {"FlatDirEmpty", {"--output-dir-flat=", "a.swf"},
         badOption("option '--output-dir-flat' needs a name", {"a.swf"}).output(Command::Output::FlatDir)},
        {"Force", {"-fc", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).output(Command::Output::Stdout).force()},
        {"ForceLong", {"--force", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).force()},
        {"TwoOutputs",
         {"-c", "-o", "x.swf", "a.swf"},
         badOption("only one of -o, -c, --output-dir-mirror and --output-dir-flat may be given", {"a.swf"})
             .output(Command::Output::File, "x.swf")},
        {"CheckWritesNoMovie",
         {"--check", "--output-dir-flat=out", "a.swf"},
         badOption("--check writes no movie: it takes no -o, -c, --output-dir-mirror or --output-dir-flat", {"a.swf"})
             .output(Command::Output::FlatDir, "out")
             .check()},
        {"OutputAbbreviatedIsAmbiguous", {"--out=x", "a.swf"}, badOption("option '--out=x' is ambiguous", {"a.swf"})},
        // Short options combined, long ones abbreviated.
        {"ShortCombined", {"-qj2", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(2).quiet()},
        {"ShortCombinedArgumentApart",
         {"-qj", "16", "a.swf"},
         Expect(Action::Rewrite, {"a.swf"}).jobs(16).quiet()},
        {"LongAbbreviated",
         {"--fol", "--q", "--ch", "a.swf"},
         Expect(Action::Check, {"a.swf"}).quiet().followSymlinks()},
        // --help, --version and a bad option: the first given wins over
        // everything else.
        {"Help", {"--help"}, Expect(Action::Help)},
        {"ShortHelp", {"-h"}, Expect(Action::Help)},
        {"HelpAbbreviated", {"--he"}, Expect(Action::Help)},
        {"Version", {"--version"}, Expect(Action::Version)},
        {"VersionAbbreviated", {"--vers"}, Expect(Action::Version)},
        // --verbose starts the same way, as in gzip.
        {"VersionAbbreviatedIsAmbiguous", {"--ver"}, badOption("option '--ver' is ambiguous")},
        {"VerboseAbbreviated", {"--verb", "-q", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).quiet().verbose()},
        {"VerboseShortAndJson", {"-qv", "--json", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).quiet().verbose().json()},
        {"HelpAmongNames", {"a.swf", "--help", "b.swf"}, Expect(Action::Help, {"a.swf", "b.swf"})},
        {"HelpInACluster", {"-qh", "a.swf"}, Expect(Action::Help, {"a.swf"}).quiet()},
        {"HelpThenVersion", {"--help", "--version"}, Expect(Action::Help)},
        {"VersionThenHelp", {"--version", "-h"}, Expect(Action::Version)},
        {"HelpBeforeABadOption", {"--help", "--foo"}, Expect(Action::Help)},
        {"HelpAfterABadOption", {"--foo", "-h"}, badOption("unrecognized option '--foo'")},
        {"BadOptionWithCheck", {"--check", "--foo", "a.swf"}, badOption("unrecognized option '--foo'", {"a.swf"}).check()},
        {"VersionAfterABadJobs", {"-jx", "--version"}, badOption("invalid number of jobs: 'x'")},
        // A shell's *.swf that puts -dash.swf first: its -h must not answer.
        // (Its -f is read too, as getopt reads on: the bad option wins all the same.)
        {"DashNameHoldingAnH", {"-dash.swf", "a.swf"}, badOption("invalid option -- 'd'", {"a.swf"}).force()},
        {"HelpBeforeAMissingArgument", {"--help", "-j"}, Expect(Action::Help)},
        {"EndOfOptionsThenHelpName", {"--", "--help"}, Expect(Action::Rewrite, {"--help"})},
        // Bad options, worded as getopt words them; the first one is told.
        {"UnknownLong", {"--foo", "a.swf"}, badOption("unrecognized option '--foo'", {"a.swf"})},
        {"UnknownLongWithValue", {"--foo=1"}, badOption("unrecognized option '--foo=1'")},
        {"LongWithASuffix", {"--versions"}, badOption("unrecognized option '--versions'")},
        // Short options run together, as getopt reads them: -p among them.
        {"LongSpeltWithOneDash", {"-help"}, Expect(Action::Help).preserveTimes()},
        {"UnknownShort", {"-x.swf"}, badOption("invalid option -- 'x'").force()},
        {"UnknownShortEndingACluster", {"-qx"}, badOption("invalid option -- 'x'").quiet()},
        {"UnknownShortStartingACluster", {"--quiet", "-xq", "a.swf"}, badOption("invalid option -- 'x'", {"a.swf"}).quiet()},
        {"MissingShortArgument", {"a.swf", "-j"}, badOption("option requires an argument -- 'j'", {"a.swf"})},
        {"MissingArgumentInACluster", {"a.swf", "-qj"}, badOption("option requires an argument -- 'j'", {"a.swf"}).quiet()},
        {"MissingLongArgument", {"a.swf", "--jobs"}, badOption("option '--jobs' requires an argument", {"a.swf"})},
        {"MissingAbbreviatedArgument", {"a.swf", "--jo"}, badOption("option '--jobs' requires an argument", {"a.swf"})},
        {"ArgumentNotAllowed", {"--quiet=yes", "a.swf"}, badOption("option '--quiet' doesn't allow an argument", {"a.swf"})},
        {"AbbreviatedArgumentNotAllowed", {"--he=1"}, badOption("option '--help' doesn't allow an argument")},
        {"Ambiguous", {"--=1", "a.swf"}, badOption("option '--=1' is ambiguous", {"a.swf"})},
        {"FirstBadOptionTold", {"--foo", "-x", "-jy", "--bar"}, badOption("unrecognized option '--foo'")},
        {"BadOptionThenEndOfOptions", {"-x", "--", "-y"}, badOption("invalid option -- 'x'", {"-y"})},
    };
    // Every spelling of a value that is no number of jobs.
    for (const std::string value : {"x", "-1", "+2", " 2", "2 ", "2x", "0x10", "1.5", "1e3", "4097",
                                    "4294967297", "99999999999999999999"}) {
        // One expected result serves all three spellings, as the message quotes the value exactly
        // as typed, blanks included. Among the values, 4097 is one above the highest accepted
        // count, 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, and
        // 99999999999999999999 does not fit in 64 bits.
        const Command bad = badOption("invalid number of jobs: '" + value + "'", {"a.swf"});
        // Taken before the three rows are added, so they share a number and differ by their
        // endings. The count grows by three each round: 100, 103, 106 if the table started at 100.
        const std::string name = "BadJobs" + std::to_string(rows.size());
        // Whatever follows j in the same argument is its value, so "-j" joined with "2x" is one
        // bad number and not -j2 followed by an option x.
        rows.push_back({name + "Joined", {"-j" + value, "a.swf"}, bad});
        rows.push_back({name + "LongEquals", {"a.swf", "--jobs=" + value}, bad});
        // getopt takes the next argument as the value even when it starts with a dash. With "-1"
        // this must be a bad number of jobs, not a missing argument followed by the level option
        // -1.
        rows.push_back({name + "LongApart", {"--jobs", value, "a.swf"}, bad});
    }
    // --max-size: bytes, or KiB, MiB, GiB.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"1", 1}, {"1000", 1000}, {"2K", 2048}, {"2k", 2048}, {"2KiB", 2048}, {"64M", 64u << 20},
        {"64MB", 64u << 20}, {"3G", std::uint64_t{3} << 30}, {"007", 7}};
    // The suffixes count in powers of 1024, in either case for the single K: 2K and 2k are 2 *
    // 1024 = 2048, and 64M and 64MB are both 64 * 1048576 = 67108864. 3G is 3221225472, too large
    // for a signed 32-bit int, hence the 64-bit shift in the table. Leading zeros do not mean
    // octal; 007 is 7.
    for (const auto& [value, bytes] : sizes) {
        // Read once before both rows go in, so the pair shares its number and is told apart by
        // Equals and Apart.
        const std::string name = "MaxSize" + std::to_string(rows.size());
        // The conversion to std::string is needed because `value` is a plain character pointer,
        // and two of those cannot be added.
        rows.push_back({name + "Equals", {"--max-size=" + std::string(value), "a.swf"},
                        Expect(Action::Rewrite, {"a.swf"}).maxSize(bytes)});
        // The same size given as a separate argument, and after the movie's name, so this row also
        // covers an option that follows a name.
        rows.push_back({name + "Apart", {"a.swf", "--max-size", value}, Expect(Action::Rewrite, {"a.swf"}).maxSize(bytes)});
    }
    // Two of these overflow in different places. 99999999999999999999 is too large as a number
    // already. 17179869184G has digits that fit, but 2^34 * 2^30 is 2^64, one more than 64 bits
    // can hold, so only a check on the multiplication catches it. A product that wrapped round
    // would give 0. The other values are zero, signed, fractional, padded with blanks or have a
    // suffix that is not accepted.
    for (const std::string value : {"", "0", "0K", "-1", "+5", "1.5M", "5T", "5KK", "5Kb", "M", " 5", "5 ",
                                    "99999999999999999999", "17179869184G"})
        rows.push_back({"BadMaxSize" + std::to_string(rows.size()), {"--max-size=" + value, "a.swf"},
                        badOption("invalid size: '" + value + "'", {"a.swf"})});
    // The level: every spelling, the last one winning, as gzip's; -0 stays
    // --null, and a digit after -j is its number.
    const std::pair<std::vector<std::string>, int> levels[] = {
        {{"-1"}, 1}, {{"-9"}, 9}, {{"-5"}, 5}, {{"--level=1"}, 1}, {{"--level", "9"}, 9}, {{"--fast"}, 1},
        {{"--best"}, 9}, {{"--lev=3"}, 3}, {{"-9", "--fast"}, 1}, {{"--best", "-2"}, 2}, {{"-37"}, 7},
        {{"-q4"}, 4}};
    // Later settings replace earlier ones, even inside one argument: "-37" is -3 and then -7, so 7
    // is expected, not 37. In the same way --best followed by -2 goes from 9 to 2.
    for (const auto& [args, level] : levels) {
        // Works on a copy, because the table is const and `args` is looked at again below.
        std::vector<std::string> line = args;
        // Without a movie the action would be Usage, and the row would no longer match the Rewrite
        // it expects.
        line.push_back("a.swf");
        Expect expected(Action::Rewrite, {"a.swf"});
        expected.level(level);
        // The only entry that sets something besides the level: q and 4 are two options in one
        // cluster. front() is valid because no entry in the table has an empty list.
        if (args.front() == "-q4") expected.quiet();
        rows.push_back({"Level" + std::to_string(rows.size()), line, expected});
    }
    // -0 looks like a level but only sets `null`; the level keeps its default. The list given by
    // --files-from is enough to make this a Rewrite without a movie being named.
    rows.push_back({"NullIsNoLevel", {"-0", "--files-from=l"}, Expect(Action::Rewrite).null().filesFrom({"l"})});
    // The counterpart of -q4 above: j takes a value, so the 9 belongs to it and the level is left
    // alone, while q takes none and the digit after it is a level.
    rows.push_back({"DigitAfterJobsIsItsNumber", {"-j9", "a.swf"}, Expect(Action::Rewrite, {"a.swf"}).jobs(9)});
    // A level is exactly one digit from 1 to 9. That is stricter than the other numbers: 05 is
    // refused here, although -j0012 is read as 12 and --max-size=007 as 7.
    for (const std::string value : {"", "0", "10", "-1", "+5", " 5", "5 ", "05", "x", "9x"})
        rows.push_back({"BadLevel" + std::to_string(rows.size()), {"--level=" + value, "a.swf"},
                        badOption("invalid compression level: '" + value + "' (1 to 9)", {"a.swf"})});
    // The first element spells out its type because the list's element type is deduced from it;
    // the second, a bare pair of braces, gives the compiler nothing to deduce from.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-j", "", "a.swf"}, {"--jobs=", "a.swf"}})
        rows.push_back({"EmptyJobs" + std::to_string(rows.size()), args,
                        badOption("invalid number of jobs: ''", {"a.swf"})});
    return rows;
}

// Holds no state of its own. It exists to give the suite its name and its parameter type, so
// nothing is shared between rows.
class CommandLineReading : public ::testing::TestWithParam<Reading> {};

// Read twice in one process: getopt's state starts afresh each time. The
// caller's argument vector keeps its order.
TEST_P(CommandLineReading, ReadsTheWholeVector) {
    const Reading& c = GetParam();
    // Built here and not through readArgs(), because both rounds must read the same vector and the
    // test must be able to look at it afterwards.
    std::vector<const char*> argv{"stagefit"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // A copy of the pointers, not of the text, so the comparison below is one of addresses. It
    // notices a reordering even where two arguments have equal text, as the two b.swf in one row.
    // GNU getopt moves names behind options in the vector it is given, so the reading must not let
    // it work on the caller's.
    const std::vector<const char*> before = argv;
    for (int round = 0; round < 2; ++round) {
        // Says in a failure which round it came from. A failure in round 1 alone points to state
        // left over from round 0.
        SCOPED_TRACE(round);
        expectSame(stagefit::readCommandLine(static_cast<int>(argv.size() - 1), argv.data()), c.expected);
        EXPECT_EQ(argv, before);
    }
}

// The third argument supplies the test names. GoogleTest does not accept two tests of the same
// name in a suite, which is why the row names must stay distinct.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineReading, ::testing::ValuesIn(readings()), testsupport::ByName());

// Every option is taken by the reading in each of its spellings, and has
// its entry in the help, in the README's table of options and in the
// manual's list (read with its \- made plain dashes).
TEST(CommandLine, EveryOptionIsTakenAndDocumented) {
    // The three document strings are searched for literally. Each starts with a line break, so the
    // entry must begin a line and a passing mention in running text does not count. The text after
    // the name is part of the match as well, so rewording or realigning an entry in the help, the
    // README or the manual means changing it here too.
    const struct {
        std::vector<std::vector<std::string>> spellings;
        // The test appends a.swf to each spelling before reading it, and that is the line this
        // action belongs to.
        Action action;  // with a movie named
        const char* help;
        const char* readme;
        const char* man;
    } options[] = {
        {{{"-j", "1"}, {"-j1"}, {"--jobs=1"}, {"--jobs", "1"}},
         Action::Rewrite,
         "\n  -j, --jobs=N ",
         "\n| `-j N`, `--jobs=N` |",
         "\n.TP\n.BI -j \" n\\fR, \" --jobs= n\n"},
        {{{"-q"}, {"--quiet"}}, Action::Rewrite, "\n  -q, --quiet ", "\n| `-q`, `--quiet` |", "\n.TP\n.BR -q \", \" --quiet\n"},
        {{{"--max-size=1K"}, {"--max-size", "1K"}},
         Action::Rewrite,
         "\n      --max-size=SIZE ",
         "\n| `--max-size=SIZE` |",
         "\n.TP\n.BI --max-size= size\n"},
        {{{"--check"}}, Action::Check, "\n      --check ", "\n| `--check` |", "\n.TP\n.B --check\n"},
        {{{"--follow-symlinks"}},
         Action::Rewrite,
         "\n      --follow-symlinks ",
         "\n| `--follow-symlinks` |",
         "\n.TP\n.B --follow-symlinks\n"},
        {{{"--sync"}}, Action::Rewrite, "\n      --sync ", "\n| `--sync` |", "\n.TP\n.B --sync\n"},
        {{{"-1"}, {"-9"}, {"--level=5"}, {"--level", "5"}, {"--fast"}, {"--best"}},
         Action::Rewrite,
         "\n  -1 ... -9, --level=N ",
         "\n| `-1` ... `-9`, `--level=N`, `--fast`, `--best` |",
         "\n.TP\n.BR -1 \" ... \" -9 \", \" --level= \"\\fIn\\fR, \" --fast \", \" --best\n"},
        {{{"-h"}, {"--help"}}, Action::Help, "\n  -h, --help ", "\n| `-h`, `--help` |", "\n.TP\n.BR -h \", \" --help\n"},
        {{{"--version"}}, Action::Version, "\n      --version ", "\n| `--version` |", "\n.TP\n.B --version\n"},
        {{{"-0"}, {"--null"}}, Action::Rewrite, "\n  -0, --null ", "\n| `-0`, `--null` |", "\n.TP\n.BR -0 \", \" --null\n"},
        {{{"-r"}, {"--recursive"}},
         Action::Rewrite,
         "\n  -r, --recursive ",
         "\n| `-r`, `--recursive` |",
         "\n.TP\n.BR -r \", \" --recursive\n"},
        {{{"--files-from=list"}, {"--files-from", "list"}},
         Action::Rewrite,
         "\n      --files-from=FILE ",
         "\n| `--files-from=FILE` |",
         "\n.TP\n.BI --files-from= file\n"},
        {{{"-o", "x.swf"}, {"-ox.swf"}, {"--output=x.swf"}, {"--output", "x.swf"}},
         Action::Rewrite,
         "\n  -o, --output=FILE ",
         "\n| `-o FILE`, `--output=FILE` |",
         "\n.TP\n.BI -o \" file\\fR, \" --output= file\n"},
        {{{"--output-dir-mirror=d"}, {"--output-dir-mirror", "d"}},
         Action::Rewrite,
         "\n      --output-dir-mirror=DIR ",
         "\n| `--output-dir-mirror=DIR` |",
         "\n.TP\n.BI --output-dir-mirror= dir\n"},
        {{{"--output-dir-flat=d"}, {"--output-dir-flat", "d"}},
         Action::Rewrite,
         "\n      --output-dir-flat=DIR ",
         "\n| `--output-dir-flat=DIR` |",
         "\n.TP\n.BI --output-dir-flat= dir\n"},
        {{{"-c"}, {"--stdout"}}, Action::Rewrite, "\n  -c, --stdout ", "\n| `-c`, `--stdout` |", "\n.TP\n.BR -c \", \" --stdout\n"},
        {{{"-f"}, {"--force"}}, Action::Rewrite, "\n  -f, --force ", "\n| `-f`, `--force` |", "\n.TP\n.BR -f \", \" --force\n"},
        {{{"-b"}, {"--backup"}, {"--backup=numbered"}},
         Action::Rewrite,
         "\n  -b, --backup[=CONTROL] ",
         "\n| `-b`, `--backup[=CONTROL]` |",
         "\n.TP\n.BR -b \", \" --backup\\fR[=\\fIcontrol\\fR]\n"},
        // In place, as here, a usage error.
        {{{"-n"}, {"--skip-existing"}, {"--no-clobber"}},
         Action::BadOption,
         "\n  -n, --skip-existing ",
         "\n| `-n`, `--skip-existing`, `--no-clobber` |",
         "\n.TP\n.BR -n \", \" --skip-existing \", \" --no-clobber\n"},
        {{{"-p"}, {"--preserve-times"}},
         Action::Rewrite,
         "\n  -p, --preserve-times ",
         "\n| `-p`, `--preserve-times` |",
         "\n.TP\n.BR -p \", \" --preserve-times\n"},
        {{{"-S", ".o"}, {"-S.o"}, {"--suffix=.o"}, {"--suffix", ".o"}},
         Action::Rewrite,
         "\n  -S, --suffix=SUFFIX ",
         "\n| `-S SUFFIX`, `--suffix=SUFFIX` |",
         "\n.TP\n.BI -S \" suffix\\fR, \" --suffix= suffix\n"},
    };
    // The bash completion offers every option by its names.
    const Bytes completionBytes = readFile(fs::path(STAGEFIT_SOURCE_DIR) / "completion" / "stagefit.bash");
    // Turned into a string because the search below is for text within it.
    const std::string completion(completionBytes.begin(), completionBytes.end());
    // A word counts only with a blank, a quote or a line break on both sides. Otherwise "--output"
    // would be found inside "--output-dir-flat=" and a missing entry would go unnoticed. As a
    // character is needed on each side, a word at the very start or end of the file is not found.
    const auto offered = [&completion](const std::string& word) {
        for (const char before : {' ', '\'', '\n'})
            for (const char after : {' ', '\'', '\n'})
                if (completion.find(before + word + after) != std::string::npos) return true;
        return false;
    };
    const Bytes readmeBytes = readFile(fs::path(STAGEFIT_SOURCE_DIR) / "README.md");
    const Bytes manBytes = readFile(fs::path(STAGEFIT_SOURCE_DIR) / "doc" / "stagefit.1.in");
    const std::string readme(readmeBytes.begin(), readmeBytes.end());
    std::string man(manBytes.begin(), manBytes.end());
    // Erases the backslash and searches again from the same place, where the dash now stands.
    // "\-\-check" becomes "-\-check" and then "--check". Each round shortens the text by one
    // character, so the loop ends.
    for (std::size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.erase(at, 1);
    for (const auto& o : options) {
        SCOPED_TRACE(o.help);
        // Copied, not referenced: the movie's name is appended further down and the table is
        // const.
        for (std::vector<std::string> args : o.spellings) {
            // Offered as "-x", "--name", or "--name=" when it takes a value.
            const std::string option = args.front().substr(0, args.front().find('='));
            // True for both ways of giving a value: "--jobs=1" has an equals sign, and {"--jobs",
            // "1"} has a second argument. --backup appears with and without a value, so the
            // completion must offer both "--backup" and "--backup=".
            const bool value = args.front().find('=') != std::string::npos || args.size() > 1;
            // Leaves out short options with the value joined on, such as -j1 or -ox.swf, which no
            // completion would list. Their plain form, -j or -o, is two characters long and is
            // checked through another spelling.
            if (option.size() == 2 || option.starts_with("--")) {
                // Only long names get the equals sign. {"-j", "1"} has a value but is looked up as
                // "-j", while {"--jobs", "1"} is looked up as "--jobs=".
                EXPECT_TRUE(offered(option + (value && option.starts_with("--") ? "=" : ""))) << option;
            }
            // Must come after `value` is worked out: with the movie appended, every spelling would
            // have more than one argument and would seem to take a value.
            args.push_back("a.swf");
            EXPECT_EQ(readArgs(args).action, o.action) << args.front();
        }
        // These three stay outside the loop over the spellings because an option has one entry in
        // each document, however many ways it can be written.
        EXPECT_NE(stagefit::helpText().find(o.help), std::string::npos);
        EXPECT_NE(readme.find(o.readme), std::string::npos);
        EXPECT_NE(man.find(o.man), std::string::npos);
    }
}

// The folder whole: every file with its bytes.
std::map<std::string, Bytes> contents(const fs::path& dir) {
    // A map sorts by name, so two snapshots compare equal whatever order the directory is listed
    // in. The listing does not descend: the tests using it put only plain files in the folder, and
    // each entry is read as one.
    std::map<std::string, Bytes> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out[entry.path().filename()] = readFile(entry.path());
    return out;
}

// The binary run in a folder holding the example movie under each of
// `movies`: its status, outputs, and the folder afterwards, in which only
// `rewritten` (when given) has changed, with its backup beside it.
struct Invocation {
    // One run of the binary. The rows are filled by position, so the order of these fields is the
    // order in the table: the name, the arguments, the movies present, then the status, both
    // outputs and the rewritten movie. `out` and `err` must match completely, and an empty one
    // means that nothing may be written there.
    std::string name;
    std::vector<std::string> args;
    // Files put in the folder before the run, whether or not the arguments name them. Those not
    // named show that the run leaves them alone.
    std::vector<std::string> movies;
    int status;
    std::string out;
    std::string err;
    // Must be one of `movies` when it is not empty. Its backup is expected under the same name
    // with .bak added.
    std::string rewritten;
};
void PrintTo(const Invocation& row, std::ostream* os) { *os << row.name; }

// Status 0 is an answer given or a movie rewritten, and 1 is a usage error or a bad option. With
// --check on the line those errors become 2, even when the bad option is what decides the answer.
// The usage line goes to standard output, while a bad option is reported on standard error and
// leaves standard output empty.
std::vector<Invocation> invocations() {
    return {
        {"Help", {"--help"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"ShortHelp", {"-h"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"Version", {"--version"}, {"movie.swf"}, 0, kVersionLine, "", ""},
        {"HelpBeforeAMovie", {"--help", "movie.swf"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"HelpAfterTheMovie", {"movie.swf", "--help"}, {"movie.swf"}, 0, stagefit::helpText(), "", ""},
        {"HelpAfterABadOption", {"--foo", "--help"}, {"movie.swf"}, 1, "",
         "stagefit: unrecognized option '--foo'\n" + kTryHelp, ""},
        {"EndOfOptionsAlone", {"--"}, {"movie.swf"}, 1, kUsageLine, "", ""},
        // With --check, trouble is 2, as diff has it: 1 means a movie would change.
        {"CheckWithoutName", {"--check"}, {"movie.swf"}, 2, kUsageLine, "", ""},
        {"CheckWithABadOption", {"--check", "--foo", "movie.swf"}, {"movie.swf"}, 2, "",
         "stagefit: unrecognized option '--foo'\n" + kTryHelp, ""},
        {"StandardInputInPlace", {"-"}, {"movie.swf"}, 1, "",
         "stagefit: the movie '-' (standard input) goes only to -o FILE or -c\n" + kTryHelp, ""},
        {"OptionsWithoutName", {"-q", "-j2"}, {"movie.swf"}, 1, kUsageLine, "", ""},
        {"EndOfOptionsThenDashName", {"--", "-odd.swf"}, {"-odd.swf", "movie.swf"}, 0, kExampleTrace, "",
         "-odd.swf"},
        {"EndOfOptionsThenHelpName", {"--", "-h"}, {"-h"}, 0, kExampleTrace, "", "-h"},
        {"DotSlashDashName", {"./-x.swf"}, {"-x.swf"}, 0, kExampleTrace, "", "-x.swf"},
        {"Sync", {"--sync", "movie.swf"}, {"movie.swf", "other.swf"}, 0, kExampleTrace, "", "movie.swf"},
        {"DashNameIsAnOption", {"-x.swf"}, {"-x.swf"}, 1, "", "stagefit: invalid option -- 'x'\n" + kTryHelp, ""},
        {"UnknownLongOption", {"--foo"}, {"movie.swf"}, 1, "", "stagefit: unrecognized option '--foo'\n" + kTryHelp,
         ""},
        {"UnknownOptionAfterAMovie", {"movie.swf", "--foo"}, {"movie.swf"}, 1, "",
         "stagefit: unrecognized option '--foo'\n" + kTryHelp, ""},
        {"BadJobs", {"-j", "x", "movie.swf"}, {"movie.swf"}, 1, "",
         "stagefit: invalid number of jobs: 'x'\n" + kTryHelp, ""},
        {"MissingArgument", {"movie.swf", "--jobs"}, {"movie.swf"}, 1, "",
         "stagefit: option '--jobs' requires an argument\n" + kTryHelp, ""},
    };
}

// Like CommandLineReading, it carries only the parameter type. Each run gets its own folder inside
// the test body, so the rows do not see each other's files.
class CommandLineRun : public ::testing::TestWithParam<Invocation> {};

// Fills a folder, works out what it should hold afterwards, runs the binary there and compares.
// The folder's whole content is compared and not only the named movie, so a stray temporary file
// or a missing backup fails the row too.
TEST_P(CommandLineRun, AnswersAndTouchesOnlyTheNamedMovie) {
    const Invocation& c = GetParam();
    TempDir dir;
    for (const std::string& movie : c.movies) writeFile(dir / movie, exampleMovie());
    // Taken from the disk before the run and then edited into the expected result, so files the
    // row says nothing about must come back with the same bytes.
    std::map<std::string, Bytes> expected = contents(dir.path());
    if (!c.rewritten.empty()) {
        // Replaces the entry of a movie already in the snapshot, and the next line adds a new one
        // for the backup. For movie.swf the folder should end with the new bytes under movie.swf
        // and the old ones under movie.swf.bak.
        expected[c.rewritten] = exampleOutput();
        expected[c.rewritten + ".bak"] = exampleMovie();
    }
    // The folder is passed along because the rows use bare names such as -odd.swf, which mean the
    // movies just written only when looked up there.
    const auto run = runTool(c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(contents(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRun, ::testing::ValuesIn(invocations()), testsupport::ByName());

// The help fits a terminal, says how the tool is called and where the
// manual is.
TEST(CommandLine, HelpIsShortAndPointsToTheManual) {
    const std::string& help = stagefit::helpText();
    const auto lines = testsupport::splitLines(help);
    // ASSERT and not EXPECT: front() on an empty list is undefined, so the test has to stop here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(help.back(), '\n');
    EXPECT_EQ(lines.front(), "Usage: stagefit [OPTION]... MOVIE...");
    EXPECT_LE(lines.size(), 40U);
    // size() counts bytes, which equals the width on screen only while the help is plain ASCII. A
    // character of several bytes would make a line count as longer than it looks.
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80U) << line;
    EXPECT_NE(help.find("man stagefit"), std::string::npos);
}

// The first check ties the line to the version the build was given, and the second to its shape.
// Both are needed: with a project version of "1.2" the first would still hold, as both sides come
// from the same setting, and only the second would fail.
TEST(CommandLine, VersionIsTheProjectsThreeNumbers) {
    EXPECT_EQ(stagefit::versionLine(), kVersionLine);
    // FullMatch takes the pattern against the whole text, so anything before the name or after the
    // line break fails. The class belongs to GoogleTest's internal namespace and is not part of
    // its public interface.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(stagefit::versionLine(), "stagefit [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// Runs the binary with `args` and its standard output on /dev/full, where
// every write fails with ENOSPC; returns how it ended and standard error.
std::pair<testsupport::Ending, std::string> runIntoAFullDevice(const std::vector<std::string>& args) {
    // Holds only the file that catches standard error. It has to live until that file has been
    // read back, so it belongs to this function and not to the lambda.
    TempDir dir;
    const fs::path errFile = dir / "err";
    // The lambda prepares the descriptors the binary will start with: 1 leads to the full device
    // and 2 to a file. Sending standard error to an ordinary file matters, because the message
    // about the failed write could not be seen otherwise.
    const auto ending = testsupport::runArranged(args, dir.path(), [&errFile] {
        const int full = open("/dev/full", O_WRONLY);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The || chain stops at the first failure, so dup2 is not called with a descriptor that
        // did not open. _exit leaves at once, without exit handlers or flushing of stdio buffers.
        // The status 127 cannot be mistaken for the 1 or 2 that the tests expect from the binary
        // itself.
        if (full < 0 || err < 0 || dup2(full, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    });
    // Read only after the run has ended, when the binary has written all it is going to write.
    const Bytes err = readFile(errFile);
    return {ending, std::string(err.begin(), err.end())};
}

// The answers on standard output fail with status 2 when it cannot be
// written; a bad option's answer, on standard error, does not need it.
TEST(CommandLine, AnswerThatCannotBeWrittenFails) {
    // Not every system has this device, so the test is skipped there instead of failing for a
    // reason that has nothing to do with the tool.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--version"}, {}, {"--"}}) {
        // One of the lines has no arguments at all, and front() on an empty vector is undefined.
        SCOPED_TRACE(args.empty() ? "no argument" : args.front());
        const auto [status, err] = runIntoAFullDevice(args);
        // The failed write takes the place of the usual status: --help would end with 0, and the
        // bare command and "--" with 1 for the usage line, but all of them must end with 2 here.
        EXPECT_EQ(status, 2);
        // The words after the last colon are the system's text for ENOSPC. The comparison is
        // exact, so the message must appear once and alone.
        EXPECT_EQ(err, "stagefit: cannot write to standard output: No space left on device\n");
    }
    // Standard output is just as full here, but nothing needs to go there, so the status stays at
    // the usual 1 for a bad option and the message does not mention the write.
    const auto [status, err] = runIntoAFullDevice({"--foo"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "stagefit: unrecognized option '--foo'\n" + kTryHelp);
}

// --check that cannot write its list says so, without a word of a trace.
TEST(CommandLine, CheckThatCannotWriteItsListFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A folder apart from the one runIntoAFullDevice() makes for itself. The binary is started in
    // that other folder, so the movie is named with its folder and not by its bare name.
    TempDir movies;
    writeFile(movies / "movie.swf", exampleMovie());
    const std::string name = (movies / "movie.swf").string();
    const auto [status, err] = runIntoAFullDevice({"--check", name});
    // With --check a 1 would mean that the movie would change. A list that could not be written
    // must not look like that result, hence 2.
    EXPECT_EQ(status, 2);
    // Compared whole, so a trace line or a second message on standard error would fail the test.
    // The movie's name comes first because the trouble is reported for that movie, unlike the
    // general message for --help.
    EXPECT_EQ(err, "stagefit: " + name + ": cannot write the names to standard output: No space left on device\n");
    // Checking must not write the movie, and that has to hold on the failing path as well.
    EXPECT_TRUE(testsupport::sameBytes(exampleMovie(), readFile(movies / "movie.swf")));
}

}  // namespace
