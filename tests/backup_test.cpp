// The choices of backup for a movie rewritten in place (-b, --backup,
// -S, --suffix, VERSION_CONTROL, SIMPLE_BACKUP_SUFFIX), run through the
// built binary: the folder compared whole after each call, and the rules
// that hold for every choice (a rerun leaves a movie alone, -r skips the
// backups, a backup name that is another movie is refused, a name left by
// a killed run is refused, nothing is made with --check or an output);
// and -p, which gives the new movie the original's times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::Bytes;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::runTool;
using testsupport::runWithSteps;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const Bytes kNotes = {'n', 'o', 't', 'e', 's', '\n'};
const Bytes kOlder = {'o', 'l', 'd', 'e', 'r', '\n'};

// The environment the backup options read, set for one call (an empty
// value is as good as none: both tools and this one take it so).
using Environment = std::map<std::string, std::string>;
const Environment kNoEnvironment = {{"VERSION_CONTROL", ""}, {"SIMPLE_BACKUP_SUFFIX", ""}};

testsupport::RunResult runIn(const std::vector<std::string>& args, const TempDir& dir, const Environment& env) {
    Environment all = kNoEnvironment;
    for (const auto& [name, value] : env) all[name] = value;
    return runWithSteps(args, dir.path(), all);
}

ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

struct Choice {
    const char* name;
    std::vector<std::string> options;
    Environment env;
    Snapshot before;  // beside a.swf, which holds the example movie
    Snapshot after;   // the whole folder
};

class BackupChoices : public ::testing::TestWithParam<Choice> {};

// Each choice keeps the original where it says, and leaves every other
// file as it was.
TEST_P(BackupChoices, KeepTheOriginalWhereTheChoiceSays) {
    const Choice& c = GetParam();
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    for (const auto& [name, bytes] : c.before) writeFile(dir / name, *bytes);
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "-q");
    args.push_back("a.swf");
    const auto run = runIn(args, dir, c.env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(dir.path()), c.after);
}

const Bytes& in() { return exampleMovie(); }
const Bytes& out() { return exampleOutput(); }

INSTANTIATE_TEST_SUITE_P(
    Backup, BackupChoices,
    ::testing::Values(
        // No option: NAME.bak replaced, whatever the environment holds.
        Choice{"plain_replaces_a_bak_it_did_not_make", {}, {}, {{"a.swf.bak", kNotes}},
               {{"a.swf", out()}, {"a.swf.bak", in()}}},
        Choice{"plain_reads_no_environment", {}, {{"VERSION_CONTROL", "numbered"}, {"SIMPLE_BACKUP_SUFFIX", ".old"}},
               {}, {{"a.swf", out()}, {"a.swf.bak", in()}}},
        Choice{"suffix", {"--suffix=.orig"}, {}, {{"a.swf.bak", kNotes}},
               {{"a.swf", out()}, {"a.swf.bak", kNotes}, {"a.swf.orig", in()}}},
        Choice{"short_suffix", {"-S", "~"}, {}, {}, {{"a.swf", out()}, {"a.swf~", in()}}},
        Choice{"simple_replaces", {"--backup=simple"}, {}, {{"a.swf.bak", kNotes}, {"a.swf.~1~", kOlder}},
               {{"a.swf", out()}, {"a.swf.bak", in()}, {"a.swf.~1~", kOlder}}},
        Choice{"never_is_simple", {"--backup=never", "-S", ".o"}, {}, {}, {{"a.swf", out()}, {"a.swf.o", in()}}},
        Choice{"numbered_first", {"--backup=numbered"}, {}, {{"a.swf.bak", kNotes}},
               {{"a.swf", out()}, {"a.swf.bak", kNotes}, {"a.swf.~1~", in()}}},
        Choice{"numbered_above_the_highest", {"--backup=t"}, {},
               {{"a.swf.~1~", kOlder}, {"a.swf.~3~", kNotes}, {"a.swf.~05~", kNotes}, {"b.swf.~7~", kNotes}},
               {{"a.swf", out()}, {"a.swf.~1~", kOlder}, {"a.swf.~3~", kNotes}, {"a.swf.~05~", kNotes},
                {"b.swf.~7~", kNotes}, {"a.swf.~4~", in()}}},
        Choice{"numbered_shortened", {"--backup=nu"}, {}, {}, {{"a.swf", out()}, {"a.swf.~1~", in()}}},
        Choice{"existing_with_a_numbered", {"--backup=existing"}, {}, {{"a.swf.~2~", kOlder}, {"a.swf.bak", kNotes}},
               {{"a.swf", out()}, {"a.swf.~2~", kOlder}, {"a.swf.~3~", in()}, {"a.swf.bak", kNotes}}},
        Choice{"existing_without_a_numbered", {"--backup=nil"}, {}, {{"a.swf.bak", kNotes}},
               {{"a.swf", out()}, {"a.swf.bak", in()}}},
        Choice{"none", {"--backup=none"}, {}, {{"a.swf.bak", kNotes}}, {{"a.swf", out()}, {"a.swf.bak", kNotes}}},
        Choice{"off", {"--backup=off"}, {}, {}, {{"a.swf", out()}}},
        // -b and --backup alone: VERSION_CONTROL, else existing.
        Choice{"b_reads_version_control", {"-b"}, {{"VERSION_CONTROL", "numbered"}}, {},
               {{"a.swf", out()}, {"a.swf.~1~", in()}}},
        Choice{"backup_alone_is_existing", {"--backup"}, {}, {{"a.swf.~1~", kOlder}},
               {{"a.swf", out()}, {"a.swf.~1~", kOlder}, {"a.swf.~2~", in()}}},
        Choice{"control_given_wins", {"--backup=simple"}, {{"VERSION_CONTROL", "numbered"}}, {},
               {{"a.swf", out()}, {"a.swf.bak", in()}}},
        Choice{"b_reads_the_suffix", {"-b"}, {{"SIMPLE_BACKUP_SUFFIX", ".old"}}, {},
               {{"a.swf", out()}, {"a.swf.old", in()}}},
        Choice{"suffix_given_wins", {"-S", ".x"}, {{"SIMPLE_BACKUP_SUFFIX", ".old"}}, {},
               {{"a.swf", out()}, {"a.swf.x", in()}}},
        Choice{"a_suffix_with_a_slash_in_the_environment_is_not_taken", {"-b"},
               {{"SIMPLE_BACKUP_SUFFIX", "/x"}}, {}, {{"a.swf", out()}, {"a.swf.bak", in()}}}),
    testsupport::ByName());

// A bad choice is a usage error: one line and the pointer to --help,
// status 1, nothing changed; the environment is read only with an option.
TEST(Backup, BadChoicesAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        Environment env;
        std::string line;
    } cases[] = {
        {{"--backup=x"}, {}, "invalid backup type 'x'; valid: none, off, simple, never, existing, nil, numbered, t"},
        {{"--backup=n"}, {}, "ambiguous backup type 'n'; valid: none, off, simple, never, existing, nil, numbered, t"},
        {{"--backup="}, {}, "invalid backup type ''; valid: none, off, simple, never, existing, nil, numbered, t"},
        {{"-b"}, {{"VERSION_CONTROL", "sometimes"}},
         "invalid backup type 'sometimes' in VERSION_CONTROL; valid: none, off, simple, never, existing, nil, "
         "numbered, t"},
        {{"--suffix="}, {}, "invalid suffix '': it may be neither empty nor hold '/'"},
        {{"-S", "a/b"}, {}, "invalid suffix 'a/b': it may be neither empty nor hold '/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        std::vector<std::string> args = c.args;
        args.push_back("a.swf");
        const auto run = runIn(args, dir, c.env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "stagefit: " + c.line + "\nTry 'stagefit --help' for more information.\n");
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", in()}}));
    }
    // Without a backup option, a VERSION_CONTROL no tool could read is
    // not looked at.
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    const auto run = runIn({"-q", "a.swf"}, dir, {{"VERSION_CONTROL", "sometimes"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", out()}, {"a.swf.bak", in()}}));
}

// The rerun rule under every choice: a movie that would not change, with a
// backup of the chosen kind there, is left alone (its file too: the same
// inode), and so are its backups; with none, whatever is beside it. A
// movie that would not change but has no backup of that kind gets one.
TEST(Backup, RerunLeavesAMovieAloneUnderEveryChoice) {
    const struct {
        std::vector<std::string> options;
        Snapshot firstCall;  // after the first call, from the example movie
        Snapshot backupOfTheRewritten;  // a movie already rewritten, no backup of the kind: what it gets
    } cases[] = {
        {{}, {{"a.swf", out()}, {"a.swf.bak", in()}}, {{"a.swf", out()}, {"a.swf.bak", out()}}},
        {{"--backup=simple", "-S", ".orig"},
         {{"a.swf", out()}, {"a.swf.orig", in()}},
         {{"a.swf", out()}, {"a.swf.orig", out()}}},
        {{"-S", ".orig"}, {{"a.swf", out()}, {"a.swf.orig", in()}}, {{"a.swf", out()}, {"a.swf.orig", out()}}},
        {{"--backup=numbered"}, {{"a.swf", out()}, {"a.swf.~1~", in()}}, {{"a.swf", out()}, {"a.swf.~1~", out()}}},
        {{"--backup=existing"}, {{"a.swf", out()}, {"a.swf.bak", in()}}, {{"a.swf", out()}, {"a.swf.bak", out()}}},
        {{"--backup=none"}, {{"a.swf", out()}}, {{"a.swf", out()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no option" : c.options.back());
        std::vector<std::string> args = c.options;
        args.insert(args.begin(), "-q");
        args.push_back("a.swf");
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        ASSERT_EQ(runIn(args, dir, {}).status, 0);
        ASSERT_EQ(snapshot(dir.path()), c.firstCall);
        const ino_t first = inodeOf(dir / "a.swf");
        const auto again = runIn(args, dir, {});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(snapshot(dir.path()), c.firstCall);
        EXPECT_EQ(inodeOf(dir / "a.swf"), first);

        // The other side: the movie would not change, but nothing of the
        // chosen kind is beside it (a backup of another kind does not count).
        TempDir rewritten;
        writeFile(rewritten / "a.swf", exampleOutput());
        const bool none = c.options == std::vector<std::string>{"--backup=none"};
        Snapshot expected = c.backupOfTheRewritten;
        if (c.options.size() >= 2 || c.options == std::vector<std::string>{"--backup=numbered"}) {
            writeFile(rewritten / "a.swf.bak", kNotes);
            expected["a.swf.bak"] = kNotes;
        }
        const ino_t before = inodeOf(rewritten / "a.swf");
        EXPECT_EQ(runIn(args, rewritten, {}).status, 0);
        EXPECT_EQ(snapshot(rewritten.path()), expected);
        if (none) EXPECT_EQ(inodeOf(rewritten / "a.swf"), before);
        else EXPECT_NE(inodeOf(rewritten / "a.swf"), before);
    }
}

// -r takes no backup for a movie, whatever the suffix: with one that ends
// in .swf, a file that is a movie's name and the suffix is left out where
// that movie is beside it, and taken where it is not.
TEST(Backup, WalkSkipsTheBackupsOfTheChosenSuffix) {
    TempDir dir;
    std::filesystem::create_directory(dir / "d");
    for (const char* name : {"d/a.swf", "d/a.swf.orig.swf", "d/b.orig.swf", "d/c.swf.~1~", "d/c.swf"})
        writeFile(dir / name, exampleMovie());
    const auto suffixed = runIn({"--check", "-r", "--suffix=.orig.swf", "d"}, dir, {});
    EXPECT_EQ(suffixed.status, 1);
    EXPECT_EQ(suffixed.out, "d/a.swf\nd/b.orig.swf\nd/c.swf\n");
    const auto plain = runIn({"--check", "-r", "d"}, dir, {});
    EXPECT_EQ(plain.out, "d/a.swf\nd/a.swf.orig.swf\nd/b.orig.swf\nd/c.swf\n");
    // And a rewrite with that suffix, twice (a suffix alone asks for
    // existing: c.swf has a numbered backup already): the second takes the
    // first's backups for none of its movies.
    ASSERT_EQ(runIn({"-q", "-r", "--suffix=.orig.swf", "d"}, dir, {}).status, 0);
    const Snapshot first = snapshot(dir.path());
    EXPECT_EQ(first, (Snapshot{{"d", std::nullopt},
                               {"d/a.swf", out()},
                               {"d/a.swf.orig.swf", in()},
                               {"d/b.orig.swf", out()},
                               {"d/b.orig.swf.orig.swf", in()},
                               {"d/c.swf", out()},
                               {"d/c.swf.~1~", in()},
                               {"d/c.swf.~2~", in()}}));
    ASSERT_EQ(runIn({"-q", "-r", "--suffix=.orig.swf", "d"}, dir, {}).status, 0);
    EXPECT_EQ(snapshot(dir.path()), first);
}

// The suffix marks a backup only for the choices that make one with it:
// with none or numbered backups, a movie's name and the suffix is a movie
// like any other, and -r takes it.
TEST(Backup, WalkTakesASuffixedNameWhereTheChoiceMakesNoBackupWithIt) {
    TempDir dir;
    std::filesystem::create_directory(dir / "d");
    for (const char* name : {"d/a.swf", "d/a.swf.orig.swf"}) writeFile(dir / name, exampleMovie());
    const struct {
        std::vector<std::string> options;
        std::string listed;
    } cases[] = {
        {{"--backup=none"}, "d/a.swf\nd/a.swf.orig.swf\n"},
        {{"--backup=numbered"}, "d/a.swf\nd/a.swf.orig.swf\n"},
        {{"--backup=simple"}, "d/a.swf\n"},
        {{"--backup=existing"}, "d/a.swf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> args = c.options;
        for (const char* arg : {"--suffix=.orig.swf", "--check", "-r", "d"}) args.push_back(arg);
        const auto run = runIn(args, dir, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.listed);
        EXPECT_EQ(run.err, "");
    }
}

// A movie whose backup name, with the chosen suffix, is another movie of
// the call is refused; with none or numbered backups no backup name is a
// file's, so nothing is refused.
TEST(Backup, ABackupNameThatIsAnotherMovieIsRefusedForTheChosenSuffix) {
    const struct {
        std::vector<std::string> options;
        bool refused;
        Snapshot after;
    } cases[] = {
        {{"-S", ".x.swf"}, true, {{"a.swf", in()}, {"a.swf.x.swf", out()}, {"a.swf.x.swf.x.swf", in()}}},
        {{}, false, {{"a.swf", out()}, {"a.swf.bak", in()}, {"a.swf.x.swf", out()}, {"a.swf.x.swf.bak", in()}}},
        {{"--backup=none"}, false, {{"a.swf", out()}, {"a.swf.x.swf", out()}}},
        {{"--backup=numbered"}, false,
         {{"a.swf", out()}, {"a.swf.~1~", in()}, {"a.swf.x.swf", out()}, {"a.swf.x.swf.~1~", in()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no option" : c.options[0]);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "a.swf.x.swf", exampleMovie());
        std::vector<std::string> args = c.options;
        for (const char* name : {"-q", "a.swf", "a.swf.x.swf"}) args.push_back(name);
        const auto run = runIn(args, dir, {});
        EXPECT_EQ(run.status, c.refused ? 2 : 0);
        EXPECT_EQ(run.err, c.refused ? "stagefit: a.swf: its backup name a.swf.x.swf is another movie of this call; "
                                       "nothing was changed\n"
                                     : "");
        EXPECT_EQ(snapshot(dir.path()), c.after);
    }
}

// A name left by a killed run beside a movie is refused under every
// choice: the spare's name does not follow the suffix. The message names
// it as the movie's name gives its folder.
TEST(Backup, LeftoverIsRefusedUnderEveryChoice) {
    for (const std::string folder : {"", "sub/"}) {
        for (const std::vector<std::string>& options :
             std::vector<std::vector<std::string>>{{"--backup=none"}, {"--backup=numbered"}, {"-S", ".o"}, {"-b"}}) {
            SCOPED_TRACE(folder + " " + options[0]);
            TempDir dir;
            std::filesystem::create_directory(dir / "sub");
            writeFile(dir / (folder + "a.swf"), exampleMovie());
            writeFile(dir / (folder + "a.swf.stagefit-AbC123.bak"), kOlder);
            const Snapshot before = snapshot(dir.path());
            std::vector<std::string> args = options;
            args.push_back(folder + "a.swf");
            const auto run = runIn(args, dir, {});
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "stagefit: " + folder + "a.swf: " + folder +
                                   "a.swf.stagefit-AbC123.bak was left by a run that was killed and may hold the "
                                   "original movie; nothing was changed: keep what you need of it under another "
                                   "name, remove it and run again\n");
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

// --check and the outputs elsewhere make no backup, whatever the choice.
TEST(Backup, NoBackupWithCheckOrAnOutput) {
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{"--check"}, {"-o", "new.swf"}, {"--output-dir-flat=out"}}) {
        SCOPED_TRACE(options[0]);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "a.swf.~1~", kOlder);
        std::vector<std::string> args = options;
        for (const char* name : {"-q", "--backup=numbered", "--suffix=.o", "a.swf"}) args.push_back(name);
        runIn(args, dir, {});
        Snapshot expected{{"a.swf", in()}, {"a.swf.~1~", kOlder}};
        if (options[0] == "-o") expected["new.swf"] = out();
        if (options[0] != "-o" && options[0] != "--check") {
            expected["out"] = std::nullopt;
            expected["out/a.swf"] = out();
        }
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
}

// With none, SIGKILL before each step that changes a name: the movie's
// name holds the old or the new movie whole, and the original is there
// under some name (its own, or the spare that a rerun then refuses to go
// past); a run that went through leaves the new movie alone.
TEST(Backup, NoneKilledAtAnyStepKeepsTheOriginalSomewhere) {
    bool finished = false;
    for (int step = 1; step <= 12 && !finished; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        const auto run = runWithSteps({"-q", "--backup=none", "a.swf"}, dir.path(),
                                      {{"STAGEFIT_TEST_KILL_AT", std::to_string(step)}});
        const Snapshot after = snapshot(dir.path());
        if (run.status == 0) {
            ASSERT_GT(step, 1) << "the preloaded library took no effect";
            finished = true;
            EXPECT_EQ(after, (Snapshot{{"a.swf", out()}}));
            continue;
        }
        EXPECT_EQ(run.status, testsupport::diedBy(SIGKILL));
        ASSERT_EQ(after.count("a.swf"), 1U);
        EXPECT_TRUE(after.at("a.swf") == in() || after.at("a.swf") == out());
        bool original = false;
        for (const auto& [name, bytes] : after) original = original || bytes == in();
        EXPECT_TRUE(original);
        EXPECT_LE(after.size(), 3U);
    }
    EXPECT_TRUE(finished);
}

// Another program saves a file under the first numbered backup's name
// before any naming step of the run (through a rename of its own, as an
// editor saves): the run never replaces that file, on a file system with
// RENAME_NOREPLACE and on one without it (where the backup is a second
// name, then the spare's goes). The original goes to the next number when
// the name was taken before the backup was made; taken after, it held the
// original, which the other program replaced there itself.
TEST(Backup, NumberedBackupNeverReplacesAFileSavedUnderItsName) {
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    for (const bool hasNoReplace : {true, false}) {
        SCOPED_TRACE(hasNoReplace ? "with RENAME_NOREPLACE" : "without RENAME_NOREPLACE");
        Environment fileSystem;
        if (!hasNoReplace) fileSystem["STAGEFIT_TEST_NO_RENAME_NOREPLACE"] = "1";
        // The steps of the run: the first kill that it outlives is past them.
        int steps = 0;
        for (int kill = 1; kill <= 20 && steps == 0; ++kill) {
            TempDir dir;
            writeFile(dir / "a.swf", exampleMovie());
            Environment env = fileSystem;
            env["STAGEFIT_TEST_KILL_AT"] = std::to_string(kill);
            if (runIn({"-q", "--backup=numbered", "a.swf"}, dir, env).status == 0) steps = kill - 1;
        }
        ASSERT_GT(steps, 1);
        for (int step = 1; step <= steps; ++step) {
            SCOPED_TRACE("saved before step " + std::to_string(step));
            TempDir dir;
            writeFile(dir / "a.swf", exampleMovie());
            Environment env = fileSystem;
            env["STAGEFIT_TEST_CHANGE_AT"] = std::to_string(step);
            env["STAGEFIT_TEST_CHANGE"] = "renamed";
            env["STAGEFIT_TEST_CHANGE_FILE"] = (dir / "a.swf.~1~").string();
            const auto run = runIn({"-q", "--backup=numbered", "a.swf"}, dir, env);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            Snapshot after = snapshot(dir.path());
            EXPECT_EQ(after["a.swf.~1~"], theirs);
            // The original at the next number, or nowhere.
            if (after.count("a.swf.~2~") != 0) {
                EXPECT_EQ(after["a.swf.~2~"], in());
                after.erase("a.swf.~2~");
            }
            EXPECT_EQ(after, (Snapshot{{"a.swf", out()}, {"a.swf.~1~", theirs}}));
        }
    }
}

// Times with nanoseconds that no clock of now would give, atime apart
// from mtime.
const struct timespec kTimes[2] = {{981173106, 123456789}, {981000000, 987654321}};

// -p: the new movie, in place or at an output (a file, an output folder,
// with --sync too), has the movie's access and modification times to the
// nanosecond, and its bytes; without -p it has the time of its making.
TEST(PreserveTimes, TheNewMovieKeepsTheMoviesTimes) {
    const struct {
        std::vector<std::string> options;
        const char* made;  // the new movie's name
    } cases[] = {
        {{}, "a.swf"},
        {{"--sync"}, "a.swf"},
        {{"-o", "new.swf"}, "new.swf"},
        {{"--output-dir-mirror=out"}, "out/a.swf"},
        {{"--output-dir-flat=out", "--sync"}, "out/a.swf"},
    };
    for (const auto& c : cases) {
        for (const bool preserve : {true, false}) {
            SCOPED_TRACE(std::string(c.made) + (c.options.empty() ? "" : " " + c.options.back()) +
                         (preserve ? " -p" : ""));
            TempDir dir;
            writeFile(dir / "a.swf", exampleMovie());
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.swf").c_str(), kTimes, 0), 0);
            std::vector<std::string> args = c.options;
            if (preserve) args.push_back("-p");
            for (const char* word : {"-q", "a.swf"}) args.push_back(word);
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            // Its times before it is read here, which may set its atime.
            struct stat made {};
            ASSERT_EQ(stat((dir / c.made).c_str(), &made), 0);
            EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / c.made)));
            if (preserve) {
                EXPECT_EQ(made.st_atim.tv_sec, kTimes[0].tv_sec);
                EXPECT_EQ(made.st_atim.tv_nsec, kTimes[0].tv_nsec);
                EXPECT_EQ(made.st_mtim.tv_sec, kTimes[1].tv_sec);
                EXPECT_EQ(made.st_mtim.tv_nsec, kTimes[1].tv_nsec);
            } else {
                EXPECT_GT(made.st_mtim.tv_sec, kTimes[1].tv_sec);
            }
        }
    }
}

}  // namespace

namespace {

// -n (--skip-existing, --no-clobber): a movie whose output exists is
// skipped, nothing of it read or shown, the output as it was, status 0;
// a movie whose output does not exist is made as usual. Without it, the
// output that exists fails its movie.
TEST(SkipExisting, SkipsAMovieWhoseOutputExists) {
    for (const char* option : {"-n", "--skip-existing", "--no-clobber", ""}) {
        SCOPED_TRACE(option);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "b.swf", exampleMovie());
        std::filesystem::create_directory(dir / "out");
        writeFile(dir / "out" / "a.swf", kNotes);
        std::vector<std::string> args{"--output-dir-flat=out", "a.swf", "b.swf"};
        if (*option != '\0') args.insert(args.begin(), option);
        const auto run = runTool(args, dir.path());
        const auto alone = runTool({"b.swf", "-o", "alone.swf"}, dir.path());
        std::filesystem::remove(dir / "alone.swf");
        const Snapshot after{{"a.swf", in()}, {"b.swf", in()}, {"out", std::nullopt},
                             {"out/a.swf", kNotes}, {"out/b.swf", out()}};
        EXPECT_EQ(snapshot(dir.path()), after);
        if (*option != '\0') {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, "==> b.swf <==\n" + alone.out);
        } else {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "stagefit: a.swf: out/a.swf exists; use -f to overwrite\n");
        }
    }
}

// An output-folder batch killed part way, then run again with -n: every
// output is made whole, those made before the kill are left as they are
// (the same files), and nothing else is left in the folder.
TEST(SkipExisting, ResumesABatchAfterAKill) {
    TempDir dir;
    std::vector<std::string> names;
    for (const char* name : {"a.swf", "b.swf", "c.swf", "d.swf"}) {
        writeFile(dir / name, exampleMovie());
        names.push_back(name);
    }
    std::vector<std::string> args{"-q", "-j1", "--output-dir-mirror=out"};
    args.insert(args.end(), names.begin(), names.end());
    // Each output takes two naming steps (its temporary name, then its own):
    // the kill comes at the second output's own name.
    const auto killed = runWithSteps(args, dir.path(), {{"STAGEFIT_TEST_KILL_AT", "4"}});
    ASSERT_EQ(killed.status, testsupport::diedBy(SIGKILL));
    const ino_t first = inodeOf(dir / "out" / "a.swf");
    Snapshot done = snapshot(dir.path());
    EXPECT_EQ(done.count("out/c.swf"), 0U);
    args.insert(args.begin(), "-n");
    const auto resumed = runTool(args, dir.path());
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.err, "");
    Snapshot expected{{"out", std::nullopt}};
    for (const std::string& name : names) {
        expected[name] = in();
        expected["out/" + name] = out();
    }
    // What the kill left beside the outputs (the second one's temporary
    // name) is the only other name there.
    Snapshot after = snapshot(dir.path());
    for (const auto& [name, bytes] : done)
        if (name.find(".stagefit-") != std::string::npos) expected[name] = bytes;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(inodeOf(dir / "out" / "a.swf"), first);
}

// -n has no meaning in place or with -c, and contradicts -f: usage errors.
TEST(SkipExisting, IsAUsageErrorWithoutAFileOutputOrWithForce) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-n", "a.swf"}, "--skip-existing (-n) is for outputs that are files: -o, --output-dir-mirror, --output-dir-flat"},
        {{"--skip-existing", "-c", "a.swf"},
         "--skip-existing (-n) is for outputs that are files: -o, --output-dir-mirror, --output-dir-flat"},
        {{"-n", "-f", "-o", "x.swf", "a.swf"}, "--skip-existing (-n) and -f (--force) contradict each other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "stagefit: " + c.line + "\nTry 'stagefit --help' for more information.\n");
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", in()}}));
    }
}

}  // namespace
