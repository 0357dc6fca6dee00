// What another program, a second run or a user's Ctrl-C does to a run of the
// built binary, made deterministic by the preloaded library
// (tests/support/kill_at_step.cpp), with the folder compared whole.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::hex;
using testsupport::runWithSteps;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::writeFile;

namespace {

const Bytes kTheirs = {'t', 'h', 'e', 'i', 'r', 's'};
const Bytes kOldBackup = hex("01 02");

struct Kind {
    const char* name;
    Bytes input;
};

std::vector<Kind> kinds() {
    return {{"uncompressed", exampleMovie()}, {"zlib", testsupport::cwsFile(exampleMovie())}};
}

// Another program saves the movie while the tool works on it, just before
// the tool's first naming step: whatever it did stays, an old backup stays,
// nothing of the tool's is left, and the run says so.
TEST(FileSafety, MovieChangedDuringTheRunIsLeftAsTheOtherProgramLeftIt) {
    for (const Kind& kind : kinds()) {
        for (const char* change : {"renamed", "removed", "appended"}) {
            for (const bool noLinks : {false, true}) {
                for (const bool hadBackup : {false, true}) {
                    SCOPED_TRACE(std::string(kind.name) + ", " + change + (noLinks ? ", no hard links" : "") +
                                 (hadBackup ? ", with a backup" : ""));
                    testsupport::TempDir dir;
                    writeFile(dir / "movie.swf", kind.input);
                    if (hadBackup) writeFile(dir / "movie.swf.bak", kOldBackup);
                    std::map<std::string, std::string> settings{{"STAGEFIT_TEST_CHANGE_AT", "1"},
                                                                {"STAGEFIT_TEST_CHANGE", change},
                                                                {"STAGEFIT_TEST_CHANGE_FILE", "movie.swf"}};
                    if (noLinks) settings["STAGEFIT_TEST_NO_LINKS"] = "1";
                    const auto run = runWithSteps("movie.swf", dir.path(), settings);
                    EXPECT_EQ(run.status, 2);
                    EXPECT_EQ(run.err,
                              "stagefit: movie.swf: the movie changed while it was being rewritten; "
                              "nothing was changed\n");
                    Snapshot expected;
                    if (std::string(change) == "renamed") expected["movie.swf"] = kTheirs;
                    if (std::string(change) == "appended") expected["movie.swf"] = testsupport::concat({kind.input, kTheirs});
                    if (hadBackup) expected["movie.swf.bak"] = kOldBackup;
                    EXPECT_EQ(snapshot(dir.path()), expected);
                }
            }
        }
    }
}

// A second run on the same movie at each step of the first: whichever wins,
// the movie ends rewritten and its backup holds the original.
TEST(FileSafety, TwoRunsAtOnceKeepTheOriginalAsTheBackup) {
    for (const bool hadBackup : {false, true}) {
        // A run makes three naming steps: the spare link, the new file over
        // the name, the spare to the backup name; at a fourth it is through.
        for (int step = 1; step <= 4; ++step) {
            SCOPED_TRACE((hadBackup ? "with a backup, step " : "step ") + std::to_string(step));
            testsupport::TempDir dir;
            writeFile(dir / "movie.swf", exampleMovie());
            if (hadBackup) writeFile(dir / "movie.swf.bak", kOldBackup);
            const auto run = runWithSteps("movie.swf", dir.path(),
                                          {{"STAGEFIT_TEST_CHANGE_AT", std::to_string(step)},
                                           {"STAGEFIT_TEST_CHANGE", "rerun"},
                                           {"STAGEFIT_TEST_CHANGE_FILE", "movie.swf"}});
            EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status;
            if (run.status == 2) {
                EXPECT_EQ(run.err,
                          "stagefit: movie.swf: the movie changed while it was being rewritten; nothing was changed\n");
            }
            EXPECT_EQ(snapshot(dir.path()),
                      (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
        }
    }
}

// SIGINT, SIGTERM or SIGHUP before each naming step in turn: the run
// settles the names (the new movie in place with the original as the
// backup, or nothing changed), leaves no temporary or spare name, and dies
// by the signal.
TEST(FileSafety, SignalAtAnyStepSettlesTheNamesAndDiesByIt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool hadBackup : {false, true}) {
            bool finished = false;
            int settledAsNew = 0;
            for (int step = 1; step <= 12 && !finished; ++step) {
                SCOPED_TRACE("signal " + std::to_string(signal) + (hadBackup ? ", with a backup" : "") + ", step " +
                             std::to_string(step));
                testsupport::TempDir dir;
                writeFile(dir / "movie.swf", exampleMovie());
                if (hadBackup) writeFile(dir / "movie.swf.bak", kOldBackup);
                const Snapshot before = snapshot(dir.path());
                const auto run = runWithSteps("movie.swf", dir.path(),
                                              {{"STAGEFIT_TEST_KILL_AT", std::to_string(step)},
                                               {"STAGEFIT_TEST_SIGNAL", std::to_string(signal)}});
                const Snapshot after = snapshot(dir.path());
                const Snapshot rewritten{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}};
                if (run.status == 0) {
                    // No such step: the run went through untouched.
                    ASSERT_GT(step, 1) << "the preloaded library took no effect";
                    finished = true;
                    EXPECT_EQ(after, rewritten);
                    continue;
                }
                EXPECT_EQ(run.status, testsupport::diedBy(signal));
                EXPECT_EQ(run.err, "");
                EXPECT_TRUE(after == before || after == rewritten) << "step " << step;
                if (after == rewritten) ++settledAsNew;
            }
            EXPECT_TRUE(finished);
            // The signals all fall while the names change, which is seen
            // through to the end.
            EXPECT_GT(settledAsNew, 0);
        }
    }
}

// A signal while the movie is read: the run stops within a buffer of its
// pass, before its trace is through, and changes nothing.
TEST(FileSafety, SignalDuringThePassStopsItAndChangesNothing) {
    std::vector<Bytes> tags(400000, testsupport::shortTag(1, {}));
    tags.push_back(testsupport::shortTag(0, {}));
    const Bytes large = testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), tags);
    const struct {
        const char* name;
        Bytes input;
        const char* atRead;
    } cases[] = {
        // Read in one go: the stop is seen once the pass is through.
        {"small", exampleMovie(), "1"},
        // Read in 256 KiB pieces: the stop is seen at the next one.
        {"large", large, "2"},
    };
    for (const auto& c : cases) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            testsupport::TempDir dir;
            writeFile(dir / "movie.swf", c.input);
            writeFile(dir / "movie.swf.bak", kOldBackup);
            const Snapshot before = snapshot(dir.path());
            const auto run = runWithSteps("movie.swf", dir.path(),
                                          {{"STAGEFIT_TEST_SIGNAL_AT_READ", c.atRead},
                                           {"STAGEFIT_TEST_SIGNAL", std::to_string(signal)}});
            EXPECT_EQ(run.status, testsupport::diedBy(signal));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(snapshot(dir.path()), before);
            if (c.input.size() > 1000000) {
                EXPECT_LT(testsupport::splitLines(run.out).size(), tags.size() / 2);
            }
        }
    }
}

// A signal while one movie of many has its names changed: that movie is
// seen through, and no other is started.
TEST(FileSafety, SignalInABatchStartsNoOtherMovie) {
    testsupport::TempDir dir;
    for (const char* name : {"a.swf", "b.swf", "c.swf"}) writeFile(dir / name, exampleMovie());
    const auto run = runWithSteps(std::vector<std::string>{"-j1", "a.swf", "b.swf", "c.swf"}, dir.path(),
                                  {{"STAGEFIT_TEST_KILL_AT", "1"}, {"STAGEFIT_TEST_SIGNAL", std::to_string(SIGINT)}});
    EXPECT_EQ(run.status, testsupport::diedBy(SIGINT));
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", exampleOutput()},
                                              {"a.swf.bak", exampleMovie()},
                                              {"b.swf", exampleMovie()},
                                              {"c.swf", exampleMovie()}}));
}

}  // namespace
