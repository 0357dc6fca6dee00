// The batch's rules, in-process, with stand-in runs instead of movies: a
// slow run holds no other's pass, blocks and standard error lines come out
// in the order named, what is parked is bounded, and a stop or an output
// gone while runs are parked puts none of them in place. Also the plan of
// the runs, and what the progress line shows of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tool/batch.h"
#include "tool/quote.h"

namespace fs = std::filesystem;
using stagefit::BatchEnd;
using stagefit::BatchOutlets;
using stagefit::BatchSettings;
using stagefit::MovieResult;
using stagefit::Outcome;
using stagefit::PendingCommit;
using stagefit::PlannedRun;
using stagefit::Trace;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::TempDir;

namespace {

const testsupport::Bytes kNew = {1, 2, 3};

// How a stand-in run behaves.
struct Behaviour {
    // Its pass ends only once this many passes of other runs have ended
    // (a slow run), or after a few seconds without them.
    int waitForPasses = 0;
    bool fails = false;
    bool stops = false;  // asks for a stop, and ends as a stopped pass does
    std::size_t descriptors = 1;  // what its new file holds while it is parked
    // Outcome::passed: a new file to put in place; Outcome::left or
    // Outcome::wouldChange: the run ends so, with no new file.
    Outcome outcome = Outcome::passed;
    // Bytes of trace it writes besides its two lines, in lines of 1,000.
    std::size_t traceBytes = 0;
};

// Stand-in runs: each writes two trace lines and, unless it fails, leaves
// a new file "NAME.new" in a folder, which its commit renames to NAME.
class StandIns {
public:
    explicit StandIns(std::map<std::string, Behaviour> behaviours) : behaviours_(std::move(behaviours)) {}

    MovieResult run(const std::string& name, Trace& trace) {
        const Behaviour behaviour = behaviours_[name];
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++started_;
            log_.push_back("start " + name);
            passEnded_.wait_for(lock, std::chrono::seconds(5),
                                [&] { return passes_ >= behaviour.waitForPasses; });
        }
        trace.line("Size: " + name);
        trace.line("Tag: " + name);
        for (std::size_t written = 0; written < behaviour.traceBytes; written += 1000) trace.line(std::string(999, 'x'));
        MovieResult result;
        if (behaviour.stops) {
            stop = SIGTERM;
            result.outcome = Outcome::interrupted;
        } else if (behaviour.fails) {
            result.lines.push_back("stagefit: " + name + ": failed");
        } else if (behaviour.outcome != Outcome::passed) {
            result.outcome = behaviour.outcome;
        } else {
            testsupport::writeFile(dir / (name + ".new"), kNew);
            result.outcome = Outcome::passed;
            result.pending = std::make_unique<Commit>(*this, name, behaviour.descriptors);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ++passes_;
        log_.push_back("pass " + name);
        passEnded_.notify_all();
        return result;
    }

    std::vector<std::string> log() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    int started() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    TempDir dir;
    std::atomic<int> stop{0};

private:
    class Commit final : public PendingCommit {
    public:
        Commit(StandIns& owner, std::string name, std::size_t descriptors)
            : owner_(owner), name_(std::move(name)), descriptors_(descriptors) {}
        ~Commit() override {
            if (!done_) fs::remove(owner_.dir / (name_ + ".new"));
        }
        Outcome commit(std::vector<std::string>& lines, stagefit::MovieReport&) override {
            fs::rename(owner_.dir / (name_ + ".new"), owner_.dir / name_);
            done_ = true;
            const std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.log_.push_back("commit " + name_);
            lines.push_back("stagefit: " + name_ + ": warning: committed");
            return Outcome::rewritten;
        }
        std::size_t descriptors() const noexcept override { return descriptors_; }

    private:
        StandIns& owner_;
        std::string name_;
        std::size_t descriptors_;
        bool done_ = false;
    };

    std::map<std::string, Behaviour> behaviours_;
    std::mutex mutex_;
    std::condition_variable passEnded_;
    int started_ = 0;
    int passes_ = 0;
    std::vector<std::string> log_;
};

// What a batch of stand-ins showed and left.
struct Ran {
    BatchEnd end;
    std::string out;
    std::vector<std::string> err;
    std::vector<std::string> log;
    Snapshot files;
};

std::vector<PlannedRun> planned(const std::vector<std::string>& names) {
    std::vector<PlannedRun> runs;
    for (const std::string& name : names) runs.push_back(PlannedRun{name, PlannedRun::kNoRun, ""});
    return runs;
}

// Called at the start of a stand-in's run, with the progress its pass is to
// follow.
using PassHook = std::function<void(const std::string& name, stagefit::PassProgress& pass)>;

// Runs the stand-ins, with standard output to `out` (else kept in memory)
// and the progress line to `progress` (else none).
Ran runStandIns(StandIns& standIns, std::vector<PlannedRun> runs, BatchSettings settings, int out = -1,
                int progress = -1, const PassHook& atStart = {}) {
    const int memory = memfd_create("stagefit-batch-out", MFD_CLOEXEC);
    Ran ran;
    BatchOutlets outlets;
    outlets.out = out >= 0 ? out : memory;
    outlets.progressFd = progress;
    std::mutex errMutex;
    outlets.errorLine = [&](const char* line, bool) {
        const std::lock_guard<std::mutex> lock(errMutex);
        ran.err.emplace_back(line);
    };
    outlets.stopRequested = [&standIns] { return standIns.stop.load(); };
    ran.end = stagefit::runBatch(std::move(runs), settings,
                                 [&standIns, &atStart](const std::string& name, Trace& trace, stagefit::PassProgress& pass) {
                                     if (atStart) atStart(name, pass);
                                     return standIns.run(name, trace);
                                 },
                                 outlets);
    const off_t size = lseek(memory, 0, SEEK_END);
    ran.out.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(pread(memory, ran.out.data(), ran.out.size(), 0), size);
    close(memory);
    ran.log = standIns.log();
    ran.files = snapshot(standIns.dir.path());
    return ran;
}

// The snapshot of a folder where the stand-ins `names` are in place.
Snapshot placed(const std::vector<std::string>& names) {
    Snapshot files;
    for (const std::string& name : names) files[name] = kNew;
    return files;
}

std::string block(const std::string& name, bool first) {
    return (first ? "==> " : "\n==> ") + name + " <==\nSize: " + name + "\nTag: " + name + "\n";
}

// The first run the slowest: it ends only once the four after it have had
// their passes, which they can only when they do not wait for its turn.
// Its block, lines and commit still come first, the others' in order.
TEST(BatchRules, SlowFirstRunHoldsNoOtherPass) {
    for (const unsigned jobs : {2U, 3U}) {
        SCOPED_TRACE(jobs);
        StandIns standIns({{"a", {4, false, false}}, {"c", {0, true, false}}});
        BatchSettings settings;
        settings.jobs = jobs;
        const Ran ran = runStandIns(standIns, planned({"a", "b", "c", "d", "e"}), settings);
        EXPECT_EQ(ran.end.status, 2);
        EXPECT_EQ(ran.end.stopSignal, 0);
        EXPECT_EQ(ran.out, block("a", true) + block("b", false) + block("c", false) + block("d", false) +
                               block("e", false));
        EXPECT_EQ(ran.err, (std::vector<std::string>{"stagefit: a: warning: committed",
                                                     "stagefit: b: warning: committed", "stagefit: c: failed",
                                                     "stagefit: d: warning: committed",
                                                     "stagefit: e: warning: committed"}));
        // Every other pass ended before the first one did.
        std::vector<std::string> passes;
        std::vector<std::string> commits;
        for (const std::string& event : ran.log) {
            if (event.rfind("pass ", 0) == 0) passes.push_back(event.substr(5));
            if (event.rfind("commit ", 0) == 0) commits.push_back(event.substr(7));
        }
        ASSERT_EQ(passes.size(), 5U);
        EXPECT_EQ(passes.back(), "a");
        EXPECT_EQ(commits, (std::vector<std::string>{"a", "b", "d", "e"}));
        EXPECT_EQ(ran.files, placed({"a", "b", "d", "e"}));
    }
}

// The same blocks and lines, in the order named, whatever the jobs and
// whichever runs are slow.
TEST(BatchRules, OrderOfBlocksAndLinesWhateverTheJobs) {
    const std::vector<std::string> names{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"};
    std::string expectedOut;
    std::vector<std::string> expectedErr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        expectedOut += block(names[i], i == 0);
        expectedErr.push_back("stagefit: " + names[i] + (i % 3 == 1 ? ": failed" : ": warning: committed"));
    }
    for (const unsigned jobs : {1U, 2U, 4U, 16U}) {
        SCOPED_TRACE(jobs);
        std::map<std::string, Behaviour> behaviours;
        for (std::size_t i = 0; i < names.size(); ++i)
            behaviours[names[i]] = {jobs > 1 && i % 4 == 0 ? 2 : 0, i % 3 == 1, false};
        StandIns standIns(behaviours);
        BatchSettings settings;
        settings.jobs = jobs;
        const Ran ran = runStandIns(standIns, planned(names), settings);
        EXPECT_EQ(ran.end.status, 2);
        EXPECT_EQ(ran.out, expectedOut);
        EXPECT_EQ(ran.err, expectedErr);
    }
}

// No more runs parked than allowed: with room for one, a slow first run
// lets the other job end two passes (one parked, one waiting for room),
// and no third starts until the first is through.
TEST(BatchRules, ParkedRunsAreBounded) {
    StandIns standIns({{"a", {2, false, false}}});
    BatchSettings settings;
    settings.jobs = 2;
    settings.parking.runs = 1;
    std::atomic<int> startedWhileSlow{-1};
    StandIns* const ins = &standIns;
    // The first run, once the two passes are over, gives a third the time
    // to start were it allowed to.
    struct Watch {
        StandIns* ins;
        std::atomic<int>* seen;
    } watch{ins, &startedWhileSlow};
    BatchOutlets outlets;
    const int memory = memfd_create("stagefit-batch-out", MFD_CLOEXEC);
    outlets.out = memory;
    outlets.errorLine = [](const char*, bool) {};
    outlets.stopRequested = [] { return 0; };
    const BatchEnd end = stagefit::runBatch(
        planned({"a", "b", "c", "d"}), settings,
        [&watch](const std::string& name, Trace& trace, stagefit::PassProgress&) {
            MovieResult result = watch.ins->run(name, trace);
            if (name == "a") {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                watch.seen->store(watch.ins->started());
            }
            return result;
        },
        outlets);
    close(memory);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(startedWhileSlow.load(), 3);  // a, b and c
    EXPECT_EQ(snapshot(standIns.dir.path()),
              placed({"a", "b", "c", "d"}));
}

// A batch of `names` whose first run, "a", is slow: how it ended, and how
// many runs had started once "a" had had its pass and 100 ms more (time for
// another to start, were it let).
struct SlowFirst {
    BatchEnd end;
    int startedWhileSlow = -1;
};
SlowFirst runWithSlowFirst(StandIns& standIns, const std::vector<std::string>& names, const BatchSettings& settings) {
    SlowFirst ran;
    BatchOutlets outlets;
    const int memory = memfd_create("stagefit-batch-out", MFD_CLOEXEC);
    outlets.out = memory;
    outlets.errorLine = [](const char*, bool) {};
    outlets.stopRequested = [] { return 0; };
    ran.end = stagefit::runBatch(
        planned(names), settings,
        [&](const std::string& name, Trace& trace, stagefit::PassProgress&) {
            MovieResult result = standIns.run(name, trace);
            if (name == "a") {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ran.startedWhileSlow = standIns.started();
            }
            return result;
        },
        outlets);
    close(memory);
    return ran;
}

// Runs that hold different amounts: with room for 3 descriptors and a slow
// first run, b (2) parks, c (2) waits for room, d (1) parks beside b,
// filling the room to its edge, and e (1) waits: five runs started and no
// sixth, as both other workers wait. Once the first run ends, the waiting
// runs go in their turn (c holds more than the room ever had beside b and
// d), and every run is put in place in order, without a hang.
TEST(BatchRules, LargerRunWaitsForRoomWhileSmallerOnesPark) {
    std::map<std::string, Behaviour> behaviours{{"a", {4, false, false, 1}}, {"b", {0, false, false, 2}},
                                                {"c", {0, false, false, 2}}, {"d", {0, false, false, 1}},
                                                {"e", {0, false, false, 1}}};
    for (const std::string name : {"f", "g"}) behaviours[name] = {0, false, false, 1};
    StandIns standIns(behaviours);
    BatchSettings settings;
    settings.jobs = 3;
    settings.parking.descriptors = 3;
    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g"};
    const SlowFirst ran = runWithSlowFirst(standIns, names, settings);
    EXPECT_EQ(ran.end.status, 0);
    EXPECT_EQ(ran.startedWhileSlow, 5);
    std::vector<std::string> commits;
    for (const std::string& event : standIns.log())
        if (event.rfind("commit ", 0) == 0) commits.push_back(event.substr(7));
    EXPECT_EQ(commits, names);
    EXPECT_EQ(snapshot(standIns.dir.path()), placed(names));
}

// A parked run whose kept trace went on in a file holds that file's
// descriptor too: with room for 4 descriptors and a slow first run, b and c
// (a new file and a trace file each) fill it, d and e wait, and no sixth
// run starts while the first is at work.
TEST(BatchRules, ParkedTraceInAFileCountsItsDescriptor) {
    std::map<std::string, Behaviour> behaviours{{"a", {4, false, false, 1}}};
    for (const std::string name : {"b", "c", "d", "e"}) {
        Behaviour spilling;
        spilling.traceBytes = Trace::kKeptInMemory + 1000;
        behaviours[name] = spilling;
    }
    StandIns standIns(behaviours);
    BatchSettings settings;
    settings.jobs = 3;
    settings.parking.descriptors = 4;
    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g"};
    const SlowFirst ran = runWithSlowFirst(standIns, names, settings);
    EXPECT_EQ(ran.end.status, 0);
    EXPECT_EQ(ran.startedWhileSlow, 5);
    EXPECT_EQ(snapshot(standIns.dir.path()), placed(names));
}

// A run that waits for another on the same file starts only once that one
// is in place, however slow it is.
TEST(BatchRules, RunOnTheSameFileWaitsForTheOneBefore) {
    StandIns standIns({{"a", {1, false, false}}});
    BatchSettings settings;
    settings.jobs = 2;
    std::vector<PlannedRun> runs = planned({"a", "b", "a2"});
    runs[2].after = 0;
    const Ran ran = runStandIns(standIns, std::move(runs), settings);
    EXPECT_EQ(ran.end.status, 0);
    const auto at = [&](const std::string& event) {
        return std::find(ran.log.begin(), ran.log.end(), event) - ran.log.begin();
    };
    EXPECT_LT(at("commit a"), at("start a2"));
    EXPECT_LT(at("pass b"), at("pass a"));
}

// A stop while runs are parked: the run that met it and every parked one
// are dropped, their new files removed and no name changed; no run starts
// after it, and the batch ends with the stop's signal.
TEST(BatchRules, StopWhileRunsAreParkedPutsNoneInPlace) {
    StandIns standIns({{"a", {3, false, false}}, {"d", {0, false, true}}});
    BatchSettings settings;
    settings.jobs = 2;
    const Ran ran = runStandIns(standIns, planned({"a", "b", "c", "d", "e", "f"}), settings);
    EXPECT_EQ(ran.end.stopSignal, SIGTERM);
    EXPECT_EQ(ran.end.status, 2);
    EXPECT_EQ(ran.files, Snapshot{});
    for (const std::string& event : ran.log) {
        EXPECT_EQ(event.rfind("commit", 0), std::string::npos) << event;
        EXPECT_NE(event, "start e");
        EXPECT_NE(event, "start f");
    }
    // The blocks of the runs that passed still come out in turn.
    EXPECT_EQ(ran.out, block("a", true) + block("b", false) + block("c", false) + block("d", false));
    EXPECT_TRUE(ran.err.empty());
}

// Standard output gone while runs are parked: the run that met it says so,
// a run that failed on its own says why, one line counts the others, none
// is put in place, and no run starts after it.
TEST(BatchRules, OutputGoneWhileRunsAreParkedPutsNoneInPlace) {
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    StandIns standIns({{"a", {2, false, false}}, {"b", {0, true, false}}});
    BatchSettings settings;
    settings.jobs = 2;
    const Ran ran = runStandIns(standIns, planned({"a", "b", "c", "d", "e"}), settings, ends[1]);
    close(ends[1]);
    std::signal(SIGPIPE, before);
    EXPECT_EQ(ran.end.status, 2);
    EXPECT_EQ(ran.end.stopSignal, 0);
    EXPECT_EQ(ran.files, Snapshot{});
    EXPECT_EQ(ran.err, (std::vector<std::string>{
                           "stagefit: a: cannot write the trace to standard output: Broken pipe",
                           "stagefit: b: failed",
                           "stagefit: standard output failed (Broken pipe); 3 more movies were left as they were",
                       }));
    for (const std::string& event : ran.log) EXPECT_EQ(event.rfind("commit", 0), std::string::npos) << event;
}

// --check: the names of the movies whose rewrite would change them, in the
// order named, each quoted on a line of its own (the default), or with
// --null as they are, each ended by a NUL; nothing of the others, and a
// status of 1.
TEST(BatchRules, CheckNamesTheMoviesThatWouldChange) {
    const std::string odd = "new\nline";
    const struct {
        bool null;
        std::string out;
    } cases[] = {
        {false, "a\n'new'$'\\n''line'\n"},
        {true, std::string("a\0new\nline\0", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.null);
        StandIns standIns({{"a", {0, false, false, 1, Outcome::wouldChange}},
                           {"b", {0, false, false, 1, Outcome::left}},
                           {odd, {0, false, false, 1, Outcome::wouldChange}}});
        BatchSettings settings;
        settings.check = true;
        settings.jobs = 2;
        if (c.null) settings.null = true;
        const Ran ran = runStandIns(standIns, planned({"a", "b", odd}), settings);
        EXPECT_EQ(ran.end.status, 1);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_TRUE(ran.err.empty());
        EXPECT_EQ(ran.files, Snapshot{});
    }
}

// The plan of a call's runs: each run waits for the last one before it on
// the same file (another name of it: a hard link, a symbolic link), or on a
// name that one of them replaces (a movie and its own backup name, in
// either order); one name spelt twice is one run; a movie whose backup name
// is another movie of the call is refused.
TEST(BatchRules, PlannedRunsWaitForTheRunBeforeOnTheSameFileOrName) {
    TempDir dir;
    for (const char* name : {"a.swf", "a.swf.bak", "b.swf"}) testsupport::writeFile(dir / name, kNew);
    fs::create_hard_link(dir / "a.swf", dir / "hard.swf");
    fs::create_symlink("a.swf", dir / "link.swf");
    const std::string at = dir.path().string() + "/";
    const std::size_t none = PlannedRun::kNoRun;
    const std::string refused =
        "its backup name " + stagefit::quotedName(at + "a.swf.bak") + " is another movie of this call; nothing was changed";
    const struct {
        std::vector<std::string> names;
        std::vector<std::size_t> after;
        std::vector<std::string> refusals;
    } cases[] = {
        {{"a.swf", "b.swf", "hard.swf", "link.swf", "./a.swf"}, {none, none, 0, 2}, {"", "", "", ""}},
        {{"a.swf", "a.swf.bak"}, {none, 0}, {refused, ""}},
        {{"a.swf.bak", "a.swf"}, {none, 0}, {"", refused}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const std::string& name : c.names) names.push_back(at + name);
        SCOPED_TRACE(c.names.front() + " " + c.names.back());
        const std::vector<PlannedRun> runs = stagefit::plannedRuns(names, false, true);
        std::vector<std::string> runNames;
        std::vector<std::size_t> after;
        std::vector<std::string> refusals;
        for (const PlannedRun& run : runs) {
            runNames.push_back(run.name);
            after.push_back(run.after);
            refusals.push_back(run.refusal);
        }
        EXPECT_EQ(runNames, std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(c.after.size())));
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(refusals, c.refusals);
    }
}

// What the batch draws on its progress line, read as it comes from the
// other end of its descriptor (a pipe, or a pseudo-terminal's master side),
// so that a run can wait until a draw is there.
class LineReader {
public:
    // Reads `from` until `to`, the batch's end, is closed by finish().
    LineReader(int from, int to) : from_(from), to_(to), reader_([this] { readAll(); }) {}
    ~LineReader() { finish(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    int fd() const { return to_; }

    // Whether `piece` has been drawn, whole (between carriage returns or
    // line feeds), waiting up to 30 s for it.
    bool waitFor(const std::string& piece) {
        std::unique_lock<std::mutex> lock(mutex_);
        return got_.wait_for(lock, std::chrono::seconds(30), [&] {
            std::vector<std::string> all = pieces(text_);
            all.pop_back();  // perhaps not drawn whole yet
            return std::find(all.begin(), all.end(), piece) != all.end();
        });
    }

    // Whether a piece for which `test` holds has been drawn whole, waiting
    // up to 30 s for it.
    bool waitUntil(const std::function<bool(const std::string&)>& test) {
        std::unique_lock<std::mutex> lock(mutex_);
        return got_.wait_for(lock, std::chrono::seconds(30), [&] {
            std::vector<std::string> all = pieces(text_);
            all.pop_back();
            return std::any_of(all.begin(), all.end(), test);
        });
    }

    // All that was drawn, once the batch is over.
    std::string finish() {
        if (to_ >= 0) close(to_);
        to_ = -1;
        if (reader_.joinable()) reader_.join();
        if (from_ >= 0) close(from_);
        from_ = -1;
        return text_;
    }

    // The pieces of `text` between carriage returns and line feeds.
    static std::vector<std::string> pieces(const std::string& text) {
        std::vector<std::string> all{""};
        for (const char c : text) {
            if (c == '\r' || c == '\n')
                all.emplace_back();
            else
                all.back() += c;
        }
        return all;
    }

private:
    void readAll() {
        char block[4096];
        for (;;) {
            const ssize_t got = read(from_, block, sizeof block);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;  // a pipe's end, or a terminal's (EIO)
            const std::lock_guard<std::mutex> lock(mutex_);
            text_.append(block, static_cast<std::size_t>(got));
            got_.notify_all();
        }
    }

    int from_;
    int to_;
    std::mutex mutex_;
    std::condition_variable got_;
    std::string text_;
    std::thread reader_;
};

// The line a batch ends with where it shows one: how many movies came to
// what. A movie whose trace could not be shown, standard output gone, is
// counted as failed, whatever its pass came to.
TEST(BatchRules, SummaryCountsWhatEachMovieCameTo) {
    const Behaviour unchanged{0, false, false, 1, Outcome::left};
    const struct {
        const char* what;
        std::map<std::string, Behaviour> behaviours;
        bool check;
        unsigned jobs;
        bool outputGone;
        std::vector<std::string> err;
        std::string counts;
    } cases[] = {
        {"each outcome", {{"b", unchanged}, {"c", {0, true, false}}}, false, 1, false,
         {"stagefit: a: warning: committed", "stagefit: c: failed"}, "3 movies: 1 rewritten, 1 unchanged, 1 failed"},
        {"--check", {{"a", {0, false, false, 1, Outcome::wouldChange}}, {"b", unchanged}, {"c", {0, true, false}}},
         true, 1, false, {"stagefit: c: failed"}, "3 movies: 1 would change, 1 unchanged, 1 failed"},
        // b's pass is over, and c's may be, before a's trace meets the
        // output gone.
        {"standard output gone", {{"a", {1, false, false}}, {"b", unchanged}, {"c", unchanged}}, false, 2, true,
         {"stagefit: a: cannot write the trace to standard output: Broken pipe",
          "stagefit: standard output failed (Broken pipe); 2 more movies were left as they were"},
         "3 movies: 0 rewritten, 0 unchanged, 3 failed"},
    };
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int out[2] = {-1, -1};
        if (c.outputGone) {
            ASSERT_EQ(pipe(out), 0);
            close(out[0]);
        }
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        LineReader line(ends[0], ends[1]);
        StandIns standIns(c.behaviours);
        BatchSettings settings;
        settings.check = c.check;
        settings.jobs = c.jobs;
        const Ran ran = runStandIns(standIns, planned({"a", "b", "c"}), settings, out[1], line.fd());
        if (c.outputGone) close(out[1]);
        const std::string shown = line.finish();
        EXPECT_EQ(ran.end.status, 2);
        EXPECT_EQ(ran.err, c.err);
        // After the line's last clearing, the summary alone.
        const std::string summary = shown.substr(shown.rfind('\r') + 1);
        const std::string lead = "stagefit: " + c.counts + " in ";
        EXPECT_EQ(summary.substr(0, lead.size()), lead) << shown;
        EXPECT_TRUE(std::regex_match(summary.substr(std::min(lead.size(), summary.size())),
                                     std::regex(R"([0-9]+\.[0-9] s\n)")))
            << summary;
    }
    std::signal(SIGPIPE, before);
}

// A progress descriptor that takes nothing for a while (a terminal stopped
// by Ctrl-S, here a pipe that is full) is waited for while no stop comes:
// the summary comes out whole once there is room again. The pipe is filled
// when the batch, all its runs settled, asks whether a stop came; it is
// emptied when the batch asks again, as it waits to write the summary.
TEST(BatchRules, LineWaitsForADescriptorThatTakesNothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    const auto readAll = [&] {
        std::string got;
        char block[4096];
        for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) got.append(block, static_cast<std::size_t>(n));
        return got;
    };
    std::atomic<bool> allSettled{false};
    bool filled = false;
    bool emptied = false;
    std::size_t filler = 0;
    std::string emptiedBytes;
    StandIns standIns({});
    BatchSettings settings;
    BatchOutlets outlets;
    const int memory = memfd_create("stagefit-batch-out", MFD_CLOEXEC);
    outlets.out = memory;
    outlets.errorLine = [&](const char* line, bool) {
        if (std::string(line) == "stagefit: b: warning: committed") allSettled = true;
    };
    outlets.progressFd = ends[1];
    outlets.stopRequested = [&] {
        if (allSettled && !filled) {
            filled = true;
            readAll();  // the line as it was drawn: room for all the filler
            const int flags = fcntl(ends[1], F_GETFL);
            fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
            const std::string bytes(4096, 'x');
            for (ssize_t n; (n = write(ends[1], bytes.data(), bytes.size())) > 0;) filler += static_cast<std::size_t>(n);
            fcntl(ends[1], F_SETFL, flags);
        } else if (filled && !emptied) {
            emptied = true;
            emptiedBytes = readAll();
        }
        return 0;
    };
    const BatchEnd end = stagefit::runBatch(
        planned({"a", "b"}), settings,
        [&](const std::string& name, Trace& trace, stagefit::PassProgress&) { return standIns.run(name, trace); },
        outlets);
    close(ends[1]);
    const std::string after = readAll();
    close(ends[0]);
    close(memory);
    EXPECT_EQ(end.status, 0);
    ASSERT_TRUE(emptied);
    EXPECT_GT(filler, 0U);
    EXPECT_EQ(emptiedBytes, std::string(filler, 'x'));
    EXPECT_TRUE(std::regex_match(after, std::regex(R"(stagefit: 2 movies: 2 rewritten, 0 unchanged, 0 failed in [0-9]+\.[0-9] s\n)")))
        << after;
}

// What the progress line shows while a run is at work: how many movies
// have ended and failed, and a pass that has gone on for a second or more,
// with how far it is; on a terminal too narrow for the name, a movie alone
// shows how far it is alone. The run waits until the line shows it.
TEST(BatchRules, LineShowsTheCountAndALongPass) {
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::map<std::string, Behaviour> behaviours;
        unsigned short columns;  // of the terminal, or 0: a pipe
        std::string waiting;     // the run that waits for the line
        bool longPass;           // its pass says it is at 230 of 512 MiB
        std::string piece;       // what it waits for
    } cases[] = {
        {"a failure counted", {"a", "b"}, {{"a", {0, true, false}}}, 0, "b", false, "stagefit: 1/2 movies, 1 failed"},
        {"a long pass in a batch", {"a", "b"}, {}, 0, "a", true, "stagefit: 0/2 movies, a 44% (230 of 512 MiB)"},
        {"a movie alone on a narrow terminal", {"a"}, {}, 16, "a", true, "stagefit: 44%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int from = -1;
        int to = -1;
        if (c.columns > 0) {
            struct winsize size {};
            size.ws_col = c.columns;
            size.ws_row = 20;
            ASSERT_EQ(openpty(&from, &to, nullptr, nullptr, &size), 0);
        } else {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            from = ends[0];
            to = ends[1];
        }
        LineReader line(from, to);
        StandIns standIns(c.behaviours);
        std::atomic<bool> seen{false};
        const Ran ran = runStandIns(standIns, planned(c.names), BatchSettings{}, -1, line.fd(),
                                    [&](const std::string& name, stagefit::PassProgress& pass) {
                                        if (name != c.waiting) return;
                                        if (c.longPass) {
                                            pass.total = std::uint64_t{512} << 20;
                                            pass.done = std::uint64_t{230} << 20;
                                        }
                                        seen = line.waitFor(c.piece);
                                    });
        const std::string shown = line.finish();
        EXPECT_TRUE(seen.load()) << shown;
        EXPECT_EQ(ran.end.status, c.behaviours.empty() ? 0 : 2);
    }
}

// The progress line goes to the descriptor the caller gives, whichever it
// is, 0 too (a terminal on standard input, opened for reading and writing):
// a long pass shows on it, and the batch ends with its summary. (A pipe
// here: the line is not cut.)
TEST(BatchRules, LineOnDescriptorZero) {
    // Standard input kept aside (a closed one held by /dev/null meanwhile,
    // so that the pipe's ends are other descriptors).
    const bool inputClosed = fcntl(STDIN_FILENO, F_GETFD) == -1;
    if (inputClosed) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), STDIN_FILENO);
    }
    const int input = dup(STDIN_FILENO);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[1], STDIN_FILENO), STDIN_FILENO);
    close(ends[1]);
    LineReader line(ends[0], STDIN_FILENO);
    StandIns standIns({});
    const std::string piece = "stagefit: 0/2 movies, a 44% (230 of 512 MiB)";
    std::atomic<bool> seen{false};
    const Ran ran = runStandIns(standIns, planned({"a", "b"}), BatchSettings{}, -1, line.fd(),
                                [&](const std::string& name, stagefit::PassProgress& pass) {
                                    if (name != "a") return;
                                    pass.total = std::uint64_t{512} << 20;
                                    pass.done = std::uint64_t{230} << 20;
                                    seen = line.waitFor(piece);
                                });
    // Closes descriptor 0, the pipe's last writer; standard input then
    // comes back as it was.
    const std::string shown = line.finish();
    dup2(input, STDIN_FILENO);
    close(input);
    if (inputClosed) close(STDIN_FILENO);
    EXPECT_EQ(ran.end.status, 0);
    EXPECT_TRUE(seen.load()) << shown;
    EXPECT_TRUE(std::regex_match(shown.substr(shown.rfind('\r') + 1),
                                 std::regex(R"(stagefit: 2 movies: 2 rewritten, 0 unchanged, 0 failed in [0-9]+\.[0-9] s\n)")))
        << shown;
}

// Descriptor 0 a terminal of 40 columns: its width is read there as on any
// other, and each line drawn is cut to 39 columns, the pass's amount giving
// way (the summary, which is not cut, aside).
TEST(BatchRules, LineOnDescriptorZeroFitsItsTerminal) {
    const bool inputClosed = fcntl(STDIN_FILENO, F_GETFD) == -1;
    if (inputClosed) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), STDIN_FILENO);
    }
    const int input = dup(STDIN_FILENO);
    int terminal = -1;
    int side = -1;
    struct winsize size {};
    size.ws_col = 40;
    size.ws_row = 20;
    ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, &size), 0);
    ASSERT_EQ(dup2(side, STDIN_FILENO), STDIN_FILENO);
    close(side);
    LineReader line(terminal, STDIN_FILENO);
    StandIns standIns({});
    std::atomic<bool> seen{false};
    const Ran ran = runStandIns(standIns, planned({"a", "b"}), BatchSettings{}, -1, line.fd(),
                                [&](const std::string& name, stagefit::PassProgress& pass) {
                                    if (name != "a") return;
                                    pass.total = std::uint64_t{512} << 20;
                                    pass.done = std::uint64_t{230} << 20;
                                    seen = line.waitUntil([](const std::string& piece) {
                                        return piece.find("44%") != std::string::npos;
                                    });
                                });
    const std::string shown = line.finish();
    dup2(input, STDIN_FILENO);
    close(input);
    if (inputClosed) close(STDIN_FILENO);
    EXPECT_EQ(ran.end.status, 0);
    EXPECT_TRUE(seen.load()) << shown;
    for (const std::string& piece : LineReader::pieces(shown)) {
        if (piece.rfind("stagefit: 2 movies:", 0) != 0) {
            EXPECT_LE(piece.size(), 39U) << piece;
        }
    }
}

// The line is redrawn a few times a second, not for every movie that ends:
// a draw at a movie's end comes 200 ms or more after the draw before it,
// and the ticker's every 250 ms, so that a hundred quick runs are drawn a
// few times at most in the time they take, whatever that is.
TEST(BatchRules, LineIsRedrawnAFewTimesASecond) {
    std::vector<std::string> names;
    std::map<std::string, Behaviour> behaviours;
    for (int i = 0; i < 100; ++i) {
        names.push_back(std::to_string(i).insert(0, 1, 'm'));
        behaviours[names.back()] = {0, false, false, 1, Outcome::left};
    }
    StandIns standIns(behaviours);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    LineReader line(ends[0], ends[1]);
    BatchSettings settings;
    settings.jobs = 2;
    const auto start = std::chrono::steady_clock::now();
    const Ran ran = runStandIns(standIns, planned(names), settings, -1, line.fd());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::string shown = line.finish();
    EXPECT_EQ(ran.end.status, 0);
    std::size_t draws = 0;
    for (const std::string& piece : LineReader::pieces(shown))
        draws += std::regex_match(piece, std::regex("stagefit: [0-9]+/100 movies *")) ? 1 : 0;
    EXPECT_GE(draws, 1U) << shown;
    EXPECT_LE(static_cast<double>(draws), 2 + took / std::chrono::milliseconds(200) + took / std::chrono::milliseconds(250))
        << shown;
}

}  // namespace
