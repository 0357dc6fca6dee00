// The built binary, run in a temporary folder on movies made here; and the
// process's setup that it rests on (tool/process.h), in a child of the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tool/process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAGEFIT_UNDER_ASAN 1
#endif
#endif

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::concat;
using testsupport::cwsFile;
using testsupport::hex;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::sameBytes;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::zwsFile;

namespace {

const char* const kExampleTrace =
    "Size: 35\nTag: 32 len=11\nTag: 1 len=0\nTag: 0 len=0\n400,300\n120,220\n400,300\nSave size:41\n";

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(Cli, RewritesInPlaceKeepsBackupAndSecondRunKeepsTheOriginal) {
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    const auto first = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, kExampleTrace);
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / "movie.swf")));
    EXPECT_TRUE(sameBytes(exampleMovie(), readFile(dir / "movie.swf.bak")));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"movie.swf", "movie.swf.bak"}));

    // The second run would change nothing: the movie keeps its file, times
    // and all, and the backup keeps the original.
    struct stat before {};
    ASSERT_EQ(stat((dir / "movie.swf").c_str(), &before), 0);
    const auto second = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out,
              "Size: 41\nTag: 32 len=14\nTag: 1 len=0\nTag: 0 len=0\n400,300\n400,300\n400,300\n"
              "Save size:41\n");
    EXPECT_EQ(second.err, "");
    struct stat after {};
    ASSERT_EQ(stat((dir / "movie.swf").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / "movie.swf")));
    EXPECT_TRUE(sameBytes(exampleMovie(), readFile(dir / "movie.swf.bak")));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"movie.swf", "movie.swf.bak"}));
}

TEST(Cli, KeepsPermissions) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    fs::permissions(dir / "a.swf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto run = runTool({"a.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kExampleTrace);
    EXPECT_EQ(fs::status(dir / "a.swf").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"a.swf", "a.swf.bak"}));
}

// Root rewriting another user's movie gives the new file that user and
// group, as the old file had.
TEST(Cli, KeepsOwnerAndGroupWhenRunByRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    ASSERT_EQ(chown((dir / "movie.swf").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod((dir / "movie.swf").c_str(), 0640), 0);
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    struct stat info {};
    ASSERT_EQ(stat((dir / "movie.swf").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNogroup);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_TRUE(sameBytes(exampleOutput(), readFile(dir / "movie.swf")));
}

TEST(Cli, WithoutNamePrintsUsage) {
    TempDir dir;
    const auto run = runTool({}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string(STAGEFIT_BIN) + " swf file\n");
    EXPECT_TRUE(listing(dir.path()).empty());
}

// Every failure: status 2, one stderr line naming the file, the movie exactly
// as it was, no new files, and an existing backup untouched.
struct Failure {
    const char* name;
    Bytes input;  // what movie.swf holds (unless `setUp` makes it)
    std::string out;
    std::string err;
    void (*setUp)(const fs::path& file) = nullptr;
};
void PrintTo(const Failure& row, std::ostream* os) { *os << row.name; }

const Bytes kHead = hex("46 57 53 0A 00 00 00 00 50 00 C8 00 09 60 00 18 01 00");

Bytes withFileLength(Bytes file, std::uint8_t length) {
    file[4] = length;
    return file;
}

// The last byte of a zlib file is the low byte of its Adler-32 checksum.
Bytes corrupted(Bytes file) {
    file.back() ^= 1;
    return file;
}

std::string sizeLine(const Bytes& file) { return "Size: " + std::to_string(file.size()) + "\n"; }

const Bytes kZlibCorrupt = corrupted(cwsFile(exampleMovie()));
const Bytes kLzmaTooLong = withFileLength(zwsFile(exampleMovie()), 40);
const Bytes kLzmaPastEnd = zwsFile(withFileLength(concat({kHead, hex("40 00 0A 03 01 02 03")}), 25));

const Failure kFailures[] = {
    {"Missing", {}, "", "cannot open it: No such file or directory",
     [](const fs::path& f) { fs::remove(f); }},
    {"Directory", {}, "", "is a folder (use -r)",
     [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }},
    {"Empty", {}, "Size: 0\n", "file is 0 bytes, too short for an SWF header"},
    {"OneByte", hex("46"), "Size: 1\n", "file is 1 byte, too short for an SWF header"},
    {"ShortHeader", hex("46 57 53 0A 10"), "Size: 5\n", "file is 5 bytes, too short for an SWF header"},
    {"EndsInsideRectangle", hex("46 57 53 0A 00 00 00 00 50 00 C8 00"), "Size: 12\n",
     "data ends inside the frame rectangle at offset 8 (10-bit fields, file is 12 bytes)"},
    {"EndsInsideFrameRate", hex("46 57 53 0A 00 00 00 00 50 00 C8 00 09 60 00 18 01"), "Size: 17\n",
     "frame rate and frame count at offset 14 needs 4 bytes but 3 remain"},
    {"TagHeaderOnLastByte", concat({kHead, hex("00")}), "Size: 19\n",
     "tag header at offset 18 needs 2 bytes but 1 remains"},
    {"LongLengthRunsPastEnd", concat({kHead, hex("3F 03 0A 00")}), "Size: 22\n",
     "long-form length of tag 12 at offset 20 needs 4 bytes but 2 remain"},
    {"BodyRunsPastEnd", concat({kHead, hex("40 00 0A 03 01 02 03")}),
     "Size: 25\nTag: 1 len=0\nTag: 12 len=10\n",
     "tag 12 at offset 20 declares a 10-byte body but only 3 bytes remain"},
    {"ElevenByteBodyRunsPastEnd", concat({kHead, hex("40 00 0B 03 01 02 03")}),
     "Size: 25\nTag: 1 len=0\nTag: 12 len=11\n",
     "tag 12 at offset 20 declares an 11-byte body but only 3 bytes remain"},
    {"EightByteBodyRunsPastEnd", concat({kHead, hex("40 00 08 03 01")}),
     "Size: 23\nTag: 1 len=0\nTag: 12 len=8\n",
     "tag 12 at offset 20 declares an 8-byte body but only 1 byte remains"},
    {"LongLengthOf2GiB", concat({kHead, hex("3F 03 00 00 00 80")}), "Size: 24\nTag: 12 len=-2147483648\n",
     "tag 12 at offset 18 declares a 2147483648-byte body but only 0 bytes remain"},
    {"ShapeTooShortForBounds", concat({kHead, hex("03 08 01 00 50 00 00")}),
     "Size: 25\nTag: 32 len=3\nTag: 0 len=0\n400,300\n",
     "DefineShape3 at offset 18: its 3-byte body ends before its bounds rectangle does"},
    {"CompressedZlib", hex("43 57 53 0A 23 00 00 00 78 9C"), "Size: 10\n",
     "zlib stream is cut short: the data ends after 8 bytes of movie, of the 35 that FileLength gives"},
    {"CompressedLzma", hex("5A 57 53 0D 23 00 00 00 05 00 00 00 5D 00 00 10 00"), "Size: 17\n",
     "compressed-length field at offset 8 gives 5 bytes of LZMA data but only 0 follow the header"},
    {"CompressedZlibCorrupt", kZlibCorrupt, sizeLine(kZlibCorrupt),
     "zlib stream is corrupt at or before offset " + std::to_string(kZlibCorrupt.size()) +
         " (incorrect data check)"},
    {"CompressedLzmaWrongFileLength", kLzmaTooLong, sizeLine(kLzmaTooLong),
     "LZMA stream ends after 35 bytes of movie but FileLength gives 40"},
    {"CompressedTagRunsPastEnd", kLzmaPastEnd, sizeLine(kLzmaPastEnd) + "Tag: 1 len=0\nTag: 12 len=10\n",
     "tag 12 at offset 20 declares a 10-byte body but only 3 bytes remain"},
    {"NotAMovie", Bytes{'#', ' ', '/', 'e', 't', 'c', '\n'}, "Size: 7\n", "not an SWF movie: it starts with \"# /\""},
    {"NotAMovieUnprintable", hex("00 22 5C 46 57 53 0A 00 00"), "Size: 9\n",
     "not an SWF movie: it starts with \"\\x00\\x22\\x5C\""},
    {"Fifo", {}, "", "cannot read it: not a regular file",
     [](const fs::path& f) { fs::remove(f); ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); }},
    {"TwoGiB", {}, "", "file is 2147483648 bytes; movies of 2 GiB or more are not supported",
     [](const fs::path& f) { fs::resize_file(f, std::uintmax_t{1} << 31); }},
};

class CliFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(CliFailure, LeavesEveryFileAsItWas) {
    const Failure& c = GetParam();
    for (bool withBackup : {false, true}) {
        TempDir dir;
        const fs::path movieFile = dir / "movie.swf";
        writeFile(movieFile, c.input);
        if (c.setUp != nullptr) c.setUp(movieFile);
        const Bytes oldBackup = hex("0B 0A 0C");
        if (withBackup) writeFile(dir / "movie.swf.bak", oldBackup);
        const auto before = listing(dir.path());
        const bool regular = fs::is_regular_file(movieFile);
        const auto size = regular ? fs::file_size(movieFile) : 0;
        const Bytes content = regular && size < 4096 ? readFile(movieFile) : Bytes{};

        const auto run = runTool({"movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "stagefit: movie.swf: " + c.err + "\n");
        EXPECT_EQ(listing(dir.path()), before);
        if (regular) {
            EXPECT_EQ(fs::file_size(movieFile), size);
            if (size < 4096) {
                EXPECT_TRUE(sameBytes(content, readFile(movieFile)));
            }
        }
        if (withBackup) {
            EXPECT_TRUE(sameBytes(oldBackup, readFile(dir / "movie.swf.bak")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliFailure, ::testing::ValuesIn(kFailures),
                         testsupport::ByName());

TEST(Cli, WriteFailurePartwayLosesNothing) {
    TempDir dir;
    // A 64 KiB tag: the write stops at the 4 KiB file-size limit.
    const Bytes input = testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300),
                                           {testsupport::longTag(9, Bytes(65536, 0x55))});
    writeFile(dir / "movie.swf", input);
    writeFile(dir / "movie.swf.bak", hex("0B"));
    const auto run = runTool({"movie.swf"}, dir.path(), 4096);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "stagefit: movie.swf: cannot write the new movie: File too large\n");
    EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf")));
    EXPECT_TRUE(sameBytes(hex("0B"), readFile(dir / "movie.swf.bak")));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"movie.swf", "movie.swf.bak"}));
}

// Root writes into read-only folders, so as root the tool runs as nobody
// in a folder of root's that others may only read.
TEST(Cli, UnwritableFolderFailsCleanly) {
    constexpr int kNobody = 65534;
    const bool root = geteuid() == 0;
    if (root) {
        if (const std::string why = testsupport::cannotRunAs(kNobody); !why.empty()) GTEST_SKIP() << why;
    }
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir / "movie.swf", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), readOnly);
    const auto run = runTool({"movie.swf"}, dir.path(), 0, 0, root ? kNobody : -1);
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "stagefit: movie.swf: cannot create a new file beside it: Permission denied\n");
    // It fails before it reads the movie.
    EXPECT_EQ(run.out, "Size: 35\n");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"movie.swf"}));
    EXPECT_TRUE(sameBytes(exampleMovie(), readFile(dir / "movie.swf")));
}

// Never without a backup: a backup name taken by a folder stops the run
// before its pass.
TEST(Cli, BackupNameTakenByFolderFailsBeforeThePass) {
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    fs::create_directory(dir / "movie.swf.bak");
    writeFile(dir / "movie.swf.bak" / "keep", hex("01"));
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Size: 35\n");
    EXPECT_EQ(run.err, "stagefit: movie.swf: cannot move it to movie.swf.bak (Is a directory); nothing was changed\n");
    EXPECT_TRUE(sameBytes(exampleMovie(), readFile(dir / "movie.swf")));
    EXPECT_TRUE(sameBytes(hex("01"), readFile(dir / "movie.swf.bak" / "keep")));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"movie.swf", "movie.swf.bak"}));
}

// Fault injection. Each run meets a failure or an obstacle on its way; the
// folder is compared whole before and after: every file with its bytes,
// every folder (nullopt), so a lost movie, a touched backup or a left-over
// temporary file all show.
using testsupport::Snapshot;
using testsupport::snapshot;

// A movie with one tag of `bodyBytes` bytes and an End, and a short trace.
Bytes movieWithBody(std::size_t bodyBytes) {
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300),
                              {testsupport::longTag(9, Bytes(bodyBytes, 0x55)),
                               testsupport::shortTag(0, {})});
}
// Its output: 8 header bytes, the 9-byte frame, the frame rate and count,
// the tag's 6-byte header and body, the End.
long outputSize(std::size_t bodyBytes) { return static_cast<long>(8 + 9 + 4 + 6 + bodyBytes + 2); }

struct PartialWrite {
    const char* name;
    Bytes input;
    long limit;  // RLIMIT_FSIZE of the run, below the output's size
};
void PrintTo(const PartialWrite& row, std::ostream* os) { *os << row.name; }

// A 1 KiB output sits in the stdio buffer and fails when it is flushed; a
// 64 KiB one fails in fwrite itself.
const PartialWrite kPartialWrites[] = {
    {"FailsWhenTheBufferIsFlushed", movieWithBody(1000), 500},
    {"SmallOutputOneByteShort", movieWithBody(1000), outputSize(1000) - 1},
    {"LargeOutputFirstBytesOnly", movieWithBody(65536), 100},
    {"LargeOutputOneByteShort", movieWithBody(65536), outputSize(65536) - 1},
};

class CliPartialWrite : public ::testing::TestWithParam<PartialWrite> {};

TEST_P(CliPartialWrite, LeavesEveryFileAsItWas) {
    const PartialWrite& c = GetParam();
    TempDir reference;
    writeFile(reference / "movie.swf", c.input);
    const auto whole = runTool({"movie.swf"}, reference.path());
    ASSERT_EQ(whole.status, 0);
    ASSERT_GT(static_cast<long>(readFile(reference / "movie.swf").size()), c.limit);

    for (bool withBackup : {false, true}) {
        TempDir dir;
        writeFile(dir / "movie.swf", c.input);
        if (withBackup) writeFile(dir / "movie.swf.bak", hex("0B 0A 0C"));
        const Snapshot before = snapshot(dir.path());
        const auto run = runTool({"movie.swf"}, dir.path(), c.limit);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, whole.out);
        EXPECT_EQ(run.err, "stagefit: movie.swf: cannot write the new movie: File too large\n");
        EXPECT_EQ(snapshot(dir.path()), before) << (withBackup ? "with" : "without") << " a backup";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliPartialWrite, ::testing::ValuesIn(kPartialWrites),
                         testsupport::ByName());

// The control for the rows above: a limit equal to the output's size is no
// obstacle, so those runs fail for the partial write alone.
TEST(Cli, OutputExactlyAtTheFileSizeLimitIsWritten) {
    for (std::size_t body : {std::size_t{1000}, std::size_t{65536}}) {
        TempDir dir;
        writeFile(dir / "movie.swf", movieWithBody(body));
        const auto run = runTool({"movie.swf"}, dir.path(), outputSize(body));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(static_cast<long>(readFile(dir / "movie.swf").size()), outputSize(body));
        EXPECT_TRUE(sameBytes(movieWithBody(body), readFile(dir / "movie.swf.bak")));
    }
}

// Failing runs while the backup name is taken by a folder: the folder and
// what it holds stay, and so does the movie.
TEST(Cli, FailedRunLeavesAFolderUnderTheBackupName) {
    for (long limit : {0L, 100L}) {
        TempDir dir;
        // A malformed movie when there is no limit, a write failure otherwise.
        writeFile(dir / "movie.swf", limit == 0 ? Bytes(exampleMovie().begin(), exampleMovie().end() - 1)
                                                : movieWithBody(1000));
        fs::create_directory(dir / "movie.swf.bak");
        writeFile(dir / "movie.swf.bak" / "keep", hex("01"));
        const Snapshot before = snapshot(dir.path());
        const auto run = runTool({"movie.swf"}, dir.path(), limit);
        EXPECT_EQ(run.status, 2) << limit;
        EXPECT_EQ(snapshot(dir.path()), before) << limit;
    }
}

TEST(Cli, PathInsideAMissingOrNonFolderFails) {
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"missing/movie.swf", "cannot open it: No such file or directory"},
        {"missing/deeper/movie.swf", "cannot open it: No such file or directory"},
        {"movie.swf/movie.swf", "cannot open it: Not a directory"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        const Snapshot before = snapshot(dir.path());
        const auto run = runTool({c.path}, dir.path());
        EXPECT_EQ(run.status, 2) << c.path;
        EXPECT_EQ(run.out, "") << c.path;
        EXPECT_EQ(run.err, std::string("stagefit: ") + c.path + ": " + c.message + "\n");
        EXPECT_EQ(snapshot(dir.path()), before) << c.path;
    }
}

// `stagefit movie.swf movie.swf` rewrites the movie once, and running it so
// again changes nothing: the original stays the backup.
TEST(Cli, FileGivenTwiceIsRewrittenOnce) {
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    const auto first = runTool({"movie.swf", "movie.swf"}, dir.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, kExampleTrace);
    EXPECT_EQ(snapshot(dir.path()),
              (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));

    const auto second = runTool({"movie.swf", "./movie.swf"}, dir.path());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(snapshot(dir.path()),
              (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
}

// A second run leaves the first run's result, the new movie under its name
// and the original as the backup: it has nothing to change, so a write
// that fails part-way does not matter to it. Without the backup it must
// make one, and the failure fails it.
TEST(Cli, SecondRunKeepsTheFirstRunsResult) {
    TempDir dir;
    const Bytes input = movieWithBody(1000);
    writeFile(dir / "movie.swf", input);
    ASSERT_EQ(runTool({"movie.swf"}, dir.path()).status, 0);
    const Snapshot afterFirst = snapshot(dir.path());
    EXPECT_TRUE(sameBytes(input, *afterFirst.at("movie.swf.bak")));
    const auto second = runTool({"movie.swf"}, dir.path(), 500);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(snapshot(dir.path()), afterFirst);

    fs::remove(dir / "movie.swf.bak");
    const Snapshot withoutBackup = snapshot(dir.path());
    const auto third = runTool({"movie.swf"}, dir.path(), 500);
    EXPECT_EQ(third.status, 2);
    EXPECT_EQ(third.err, "stagefit: movie.swf: cannot write the new movie: File too large\n");
    EXPECT_EQ(snapshot(dir.path()), withoutBackup);
}

using testsupport::runWithSteps;

using testsupport::runArranged;

// The writing end of a pipe whose reading end is closed: a write to it
// raises SIGPIPE. Closed when it goes.
struct ReaderlessPipe {
    int end = -1;
    ReaderlessPipe() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        close(ends[0]);
        end = ends[1];
    }
    ~ReaderlessPipe() { close(end); }
};

// Runs the binary in `dir` with stderr a pipe whose reader has gone and
// stdout /dev/null: its first write to stderr raises SIGPIPE and ends it.
testsupport::Ending runWithClosedStderr(const std::string& arg, const fs::path& dir) {
    const ReaderlessPipe readerless;
    return runArranged({arg}, dir, [&readerless] {
        dup2(readerless.end, 2);
        dup2(open("/dev/null", O_WRONLY), 1);
    });
}

// A frame whose fields change meaning gives a warning, the only write to
// stderr, after the names have changed. Whatever it does to the run, the new
// movie must already be in place and no temporary file left.
TEST(Cli, ClosedStderrCannotStopTheRunBetweenItsRenames) {
    TempDir dir;
    const auto frameMovie = [](int nbits, std::uint32_t xmin) {
        return testsupport::movie(testsupport::packRect(nbits, xmin, 100, 0, 50), {testsupport::shortTag(0, {})});
    };
    writeFile(dir / "movie.swf", frameMovie(8, 0xEC));
    const auto status = runWithClosedStderr("movie.swf", dir.path());
    EXPECT_EQ(status, testsupport::diedBy(SIGPIPE));
    EXPECT_EQ(snapshot(dir.path()),
              (Snapshot{{"movie.swf", frameMovie(16, 236)}, {"movie.swf.bak", frameMovie(8, 0xEC)}}));
}

// Runs the binary in `dir` with stdout a pipe whose reader has gone, as
// when the reader of `stagefit movie.swf | head` has gone. Returns the exit
// status (or the signal that ended it) and what went to stderr.
testsupport::RunResult runWithClosedStdout(const std::string& arg, const fs::path& dir) {
    const ReaderlessPipe readerless;
    char errName[] = "/tmp/stagefit-err-XXXXXX";
    const int errFd = mkstemp(errName);
    testsupport::RunResult result;
    result.status = runArranged({arg}, dir, [&readerless, errFd] {
        dup2(readerless.end, 1);
        dup2(errFd, 2);
    });
    close(errFd);
    const Bytes err = readFile(errName);
    result.err.assign(err.begin(), err.end());
    unlink(errName);
    return result;
}

// A movie of `tags` tiny tags: its trace is many times the trace's buffer.
Bytes movieOfManyTags(std::size_t tags) {
    std::vector<Bytes> all(tags, testsupport::shortTag(1, {}));
    all.push_back(testsupport::shortTag(0, {}));
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), all);
}

// Standard output gone: the trace cannot be written, so the run fails with
// one line, whether it finds out at the last flush (a short trace) or
// part-way (a long one), and leaves the folder as it was.
TEST(Cli, ClosedStdoutFailsCleanly) {
    for (const Bytes& input : {exampleMovie(), movieOfManyTags(20000)}) {
        for (const bool withBackup : {false, true}) {
            SCOPED_TRACE(std::to_string(input.size()) + (withBackup ? " with a backup" : ""));
            TempDir dir;
            writeFile(dir / "movie.swf", input);
            if (withBackup) writeFile(dir / "movie.swf.bak", hex("0B 0A 0C"));
            const Snapshot before = snapshot(dir.path());
            const auto run = runWithClosedStdout("movie.swf", dir.path());
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "stagefit: movie.swf: cannot write the trace to standard output: Broken pipe\n");
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

// Standard output that takes no byte and gives no error, as a device with
// no more room may: the trace, whether a lone run's or one of many kept
// until its turn, fails as on a full disk, and the folder stays as it was.
TEST(Cli, StandardOutputThatTakesNothingFailsAsFull) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"a.swf"}, "stagefit: a.swf: cannot write the trace to standard output: No space left on device\n"},
        {{"a.swf", "b.swf"},
         "stagefit: a.swf: cannot write the trace to standard output: No space left on device\n"
         "stagefit: standard output failed (No space left on device); 1 more movie was left as it was\n"},
        // The names of the movies that would change.
        {{"--check", "a.swf", "b.swf"},
         "stagefit: a.swf: cannot write the names to standard output: No space left on device\n"
         "stagefit: standard output failed (No space left on device); 1 more movie was left as it was\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "b.swf", exampleMovie());
        writeFile(dir / "b.swf.bak", hex("0B"));
        const Snapshot before = snapshot(dir.path());
        const auto run = runWithSteps(c.args, dir.path(), {{"STAGEFIT_TEST_STDOUT_TAKES_NOTHING", "1"}});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The answers to --help and --version meet the same closed pipe: one line
// on stderr and status 2, not a silent death by SIGPIPE.
TEST(Cli, ClosedStdoutFailsTheAnswersCleanly) {
    for (const char* option : {"--help", "--version"}) {
        TempDir dir;
        const auto run = runWithClosedStdout(option, dir.path());
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_EQ(run.err, "stagefit: cannot write to standard output: Broken pipe\n") << option;
    }
}

// Runs the binary on `arg` in `dir` with the standard streams `closed` (of
// 0, 1, 2) closed, as a careless caller may start it; stdout and stderr
// that stay open go to /dev/null. Returns the exit status.
testsupport::Ending runWithClosedStreams(const std::string& arg, const fs::path& dir, std::initializer_list<int> closed) {
    return runArranged({arg}, dir, [closed] {
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 1);
        dup2(devNull, 2);
        close(devNull);
        for (const int fd : closed) close(fd);
    });
}

// Files the tool opens would take the numbers of closed standard streams;
// the trace must still never reach the new movie.
TEST(Cli, ClosedStandardStreamsTakeNoPartInTheMovie) {
    for (const auto closed : {std::initializer_list<int>{0, 1}, {1}, {0, 1, 2}}) {
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        EXPECT_EQ(runWithClosedStreams("movie.swf", dir.path(), closed), 0);
        EXPECT_EQ(snapshot(dir.path()),
                  (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
    }
}

// A file-size limit as a shell's `ulimit -f` sets it, with SIGXFSZ at its
// default action (which would end the process): the write fails instead,
// and so does the run, cleanly.
// The last movie's frame is 16-bit already, so its body goes from file to
// file in the kernel once the new file reaches the end of its first 256 KiB,
// before the limit.
TEST(Cli, FileSizeLimitOfTheShellFailsCleanly) {
    const Bytes withFrame16 = testsupport::movie(testsupport::packRect(16, 0, 400, 0, 300),
                                                 {testsupport::longTag(9, Bytes(std::size_t{2} << 20, 0x55)),
                                                  testsupport::shortTag(0, {})});
    const struct {
        Bytes movie;
        long limit;
    } cases[] = {{movieWithBody(1000), 512}, {movieWithBody(std::size_t{1} << 20), 512}, {withFrame16, 600000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.movie.size());
        TempDir reference;
        writeFile(reference / "movie.swf", c.movie);
        const auto whole = runTool({"movie.swf"}, reference.path());
        ASSERT_EQ(whole.status, 0);
        TempDir dir;
        writeFile(dir / "movie.swf", c.movie);
        const Snapshot before = snapshot(dir.path());
        const auto run = runTool({"movie.swf"}, dir.path(), c.limit, 0, -1, true);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "stagefit: movie.swf: cannot write the new movie: File too large\n");
        // The whole trace, the new movie's size in it too: the bytes that
        // could not be written are counted all the same.
        EXPECT_EQ(run.out, whole.out);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// Another program cuts the movie short while the tool reads it: the run
// fails with a line that says so, and changes nothing; the trace is a
// beginning of the whole trace. A cut that the kernel's copy of a long
// body meets is found there as well, not copied over and over.
TEST(Cli, MovieCutShortDuringTheRunFailsCleanly) {
    const Bytes large = movieOfManyTags(300000);
    // A frame that is 16-bit already: the body goes from file to file in
    // the kernel once the new file has its first 256 KiB.
    const Bytes longBody = testsupport::movie(testsupport::packRect(16, 0, 400, 0, 300),
                                              {testsupport::longTag(9, Bytes(std::size_t{4} << 20, 0x5A)),
                                               testsupport::shortTag(0, {})});
    // Larger than a buffer: read again as a whole after the first one.
    const Bytes compressed = cwsFile(testsupport::movie(
        testsupport::packRect(12, 0, 400, 0, 300),
        {testsupport::longTag(9, testsupport::noise(std::size_t{1} << 20)), testsupport::shortTag(0, {})}));
    const struct {
        const char* name;
        Bytes input;
        std::size_t shrinkTo;
        const char* hook;  // the library's setting for the call before which the movie is cut
        const char* at;
        std::size_t minLines, maxLines;  // of the trace up to the failure
    } cases[] = {
        // The first read takes the whole movie.
        {"small", exampleMovie(), 20, "STAGEFIT_TEST_SHRINK_AT", "1", 1, 1},
        // Emptied before anything of it is read: it ends where the first
        // read starts.
        {"emptied", exampleMovie(), 0, "STAGEFIT_TEST_SHRINK_AT", "1", 1, 1},
        // The first read takes the first 256 KiB of tags, 2 bytes each.
        {"large", large, 300000, "STAGEFIT_TEST_SHRINK_AT", "2", 100000, 140000},
        // Cut 1 MiB into the body, before its first kernel copy.
        {"long body", longBody, std::size_t{1} << 20, "STAGEFIT_TEST_SHRINK_AT_COPY", "1", 2, 2},
        {"compressed", compressed, 20, "STAGEFIT_TEST_SHRINK_AT", "2", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir reference;
        writeFile(reference / "movie.swf", c.input);
        const auto whole = runTool({"movie.swf"}, reference.path());
        ASSERT_EQ(whole.status, 0);

        TempDir dir;
        writeFile(dir / "movie.swf", c.input);
        writeFile(dir / "movie.swf.bak", hex("0B"));
        // A run that never ends is ended by SIGALRM.
        const auto run = runWithSteps("movie.swf", dir.path(),
                                      {{"STAGEFIT_TEST_SHRINK_TO", std::to_string(c.shrinkTo)},
                                       {c.hook, c.at},
                                       {"STAGEFIT_TEST_TIME_LIMIT", "30"}});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "stagefit: movie.swf: the file was cut short while it was read: it ends after " +
                               std::to_string(c.shrinkTo) + " bytes, of the " +
                               std::to_string(c.input.size()) + " it had when the run began\n");
        ASSERT_LE(run.out.size(), whole.out.size());
        EXPECT_EQ(run.out, whole.out.substr(0, run.out.size()));
        const std::size_t lines = testsupport::splitLines(run.out).size();
        EXPECT_GE(lines, c.minLines);
        EXPECT_LE(lines, c.maxLines);
        EXPECT_EQ(snapshot(dir.path()),
                  (Snapshot{{"movie.swf", Bytes(c.input.begin(), c.input.begin() + static_cast<long>(c.shrinkTo))},
                            {"movie.swf.bak", hex("0B")}}));
    }
}

// The tool killed before each step that changes a name in the folder, in
// turn, until a run gets through: whatever the step, the movie is there under
// its own name, old or new and whole, and a backup is the old backup or the
// movie's old bytes. Only a temporary file may be left over.
TEST(Cli, KilledAtAnyStepTheMovieKeepsItsName) {
    const Bytes oldBackup = hex("0102");
    for (const bool hadBackup : {false, true}) {
        bool finished = false;
        for (int step = 1; step <= 12 && !finished; ++step) {
            SCOPED_TRACE((hadBackup ? "with a backup, step " : "step ") + std::to_string(step));
            TempDir dir;
            writeFile(dir / "movie.swf", exampleMovie());
            if (hadBackup) writeFile(dir / "movie.swf.bak", oldBackup);
            const auto run =
                runWithSteps("movie.swf", dir.path(), {{"STAGEFIT_TEST_KILL_AT", std::to_string(step)}});
            Snapshot after = snapshot(dir.path());
            if (run.status == 0) {
                // A run that the library did not stop at its first step
                // would prove nothing.
                ASSERT_GT(step, 1) << "the preloaded library took no effect";
                finished = true;
                EXPECT_EQ(after, (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
                continue;
            }
            ASSERT_EQ(run.status, testsupport::diedBy(SIGKILL)) << run.err;
            ASSERT_TRUE(after.count("movie.swf") && after.at("movie.swf").has_value());
            const Bytes movie = *after.at("movie.swf");
            EXPECT_TRUE(sameBytes(movie, exampleMovie()) || sameBytes(movie, exampleOutput()));
            after.erase("movie.swf");
            if (after.count("movie.swf.bak")) {
                const std::optional<Bytes> backup = after.at("movie.swf.bak");
                EXPECT_TRUE(backup == exampleMovie() || (hadBackup && backup == oldBackup));
                after.erase("movie.swf.bak");
            } else {
                EXPECT_FALSE(hadBackup);
            }
            for (const auto& [name, bytes] : after)
                EXPECT_EQ(name.rfind("movie.swf.stagefit-", 0), 0U) << name;
        }
        EXPECT_TRUE(finished);
    }
}

// A rerun after a run killed in the instants of its commit, before each
// step that leaves a name behind: the temporary name (the new movie, or
// after the exchange the original) or the spare one (the original, once the
// only copy of it when the kill came before it became the backup) makes the
// rerun refuse that movie with one line naming what was left, and change
// nothing; another movie of the call goes on. Names that are not the tool's
// for that movie are no reason to refuse.
TEST(Cli, NamesLeftByAKilledRunStopTheRerunOfThatMovie) {
    const std::string refusal =
        " was left by a run that was killed and may hold the original movie; nothing was changed: keep what you "
        "need of it under another name, remove it and run again\n";
    for (int step = 2; step <= 5; ++step) {
        SCOPED_TRACE("killed before step " + std::to_string(step));
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        const auto killed = runWithSteps("movie.swf", dir.path(), {{"STAGEFIT_TEST_KILL_AT", std::to_string(step)}});
        ASSERT_EQ(killed.status, testsupport::diedBy(SIGKILL));
        writeFile(dir / "other.swf", exampleMovie());
        Snapshot expected = snapshot(dir.path());
        std::set<std::string> left;
        for (const auto& [name, bytes] : expected)
            if (name.rfind("movie.swf.stagefit-", 0) == 0) left.insert(name);
        ASSERT_FALSE(left.empty());
        const auto rerun = runTool({"-q", "movie.swf", "other.swf"}, dir.path());
        EXPECT_EQ(rerun.status, 2);
        const std::string prefix = "stagefit: movie.swf: ";
        ASSERT_EQ(rerun.err.rfind(prefix, 0), 0U) << rerun.err;
        const std::string named = rerun.err.substr(prefix.size(), rerun.err.find(' ', prefix.size()) - prefix.size());
        EXPECT_EQ(left.count(named), 1U) << rerun.err;
        EXPECT_EQ(rerun.err, prefix + named + refusal);
        expected["other.swf"] = exampleOutput();
        expected["other.swf.bak"] = exampleMovie();
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    Snapshot expected{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}};
    for (const char* name : {"movie.swf.stagefit-AbC12", "movie.swf.stagefit-AbC1234", "movie.swf.stagefit-AbC12-.bak",
                             "movie.swf.stagefit-AbC123.bak2", "movie.swf.stagefit-AbC123.txt",
                             "movie.swf.stagefit-AbC123.bak.bak", "other.swf.stagefit-AbC123.bak",
                             "movie.sw.stagefit-AbC123"}) {
        writeFile(dir / name, hex("01"));
        expected[name] = hex("01");
    }
    const auto run = runTool({"-q", "movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(dir.path()), expected);
}

// A movie whose backup name is already a second name of the same file: the
// backup is left as it is and ends up holding the old bytes, and no spare
// name is left. That no name but the movie's changes shows when the first
// naming step, the final rename, fails: nothing has been touched before it.
TEST(Cli, BackupNameAlreadyLinkedToTheMovie) {
    for (const bool failFirstStep : {false, true}) {
        SCOPED_TRACE(failFirstStep);
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        fs::create_hard_link(dir / "movie.swf", dir / "movie.swf.bak");
        const Snapshot before = snapshot(dir.path());
        const auto run = failFirstStep
                             ? runWithSteps("movie.swf", dir.path(), {{"STAGEFIT_TEST_FAIL_AT", "1"}})
                             : runTool({"movie.swf"}, dir.path());
        if (failFirstStep) {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(snapshot(dir.path()), before);
            EXPECT_EQ(fs::hard_link_count(dir / "movie.swf"), 2U);
        } else {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(snapshot(dir.path()),
                      (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
        }
    }
}

// Where hard links fail, the movie is moved aside instead of linked; the
// outcome is the same.
TEST(Cli, WithoutHardLinksTheMovieMovesToItsBackupName) {
    for (const bool hadBackup : {false, true}) {
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        if (hadBackup) writeFile(dir / "movie.swf.bak", hex("0102"));
        const auto run = runWithSteps("movie.swf", dir.path(), {{"STAGEFIT_TEST_NO_LINKS", "1"}});
        EXPECT_EQ(run.status, 0) << hadBackup;
        EXPECT_EQ(run.err, "") << hadBackup;
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}))
            << hadBackup;
    }
}

// A link or rename failing at each step in turn (an I/O error, a file
// system that refuses), with hard links and without: the run either puts the
// new movie in place with the original as the backup, or fails and leaves
// the folder exactly as it was, an old backup included, whether the new file
// could not take the name or the old one could not take the backup name.
// Nothing else is left behind.
TEST(Cli, NamingStepFailingLeavesNothingHalfDone) {
    const Bytes oldBackup = hex("0102");
    const std::string cannotPlace = "stagefit: movie.swf: cannot put the new movie in its place: Input/output error\n";
    const std::string cannotBackUp =
        "stagefit: movie.swf: cannot move it to movie.swf.bak (Input/output error); nothing was changed\n";
    for (const bool noLinks : {false, true}) {
        std::set<std::string> failures;
        for (const bool hadBackup : {false, true}) {
            for (int step = 1; step <= 6; ++step) {
                SCOPED_TRACE(std::string(noLinks ? "without hard links, " : "") +
                             (hadBackup ? "with a backup, step " : "step ") + std::to_string(step));
                TempDir dir;
                writeFile(dir / "movie.swf", exampleMovie());
                if (hadBackup) writeFile(dir / "movie.swf.bak", oldBackup);
                const Snapshot before = snapshot(dir.path());
                std::map<std::string, std::string> settings{{"STAGEFIT_TEST_FAIL_AT", std::to_string(step)}};
                if (noLinks) settings["STAGEFIT_TEST_NO_LINKS"] = "1";
                const auto run = runWithSteps("movie.swf", dir.path(), settings);
                const Snapshot after = snapshot(dir.path());
                if (run.status == 2) {
                    failures.insert(run.err);
                    EXPECT_TRUE(run.err == cannotPlace || run.err == cannotBackUp) << run.err;
                    EXPECT_EQ(after, before);
                } else {
                    EXPECT_EQ(run.status, 0);
                    EXPECT_EQ(run.err, "");
                    EXPECT_EQ(after, (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
                }
            }
        }
        // Each way of failing must have been met, or the failures were not
        // injected.
        EXPECT_EQ(failures, (std::set<std::string>{cannotPlace, cannotBackUp})) << noLinks;
    }
}

// The movie a symbolic link to its own backup name: the backup is the file
// that was read, and it keeps the old bytes; the link gives way to the new
// movie.
TEST(Cli, MovieLinkedToItsBackupNameKeepsTheOldBytes) {
    TempDir dir;
    writeFile(dir / "movie.swf.bak", exampleMovie());
    fs::create_symlink("movie.swf.bak", dir / "movie.swf");
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::is_symlink(dir / "movie.swf"));
    EXPECT_EQ(snapshot(dir.path()),
              (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
}

// Names up to the longest whose backup name still fits in a folder entry are
// rewritten with a backup: the temporary files beside the movie take
// shortened names. Longer names fail before the pass, as any backup name that
// cannot be made.
TEST(Cli, LongestNames) {
    const struct {
        std::string name;
        bool backedUp;
    } cases[] = {
        {std::string(226, 'm') + ".swf", true},
        {std::string(247, 'm') + ".swf", true},
        {std::string(248, 'm') + ".swf", false},
        {std::string(251, 'm') + ".swf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        TempDir dir;
        writeFile(dir / c.name, exampleMovie());
        const auto run = runTool({c.name}, dir.path());
        if (c.backedUp) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(snapshot(dir.path()),
                      (Snapshot{{c.name, exampleOutput()}, {c.name + ".bak", exampleMovie()}}));
        } else {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "Size: 35\n");
            EXPECT_EQ(run.err, "stagefit: " + c.name + ": cannot move it to " + c.name +
                                   ".bak (File name too long); nothing was changed\n");
            EXPECT_EQ(snapshot(dir.path()), (Snapshot{{c.name, exampleMovie()}}));
        }
    }
}

// A shortened temporary name ends between two UTF-8 characters, as file
// systems that check names want. The tool is stopped at its second naming
// step, once its new file, written, has its temporary name.
TEST(Cli, ShortenedNamesEndBetweenCharacters) {
    const std::string name = std::string(234, 'm') + "\xC3\xA9" + std::string(11, 'm') + ".swf";
    TempDir dir;
    writeFile(dir / name, exampleMovie());
    const auto run = runWithSteps(name, dir.path(), {{"STAGEFIT_TEST_KILL_AT", "2"}});
    ASSERT_EQ(run.status, testsupport::diedBy(SIGKILL));
    Snapshot after = snapshot(dir.path());
    ASSERT_EQ(after.size(), 2U);
    after.erase(name);
    const std::string temp = after.begin()->first;
    EXPECT_EQ(temp.substr(0, temp.size() - 6), std::string(234, 'm') + ".stagefit-") << temp;
    EXPECT_EQ(after.begin()->second, exampleOutput());
}

// In a sticky folder (as /tmp), a user may write another user's movie but
// not replace or rename it: the run fails, and leaves no name behind that
// the user could not remove. Runs the tool as nobody, so it needs root.
TEST(Cli, StickyFolderOfAnotherUsersMovieIsLeftAlone) {
    constexpr int kNobody = 65534;
    if (const std::string why = testsupport::cannotRunAs(kNobody); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    writeFile(dir / "movie.swf", exampleMovie());
    fs::permissions(dir / "movie.swf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::group_write | fs::perms::others_read |
                                           fs::perms::others_write);
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const Snapshot before = snapshot(dir.path());
    const auto run = runTool({"movie.swf"}, dir.path(), 0, 0, kNobody);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "stagefit: movie.swf: cannot put the new movie in its place: Operation not permitted\n");
    // It fails before it reads the movie.
    EXPECT_EQ(run.out, "Size: 35\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The other side of the sticky-folder rule: the owner of the movie, the
// owner of the folder and root may replace a name there, and the run
// rewrites the movie and keeps its backup as anywhere else.
TEST(Cli, StickyFolderLetsTheOwnersReplace) {
    constexpr int kNobody = 65534;
    if (const std::string why = testsupport::cannotRunAs(kNobody); !why.empty()) GTEST_SKIP() << why;
    const struct {
        const char* name;
        int movieOwner;
        int folderOwner;
        int user;  // -1: the test's own user, root
    } cases[] = {
        {"MovieOwner", kNobody, 0, kNobody},
        {"FolderOwner", 0, kNobody, kNobody},
        {"Root", kNobody, kNobody, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "movie.swf", exampleMovie());
        fs::permissions(dir / "movie.swf", fs::perms(0666));
        ASSERT_EQ(chown((dir / "movie.swf").c_str(), static_cast<uid_t>(c.movieOwner), static_cast<gid_t>(c.movieOwner)), 0);
        ASSERT_EQ(chown(dir.path().c_str(), static_cast<uid_t>(c.folderOwner), static_cast<gid_t>(c.folderOwner)), 0);
        fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
        const auto run = runTool({"movie.swf"}, dir.path(), 0, 0, c.user);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
    }
}

TEST(Cli, WarnsWhenFrameFieldsChangeMeaning) {
    TempDir dir;
    // Nbits 8 with xmin 0xEC (-20 to a signed reader, 236 once stored in 16 bits).
    const Bytes input = testsupport::movie(testsupport::packRect(8, 0xEC, 100, 0, 50),
                                           {testsupport::shortTag(0, {})});
    writeFile(dir / "movie.swf", input);
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Size: 19\nTag: 0 len=0\n100,50\nSave size:23\n");
    EXPECT_EQ(run.err,
              "stagefit: movie.swf: warning: frame rectangle stored with 8-bit fields means "
              "something else with 16-bit fields: xmin -20 becomes 236\n");
    EXPECT_TRUE(sameBytes(testsupport::movie(testsupport::packRect(16, 236, 100, 0, 50),
                                             {testsupport::shortTag(0, {})}),
                          readFile(dir / "movie.swf")));
}

// The new file's last writes failing: the close that writes it out, the
// pwrite that sets FileLength once the rest has gone out (a movie larger
// than the sink's and the source's buffers, so that its first bytes are on
// disk before), and the flush of --sync before the new file takes the
// name. Each run fails with one line, prints the whole trace and leaves the
// folder as it was, an old backup included.
TEST(Cli, LastWritesOfTheNewFileFailingChangeNothing) {
    const struct {
        const char* name;
        const char* setting;
        Bytes input;
        std::vector<std::string> options;
    } cases[] = {
        {"close", "STAGEFIT_TEST_FAIL_CLOSE", exampleMovie(), {}},
        {"close of a compressed movie", "STAGEFIT_TEST_FAIL_CLOSE", cwsFile(exampleMovie()), {}},
        {"pwrite of FileLength", "STAGEFIT_TEST_FAIL_PWRITE", movieWithBody(std::size_t{1} << 20), {}},
        {"fdatasync of --sync", "STAGEFIT_TEST_FAIL_FDATASYNC", exampleMovie(), {"--sync"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("movie.swf");
        TempDir reference;
        writeFile(reference / "movie.swf", c.input);
        const auto whole = runTool(args, reference.path());
        ASSERT_EQ(whole.status, 0) << c.name;
        for (const bool withBackup : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withBackup ? ", with a backup" : ""));
            TempDir dir;
            writeFile(dir / "movie.swf", c.input);
            if (withBackup) writeFile(dir / "movie.swf.bak", hex("0B 0A 0C"));
            const Snapshot before = snapshot(dir.path());
            const auto run = runWithSteps(args, dir.path(), {{c.setting, "1"}});
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "stagefit: movie.swf: cannot write the new movie: Input/output error\n");
            EXPECT_EQ(run.out, whole.out);
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

}  // namespace

namespace {

// Runs `body` in a child process, whose signals and standard streams it may
// change: what it returns ("" when all was as it should be), or why the
// child said nothing.
std::string inChild(const std::function<std::string()>& body) {
    int said[2];
    if (pipe(said) != 0) return "pipe: " + std::string(std::strerror(errno));
    const pid_t child = fork();
    if (child < 0) return "fork: " + std::string(std::strerror(errno));
    if (child == 0) {
        close(said[0]);
        const std::string what = body();
        for (std::size_t at = 0; at < what.size();) {
            const ssize_t put = write(said[1], what.data() + at, what.size() - at);
            if (put <= 0) _exit(1);
            at += static_cast<std::size_t>(put);
        }
        _exit(0);
    }
    close(said[1]);
    std::string what;
    char block[4096];
    for (ssize_t got; (got = read(said[0], block, sizeof block)) > 0;) what.append(block, static_cast<std::size_t>(got));
    close(said[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        what += "the child did not end well";
    return what;
}

extern "C" void callersHandler(int) {}

// Each signal that the tool takes over, under each of a caller's three
// dispositions (default, ignored, a handler of its own): while taken,
// SIGPIPE and SIGXFSZ are ignored, and the others have the tool's handler
// unless the caller ignored them; then the caller's are given back.
TEST(Process, SignalsTakenAreGivenBack) {
    const std::string wrong = inChild([] {
        const struct {
            int signal;
            const char* name;
            bool ignoredWhileTaken;
        } taken[] = {{SIGPIPE, "SIGPIPE", true}, {SIGXFSZ, "SIGXFSZ", true}, {SIGINT, "SIGINT", false},
                     {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false}, {SIGWINCH, "SIGWINCH", false}};
        using Handler = void (*)(int);
        const Handler choices[] = {SIG_DFL, SIG_IGN, callersHandler};
        const auto handlerOf = [](int signal) {
            struct sigaction now {};
            sigaction(signal, nullptr, &now);
            return now.sa_handler;
        };
        std::string what;
        for (std::size_t round = 0; round < 3; ++round) {
            std::vector<Handler> callers;
            for (std::size_t i = 0; i < std::size(taken); ++i) {
                struct sigaction set {};
                set.sa_handler = choices[(i + round) % 3];
                sigemptyset(&set.sa_mask);
                sigaction(taken[i].signal, &set, nullptr);
                callers.push_back(set.sa_handler);
            }
            stagefit::takeSignals();
            for (std::size_t i = 0; i < std::size(taken); ++i) {
                const Handler now = handlerOf(taken[i].signal);
                const bool ignored = taken[i].ignoredWhileTaken || callers[i] == SIG_IGN;
                if (ignored ? now != SIG_IGN : now == SIG_DFL || now == SIG_IGN || now == callers[i])
                    what += std::string(taken[i].name) + " taken, round " + std::to_string(round) + "\n";
            }
            stagefit::restoreSignals();
            for (std::size_t i = 0; i < std::size(taken); ++i)
                if (handlerOf(taken[i].signal) != callers[i])
                    what += std::string(taken[i].name) + " given back, round " + std::to_string(round) + "\n";
        }
        return what;
    });
    EXPECT_EQ(wrong, "");
}

// The heaps that the C library's allocator keeps after a new thread has
// allocated, once shareOneArena has run: one for all threads unless
// MALLOC_ARENA_MAX, as the process sees it, is set (`arenaMax`, or none),
// where the thread gets a heap of its own as the variable's value allows.
// In a process of its own (a death test run as a new program), where no
// thread has allocated before.
int heapsAfterAThreadAllocates(const char* arenaMax) {
    if (arenaMax != nullptr)
        setenv("MALLOC_ARENA_MAX", arenaMax, 1);
    else
        unsetenv("MALLOC_ARENA_MAX");
    stagefit::shareOneArena();
    std::thread([] {
        void* block = std::malloc(64);
        std::free(block);
    }).join();
    char* text = nullptr;
    std::size_t length = 0;
    FILE* info = open_memstream(&text, &length);
    if (info == nullptr || malloc_info(0, info) != 0) return 0;
    std::fclose(info);
    int heaps = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    std::free(text);
    return heaps;
}

// Every thread of the tool allocates from one heap, each of which holds
// 64 MiB of address space, unless the user's MALLOC_ARENA_MAX says how many
// there may be: then that is left as it says.
TEST(Process, ThreadsShareOneHeapUnlessMallocArenaMaxIsSet) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is not the C library's";
#endif
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr)
        GTEST_SKIP() << "MALLOC_ARENA_MAX is set for the tests: the allocator took it at their start";
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(heapsAfterAThreadAllocates(nullptr)), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(std::_Exit(heapsAfterAThreadAllocates("8")), ::testing::ExitedWithCode(2), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// The terminal's size changed (SIGWINCH): windowResized says so once, at
// its next call, and no more until the next change; before any it says
// nothing, however often asked. A caller that ignores SIGWINCH has the
// tool not hear of a change at all.
TEST(Process, WindowResizedSaysEachChangeOnce) {
    const std::string wrong = inChild([] {
        std::string answers;
        const auto ask = [&answers](int times) {
            for (int i = 0; i < times; ++i) answers += stagefit::windowResized() ? '1' : '0';
            answers += ' ';
        };
        std::signal(SIGWINCH, SIG_DFL);
        stagefit::takeSignals();
        ask(3);
        raise(SIGWINCH);
        ask(3);
        raise(SIGWINCH);
        raise(SIGWINCH);
        ask(2);
        stagefit::restoreSignals();
        std::signal(SIGWINCH, SIG_IGN);
        stagefit::takeSignals();
        raise(SIGWINCH);
        ask(2);
        stagefit::restoreSignals();
        return answers == "000 100 10 00 " ? "" : "answers " + answers;
    });
    EXPECT_EQ(wrong, "");
}

// A line goes after what stdio holds for standard error (where the caller
// made it buffered), alone or with other runs at work.
TEST(Process, LineGoesAfterWhatStdioHoldsForStandardError) {
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone);
        TempDir dir;
        const std::string err = (dir / "err").string();
        const std::string wrong = inChild([&]() -> std::string {
            const int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file < 0 || dup2(file, STDERR_FILENO) != STDERR_FILENO) return "cannot open " + err;
            close(file);
            static char buffer[BUFSIZ];
            std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            std::fputs("caller: before\n", stderr);
            stagefit::printLine("stagefit: the line", alone);
            std::fputs("caller: after\n", stderr);
            std::fflush(stderr);
            return "";
        });
        EXPECT_EQ(wrong, "");
        const Bytes written = readFile(err);
        EXPECT_EQ(std::string(written.begin(), written.end()), "caller: before\nstagefit: the line\ncaller: after\n");
    }
}

}  // namespace
