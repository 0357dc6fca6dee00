// What another program, a second run or a user's Ctrl-C does to a run of the
// built binary, made deterministic by the preloaded library
// (tests/support/kill_at_step.cpp), with the folder compared whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "bitstream/byte_io.h"
#include "movie/compression.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::hex;
using testsupport::runWithSteps;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const Bytes kTheirs = {'t', 'h', 'e', 'i', 'r', 's'};
const Bytes kOldBackup = hex("01 02");

struct Kind {
    const char* name;
    Bytes input;
};

std::string toText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A movie of `tags` tags of 2 bytes each.
Bytes movieOfTinyTags(std::size_t tags) {
    std::vector<Bytes> all(tags, testsupport::shortTag(1, {}));
    all.push_back(testsupport::shortTag(0, {}));
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), all);
}

std::vector<Kind> kinds() {
    return {{"uncompressed", exampleMovie()}, {"zlib", testsupport::cwsFile(exampleMovie())}};
}

// Another program saves the movie while the tool works on it, just before
// the tool's first naming step, or (where the folder takes hard links) just
// before the new movie takes the name, after the last check: whatever it
// did stays, an old backup stays, nothing of the tool's is left, and the
// run says so.
TEST(FileSafety, MovieChangedDuringTheRunIsLeftAsTheOtherProgramLeftIt) {
    for (const Kind& kind : kinds()) {
        for (const char* change : {"renamed", "removed", "appended"}) {
            for (const int step : {1, 2}) {
            for (const bool noLinks : {false, true}) {
                if (noLinks && step == 2) continue;
                for (const bool hadBackup : {false, true}) {
                    SCOPED_TRACE(std::string(kind.name) + ", " + change + ", step " + std::to_string(step) +
                                 (noLinks ? ", no hard links" : "") + (hadBackup ? ", with a backup" : ""));
                    testsupport::TempDir dir;
                    writeFile(dir / "movie.swf", kind.input);
                    if (hadBackup) writeFile(dir / "movie.swf.bak", kOldBackup);
                    std::map<std::string, std::string> settings{{"STAGEFIT_TEST_CHANGE_AT", std::to_string(step)},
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
}

// A second run on the same movie at each step of the first: whichever wins,
// the movie ends rewritten and its backup holds the original.
TEST(FileSafety, TwoRunsAtOnceKeepTheOriginalAsTheBackup) {
    for (const bool hadBackup : {false, true}) {
        // A run makes five naming steps: the new file's temporary name, the
        // spare link, the new file over the name, the temporary name (now
        // the old file's) removed, the spare to the backup name; at a sixth
        // it is through.
        for (int step = 1; step <= 6; ++step) {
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

// The lines a run's STAGEFIT_TEST_LOG holds after the signal the library
// sent: the read or copy that the signal fell in, and whatever followed.
std::vector<std::string> afterTheSignal(const fs::path& log) {
    const std::vector<std::string> lines = testsupport::splitLines(toText(testsupport::readFile(log)));
    const auto signal = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.rfind("signal ", 0) == 0; });
    if (signal == lines.end()) return {"no signal was sent"};
    return {signal + 1, lines.end()};
}

// A signal while the movie is read: the run stops within one buffer of its
// pass (no read or copy after the one that the signal fell in, whether it
// fills the buffer, copies part of a long body from file to file inside
// the kernel, or reads a compressed movie), with its trace a beginning of
// the whole trace; it changes nothing and dies by the signal.
TEST(FileSafety, SignalDuringThePassStopsItAndChangesNothing) {
    // 2 bytes a tag: a buffer of the pass holds some 135,000 tags.
    const Bytes tiny = movieOfTinyTags(1000000);
    // A frame that is 16-bit already keeps every byte at its place within
    // a page, so the long body goes from file to file in the kernel, in
    // pieces of at most 16 MiB.
    const Bytes longBody = testsupport::movie(testsupport::packRect(16, 0, 400, 0, 300),
                                              {testsupport::longTag(9, Bytes(std::size_t{20} << 20, 0x5A)),
                                               testsupport::shortTag(0, {})});
    // Read as a whole after a first buffer.
    const Bytes compressed = testsupport::cwsFile(testsupport::movie(
        testsupport::packRect(12, 0, 400, 0, 300), {testsupport::longTag(9, testsupport::noise(std::size_t{1} << 20)),
                                                    testsupport::shortTag(0, {})}));
    const struct {
        const char* name;
        Bytes input;
        const char* hook;
        const char* at;
        std::size_t maxLines;  // of the trace before the stop
    } cases[] = {
        // Read in one go: the stop is seen once the pass is through.
        {"small", exampleMovie(), "STAGEFIT_TEST_SIGNAL_AT_READ", "1", 8},
        // The stop is seen before the third buffer is read: the trace
        // holds the size line and at most the tags of two buffers.
        {"tiny tags", tiny, "STAGEFIT_TEST_SIGNAL_AT_READ", "2", 1 + 2 * stagefit::kSourceBufferBytes / 2},
        {"long body", longBody, "STAGEFIT_TEST_SIGNAL_AT_COPY", "1", 2},
        {"compressed", compressed, "STAGEFIT_TEST_SIGNAL_AT_READ", "2", 2},
    };
    for (const auto& c : cases) {
        TempDir reference;
        writeFile(reference / "movie.swf", c.input);
        const auto whole = testsupport::runTool({"movie.swf"}, reference.path());
        ASSERT_EQ(whole.status, 0) << c.name;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            TempDir dir;
            TempDir logs;
            writeFile(dir / "movie.swf", c.input);
            writeFile(dir / "movie.swf.bak", kOldBackup);
            const Snapshot before = snapshot(dir.path());
            const auto run = runWithSteps("movie.swf", dir.path(),
                                          {{c.hook, c.at},
                                           {"STAGEFIT_TEST_SIGNAL", std::to_string(signal)},
                                           {"STAGEFIT_TEST_LOG", (logs / "log").string()}});
            EXPECT_EQ(run.status, testsupport::diedBy(signal));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(snapshot(dir.path()), before);
            const std::vector<std::string> after = afterTheSignal(logs / "log");
            EXPECT_EQ(after.size(), 1U) << testing::PrintToString(after);
            ASSERT_LE(run.out.size(), whole.out.size());
            EXPECT_EQ(run.out, whole.out.substr(0, run.out.size()));
            EXPECT_LE(testsupport::splitLines(run.out).size(), c.maxLines);
        }
    }
}

// A stop signal that the caller ignored, as nohup does SIGHUP and a shell
// SIGINT for a job in the background, stays ignored: the run goes on.
TEST(FileSafety, SignalTheCallerIgnoredIsLeftIgnored) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        const auto run = runWithSteps(std::vector<std::string>{"movie.swf"}, dir.path(),
                                      {{"STAGEFIT_TEST_SIGNAL_AT_READ", "1"},
                                       {"STAGEFIT_TEST_SIGNAL", std::to_string(signal)}},
                                      [signal] { std::signal(signal, SIG_IGN); });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
    }
}

// A change that leaves the movie's size and modification time as they were
// (its permissions, or bytes saved in place with the times put back), made
// while the tool works on what it read: only the change time shows it, and
// the run gives up rather than leave the change in the backup alone.
TEST(FileSafety, ChangeThatOnlyTheChangeTimeShowsStopsTheRun) {
    const Bytes edited = testsupport::concat({kTheirs, Bytes(exampleMovie().begin() + 6, exampleMovie().end())});
    const struct {
        const char* name;
        Bytes input;
        const char* change;
        Bytes left;  // what the other program left
    } cases[] = {
        {"chmod", exampleMovie(), "chmod", exampleMovie()},
        {"chmod of a compressed movie", testsupport::cwsFile(exampleMovie()), "chmod",
         testsupport::cwsFile(exampleMovie())},
        {"edited, times kept", exampleMovie(), "edited", edited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "movie.swf", c.input);
        fs::permissions(dir / "movie.swf", fs::perms::owner_read | fs::perms::owner_write);
        // After the first read, which takes the whole of these movies.
        const auto run = runWithSteps("movie.swf", dir.path(),
                                      {{"STAGEFIT_TEST_CHANGE_AT_READ", "1"},
                                       {"STAGEFIT_TEST_CHANGE", c.change},
                                       {"STAGEFIT_TEST_CHANGE_FILE", "movie.swf"}});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err,
                  "stagefit: movie.swf: the movie changed while it was being rewritten; nothing was changed\n");
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"movie.swf", c.left}}));
        const fs::perms group = std::string(c.change) == "chmod" ? fs::perms::group_write : fs::perms::none;
        EXPECT_EQ(fs::status(dir / "movie.swf").permissions(), fs::perms::owner_read | fs::perms::owner_write | group);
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

// Waits, at most 10 s, until `done` says yes; whether it did.
template <class Done>
bool waitUntil(Done done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A reader that holds standard output or error open but never reads: a
// batch's trace, the trace of a movie alone, -c's movie, or the lines of
// failing runs fill the pipe, and the tool's write waits for room that never
// comes. SIGINT, SIGTERM or SIGHUP still end it at once, by the signal,
// with the folder as it was and no temporary file (TMPDIR is in the folder,
// where -c's movie waits).
TEST(FileSafety, SignalEndsARunWhoseOutputNobodyReads) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int stalled;  // the stream whose pipe fills
    } cases[] = {
        {"a batch's trace", {"-j2", "-r", "movies"}, STDOUT_FILENO},
        {"a movie's trace", {"movies/a.swf"}, STDOUT_FILENO},
        {"-c", {"-c", "movies/a.swf"}, STDOUT_FILENO},
        {"lines of failed runs", {"-j2", "-r", "notes"}, STDERR_FILENO},
    };
    // Traces and movies of some 30 KiB, more than the pipe holds.
    const Bytes movie = movieOfTinyTags(10000);
    for (const auto& c : cases) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            TempDir dir;
            fs::create_directory(dir / "tmp");
            fs::create_directory(dir / "movies");
            fs::create_directory(dir / "notes");
            for (const char* name : {"a.swf", "b.swf", "c.swf"}) writeFile(dir / "movies" / name, movie);
            for (int i = 0; i < 200; ++i)
                writeFile(dir / "notes" / ("note" + std::to_string(i) + ".swf"), testsupport::kText);
            const Snapshot before = snapshot(dir.path());
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            const int held = fcntl(ends[0], F_SETPIPE_SZ, 4096);
            ASSERT_GT(held, 0);
            const std::string tmp = (dir / "tmp").string();
            const pid_t child = testsupport::startTool(c.args, dir.path(), [&] {
                const int nowhere = open("/dev/null", O_WRONLY);
                dup2(nowhere, STDOUT_FILENO);
                dup2(nowhere, STDERR_FILENO);
                dup2(ends[1], c.stalled);
                close(ends[0]);
                close(ends[1]);
                close(nowhere);
                setenv("TMPDIR", tmp.c_str(), 1);
            });
            close(ends[1]);
            ASSERT_GT(child, 0);
            // The pipe takes no more: what it holds has stopped growing.
            int last = -1;
            const bool full = waitUntil([&] {
                int queued = 0;
                if (ioctl(ends[0], FIONREAD, &queued) != 0 || queued == 0) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return std::exchange(last, queued) == queued;
            });
            kill(child, signal);
            const auto ending = testsupport::endWithin(child, std::chrono::seconds(5));
            close(ends[0]);
            EXPECT_TRUE(full);
            ASSERT_TRUE(ending.has_value()) << "still at work 5 s after the signal";
            EXPECT_EQ(*ending, testsupport::diedBy(signal));
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

// A compressed movie held whole takes seconds to compress again (LZMA at
// this size): a signal while it is compressed stops it within a piece of
// the codec's work, as a streamed movie stops within a buffer. The new file
// beside the movie, held open here, shows how far the compression went
// after the signal: a piece or two, not the rest of the movie; the run
// dies by the signal and leaves the folder as it was.
TEST(FileSafety, SignalWhileAMovieHeldWholeIsCompressedStopsIt) {
    // Random nibbles: 3.6 MB that LZMA takes seconds to halve.
    std::mt19937 random(7);
    std::vector<Bytes> tags;
    for (int i = 0; i < 60; ++i) {
        Bytes body(60000);
        for (std::uint8_t& byte : body) byte = static_cast<std::uint8_t>(random() & 0x0F);
        tags.push_back(testsupport::longTag(77, body));
    }
    tags.push_back(testsupport::shortTag(0, {}));
    const Bytes plain = testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), tags);
    ASSERT_LT(plain.size(), stagefit::kWholeMovieBytes);
    // Made quickly, at preset 0; the tool compresses at preset 6.
    const Bytes zws = testsupport::zwsFile(plain, true, 1u << 20, 0);
    TempDir dir;
    writeFile(dir / "movie.swf", zws);
    const pid_t child = testsupport::startTool({"-q", "movie.swf"}, dir.path(), [] {
        const int nowhere = open("/dev/null", O_WRONLY);
        dup2(nowhere, STDOUT_FILENO);
        dup2(nowhere, STDERR_FILENO);
        close(nowhere);
    });
    ASSERT_GT(child, 0);
    // The new file has its first 64 KiB: the compression is under way. It
    // has no name yet: it is found among the tool's open files.
    int newFile = -1;
    const fs::path openFiles = "/proc/" + std::to_string(child) + "/fd";
    const std::string movie = (dir / "movie.swf").string();
    waitUntil([&] {
        std::error_code gone;
        for (const auto& entry : fs::directory_iterator(openFiles, gone)) {
            const std::string target = fs::read_symlink(entry.path(), gone).string();
            if (gone || !target.starts_with(dir.path().string() + "/") || target == movie) continue;
            const int fd = open(entry.path().c_str(), O_RDONLY);
            struct stat info {};
            if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size > 0) {
                newFile = fd;
                return true;
            }
            if (fd >= 0) close(fd);
        }
        return false;
    });
    struct stat atSignal {};
    fstat(newFile, &atSignal);
    kill(child, SIGTERM);
    const auto ending = testsupport::endWithin(child, std::chrono::seconds(10));
    struct stat atEnd {};
    fstat(newFile, &atEnd);
    close(newFile);
    ASSERT_GE(newFile, 0) << "no new file was seen";
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(*ending, testsupport::diedBy(SIGTERM));
    // The whole new file would be some 1.8 MB.
    EXPECT_LT(atEnd.st_size - atSignal.st_size, 512 << 10);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"movie.swf", zws}}));
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAGEFIT_UNDER_ASAN 1
#endif
#endif

namespace {

// Memory that runs out for good at any allocation of a batch, the batch's
// own bookkeeping included: the call ends with status 2 (or 0, when all was
// done before), never by a signal or an abort, with lines that are the
// tool's; each movie is the old one without a backup, or the new one with
// its backup, and no temporary file is left.
TEST(FileSafety, MemoryRunningOutAnywhereEndsCleanly) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is linked into the tool, ahead of the preloaded one";
#endif
    // Names too long for a string without memory of its own.
    const std::vector<std::string> names{"a-movie-with-a-long-name.swf", "b-movie-with-a-long-name.swf",
                                         "c-movie-with-a-long-name.swf"};
    // Three jobs: a thread that cannot start while another runs; --check:
    // runs that end with nothing to put in place.
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "--check" : "in place");
        bool reachedTheEnd = false;
        // From the second: the first, at start-up, is the C++ runtime's
        // reserve for throwing an exception once memory has run out.
        for (long from = 2; from < 5000 && !reachedTheEnd; ++from) {
            SCOPED_TRACE(from);
            TempDir dir;
            for (const std::string& name : names) writeFile(dir / name, exampleMovie());
            std::vector<std::string> args{"-j3"};
            if (check) args.push_back("--check");
            args.insert(args.end(), names.begin(), names.end());
            const auto run = runWithSteps(args, dir.path(),
                                          {{"STAGEFIT_TEST_NO_MEMORY_FROM", std::to_string(from)},
                                           {"STAGEFIT_TEST_TIME_LIMIT", "30"}});
            ASSERT_TRUE(run.status == 0 || run.status == 2 || (check && run.status == 1))
                << run.status << "\n" << run.err;
            for (const std::string& line : testsupport::splitLines(run.err))
                EXPECT_TRUE(line.starts_with("stagefit: ")) << line;
            Snapshot after = snapshot(dir.path());
            std::size_t rewritten = 0;
            for (const std::string& name : names) {
                const bool backedUp = after.count(name + ".bak") != 0;
                ASSERT_TRUE(after.count(name) == 1) << name;
                EXPECT_EQ(after[name], backedUp ? exampleOutput() : exampleMovie()) << name;
                if (backedUp) {
                    EXPECT_EQ(after[name + ".bak"], exampleMovie()) << name;
                    after.erase(name + ".bak");
                    ++rewritten;
                }
                after.erase(name);
            }
            ASSERT_TRUE(after.empty()) << after.begin()->first;
            reachedTheEnd = check ? run.status == 1 && run.out == names[0] + "\n" + names[1] + "\n" + names[2] + "\n"
                                  : run.status == 0 && rewritten == names.size();
        }
        EXPECT_TRUE(reachedTheEnd);
    }
}

}  // namespace

namespace {

// Memory running out at any allocation of a rewrite in place with numbered
// backups, for good or at that one alone: the movie is the old one with no
// backup, or the new one with the old as NAME.~1~, and nothing else is left
// (a spare name that took the original, say).
TEST(FileSafety, MemoryRunningOutAnywhereKeepsANumberedBackupOrNone) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is linked into the tool, ahead of the preloaded one";
#endif
    // A name too long for a string without memory of its own.
    const std::string kName = "a-movie-with-a-long-name.swf";
    // The allocations a run makes, found with memory running out for good:
    // the first run that ends well made none past it.
    long allocations = 0;
    for (const char* setting : {"STAGEFIT_TEST_NO_MEMORY_FROM", "STAGEFIT_TEST_NO_MEMORY_AT"}) {
        const bool forGood = std::string(setting).ends_with("FROM");
        bool reachedTheEnd = false;
        // From the second: the first, at start-up, is the C++ runtime's
        // reserve for throwing an exception once memory has run out.
        for (long n = 2; n < 5000 && !reachedTheEnd; ++n) {
            SCOPED_TRACE(std::string(setting) + "=" + std::to_string(n));
            TempDir dir;
            writeFile(dir / kName, exampleMovie());
            const auto run = runWithSteps({"-q", "--backup=numbered", kName}, dir.path(),
                                          {{setting, std::to_string(n)}, {"STAGEFIT_TEST_TIME_LIMIT", "30"}});
            ASSERT_TRUE(run.status == 0 || run.status == 2) << run.status << "\n" << run.err;
            const Snapshot after = snapshot(dir.path());
            const Snapshot untouched{{kName, exampleMovie()}};
            const Snapshot rewritten{{kName, exampleOutput()}, {kName + ".~1~", exampleMovie()}};
            ASSERT_TRUE(after == untouched || after == rewritten) << testing::PrintToString(after) << run.err;
            if (run.status == 0) {
                EXPECT_EQ(after, rewritten);
            }
            if (forGood && run.status == 0) allocations = n;
            reachedTheEnd = forGood ? run.status == 0 : n > allocations;
        }
        EXPECT_TRUE(reachedTheEnd);
        EXPECT_GT(allocations, 2);
    }
}

// Memory that runs out at any allocation of a run whose new movie goes
// elsewhere (-o, -c), for good or at that one allocation alone (so that
// the run could go on after a failure it missed): the call ends with
// status 0 or 2, never by a signal or an abort, with lines that are the
// tool's; the movie is as it was, nothing else is made, and the output is
// the whole new movie or none, the whole one with status 0.
TEST(FileSafety, MemoryRunningOutAnywhereLeavesNoPartOfAnOutput) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is linked into the tool, ahead of the preloaded one";
#endif
    const std::string whole = toText(exampleOutput());
    for (const bool toStdout : {false, true}) {
        SCOPED_TRACE(toStdout ? "-c" : "-o");
        const std::vector<std::string> args = toStdout ? std::vector<std::string>{"-q", "-c", "movie.swf"}
                                                       : std::vector<std::string>{"-q", "-o", "new.swf", "movie.swf"};
        // Whether the run with `setting` at allocation `n` ended well.
        const auto runOutOfMemory = [&](const std::string& setting, long n) {
            SCOPED_TRACE(setting + "=" + std::to_string(n));
            TempDir dir;
            writeFile(dir / "movie.swf", exampleMovie());
            const auto run =
                runWithSteps(args, dir.path(), {{setting, std::to_string(n)}, {"STAGEFIT_TEST_TIME_LIMIT", "30"}});
            EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << "\n" << run.err;
            for (const std::string& line : testsupport::splitLines(run.err))
                EXPECT_TRUE(line.starts_with("stagefit: ")) << line;
            Snapshot after = snapshot(dir.path());
            std::optional<std::string> output;
            if (toStdout && !run.out.empty()) output = run.out;
            if (!toStdout && after.count("new.swf") != 0) {
                output = after["new.swf"] ? toText(*after["new.swf"]) : "(a folder)";
                after.erase("new.swf");
            }
            EXPECT_TRUE(!output || *output == whole) << output->size() << " bytes";
            if (run.status == 0) {
                EXPECT_EQ(output, whole);
            }
            EXPECT_EQ(after, (Snapshot{{"movie.swf", exampleMovie()}}));
            return run.status == 0;
        };
        // From the second: the first, at start-up, is the C++ runtime's
        // reserve for throwing an exception once memory has run out. The
        // first run that ends well for good made no allocation past it.
        long allocations = 0;
        for (long from = 2; from < 5000 && allocations == 0; ++from)
            if (runOutOfMemory("STAGEFIT_TEST_NO_MEMORY_FROM", from)) allocations = from - 1;
        ASSERT_GT(allocations, 0);
        for (long at = 2; at <= allocations; ++at) runOutOfMemory("STAGEFIT_TEST_NO_MEMORY_AT", at);
    }
}

}  // namespace

namespace {

// SIGKILL (as the out-of-memory killer sends it) in a batch of two jobs,
// before a naming step of one of the first movies, or inside the pass of a
// large movie named first while the other job parks the small ones behind
// it: the new movies that wait for their turn have no name, so no more is
// left beside the movies than the temporary and spare names of the one
// movie being put in place (none at all inside the pass), and every movie
// is there, old or new and whole, with its original as any backup.
TEST(FileSafety, KillInABatchLeavesAtMostTheNamesOfOneCommit) {
    const Bytes large = movieOfTinyTags(std::size_t{1} << 20);
    testsupport::TempDir reference;
    writeFile(reference / "a.swf", large);
    ASSERT_EQ(testsupport::runTool({"-q", "a.swf"}, reference.path()).status, 0);
    const Bytes largeOutput = testsupport::readFile(reference / "a.swf");
    std::vector<std::map<std::string, std::string>> kills;
    for (const int step : {1, 2, 3, 4, 5, 6, 8, 11})
        kills.push_back({{"STAGEFIT_TEST_KILL_AT", std::to_string(step)}});
    kills.push_back({{"STAGEFIT_TEST_SIGNAL_AT_READ", "6"}, {"STAGEFIT_TEST_SIGNAL", std::to_string(SIGKILL)}});
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.begin()->first + "=" + kill.begin()->second);
        testsupport::TempDir dir;
        std::vector<std::string> args{"-q", "-j2", "a.swf"};
        writeFile(dir / "a.swf", large);
        for (int i = 10; i < 22; ++i) {
            args.push_back("m" + std::to_string(i) + ".swf");
            writeFile(dir / args.back(), exampleMovie());
        }
        const auto run = runWithSteps(args, dir.path(), kill);
        ASSERT_EQ(run.status, testsupport::diedBy(SIGKILL)) << run.err;
        std::set<std::string> leftBy;
        std::size_t left = 0;
        for (const auto& [name, bytes] : snapshot(dir.path())) {
            const std::size_t temp = name.find(".stagefit-");
            if (temp != std::string::npos) {
                ++left;
                leftBy.insert(name.substr(0, temp));
                continue;
            }
            const bool backup = name.size() > 4 && name.substr(name.size() - 4) == ".bak";
            const Bytes old = name.rfind("a.swf", 0) == 0 ? large : exampleMovie();
            const Bytes rewritten = name.rfind("a.swf", 0) == 0 ? largeOutput : exampleOutput();
            ASSERT_TRUE(bytes.has_value()) << name;
            EXPECT_TRUE(*bytes == old || (!backup && *bytes == rewritten)) << name;
        }
        EXPECT_LE(left, kill.count("STAGEFIT_TEST_KILL_AT") ? 2U : 0U);
        EXPECT_LE(leftBy.size(), 1U);
    }
}

}  // namespace

namespace {

// The calls of one run that decide what a power cut leaves, as the
// preloaded library records them (STAGEFIT_TEST_CALLS), replayed one by one
// on a model of the disk after a power cut: a new file whose last writes
// were not written out (started, without --sync) or flushed (with it) when
// a name came to it or moved with it reads as empty from then on. After
// every call, the movie's name must hold the original or the whole new
// movie, and the original must be under some name; at the end the new
// movie is in place, and with --sync the folder flushed after the last name
// changed. With an `output` other than the movie, that name must never hold
// an empty new file either, and holds the new movie at the end. Returns
// what went wrong, or "".
std::string replayedUnderPowerCuts(const std::vector<std::string>& calls, bool sync,
                                   const std::string& output = "movie.swf") {
    struct NewFile {
        bool writtenOut = true;  // nothing written yet
        bool flushed = true;
        bool empty = false;
    };
    std::map<int, NewFile> files;       // by descriptor; file 0 is the original
    std::map<std::string, int> names{{"movie.swf", 0}};
    const auto settle = [&](int file) {
        if (file == 0) return;
        NewFile& f = files[file];
        if (sync ? !f.flushed : !f.writtenOut) f.empty = true;
    };
    bool flushedAfterLastName = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::istringstream words(calls[i]);
        std::string call, a, b, c;
        words >> call >> a >> b >> c;
        const auto fd = [&] { return std::stoi(a); };
        if (call == "tmpfile") {
            files[fd()] = NewFile{};
        } else if (call == "write") {
            if (files.count(fd())) files[fd()] = {false, false, false};
        } else if (call == "sync_file_range") {
            // The whole file: a range leaves what follows it.
            if (files.count(fd()) && b == "0" && c == "0") files[fd()].writtenOut = true;
        } else if (call == "fdatasync") {
            if (files.count(fd())) files[fd()].writtenOut = files[fd()].flushed = true;
        } else if (call == "fsync") {
            flushedAfterLastName = true;
        } else {
            flushedAfterLastName = false;
            if (call == "linkat") {
                settle(fd());
                names[b] = fd();
            } else if (call == "link" && names.count(a)) {
                settle(names[a]);
                names[b] = names[a];
            } else if (call == "rename" && names.count(a)) {
                settle(names[a]);
                names[b] = names[a];
                names.erase(a);
            } else if (call == "exchange" && names.count(a) && names.count(b)) {
                settle(names[a]);
                settle(names[b]);
                std::swap(names[a], names[b]);
            } else if (call == "unlink") {
                names.erase(a);
            }
        }
        const auto movie = names.find("movie.swf");
        if (movie == names.end()) return "no movie.swf after " + calls[i];
        if (movie->second != 0 && files[movie->second].empty) return "movie.swf empty after " + calls[i];
        const auto made = names.find(output);
        if (made != names.end() && made->second != 0 && files[made->second].empty)
            return output + " empty after " + calls[i];
        if (std::none_of(names.begin(), names.end(), [](const auto& name) { return name.second == 0; }))
            return "the original under no name after " + calls[i];
    }
    if (names.count(output) == 0 || names[output] == 0) return "the new movie never took the name";
    if (sync && !flushedAfterLastName) return "the folder not flushed after its last name changed";
    return "";
}

// In place, and to an output file (-o), which gets its name by the same
// steps less the exchange.
TEST(FileSafety, PowerCutAfterAnyCallLeavesEitherMovieWhole) {
    for (const std::string output : {"movie.swf", "new.swf"}) {
        for (const bool sync : {false, true}) {
            SCOPED_TRACE(output + (sync ? " --sync" : " plain"));
            testsupport::TempDir dir;
            testsupport::TempDir logs;
            writeFile(dir / "movie.swf", exampleMovie());
            std::vector<std::string> args{"-q", "movie.swf"};
            if (sync) args.insert(args.begin(), "--sync");
            if (output != "movie.swf") args.insert(args.begin(), {"-o", output});
            const auto run = runWithSteps(args, dir.path(), {{"STAGEFIT_TEST_CALLS", (logs / "calls").string()}});
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<std::string> calls =
                testsupport::splitLines(toText(testsupport::readFile(logs / "calls")));
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(replayedUnderPowerCuts(calls, sync, output), "");
        }
    }
}

// Every 16 MiB that it writes, the tool starts the kernel's write-out of
// what it has written since the last start, up to the end of a whole page:
// a page started while half full is dirtied again by the next write and
// goes out twice. Here the second start comes at the end of a tag body that
// the kernel copies, which ends inside a page: the shapes before it grow by
// 8 bytes each, so that the first start ends on a page past 16 MiB, and by
// a whole number of pages in all, so that the long body keeps each byte's
// place within a page, which the kernel's copy needs.
TEST(FileSafety, WriteOutStartsOnWholePages) {
    using testsupport::longTag;
    using testsupport::packRect;
    std::vector<Bytes> tags;
    for (std::size_t k = 0; k < 512 * 166; ++k)
        tags.push_back(longTag(32, testsupport::concat({{1, 0, 0x00}, testsupport::filled(190 + k % 7)})));
    tags.push_back(longTag(9, testsupport::filled((std::size_t{33} << 19) + 1, 3)));
    tags.push_back(testsupport::shortTag(0, {}));
    const Bytes input = testsupport::movie(packRect(16, 0, 4000, 0, 3000), tags);
    testsupport::TempDir dir;
    testsupport::TempDir logs;
    writeFile(dir / "movie.swf", input);
    const auto run = runWithSteps(std::vector<std::string>{"-q", "movie.swf"}, dir.path(),
                                  {{"STAGEFIT_TEST_CALLS", (logs / "calls").string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(testsupport::sameBytes(testsupport::rewriteInMemory(input), testsupport::readFile(dir / "movie.swf")));
    // The write-outs started for a stretch ("FD FROM BYTES"), each from
    // where the last one ended; for the whole file ("FD 0 0") once the pass
    // is done.
    std::uint64_t startedTo = 0;
    std::size_t stretches = 0;
    bool whole = false;
    for (const std::string& call : testsupport::splitLines(toText(testsupport::readFile(logs / "calls")))) {
        std::istringstream words(call);
        std::string name;
        int fd = -1;
        std::uint64_t from = 0;
        std::uint64_t bytes = 0;
        words >> name >> fd >> from >> bytes;
        if (name != "sync_file_range") continue;
        if (from == 0 && bytes == 0) {
            whole = true;
            continue;
        }
        EXPECT_FALSE(whole) << call;
        EXPECT_EQ(from, startedTo) << call;
        EXPECT_EQ((from + bytes) % stagefit::kPageBytes, 0u) << call;
        startedTo = from + bytes;
        ++stretches;
    }
    EXPECT_EQ(stretches, 2u);
    EXPECT_TRUE(whole);
}

}  // namespace
