// The replacement of a movie by its new bytes, in process: what each way of
// ending leaves in the folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <malloc.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream/byte_io.h"
#include "support/test_support.h"
#include "tool/command_line.h"
#include "tool/movie_run.h"
#include "tool/output.h"
#include "tool/replace.h"

namespace fs = std::filesystem;
using stagefit::Replacement;
using testsupport::Bytes;
using testsupport::concat;
using testsupport::hex;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::map<std::string, Bytes> files(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out[entry.path().filename()] = entry.is_regular_file() ? readFile(entry.path()) : Bytes{0xFF};
    return out;
}

// The movie open for reading, as the driver holds it during a run.
struct OpenMovie {
    int fd = -1;
    struct stat info {};
    explicit OpenMovie(const fs::path& path) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &info) != 0) throw std::runtime_error("cannot open " + path.string());
    }
    ~OpenMovie() { close(fd); }
};

const Bytes kOld = hex("01 02 03");
const Bytes kNew = hex("0A 0B");

std::string failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(Replacement, CommitPutsTheNewBytesInPlaceAndKeepsTheOld) {
    for (const bool hadBackup : {false, true}) {
        TempDir dir;
        const fs::path movie = dir / "m.swf";
        writeFile(movie, kOld);
        if (hadBackup) writeFile(dir / "m.swf.bak", hex("99"));
        const OpenMovie open(movie);
        Replacement replacement(movie.string(), open.fd, open.info);
        replacement.sink().write(kNew.data(), kNew.size());
        replacement.commit();
        EXPECT_EQ(files(dir.path()), (std::map<std::string, Bytes>{{"m.swf", kNew}, {"m.swf.bak", kOld}}));
    }
}

// Not committed (the run failed part-way): the new file, which has no name
// while it is written, goes, and every name stays as it was.
TEST(Replacement, WithoutCommitNothingChanges) {
    TempDir dir;
    const fs::path movie = dir / "m.swf";
    writeFile(movie, kOld);
    writeFile(dir / "m.swf.bak", hex("99"));
    const auto before = files(dir.path());
    {
        const OpenMovie open(movie);
        Replacement replacement(movie.string(), open.fd, open.info);
        replacement.sink().write(kNew.data(), kNew.size());
        replacement.finishWriting();
        EXPECT_EQ(files(dir.path()), before);
    }
    EXPECT_EQ(files(dir.path()), before);
}

// A run that could not finish fails before anything is written: no file
// beside the movie, or a backup name that cannot be the backup's.
TEST(Replacement, CannotFinishFailsAtOnce) {
    TempDir dir;
    writeFile(dir / "m.swf", kOld);
    fs::create_directory(dir / "d.swf.bak");
    writeFile(dir / "d.swf", kOld);
    const OpenMovie open(dir / "m.swf");
    const std::string tooLong = (dir / (std::string(252, 'm'))).string();
    const struct {
        std::string name;
        std::string failure;
    } cases[] = {
        {(dir / "missing" / "m.swf").string(), "cannot create a new file beside it: No such file or directory"},
        {(dir / "d.swf").string(),
         "cannot move it to " + (dir / "d.swf.bak").string() + " (Is a directory); nothing was changed"},
        {tooLong, "cannot move it to " + tooLong + ".bak (File name too long); nothing was changed"},
    };
    for (const auto& c : cases) {
        const auto before = files(dir.path());
        EXPECT_EQ(failureOf([&] { Replacement replacement(c.name, open.fd, open.info); }), c.failure);
        EXPECT_EQ(files(dir.path()), before);
    }
}

// Another program at work on the movie between the pass and the names:
// nothing is changed, what it put under the name stays, and so does the
// backup.
TEST(Replacement, MovieChangedDuringTheRunIsLeftAlone) {
    const Bytes theirs = hex("77 77");
    const struct {
        const char* name;
        void (*change)(const fs::path& movie, const Bytes& theirs);
        std::optional<Bytes> left;  // under the movie's name afterwards
    } cases[] = {
        {"RenamedOver",
         [](const fs::path& m, const Bytes& t) {
             writeFile(m.string() + ".new", t);
             fs::rename(m.string() + ".new", m);
         },
         theirs},
        {"Removed", [](const fs::path& m, const Bytes&) { fs::remove(m); }, std::nullopt},
        {"Appended",
         [](const fs::path& m, const Bytes& t) {
             std::FILE* f = std::fopen(m.c_str(), "ab");
             std::fwrite(t.data(), 1, t.size(), f);
             std::fclose(f);
         },
         concat({kOld, theirs})},
        {"Touched",
         [](const fs::path& m, const Bytes&) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             utimensat(AT_FDCWD, m.c_str(), times, 0);
         },
         kOld},
    };
    for (const auto& c : cases) {
        for (const bool hadBackup : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (hadBackup ? " with a backup" : ""));
            TempDir dir;
            const fs::path movie = dir / "m.swf";
            writeFile(movie, kOld);
            if (hadBackup) writeFile(dir / "m.swf.bak", hex("99"));
            const OpenMovie open(movie);
            Replacement replacement(movie.string(), open.fd, open.info);
            replacement.sink().write(kNew.data(), kNew.size());
            c.change(movie, theirs);
            std::map<std::string, Bytes> expected;
            if (c.left) expected["m.swf"] = *c.left;
            if (hadBackup) expected["m.swf.bak"] = hex("99");
            EXPECT_EQ(failureOf([&] { replacement.commit(); }),
                      "the movie changed while it was being rewritten; nothing was changed");
            EXPECT_EQ(files(dir.path()), expected);
        }
    }
}

// The new file keeps the old one's extended attributes.
TEST(Replacement, KeepsExtendedAttributes) {
    TempDir dir;
    const fs::path movie = dir / "m.swf";
    writeFile(movie, kOld);
    const char value[] = "kept";
    if (setxattr(movie.c_str(), "user.stagefit-test", value, 4, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    {
        const OpenMovie open(movie);
        Replacement replacement(movie.string(), open.fd, open.info);
        replacement.sink().write(kNew.data(), kNew.size());
        replacement.commit();
    }
    char got[16] = {};
    ASSERT_EQ(getxattr(movie.c_str(), "user.stagefit-test", got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "kept");
    EXPECT_TRUE(testsupport::sameBytes(kNew, readFile(movie)));
}

}  // namespace

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAGEFIT_UNDER_ASAN 1
#endif
#endif

// --follow-symlinks takes the file a chain of links leads to, and a name
// that is no link as it is; each answer leaves the heap as it was, as a
// call of a thousand links asks it a thousand times.
TEST(Replacement, FollowedNameGoesThroughEveryLinkAndKeepsNothing) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is not the C library's, whose count this reads";
#endif
    TempDir dir;
    const fs::path movie = dir / "m.swf";
    writeFile(movie, testsupport::exampleMovie());
    fs::create_symlink("m.swf", dir / "a.swf");
    fs::create_symlink("a.swf", dir / "b.swf");
    const std::string target = fs::canonical(movie).string();
    EXPECT_EQ(stagefit::followedName((dir / "b.swf").string()), target);
    EXPECT_EQ(stagefit::followedName((dir / "a.swf").string()), target);
    EXPECT_EQ(stagefit::followedName(movie.string()), movie.string());
    const std::string link = (dir / "b.swf").string();
    const std::size_t heapBefore = mallinfo2().uordblks;
    for (int k = 0; k < 4000; ++k) ASSERT_EQ(stagefit::followedName(link), target);
    // Each name the system gave and kept would be 4000 blocks of 32 bytes
    // or more.
    EXPECT_LT(mallinfo2().uordblks, heapBefore + (std::size_t{32} << 10));
}

// A run that waits for its turn (its commit pending, as the batch parks up
// to a thousand of them) holds no buffer of its new movie, in place or for
// a file output: what it holds of the heap is less than one buffer of a
// file's sink. Its commit then puts the new movie in place.
TEST(Replacement, PendingRunHoldsNoBufferOfItsNewMovie) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator is not the C library's, whose count this reads";
#endif
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string output;
    } cases[] = {
        {"InPlace", {}, "m.swf"},
        {"File", {"-o"}, "new.swf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path movie = dir / "m.swf";
        writeFile(movie, testsupport::exampleMovie());
        std::vector<std::string> args{"stagefit"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (!c.options.empty()) args.push_back((dir / c.output).string());
        args.push_back(movie.string());
        std::vector<const char*> argv;
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        const stagefit::Command command = stagefit::readCommandLine(static_cast<int>(argv.size()), argv.data());
        const stagefit::OutputPlan plan(command, command.files);
        stagefit::RunOptions options;
        if (command.output != stagefit::Command::Output::InPlace) options.output = &plan;
        testsupport::TraceCapture trace;
        const std::size_t heapBefore = mallinfo2().uordblks;
        stagefit::MovieResult result = stagefit::runMovie(movie.string(), options, trace);
        const std::size_t heapAfter = mallinfo2().uordblks;
        ASSERT_EQ(result.outcome, stagefit::Outcome::passed) << (result.lines.empty() ? "" : result.lines[0]);
        ASSERT_TRUE(result.pending);
        EXPECT_LT(heapAfter, heapBefore + stagefit::kSinkBufferBytes);
        std::vector<std::string> lines;
        stagefit::MovieReport report;
        EXPECT_EQ(result.pending->commit(lines, report), stagefit::Outcome::rewritten);
        result.pending.reset();
        EXPECT_TRUE(testsupport::sameBytes(testsupport::exampleOutput(), readFile(dir / c.output)));
    }
}

}  // namespace
