// New movies that go elsewhere than in place (-o, --output-dir-mirror,
// --output-dir-flat, -c) and movies from standard input ("-"), in runs of
// the built binary: the same bytes and trace as the in-place rewrite, the
// movie and its folder untouched, no backup, and no half output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::cwsFile;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::sameBytes;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

using testsupport::kText;

// A movie with a tag of `bodyBytes` bytes, read in several buffers.
Bytes movieWithBody(std::size_t bodyBytes) {
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300),
                              {testsupport::longTag(9, Bytes(bodyBytes, 0x41)), testsupport::shortTag(0, {})});
}

// The movies each mode is tried on: one already fitted, one to fit, a
// compressed one, and one larger than the buffers.
std::vector<std::pair<std::string, Bytes>> movies() {
    return {{"fitted", exampleOutput()},
            {"unfitted", exampleMovie()},
            {"compressed", cwsFile(exampleMovie())},
            {"large", movieWithBody(std::size_t{3} << 20)}};
}

// What the in-place rewrite makes of `input`: its trace and new bytes.
struct InPlace {
    std::string trace;
    Bytes bytes;
};
InPlace inPlace(const Bytes& input) {
    TempDir dir;
    writeFile(dir / "movie.swf", input);
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    return {run.out, readFile(dir / "movie.swf")};
}

struct Piped {
    testsupport::Ending status;
    Bytes out;
    std::string err;
};

// Runs the binary with `args` in `dir`, standard input from `input` (through
// a pipe, or as a regular file), standard output into a pipe; with `mask`,
// under that umask.
Piped runPiped(const std::vector<std::string>& args, const fs::path& dir, const Bytes& input, bool inputByPipe,
               std::optional<mode_t> mask = std::nullopt) {
    int in[2] = {-1, -1};
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    TempDir files;
    if (inputByPipe) {
        EXPECT_EQ(pipe(in), 0);
    } else {
        writeFile(files / "input", input);
        in[0] = open((files / "input").c_str(), O_RDONLY);
    }
    const fs::path errName = files / "err";
    const int errFd = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::thread writer([&] {
        if (!inputByPipe) return;
        std::size_t at = 0;
        while (at < input.size()) {
            const ssize_t put = write(in[1], input.data() + at, input.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        close(in[1]);
    });
    Piped piped;
    std::thread reader([&] {
        char block[65536];
        for (ssize_t got; (got = read(out[0], block, sizeof block)) > 0;)
            piped.out.insert(piped.out.end(), block, block + got);
    });
    piped.status = testsupport::runArranged(args, dir, [&] {
        if (mask) umask(*mask);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(errFd, 2);
        if (inputByPipe) close(in[1]);
        close(out[0]);
    });
    close(out[1]);
    close(in[0]);
    close(errFd);
    writer.join();
    reader.join();
    close(out[0]);
    const Bytes err = readFile(errName);
    piped.err.assign(err.begin(), err.end());
    return piped;
}

// Each way out, on each movie, gives the bytes and the trace of the
// in-place rewrite; the movie and everything else in its folder stay as
// they were, no backup is made, and nothing but the output is added.
TEST(Output, EachModeGivesTheInPlaceResultAndTouchesNothingElse) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string output;  // "": standard output
    } modes[] = {
        {"File", {"-o", "new.swf", "movie.swf"}, "new.swf"},
        {"FileLong", {"movie.swf", "--output=sub/new.swf"}, "sub/new.swf"},
        {"Mirror", {"--output-dir-mirror=out", "./sub//movie.swf"}, "out/sub/movie.swf"},
        {"Flat", {"--output-dir-flat", "flat", "sub/movie.swf"}, "flat/movie.swf"},
        {"FileSynced", {"--sync", "-o", "new.swf", "movie.swf"}, "new.swf"},
        {"Stdout", {"-c", "movie.swf"}, ""},
    };
    for (const auto& [kind, input] : movies()) {
        const InPlace expected = inPlace(input);
        for (const auto& mode : modes) {
            SCOPED_TRACE(kind + std::string(" ") + mode.name);
            TempDir dir;
            fs::create_directory(dir / "sub");
            writeFile(dir / "movie.swf", input);
            writeFile(dir / "sub/movie.swf", input);
            const Snapshot before = snapshot(dir.path());
            const std::string& output = mode.output;
            const Piped run = runPiped(mode.args, dir.path(), {}, false);
            EXPECT_EQ(run.status, 0) << run.err;
            Snapshot after = snapshot(dir.path());
            if (output.empty()) {
                EXPECT_TRUE(sameBytes(expected.bytes, run.out));
                EXPECT_EQ(run.err, expected.trace);  // the trace on standard error
            } else {
                EXPECT_EQ(std::string(run.out.begin(), run.out.end()), expected.trace);
                EXPECT_EQ(run.err, "");
                ASSERT_TRUE(after.count(output) == 1 && after[output].has_value()) << output;
                EXPECT_TRUE(sameBytes(expected.bytes, *after[output]));
                // The folders the output mode made for it.
                for (fs::path folder = fs::path(output).parent_path(); !folder.empty(); folder = folder.parent_path())
                    if (before.count(folder.string()) == 0) after.erase(folder.string());
                after.erase(output);
            }
            EXPECT_EQ(after, before);
        }
    }
}

// The name "-": the movie from standard input, through a pipe or as a
// regular file, to -c or -o: the same trace and bytes as the in-place run.
TEST(Output, StandardInputAsAMovie) {
    for (const auto& [kind, input] : movies()) {
        const InPlace expected = inPlace(input);
        for (const bool byPipe : {true, false}) {
            SCOPED_TRACE(kind + std::string(byPipe ? " pipe" : " file"));
            TempDir dir;
            const Piped toStdout = runPiped({"-c", "-"}, dir.path(), input, byPipe);
            EXPECT_EQ(toStdout.status, 0) << toStdout.err;
            EXPECT_TRUE(sameBytes(expected.bytes, toStdout.out));
            EXPECT_EQ(toStdout.err, expected.trace);
            const Piped toFile = runPiped({"-o", "new.swf", "-"}, dir.path(), input, byPipe);
            EXPECT_EQ(toFile.status, 0) << toFile.err;
            EXPECT_EQ(std::string(toFile.out.begin(), toFile.out.end()), expected.trace);
            EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"new.swf", expected.bytes}}));
            const Piped checked = runPiped({"--check", "-"}, dir.path(), input, byPipe);
            EXPECT_EQ(checked.status, kind == "fitted" ? 0 : 1);
            EXPECT_EQ(std::string(checked.out.begin(), checked.out.end()), kind == "fitted" ? "" : "-\n");
        }
    }
    // What is no movie fails as a file does.
    TempDir dir;
    const Piped text = runPiped({"-c", "-"}, dir.path(), kText, true);
    EXPECT_EQ(text.status, 2);
    EXPECT_TRUE(text.out.empty());
    EXPECT_EQ(text.err, "stagefit: -: not an SWF movie: it starts with \"hel\"\n");
}

// A pipe is judged as its bytes come: what is no movie is refused at its
// first bytes, and a pipe that goes on past --max-size at the limit, while
// its writer still holds it open (a copy to the end would wait for ever, or
// fill TMPDIR first).
TEST(Output, StandardInputRefusedAsItsBytesCome) {
    Bytes longMovie = exampleMovie();
    longMovie.resize(2000, 0);
    const struct {
        std::vector<std::string> args;
        Bytes input;
        std::string err;
    } cases[] = {
        {{"-q", "-c", "-"}, kText, "stagefit: -: not an SWF movie: it starts with \"hel\"\n"},
        {{"--check", "-"}, {'\0', '\0', '\0'}, "stagefit: -: not an SWF movie: it starts with \"\\x00\\x00\\x00\"\n"},
        // One byte that no signature starts with is enough.
        {{"-q", "-c", "-"}, {'H'}, "stagefit: -: not an SWF movie: it starts with \"H\"\n"},
        {{"-q", "-c", "-"}, {'C', 'W', 'X'}, "stagefit: -: not an SWF movie: it starts with \"CWX\"\n"},
        {{"-q", "--max-size=1K", "-c", "-"}, longMovie,
         "stagefit: -: standard input holds more than 1024 bytes, over the limit of 1024 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        TempDir dir;
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        const auto run = testsupport::runWithSteps(c.args, dir.path(), {{"STAGEFIT_TEST_TIME_LIMIT", "30"}}, [&] {
            dup2(in[0], 0);
            close(in[1]);
        });
        close(in[0]);
        close(in[1]);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(snapshot(dir.path()).empty());
    }
}

// A pipe that goes on to 2 GiB, without --max-size: refused at the byte
// that makes it 2 GiB, as a file of that size is; nothing is left in
// TMPDIR, where its bytes went so far.
TEST(Output, StandardInputOf2GiBIsRefused) {
    constexpr std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
    TempDir dir;
    TempDir tmp;
    // The copy of the pipe takes 2 GiB of the temporary folder's disk for a
    // moment; a full disk would end it early with another message.
    struct statvfs room {};
    if (statvfs(tmp.path().c_str(), &room) != 0 ||
        static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < kTwoGiB + (std::uint64_t{512} << 20))
        GTEST_SKIP() << "less than 2.5 GiB free in " << tmp.path();
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
        // A reader that went early fails the write, with no SIGPIPE.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        Bytes block(std::size_t{1} << 20, 0);
        block[0] = 'F';
        block[1] = 'W';
        block[2] = 'S';
        for (std::uint64_t sent = 0; sent < kTwoGiB;) {
            const ssize_t put = write(in[1], block.data(), block.size());
            if (put <= 0) break;
            sent += static_cast<std::uint64_t>(put);
            block[0] = block[1] = block[2] = 0;
        }
        close(in[1]);
    });
    const auto run = testsupport::runWithSteps({"-q", "-c", "-"}, dir.path(),
                                               {{"TMPDIR", tmp.path().string()}, {"STAGEFIT_TEST_TIME_LIMIT", "60"}},
                                               [&] {
                                                   dup2(in[0], 0);
                                                   close(in[1]);
                                               });
    close(in[0]);
    writer.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "stagefit: -: standard input holds 2 GiB or more; movies of 2 GiB or more are not supported\n");
    EXPECT_TRUE(snapshot(dir.path()).empty());
    EXPECT_TRUE(snapshot(tmp.path()).empty());
}

// Names from standard input (--files-from=-), a line each or NUL-ended:
// the movies named are rewritten in place, and nothing else.
TEST(Output, NamesFromStandardInput) {
    for (const bool null : {false, true}) {
        SCOPED_TRACE(null);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "b\nc.swf", exampleMovie());
        writeFile(dir / "d.swf", exampleMovie());
        const std::string list = null ? std::string("a.swf\0b\nc.swf\0", 13) : "a.swf\n\n";
        std::vector<std::string> args{"-q", "--files-from=-"};
        if (null) args.push_back("-0");
        const Piped run = runPiped(args, dir.path(), Bytes(list.begin(), list.end()), true);
        EXPECT_EQ(run.status, 0) << run.err;
        Snapshot expected{{"a.swf", exampleOutput()}, {"a.swf.bak", exampleMovie()}, {"d.swf", exampleMovie()}};
        if (null) {
            expected["b\nc.swf"] = exampleOutput();
            expected["b\nc.swf.bak"] = exampleMovie();
        } else {
            expected["b\nc.swf"] = exampleMovie();
        }
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
}

// An output that exists is kept unless -f; an output that is the movie
// itself, by name or through a hard link, is refused even with -f.
TEST(Output, ExistingOutputsAndTheMovieItself) {
    const Bytes old = {'o', 'l', 'd'};
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool replaced;  // new.swf holds the new movie
    } cases[] = {
        {"Kept", {"-o", "new.swf", "movie.swf"}, 2, "stagefit: movie.swf: new.swf exists; use -f to overwrite\n", false},
        {"KeptInAFolder", {"--output-dir-flat=.", "sub/new.swf"}, 2,
         "stagefit: sub/new.swf: ./new.swf exists; use -f to overwrite\n", false},
        {"Forced", {"-f", "-o", "new.swf", "movie.swf"}, 0, "", true},
        {"ForcedLong", {"--force", "--output-dir-flat=.", "sub/new.swf"}, 0, "", true},
        {"TheMovieByName", {"-f", "-o", "./movie.swf", "movie.swf"}, 2,
         "stagefit: movie.swf: cannot write the new movie to ./movie.swf: it is the movie itself\n", false},
        {"TheMovieByLink", {"-f", "-o", "link.swf", "movie.swf"}, 2,
         "stagefit: movie.swf: cannot write the new movie to link.swf: it is the movie itself\n", false},
        {"AFolder", {"-f", "-o", "sub", "movie.swf"}, 2,
         "stagefit: movie.swf: cannot write the new movie to sub: it is a folder\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "sub");
        writeFile(dir / "movie.swf", exampleMovie());
        writeFile(dir / "sub/new.swf", exampleMovie());
        writeFile(dir / "new.swf", old);
        fs::create_hard_link(dir / "movie.swf", dir / "link.swf");
        Snapshot expected = snapshot(dir.path());
        if (c.replaced) expected["new.swf"] = exampleOutput();
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
}

// A movie that fails, the link that names the new file or the rename that
// fails, a signal during the pass or at the rename (which then goes
// through: the stop waits for it), and a kill before the link or the
// rename: never a half movie under the output's name, and the movie as it
// was.
TEST(Output, FailuresAndSignalsLeaveNoHalfOutput) {
    const Bytes large = movieWithBody(std::size_t{8} << 20);
    const struct {
        const char* name;
        Bytes input;
        std::map<std::string, std::string> settings;
        testsupport::Ending status;
        bool tempLeft;  // SIGKILL leaves the temporary file beside the output
        bool placed;    // the whole new movie is at the output
    } cases[] = {
        {"NoMovie", kText, {}, {2, 0}, false, false},
        {"LinkFails", exampleMovie(), {{"STAGEFIT_TEST_FAIL_AT", "1"}}, {2, 0}, false, false},
        {"RenameFails", exampleMovie(), {{"STAGEFIT_TEST_FAIL_AT", "2"}}, {2, 0}, false, false},
        {"InterruptedInThePass", large,
         {{"STAGEFIT_TEST_SIGNAL", std::to_string(SIGINT)}, {"STAGEFIT_TEST_SIGNAL_AT_READ", "3"}}, testsupport::diedBy(SIGINT),
         false, false},
        {"TerminatedAtTheRename", exampleMovie(),
         {{"STAGEFIT_TEST_SIGNAL", std::to_string(SIGTERM)}, {"STAGEFIT_TEST_KILL_AT", "1"}}, testsupport::diedBy(SIGTERM), false,
         true},
        {"KilledBeforeTheLink", exampleMovie(), {{"STAGEFIT_TEST_KILL_AT", "1"}}, testsupport::diedBy(SIGKILL), false,
         false},
        {"KilledBeforeTheRename", exampleMovie(), {{"STAGEFIT_TEST_KILL_AT", "2"}}, testsupport::diedBy(SIGKILL), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "movie.swf", c.input);
        fs::create_directory(dir / "out");
        const Snapshot before = snapshot(dir.path());
        const auto run = testsupport::runWithSteps({"-q", "-o", "out/new.swf", "movie.swf"}, dir.path(), c.settings);
        EXPECT_EQ(run.status, c.status) << run.err;
        Snapshot after = snapshot(dir.path());
        std::size_t temps = 0;
        for (auto at = after.begin(); at != after.end();) {
            if (at->first.rfind("out/new.swf.stagefit-", 0) == 0) {
                ++temps;
                at = after.erase(at);
            } else {
                ++at;
            }
        }
        EXPECT_EQ(temps, c.tempLeft ? 1U : 0U);
        Snapshot expected = before;
        if (c.placed) expected["out/new.swf"] = exampleOutput();
        EXPECT_EQ(after, expected);
    }
}

// The name the new file's temporary name is made from, beside the output
// (NAME.stagefit-XXXXXX, before its six letters are drawn), may be a file of
// the user's: a run that fails while its new file has no name yet, on no
// movie or on one that ends inside a tag, leaves that file as it was.
TEST(Output, FailedRunLeavesAFileOfThePatternsName) {
    Bytes cut = exampleMovie();
    cut.resize(30);
    const struct {
        Bytes input;
        std::string err;
    } cases[] = {
        {kText, "stagefit: movie.swf: not an SWF movie: it starts with \"hel\"\n"},
        {cut, "stagefit: movie.swf: tag 32 at offset 18 declares an 11-byte body but only 10 bytes remain\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        TempDir dir;
        writeFile(dir / "movie.swf", c.input);
        fs::create_directory(dir / "out");
        writeFile(dir / "out/new.swf.stagefit-XXXXXX", kText);
        const Snapshot before = snapshot(dir.path());
        const auto run = runTool({"-q", "-o", "out/new.swf", "movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// An output that is a pipe or a symbolic link is refused, with -f too: the
// rename would put a plain file in its place (as -f -o /dev/null would
// remove the device). The special file stays as it was and nothing is left
// beside it.
TEST(Output, OutputThatIsNoRegularFileIsKept) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"PipeForced", {"-q", "-f", "-o", "special/pipe.swf", "movie.swf"},
         "stagefit: movie.swf: cannot write the new movie to special/pipe.swf: it is a pipe, not a regular file\n"},
        {"Pipe", {"-q", "-o", "special/pipe.swf", "movie.swf"},
         "stagefit: movie.swf: cannot write the new movie to special/pipe.swf: it is a pipe, not a regular file\n"},
        {"LinkForced", {"-q", "-f", "--output-dir-flat=special", "movie.swf"},
         "stagefit: movie.swf: cannot write the new movie to special/movie.swf: it is a symbolic link, not a regular "
         "file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        writeFile(dir / "other.swf", kText);
        fs::create_directory(dir / "special");
        ASSERT_EQ(mkfifo((dir / "special/pipe.swf").c_str(), 0644), 0);
        fs::create_symlink("../other.swf", dir / "special/movie.swf");
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "special/pipe.swf")));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "special/movie.swf")));
        EXPECT_EQ(fs::read_symlink(dir / "special/movie.swf"), "../other.swf");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir / "special")) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"movie.swf", "pipe.swf"}));
        EXPECT_TRUE(sameBytes(exampleMovie(), readFile(dir / "movie.swf")));
        EXPECT_TRUE(sameBytes(kText, readFile(dir / "other.swf")));
    }
}

// An output that is a device node, of characters (as /dev/null is) or of
// blocks (a disk), is refused as well, with -f too: the node stays as it
// was and nothing is left beside it. Making the nodes takes CAP_MKNOD.
TEST(Output, OutputThatIsADeviceIsKept) {
    const struct {
        const char* name;
        mode_t type;
    } devices[] = {{"chars.swf", S_IFCHR}, {"blocks.swf", S_IFBLK}};
    for (const auto& device : devices) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(device.name) + (force ? " -f" : ""));
            TempDir dir;
            writeFile(dir / "movie.swf", exampleMovie());
            fs::create_directory(dir / "special");
            const fs::path node = dir / "special" / device.name;
            if (mknod(node.c_str(), device.type | 0644, makedev(1, 3)) != 0)
                GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
            std::vector<std::string> args{"-q", "-o", "special/" + std::string(device.name), "movie.swf"};
            if (force) args.insert(args.begin(), "-f");
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "stagefit: movie.swf: cannot write the new movie to special/" + std::string(device.name) +
                                   ": it is a device, not a regular file\n");
            struct stat after {};
            ASSERT_EQ(lstat(node.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & S_IFMT, device.type);
            EXPECT_EQ(after.st_rdev, makedev(1, 3));
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(dir / "special")) left.push_back(entry.path().filename());
            EXPECT_EQ(left, std::vector<std::string>{device.name});
            EXPECT_TRUE(sameBytes(exampleMovie(), readFile(dir / "movie.swf")));
        }
    }
}

// -c with standard output closed: the tool would write the movie to the
// /dev/null it puts there and say nothing; it refuses, with -f too.
TEST(Output, StandardOutputClosedTakesNoMovie) {
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    const Snapshot before = snapshot(dir.path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "movie.swf"}, std::vector<std::string>{"-f", "-c", "movie.swf"}}) {
        const auto run = testsupport::runWithSteps(args, dir.path(), {}, [] { close(STDOUT_FILENO); });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "stagefit: standard output is closed; -c has nowhere to write the movie\n");
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The temporary files that -c and a movie from a pipe need go to the folder
// TMPDIR names; where none can be made there, the message names the folder.
TEST(Output, TemporaryFileThatCannotBeMadeNamesItsFolder) {
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    const Snapshot before = snapshot(dir.path());
    const std::string missing = (dir / "none").string();
    const auto toStdout = testsupport::runWithSteps({"-q", "-c", "movie.swf"}, dir.path(), {{"TMPDIR", missing}});
    EXPECT_EQ(toStdout.status, 2);
    EXPECT_EQ(toStdout.out, "");
    EXPECT_EQ(toStdout.err, "stagefit: movie.swf: cannot make a temporary file in " + missing +
                                " for the new movie: No such file or directory; set TMPDIR to a folder you can write in\n");
    // The movie through a pipe, small enough to sit in it whole.
    const Bytes movie = exampleMovie();
    const auto fromPipe =
        testsupport::runWithSteps({"-q", "-o", "new.swf", "-"}, dir.path(), {{"TMPDIR", missing}}, [&movie] {
            int in[2];
            if (pipe(in) != 0 || write(in[1], movie.data(), movie.size()) != static_cast<ssize_t>(movie.size()))
                _exit(99);
            close(in[1]);
            dup2(in[0], 0);
            close(in[0]);
        });
    EXPECT_EQ(fromPipe.status, 2);
    EXPECT_EQ(fromPipe.err, "stagefit: -: cannot make a temporary file in " + missing +
                                " for the movie from standard input: No such file or directory; set TMPDIR to a "
                                "folder you can write in\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Where the file system makes no file without a name (O_TMPFILE), the
// temporary files that -c and a movie from a pipe need get a name in
// TMPDIR, removed as soon as they are open, and the new file beside the
// movie one of its own: the runs go as they would, and TMPDIR is left
// empty.
TEST(Output, TemporaryFilesOnAFileSystemWithoutUnnamedFiles) {
    TempDir dir;
    TempDir tmp;
    writeFile(dir / "movie.swf", exampleMovie());
    const std::map<std::string, std::string> settings{{"TMPDIR", tmp.path().string()},
                                                      {"STAGEFIT_TEST_NO_TMPFILE", "1"}};
    const auto toStdout = testsupport::runWithSteps({"-q", "-c", "movie.swf"}, dir.path(), settings);
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.err, "");
    EXPECT_TRUE(sameBytes(exampleOutput(), Bytes(toStdout.out.begin(), toStdout.out.end())));
    const Bytes movie = exampleMovie();
    const auto fromPipe =
        testsupport::runWithSteps({"-q", "-o", "new.swf", "-"}, dir.path(), settings, [&movie] {
            int in[2];
            if (pipe(in) != 0 || write(in[1], movie.data(), movie.size()) != static_cast<ssize_t>(movie.size()))
                _exit(99);
            close(in[1]);
            dup2(in[0], 0);
            close(in[0]);
        });
    EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
    EXPECT_EQ(fromPipe.err, "");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"movie.swf", exampleMovie()}, {"new.swf", exampleOutput()}}));
    EXPECT_EQ(snapshot(tmp.path()), Snapshot{});
}

// A full TMPDIR lets the temporary file be made and fails its first write:
// the message names the folder and the way out, and nothing is changed or
// left, in the movie's folder or in TMPDIR. The preload library fills it.
TEST(Output, FullTemporaryFolderNamesItAndTheWayOut) {
    constexpr std::size_t kShapes = (std::size_t{1} << 16) + 1;  // past what is kept in memory
    const Bytes shapes = testsupport::movie(testsupport::packRect(4, 0, 5, 0, 7),
                                            std::vector<Bytes>(kShapes, testsupport::shortTag(32, {1, 0, 0x00})));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const Bytes& movie;
        bool fromPipe;
        std::string reason;
    };
    const Row rows[] = {
        {"Stdout", {"-q", "-c", "movie.swf"}, exampleMovie(), false,
         "movie.swf: cannot write a temporary file in TMP for the new movie: No space left on device; set TMPDIR "
         "to a folder with room"},
        {"Pipe", {"-q", "-o", "new.swf", "-"}, exampleMovie(), true,
         "-: cannot write a temporary file in TMP for the movie from standard input: No space left on device; set "
         "TMPDIR to a folder with room"},
        {"Shapes", {"movie.swf"}, shapes, false,
         "movie.swf: cannot write a temporary file in TMP for the bounds of the shapes: No space left on device; "
         "set TMPDIR to a folder with room, or use -q"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        TempDir tmp;
        writeFile(dir / "movie.swf", row.movie);
        const Snapshot before = snapshot(dir.path());
        const std::string folder = tmp.path().string();
        const auto run = testsupport::runWithSteps(
            row.args, dir.path(), {{"TMPDIR", folder}, {"STAGEFIT_TEST_FULL_FOLDER", folder}}, [&row] {
                if (!row.fromPipe) return;
                int in[2];
                if (pipe(in) != 0 || write(in[1], row.movie.data(), row.movie.size()) !=
                                         static_cast<ssize_t>(row.movie.size()))
                    _exit(99);
                close(in[1]);
                dup2(in[0], 0);
                close(in[0]);
            });
        std::string reason = row.reason;
        reason.replace(reason.find("TMP"), 3, folder);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "stagefit: " + reason + "\n");
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(snapshot(tmp.path()), Snapshot{});
    }
}

// `stagefit -c big.swf | head -c10`: the reader takes 10 bytes and goes.
// The tool ends as gzip -c does: quietly, by SIGPIPE (a shell's pipefail
// sees 141), with nothing changed and no temporary file left. A caller
// that ignores SIGPIPE gets the failure as a line and status 2 instead.
TEST(Output, StandardOutputReaderGoneEndsBySigpipe) {
    TempDir dir;
    TempDir tmp;
    writeFile(dir / "big.swf", movieWithBody(std::size_t{8} << 20));  // far more than a pipe holds
    const Snapshot before = snapshot(dir.path());
    const std::string whole = runTool({"-q", "-c", "big.swf"}, dir.path()).out;
    ASSERT_GT(whole.size(), 10U);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    char errName[] = "/tmp/stagefit-err-XXXXXX";
    const int errFd = mkstemp(errName);
    ASSERT_GE(errFd, 0);
    const std::string folder = tmp.path().string();
    const pid_t child = testsupport::startTool({"-q", "-c", "big.swf"}, dir.path(), [&] {
        close(ends[0]);
        dup2(ends[1], 1);
        dup2(errFd, 2);
        setenv("TMPDIR", folder.c_str(), 1);
        std::signal(SIGPIPE, SIG_DFL);
    });
    close(ends[1]);
    std::string head(10, '\0');
    for (std::size_t got = 0; got < head.size();) {
        const ssize_t n = read(ends[0], head.data() + got, head.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(ends[0]);
    const auto ending = testsupport::endWithin(child, std::chrono::seconds(60));
    close(errFd);
    const Bytes err = readFile(errName);
    unlink(errName);
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(*ending, testsupport::diedBy(SIGPIPE));
    EXPECT_EQ(std::string(err.begin(), err.end()), "");
    EXPECT_EQ(head, whole.substr(0, 10));
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(snapshot(tmp.path()), Snapshot{});

    // In the child: standard output a pipe whose reader has gone, SIGPIPE at
    // `action`, and blocked where asked.
    const auto readerGone = [](void (*action)(int), bool blocked) {
        int gone[2];
        if (pipe(gone) != 0) _exit(99);
        close(gone[0]);
        dup2(gone[1], 1);
        std::signal(SIGPIPE, action);
        if (blocked) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            sigprocmask(SIG_BLOCK, &pipeOnly, nullptr);
        }
    };
    const auto ignoring = testsupport::runWithSteps(std::vector<std::string>{"-q", "-c", "big.swf"}, dir.path(), {},
                                                    [&] { readerGone(SIG_IGN, false); });
    EXPECT_EQ(ignoring.status, 2);
    EXPECT_EQ(ignoring.err, "stagefit: big.swf: cannot write the new movie to standard output: Broken pipe\n");
    EXPECT_EQ(snapshot(dir.path()), before);

    // A caller that blocks SIGPIPE, its action left the default, has the
    // tool die by it all the same once the run has cleaned up.
    const auto blocking = testsupport::runWithSteps(std::vector<std::string>{"-q", "-c", "big.swf"}, dir.path(), {},
                                                    [&] { readerGone(SIG_DFL, true); });
    EXPECT_EQ(blocking.status, testsupport::diedBy(SIGPIPE));
    EXPECT_EQ(blocking.err, "");
    EXPECT_EQ(snapshot(dir.path()), before);
}

// -c into a file opened to append (`stagefit -c big.swf >> all.swf`), which
// the kernel's file-to-file copy does not take, so that the tool reads the
// new movie back and writes it itself: Ctrl-C while it does (before its
// second read) stops it within a piece. What went out is the start of the
// new movie, far from all of it, and the tool dies by the signal, its
// folder as it was.
TEST(Output, InterruptedWhileCopyingToStandardOutputStops) {
    TempDir dir;
    TempDir files;
    writeFile(dir / "big.swf", movieWithBody(std::size_t{8} << 20));
    const Snapshot before = snapshot(dir.path());
    const fs::path appended = files / "all.swf";
    const fs::path log = files / "log";
    const auto toAppended = [&appended] {
        const int fd = open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || dup2(fd, 1) != 1) _exit(99);
    };
    // The whole new movie, and the reads of the pass that makes it.
    const auto whole = testsupport::runWithSteps({"-q", "-c", "big.swf"}, dir.path(),
                                                 {{"STAGEFIT_TEST_LOG", log.string()}}, toAppended);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Bytes all = readFile(appended);
    ASSERT_GT(all.size(), std::size_t{4} << 20);
    std::size_t passReads = 0;
    std::size_t copyReads = 0;
    const Bytes logged = readFile(log);
    for (const std::string& line : testsupport::splitLines(std::string(logged.begin(), logged.end())))
        if (line.starts_with("read big.swf "))
            ++passReads;
        else if (line.starts_with("read "))
            ++copyReads;  // of the new movie, read back
    if (copyReads < 2) GTEST_SKIP() << "the kernel copies into a file opened to append here";
    fs::remove(appended);
    const auto stopped = testsupport::runWithSteps(
        {"-q", "-c", "big.swf"}, dir.path(),
        {{"STAGEFIT_TEST_SIGNAL", std::to_string(SIGINT)}, {"STAGEFIT_TEST_SIGNAL_AT_READ", std::to_string(passReads + 2)}},
        toAppended);
    EXPECT_EQ(stopped.status, testsupport::diedBy(SIGINT)) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    const Bytes part = readFile(appended);
    EXPECT_LE(part.size(), std::size_t{2} << 20);
    EXPECT_TRUE(sameBytes(Bytes(all.begin(), all.begin() + static_cast<long>(part.size())), part));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// What a call with outputs elsewhere refuses before any run: -o or -c with
// more than one movie, standard input in place, a terminal on standard
// output for -c or on standard input for "-" (unless -f).
TEST(Output, RefusedCalls) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", exampleMovie());
    fs::create_directory(dir / "none");
    const Snapshot before = snapshot(dir.path());
    const std::string tryHelp = "Try 'stagefit --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-o", "x.swf", "a.swf", "b.swf"}, 1, "stagefit: -o takes one movie; 2 are named\n" + tryHelp},
        {{"-c", "-r", "."}, 1, "stagefit: -c takes one movie; 2 are named\n" + tryHelp},
        {{"-"}, 1, "stagefit: the movie '-' (standard input) goes only to -o FILE or -c\n" + tryHelp},
        // A walk or a list that finds no movie: no new movie, and it says so.
        {{"-o", "x.swf", "-r", "none"}, 1, "stagefit: -o takes one movie; none was found\n"},
        {{"-c", "-r", "none"}, 1, "stagefit: -c takes one movie; none was found\n"},
        // -o makes no folder: a missing one is more likely a typing slip.
        {{"-q", "-o", "new/x.swf", "a.swf"}, 2,
         "stagefit: a.swf: cannot create a new file beside new/x.swf: No such file or directory\n"},
        // An output folder is made as needed, but not under a file.
        {{"-q", "--output-dir-flat=a.swf/x", "b.swf"}, 2,
         "stagefit: b.swf: cannot make the folder a.swf/x: Not a directory\n"},
        {{"-c", "-o", "x.swf", "a.swf"}, 1,
         "stagefit: only one of -o, -c, --output-dir-mirror and --output-dir-flat may be given\n" + tryHelp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // A terminal: refused, or with -f taken.
    for (const bool force : {false, true}) {
        for (const bool terminalIn : {false, true}) {
            SCOPED_TRACE(std::string(force ? "-f " : "") + (terminalIn ? "input" : "output"));
            int terminal = -1;
            int side = -1;
            ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
            std::vector<std::string> args = terminalIn ? std::vector<std::string>{"-q", "-o", "new.swf", "-"}
                                                       : std::vector<std::string>{"-q", "-c", "a.swf"};
            if (force) args.insert(args.begin(), "-f");
            TempDir errDir;
            const int errFd = open((errDir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
            // Taken, the terminal is read: its other side closed, the read fails.
            if (terminalIn && force) close(terminal);
            const testsupport::Ending status = testsupport::runArranged(args, dir.path(), [&] {
                dup2(side, terminalIn ? 0 : 1);
                dup2(open("/dev/null", O_RDWR), terminalIn ? 1 : 0);
                dup2(errFd, 2);
            });
            close(side);
            if (!(terminalIn && force)) close(terminal);
            close(errFd);
            const Bytes err = readFile(errDir / "err");
            if (force && !terminalIn) {
                EXPECT_EQ(status, 0);
            } else if (force) {
                EXPECT_EQ(status, 2);
                EXPECT_EQ(std::string(err.begin(), err.end()).find("refusing"), std::string::npos);
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(std::string(err.begin(), err.end()),
                          terminalIn ? "stagefit: refusing to read a movie from a terminal; use -f to force\n"
                                     : "stagefit: refusing to write a movie to a terminal; use -f to force\n");
                EXPECT_EQ(snapshot(dir.path()), before);
            }
            fs::remove(dir / "new.swf");
        }
    }
}

// --output-dir-mirror and the names it cannot mirror: a ".." is refused,
// an absolute name is mirrored without its leading "/"; two movies of one
// base name in a flat folder: the second fails, nothing overwritten.
TEST(Output, MirroredAndFlatNames) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "c");
    writeFile(dir / "a/b/m.swf", exampleMovie());
    writeFile(dir / "c/m.swf", exampleOutput());
    const std::string absolute = (dir / "c/m.swf").string();
    const auto mirror = runTool({"-q", "--output-dir-mirror=out", "a/b/../b/m.swf", absolute}, dir.path());
    EXPECT_EQ(mirror.status, 2);
    EXPECT_EQ(mirror.err, "stagefit: a/b/../b/m.swf: cannot mirror a name with a '..' in it under out; name it "
                          "without '..'\n");
    EXPECT_FALSE(fs::exists(dir / "out/a"));
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / ("out" + absolute))));

    const auto flat = runTool({"-q", "-f", "--output-dir-flat=flat", "a/b/m.swf", "c/m.swf"}, dir.path());
    EXPECT_EQ(flat.status, 2);
    EXPECT_EQ(flat.err, "stagefit: c/m.swf: cannot write the new movie to flat/m.swf: it is the output of a/b/m.swf "
                        "in this call\n");
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / "flat/m.swf")));

    // The base name is the last component, slashes after it aside: a name
    // that is no file's claims the same output as the file's name would.
    const auto slashed = runTool({"-q", "-j1", "--output-dir-flat=flat2", "a/b/m.swf//", "c/m.swf"}, dir.path());
    EXPECT_EQ(slashed.status, 2);
    EXPECT_EQ(slashed.err, "stagefit: a/b/m.swf//: cannot open it: Not a directory\n"
                           "stagefit: c/m.swf: cannot write the new movie to flat2/m.swf: it is the output of "
                           "a/b/m.swf// in this call\n");
    EXPECT_FALSE(fs::exists(dir / "flat2"));
}

// A walk never enters the call's own output folder: run again with -f, it
// finds the same movies, and the outputs do not nest one level deeper.
TEST(Output, WalkLeavesTheOutputFolderOut) {
    for (const char* option : {"--output-dir-mirror=out", "--output-dir-flat=out"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        fs::create_directories(dir / "m");
        writeFile(dir / "m/a.swf", exampleMovie());
        const bool mirror = std::string(option).find("mirror") != std::string::npos;
        const Snapshot expected{{"m", std::nullopt},
                                {"m/a.swf", exampleMovie()},
                                {"out", std::nullopt},
                                {mirror ? "out/m" : "out/a.swf", mirror ? std::nullopt : std::optional(exampleOutput())},
                                {mirror ? "out/m/a.swf" : "out/a.swf", exampleOutput()}};
        for (int round = 0; round < 2; ++round) {
            // The second round finds the output folder, and must still
            // walk the tree to make the movie's output again.
            if (round == 1) fs::remove(dir / (mirror ? "out/m/a.swf" : "out/a.swf"));
            const auto run = runTool({"-q", "-f", "-r", ".", option}, dir.path());
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(snapshot(dir.path()) == expected);
        }
        // The output folder named to walk is not walked either.
        const auto run = runTool({"-q", "-f", "-r", "out", option}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(snapshot(dir.path()) == expected);
    }
}

// --sync with output folders made as needed: the entries of every folder
// made, and of the folder above them, reach the disk, not only the entry of
// the new movie in its own folder.
TEST(Output, SyncFlushesTheFoldersItMade) {
    TempDir dir;
    TempDir logs;
    fs::create_directories(dir / "m");
    writeFile(dir / "m/a.swf", exampleMovie());
    const auto run = testsupport::runWithSteps({"-q", "--sync", "--output-dir-mirror=o/p", "m/a.swf"}, dir.path(),
                                               {{"STAGEFIT_TEST_CALLS", (logs / "calls").string()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / "o/p/m/a.swf")));
    std::set<std::string> flushed;
    const Bytes calls = readFile(logs / "calls");
    for (const std::string& line : testsupport::splitLines(std::string(calls.begin(), calls.end())))
        if (line.starts_with("fsync ")) flushed.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(flushed, (std::set<std::string>{"m", "p", "o", dir.path().filename().string()}));
    // An output folder above the current one: the folders up to "..", which
    // holds the new entry, and not the current folder, which holds none.
    fs::create_directories(dir / "w");
    fs::remove(logs / "calls");
    const auto above = testsupport::runWithSteps({"-q", "--sync", "--output-dir-flat=../f", "../m/a.swf"}, dir / "w",
                                                 {{"STAGEFIT_TEST_CALLS", (logs / "calls").string()}});
    EXPECT_EQ(above.status, 0) << above.err;
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / "f/a.swf")));
    std::set<std::string> flushedAbove;
    const Bytes aboveCalls = readFile(logs / "calls");
    for (const std::string& line : testsupport::splitLines(std::string(aboveCalls.begin(), aboveCalls.end())))
        if (line.starts_with("fsync ")) flushedAbove.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(flushedAbove, (std::set<std::string>{"f", dir.path().filename().string()}));
    // Without --sync, nothing is flushed: that is the option's cost alone.
    fs::remove_all(dir / "o");
    fs::remove(logs / "calls");
    const auto plain = testsupport::runWithSteps({"-q", "--output-dir-mirror=o/p", "m/a.swf"}, dir.path(),
                                                 {{"STAGEFIT_TEST_CALLS", (logs / "calls").string()}});
    EXPECT_EQ(plain.status, 0) << plain.err;
    const Bytes plainCalls = readFile(logs / "calls");
    for (const std::string& line : testsupport::splitLines(std::string(plainCalls.begin(), plainCalls.end())))
        EXPECT_FALSE(line.starts_with("fsync ") || line.starts_with("fdatasync ")) << line;
}

// An output that is another movie of the call, by its name in the output
// folder or through a hard link, is refused even with -f: the movie there
// keeps its bytes, whether or not its own run has read it yet.
TEST(Output, AnotherMovieOfTheCallIsNoOutput) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"ByName", {"-q", "-f", "--output-dir-flat=o", "a/x.swf", "o/x.swf"},
         "stagefit: a/x.swf: cannot write the new movie to o/x.swf: it is o/x.swf, another movie of this call\n"
         "stagefit: o/x.swf: cannot write the new movie to o/x.swf: it is the movie itself\n"},
        {"ByHardLink", {"-q", "-f", "--output-dir-mirror=o", "x.swf", "link.swf"},
         "stagefit: x.swf: cannot write the new movie to o/x.swf: it is link.swf, another movie of this call\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "o");
        writeFile(dir / "a/x.swf", exampleMovie());
        writeFile(dir / "x.swf", exampleMovie());
        writeFile(dir / "o/x.swf", cwsFile(exampleMovie()));
        fs::create_hard_link(dir / "o/x.swf", dir / "link.swf");
        Snapshot expected = snapshot(dir.path());
        // The link's own output is a new file, as the rewrite in place makes it.
        if (std::string(c.name) == "ByHardLink") expected["o/link.swf"] = inPlace(cwsFile(exampleMovie())).bytes;
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
}

}  // namespace

namespace {

// The permission bits of every new file, under two umasks: a movie
// rewritten in place and a file output both take the movie's bits whatever
// the umask (0604 is no mode the umask could give), the backup keeps them
// (it is the old file), a movie from standard input gives a new file's
// bits (0666 less the umask), and the folders an output mode makes are
// made as mkdir -p makes them (0777 less the umask).
TEST(Output, PermissionBitsOfEveryOutput) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string output;
        bool fromStdin;
        std::string folderMade;  // "": none
    } cases[] = {
        {"InPlace", {"-q", "movie.swf"}, "movie.swf", false, ""},
        {"File", {"-q", "-o", "new.swf", "movie.swf"}, "new.swf", false, ""},
        {"FileOverwritten", {"-q", "-f", "-o", "old.swf", "movie.swf"}, "old.swf", false, ""},
        {"Mirror", {"-q", "--output-dir-mirror=out", "movie.swf"}, "out/movie.swf", false, "out"},
        {"Flat", {"-q", "--output-dir-flat=flat/deep", "movie.swf"}, "flat/deep/movie.swf", false, "flat/deep"},
        {"PipeToFile", {"-q", "-o", "new.swf", "-"}, "new.swf", true, ""},
        {"PipeOverFile", {"-q", "-f", "-o", "old.swf", "-"}, "old.swf", true, ""},
    };
    for (const mode_t mask : {mode_t{002}, mode_t{027}}) {
        for (const auto& c : cases) {
            // A movie from standard input through a pipe and as a regular
            // file (whose own bits are not the movie's); the others, FWS and CWS.
            for (const bool variant : {false, true}) {
                const bool compressed = !c.fromStdin && variant;
                const bool byPipe = c.fromStdin && variant;
                SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(mask) + (compressed ? " CWS" : "") +
                             (byPipe ? " pipe" : ""));
                TempDir dir;
                const Bytes input = compressed ? cwsFile(exampleMovie()) : exampleMovie();
                writeFile(dir / "movie.swf", input);
                fs::permissions(dir / "movie.swf", fs::perms(0604));
                writeFile(dir / "old.swf", kText);
                fs::permissions(dir / "old.swf", fs::perms(0600));
                const Piped run = runPiped(c.args, dir.path(), input, byPipe, mask);
                ASSERT_EQ(run.status, 0) << run.err;
                struct stat made {};
                ASSERT_EQ(stat((dir / c.output).c_str(), &made), 0);
                EXPECT_EQ(made.st_mode & 07777, c.fromStdin ? 0666 & ~mask : 0604);
                if (std::string(c.name) == "InPlace") {
                    struct stat backup {};
                    ASSERT_EQ(stat((dir / "movie.swf.bak").c_str(), &backup), 0);
                    EXPECT_EQ(backup.st_mode & 07777, 0604u);
                }
                for (fs::path folder = c.folderMade; !folder.empty(); folder = folder.parent_path()) {
                    struct stat info {};
                    ASSERT_EQ(stat((dir / folder).c_str(), &info), 0) << folder;
                    EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask) << folder;
                }
            }
        }
    }
}

}  // namespace
