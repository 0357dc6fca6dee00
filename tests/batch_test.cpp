// Many movies in one call of the built binary: each worked on as a run of
// its own, their traces in the order named whatever the number of jobs, a
// failure that stops no other, --check, symbolic links, and the progress
// line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::concat;
using testsupport::cwsFile;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::runTool;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

using testsupport::kText;

// A movie with a tag of `bodyBytes` bytes: the larger ones take several
// buffers to read and write.
Bytes movieWithBody(std::size_t bodyBytes, std::uint8_t fill) {
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300),
                              {testsupport::longTag(9, Bytes(bodyBytes, fill)), testsupport::shortTag(0, {})});
}

// Movies of every kind, some failing, under names in no sorted order.
std::vector<std::pair<std::string, Bytes>> mixedMovies() {
    std::vector<std::pair<std::string, Bytes>> movies;
    for (int i = 0; i < 18; ++i) {
        std::string name = std::to_string((i * 7) % 18);
        name.insert(0, 1, 'm');
        name.append(".swf");
        switch (i % 6) {
            case 0: movies.emplace_back(name, exampleMovie()); break;
            case 1: movies.emplace_back(name, movieWithBody(std::size_t{300000} * static_cast<std::size_t>(i), 0x41)); break;
            case 2: movies.emplace_back(name, cwsFile(exampleMovie())); break;
            case 3: movies.emplace_back(name, kText); break;
            case 4: movies.emplace_back(name, exampleOutput()); break;
            default: movies.emplace_back(name, testsupport::zwsFile(movieWithBody(5000, 0x42))); break;
        }
    }
    return movies;
}

std::vector<std::string> namesOf(const std::vector<std::pair<std::string, Bytes>>& movies) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : movies) names.push_back(name);
    return names;
}

// Each movie run alone, in a folder of its own: what a run among many must
// show and leave.
struct Alone {
    testsupport::RunResult run;
    Snapshot files;
};
Alone runAlone(const std::string& name, const Bytes& input) {
    TempDir dir;
    writeFile(dir / name, input);
    Alone alone{runTool({name}, dir.path()), {}};
    alone.files = snapshot(dir.path());
    return alone;
}

// Every movie rewritten or failed as it would be alone: the blocks of the
// trace in the order named, under their headers, each movie's errors after
// its block, and the same files, with one job or many.
TEST(Batch, EveryMovieAsAloneInTheOrderNamedWhateverTheJobs) {
    const auto movies = mixedMovies();
    std::string expectedOut;
    std::string expectedErr;
    Snapshot expectedFiles;
    for (const auto& [name, input] : movies) {
        const Alone alone = runAlone(name, input);
        expectedOut += (expectedOut.empty() ? "==> " : "\n==> ") + name + " <==\n" + alone.run.out;
        expectedErr += alone.run.err;
        expectedFiles.insert(alone.files.begin(), alone.files.end());
    }
    for (const char* jobs : {"-j1", "-j2", "-j8", "--jobs=0"}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        for (const auto& [name, input] : movies) writeFile(dir / name, input);
        std::vector<std::string> args{jobs};
        for (const std::string& name : namesOf(movies)) args.push_back(name);
        const auto run = runTool(args, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, expectedOut);
        EXPECT_EQ(run.err, expectedErr);
        EXPECT_EQ(snapshot(dir.path()), expectedFiles);
    }
}

// Names with a newline, or a byte that is no UTF-8, in every place a name
// is printed: the headers of the trace, a failure, a warning, the backup
// named in a failure, --check's list; quoted, so that each message is one
// line and shows on a terminal; with --check -0, as they are, each ended by
// NUL.
TEST(Batch, NameWithANewlineOrBadByteStaysOneLineEverywhere) {
    const Bytes warns = testsupport::movie(testsupport::packRect(8, 0xEC, 100, 0, 50), {testsupport::shortTag(0, {})});
    const struct {
        std::string odd;      // the byte in each name
        std::string escaped;  // as $'...' writes it
    } pieces[] = {{"\n", "\\n"}, {"\377", "\\377"}};
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece.escaped);
        const auto named = [&](const std::string& before, const std::string& after) { return before + piece.odd + after; };
        const auto quoted = [&](const std::string& before, const std::string& after) {
            return "'" + before + "'$'" + piece.escaped + "''" + after + "'";
        };
        const auto fill = [&](const TempDir& dir) {
            writeFile(dir / named("good", ".swf"), exampleMovie());
            writeFile(dir / named("fail", "name.swf"), kText);
            writeFile(dir / named("warn", ".swf"), warns);
            writeFile(dir / named("bak", ".swf"), exampleMovie());
            fs::create_directory(dir / named("bak", ".swf.bak"));
        };
        const std::vector<std::string> names{named("good", ".swf"), named("fail", "name.swf"), named("warn", ".swf"),
                                             named("bak", ".swf")};
        const std::string failLine =
            "stagefit: " + quoted("fail", "name.swf") + ": not an SWF movie: it starts with \"hel\"\n";
        {
            TempDir dir;
            fill(dir);
            std::vector<std::string> args{"-j2"};
            args.insert(args.end(), names.begin(), names.end());
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 2);
            const std::string trace = "Size: 35\nTag: 32 len=11\nTag: 1 len=0\nTag: 0 len=0\n400,300\n120,220\n400,300\nSave size:41\n";
            EXPECT_EQ(run.out, "==> " + quoted("good", ".swf") + " <==\n" + trace + "\n==> " + quoted("fail", "name.swf") +
                                   " <==\nSize: 6\n\n" + "==> " + quoted("warn", ".swf") +
                                   " <==\nSize: 19\nTag: 0 len=0\n100,50\nSave size:23\n\n" + "==> " +
                                   quoted("bak", ".swf") + " <==\nSize: 35\n");
            EXPECT_EQ(run.err, failLine + "stagefit: " + quoted("warn", ".swf") +
                                   ": warning: frame rectangle stored with 8-bit fields means "
                                   "something else with 16-bit fields: xmin -20 becomes 236\n"
                                   "stagefit: " + quoted("bak", ".swf") + ": cannot move it to " +
                                   quoted("bak", ".swf.bak") + " (Is a directory); nothing was changed\n");
        }
        for (const bool null : {false, true}) {
            SCOPED_TRACE(null);
            TempDir dir;
            fill(dir);
            const Snapshot before = snapshot(dir.path());
            std::vector<std::string> args{"--check"};
            if (null) args.push_back("-0");
            args.insert(args.end(), names.begin(), names.end());
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, null ? names[0] + '\0' + names[2] + '\0' + names[3] + '\0'
                                    : quoted("good", ".swf") + "\n" + quoted("warn", ".swf") + "\n" +
                                          quoted("bak", ".swf") + "\n");
            EXPECT_EQ(run.err, failLine);
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

// A small tree: movies in any case of .swf, a subfolder, a folder whose
// name ends in .swf, and what a walk must not take: a backup, a temporary
// file's name, a text, names that miss one mark of .swf (c.awf, c-swf) or
// are too short to end with it (swf), symbolic links to a movie and to a
// folder.
void makeTree(const TempDir& dir) {
    fs::create_directories(dir / "tree/sub");
    fs::create_directories(dir / "tree/z.swf");
    writeFile(dir / "tree/b.swf", exampleMovie());
    writeFile(dir / "tree/a.SWF", cwsFile(exampleMovie()));
    writeFile(dir / "tree/sub/c.swf", kText);
    writeFile(dir / "tree/sub/c.swf.bak", exampleMovie());
    writeFile(dir / "tree/sub/notes.txt", kText);
    writeFile(dir / "tree/sub/c.awf", kText);
    writeFile(dir / "tree/sub/c-swf", kText);
    writeFile(dir / "tree/sub/swf", kText);
    writeFile(dir / "tree/e.swf.stagefit-Ab12Cd", exampleMovie());
    writeFile(dir / "tree/z.swf/y.swf", testsupport::exampleOutput());
    writeFile(dir / "tree/new\nline.swf", exampleMovie());
    fs::create_symlink("b.swf", dir / "tree/link.swf");
    fs::create_symlink("sub", dir / "tree/linkdir");
    writeFile(dir / "list", {});
}

// The movies of makeTree, as a walk finds them: in the order of their names
// within each folder.
const std::vector<std::string> kTreeMovies{"tree/a.SWF", "tree/b.swf", "tree/new\nline.swf", "tree/sub/c.swf",
                                           "tree/z.swf/y.swf"};

// Lines to standard error around the length that one write takes whole
// (1,024 bytes with the newline, and one either side): each comes out whole,
// alone and in a batch, and one of up to 1,024 bytes in one write, so that
// it is not cut by another program's output to the same standard error
// (seen through a socket that keeps each write a record of its own).
TEST(Batch, ErrorLinesAroundTheLengthWrittenInOnePiece) {
    TempDir dir;
    const std::string before = "stagefit: ";
    const std::string after = ": not an SWF movie: it starts with \"hel\"";
    // A name of `length` bytes: folders of 200 characters, then the file.
    const auto nameOf = [&](std::size_t length, char mark) {
        std::string name;
        while (length - name.size() > 210) {
            name.append(200, mark).append("/");
            fs::create_directories(dir / name);
        }
        name.append(length - name.size() - 4, mark).append(".swf");
        writeFile(dir / name, kText);
        return name;
    };
    std::vector<std::string> names;
    std::vector<std::string> lines;  // with their newlines
    std::string expected;
    for (const std::size_t line : {std::size_t{1022}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025}}) {
        names.push_back(nameOf(line - before.size() - after.size(), static_cast<char>('a' + names.size())));
        lines.push_back(before + names.back() + after + "\n");
        expected += lines.back();
        ASSERT_EQ(before.size() + names.back().size() + after.size(), line);
    }
    std::vector<std::string> args{"-q", "-j1"};
    args.insert(args.end(), names.begin(), names.end());
    const auto batch = runTool(args, dir.path());
    EXPECT_EQ(batch.status, 2);
    EXPECT_EQ(batch.err, expected);
    for (const std::string& name : names) {
        const auto alone = runTool({"-q", name}, dir.path());
        EXPECT_EQ(alone.err, before + name + after + "\n");
    }
    // The writes to standard error of a run with `run` as its arguments.
    const auto writesOf = [&](const std::vector<std::string>& run) {
        std::vector<std::string> writes;
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return writes;
        }
        testsupport::runWithSteps(run, dir.path(), {}, [&] {
            dup2(sockets[1], STDERR_FILENO);
            close(sockets[0]);
            close(sockets[1]);
        });
        close(sockets[1]);
        char record[8192];
        for (ssize_t got; (got = recv(sockets[0], record, sizeof record, 0)) > 0;)
            writes.emplace_back(record, static_cast<std::size_t>(got));
        close(sockets[0]);
        return writes;
    };
    const auto joined = [](const std::vector<std::string>& writes) {
        std::string all;
        for (const std::string& write : writes) all += write;
        return all;
    };
    const std::vector<std::string> batchWrites = writesOf(args);
    EXPECT_EQ(joined(batchWrites), expected);
    ASSERT_GE(batchWrites.size(), 2U);
    EXPECT_EQ(batchWrites[0], lines[0]);
    EXPECT_EQ(batchWrites[1], lines[1]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::vector<std::string> writes = writesOf({"-q", names[i]});
        EXPECT_EQ(joined(writes), lines[i]);
        if (lines[i].size() <= 1024) {
            EXPECT_EQ(writes, std::vector<std::string>{lines[i]});
        }
    }
}

// Standard output a socket, which the tool cannot open anew without
// blocking: it waits for room with poll and writes what fits, and the
// trace comes out as into a file.
TEST(Batch, TraceToASocketComesOutWhole) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", exampleMovie());
    const auto expected = runTool({"-j2", "a.swf", "b.swf"}, dir.path());
    fs::remove(dir / "a.swf.bak");
    fs::remove(dir / "b.swf.bak");
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", exampleMovie());
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const auto run = testsupport::runWithSteps({"-j2", "a.swf", "b.swf"}, dir.path(),
                                               {{"STAGEFIT_TEST_TIME_LIMIT", "30"}}, [&] {
                                                   dup2(sockets[1], STDOUT_FILENO);
                                                   close(sockets[0]);
                                                   close(sockets[1]);
                                               });
    close(sockets[1]);
    std::string out;
    char block[4096];
    for (ssize_t got; (got = read(sockets[0], block, sizeof block)) > 0;) out.append(block, static_cast<std::size_t>(got));
    close(sockets[0]);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(out, expected.out);
    EXPECT_FALSE(out.empty());
}

// Names from -r and --files-from feed the batch as the same names on the
// command line do: the same output, messages, status and files, with one
// job or several. A folder named without -r fails, and the others go on.
TEST(Batch, FoldersAndListsAsNamesOnTheCommandLine) {
    const auto join = [](const std::vector<std::string>& names, char end) {
        std::string text;
        for (const std::string& name : names) text += name + end;
        return text;
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string list;  // the file "list" holds it
        std::vector<std::string> named;  // the same call with names
    } cases[] = {
        {"Walk", {"-r", "tree"}, "", kTreeMovies},
        {"WalkWithASlash", {"--recursive", "-j1", "tree/"}, "", kTreeMovies},
        {"WalkAmongNames", {"tree/b.swf", "-r", "tree/sub", "-j3"}, "", {"tree/b.swf", "tree/sub/c.swf"}},
        {"ListByLines", {"--files-from=list", "-j2"}, "tree/b.swf\n\ntree/sub/c.swf\ntree/a.SWF", {"tree/b.swf", "tree/sub/c.swf", "tree/a.SWF"}},
        {"ListByNuls", {"-0", "--files-from", "list"}, join(kTreeMovies, '\0'), kTreeMovies},
        {"ListAfterNames", {"tree/b.swf", "--files-from=list"}, "tree/a.SWF\n", {"tree/b.swf", "tree/a.SWF"}},
        {"ListWalked", {"-r", "--files-from=list"}, "tree/sub\ntree/z.swf\n", {"tree/sub/c.swf", "tree/z.swf/y.swf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir walked;
        TempDir named;
        makeTree(walked);
        makeTree(named);
        writeFile(walked / "list", Bytes(c.list.begin(), c.list.end()));
        std::vector<std::string> names = c.named;
        names.insert(names.begin(), "-j2");
        const auto expected = runTool(names, named.path());
        const auto run = runTool(c.args, walked.path());
        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_EQ(run.err, expected.err);
        Snapshot files = snapshot(walked.path());
        files.erase("list");
        Snapshot expectedFiles = snapshot(named.path());
        expectedFiles.erase("list");
        EXPECT_EQ(files, expectedFiles);
    }
    // The folder without -r, in its place among the others.
    TempDir dir;
    makeTree(dir);
    const auto run = runTool({"tree/b.swf", "tree/sub", "tree/a.SWF"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("\n==> tree/sub <==\n\n==> tree/a.SWF <==\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "stagefit: tree/sub: is a folder (use -r)\n");
}

// An entry that a walk cannot examine (here a name longer than the system
// takes, deep in the tree; a folder without search permission does the
// same) is named in one line and fails the call; the movies found are
// rewritten.
TEST(Batch, WalkEntryThatCannotBeExaminedFailsTheCall) {
    TempDir dir;
    fs::create_directory(dir / "top");
    writeFile(dir / "top/a.swf", exampleMovie());
    // Folders of 200-character names, made one inside the other through
    // descriptors (each folder's kept open), until the path from `dir` is
    // longer than PATH_MAX.
    const std::string part(200, 'd');
    std::vector<int> folders{open((dir / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(folders.back(), 0);
    for (std::size_t length = 3; length < 4200; length += 1 + part.size()) {
        ASSERT_EQ(mkdirat(folders.back(), part.c_str(), 0755), 0);
        folders.push_back(openat(folders.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folders.back(), 0);
    }
    const auto run = runTool({"-q", "-r", "top"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("stagefit: top/")) << run.err;
    EXPECT_TRUE(run.err.ends_with(": cannot examine it: File name too long\n")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / "top/a.swf")));
    // Too deep to remove by name: each folder from the one holding it.
    for (std::size_t k = folders.size() - 1; k > 0; --k) {
        close(folders[k]);
        EXPECT_EQ(unlinkat(folders[k - 1], part.c_str(), AT_REMOVEDIR), 0);
    }
    close(folders[0]);
}

// A walk holds no folder open once it has listed it: a tree of many more
// folders than the limit of open files (ulimit -n) allows at once is
// walked whole, and each of its movies rewritten.
TEST(Batch, WalkOfMoreFoldersThanTheLimitOfOpenFilesTakesThemAll) {
    TempDir dir;
    std::vector<fs::path> movies;
    for (int k = 0; k < 60; ++k) {
        const fs::path folder = dir / "tree" / std::to_string(k);
        fs::create_directories(folder);
        if (k % 20 == 19) {
            movies.push_back(folder / "m.swf");
            writeFile(movies.back(), exampleMovie());
        }
    }
    const auto run = testsupport::runWithSteps({"-q", "-j1", "-r", "tree"}, dir.path(), {}, [] {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        const rlimit limit{32, 32};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const fs::path& movie : movies)
        EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(movie))) << movie;
}

// A folder whose listing fails (readdir with an I/O error) is named in one
// line and fails the call; the walk takes the rest of the tree as named.
TEST(Batch, WalkFolderThatCannotBeListedFailsTheCall) {
    TempDir walked;
    TempDir named;
    makeTree(walked);
    makeTree(named);
    const auto run = testsupport::runWithSteps({"-q", "-r", "tree"}, walked.path(),
                                               {{"STAGEFIT_TEST_UNREADABLE_FOLDER", "sub"}});
    std::vector<std::string> names{"-q"};
    for (const std::string& name : kTreeMovies)
        if (!name.starts_with("tree/sub/")) names.push_back(name);
    const auto expected = runTool(names, named.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.err + "stagefit: tree/sub: cannot read the folder: Input/output error\n");
    EXPECT_EQ(snapshot(walked.path()), snapshot(named.path()));
}

// A folder that a walk cannot open (no read permission; root reads every
// folder, so as root the tool runs as nobody) is named in one line with the
// reason, fails the call, and the walk takes the rest.
TEST(Batch, WalkFolderThatCannotBeOpenedFailsTheCall) {
    constexpr int kNobody = 65534;
    const bool root = geteuid() == 0;
    if (root) {
        if (const std::string why = testsupport::cannotRunAs(kNobody); !why.empty()) GTEST_SKIP() << why;
    }
    TempDir dir;
    fs::create_directories(dir / "tree/locked");
    writeFile(dir / "tree/a.swf", exampleMovie());
    writeFile(dir / "tree/locked/b.swf", exampleMovie());
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), open);
    fs::permissions(dir / "tree", open);
    fs::permissions(dir / "tree/a.swf", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir / "tree/locked", fs::perms::none);
    const auto run = runTool({"--check", "-r", "tree"}, dir.path(), 0, 0, root ? kNobody : -1);
    fs::permissions(dir / "tree/locked", fs::perms::owner_all);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "tree/a.swf\n");
    EXPECT_EQ(run.err, "stagefit: tree/locked: cannot read the folder: Permission denied\n");
}

// A "-" in a list is the file of that name, not standard input (which here
// holds another movie, left unread).
TEST(Batch, DashInAListIsAFile) {
    TempDir dir;
    writeFile(dir / "-", exampleMovie());
    writeFile(dir / "list", {'-', '\n'});
    writeFile(dir / "stdin.swf", testsupport::cwsFile(exampleMovie()));
    const auto run = testsupport::runWithSteps({"-q", "--files-from=list"}, dir.path(), {}, [&dir] {
        const int in = open((dir / "stdin.swf").c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        close(in);
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / "-")));
    EXPECT_TRUE(testsupport::sameBytes(exampleMovie(), testsupport::readFile(dir / "-.bak")));
}

// A list that cannot be read, or whose names end with NUL without -0 (as
// `find -print0` makes them; read by lines, the list would be one name that
// the system cuts at its first NUL): one line, no name of the list taken,
// status 2, the other names worked on.
TEST(Batch, ListThatCannotBeReadFailsTheCall) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-q", "--files-from=missing", "a.swf"},
         "stagefit: missing: cannot read the list of names: No such file or directory\n"},
        {{"-q", "--files-from=list", "a.swf"},
         "stagefit: list: the list of names holds NUL bytes; use -0 (--null) for names that end with NUL\n"},
        {{"--check", "a.swf", "--files-from=list"},
         "stagefit: list: the list of names holds NUL bytes; use -0 (--null) for names that end with NUL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "b.swf", exampleMovie());
        const std::string list = "b.swf";
        Bytes listed(list.begin(), list.end());
        listed.push_back(0);
        writeFile(dir / "list", listed);
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        const bool check = c.args[0] == "--check";
        EXPECT_EQ(run.out, check ? "a.swf\n" : "");
        EXPECT_TRUE(testsupport::sameBytes(check ? exampleMovie() : exampleOutput(), testsupport::readFile(dir / "a.swf")));
        EXPECT_TRUE(testsupport::sameBytes(exampleMovie(), testsupport::readFile(dir / "b.swf")));
    }
}

// A failure in the middle: the others are rewritten, the failed one and
// its folder are as they were; -q drops only the trace, wherever it stands.
TEST(Batch, FailureInTheMiddleStopsNoOther) {
    for (const bool quiet : {false, true}) {
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "b.swf", kText);
        writeFile(dir / "c.swf", exampleMovie());
        std::vector<std::string> args{"a.swf", "b.swf", "c.swf"};
        if (quiet) args.insert(args.begin() + 1, "-q");
        const auto run = runTool(args, dir.path());
        EXPECT_EQ(run.status, 2);
        const std::string trace = runAlone("a.swf", exampleMovie()).run.out;
        EXPECT_EQ(run.out, quiet ? "" : "==> a.swf <==\n" + trace + "\n==> b.swf <==\nSize: 6\n\n==> c.swf <==\n" + trace);
        EXPECT_EQ(run.err, "stagefit: b.swf: not an SWF movie: it starts with \"hel\"\n");
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", exampleOutput()},
                                                  {"a.swf.bak", exampleMovie()},
                                                  {"b.swf", kText},
                                                  {"c.swf", exampleOutput()},
                                                  {"c.swf.bak", exampleMovie()}}));
    }
}

// The same batch again changes nothing: every backup keeps its original.
TEST(Batch, RunTwiceKeepsTheOriginals) {
    TempDir dir;
    const auto movies = mixedMovies();
    std::vector<std::string> args{"-q"};
    for (const auto& [name, input] : movies) {
        writeFile(dir / name, input);
        args.push_back(name);
    }
    runTool(args, dir.path());
    const Snapshot first = snapshot(dir.path());
    const auto again = runTool(args, dir.path());
    EXPECT_EQ(again.status, 2);  // the text files fail again
    EXPECT_EQ(snapshot(dir.path()), first);
    for (const auto& [name, input] : movies) {
        if (first.count(name + ".bak") != 0) {
            EXPECT_EQ(first.at(name + ".bak"), input) << name;
        }
    }
}

// --check reads every movie and changes nothing: it names those the rewrite
// would change, and its status says whether there were any, or failures.
TEST(Batch, CheckNamesTheMoviesThatWouldChange) {
    Bytes trailing = cwsFile(exampleOutput());
    trailing.push_back(0);
    const std::vector<std::pair<std::string, Bytes>> movies = {
        {"fitted.swf", exampleOutput()},
        {"unfitted.swf", exampleMovie()},
        // Compressed otherwise than the tool would, but fitted inside.
        {"fitted-cws.swf", cwsFile(exampleOutput(), 1)},
        {"fitted-zws.swf", testsupport::zwsFile(exampleOutput(), false)},
        {"unfitted-cws.swf", cwsFile(exampleMovie())},
        // Fitted, but the byte after the stream would be left out.
        {"trailing-cws.swf", trailing},
        {"text.swf", kText},
    };
    const struct {
        const char* name;
        std::vector<std::string> movies;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"NoneWouldChange", {"fitted.swf", "fitted-cws.swf", "fitted-zws.swf"}, 0, "", ""},
        {"SomeWould",
         {"unfitted-cws.swf", "fitted.swf", "trailing-cws.swf", "unfitted.swf"},
         1,
         "unfitted-cws.swf\ntrailing-cws.swf\nunfitted.swf\n",
         ""},
        {"OneIsNoMovie",
         {"unfitted.swf", "text.swf", "fitted.swf"},
         2,
         "unfitted.swf\n",
         "stagefit: text.swf: not an SWF movie: it starts with \"hel\"\n"},
        {"OneAlone", {"unfitted.swf"}, 1, "unfitted.swf\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, input] : movies) writeFile(dir / name, input);
        const Snapshot before = snapshot(dir.path());
        std::vector<std::string> args = c.movies;
        args.push_back("--check");
        const auto run = runTool(args, dir.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A movie named through a symbolic link: without --follow-symlinks the link
// gives way to the new movie and becomes the backup, as with sed -i; with it
// the file it leads to is rewritten, its backup beside it, and the link stays.
TEST(Batch, SymbolicLinksFollowedOnlyWhenAsked) {
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        TempDir dir;
        fs::create_directory(dir / "real");
        writeFile(dir / "real" / "movie.swf", exampleMovie());
        fs::create_symlink("real/movie.swf", dir / "link.swf");
        std::vector<std::string> args{"link.swf"};
        if (follow) args.insert(args.begin(), "--follow-symlinks");
        // The second run finds nothing to change and leaves the backup of
        // the first, the original, where it is.
        for (const char* pass : {"first run", "second run"}) {
            SCOPED_TRACE(pass);
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 0) << run.err;
            if (follow) {
                EXPECT_TRUE(fs::is_symlink(dir / "link.swf"));
                EXPECT_EQ(fs::read_symlink(dir / "link.swf"), "real/movie.swf");
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.swf.bak")));
                EXPECT_EQ(snapshot(dir.path() / "real"),
                          (Snapshot{{"movie.swf", exampleOutput()}, {"movie.swf.bak", exampleMovie()}}));
            } else {
                EXPECT_FALSE(fs::is_symlink(dir / "link.swf"));
                EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / "link.swf")));
                ASSERT_TRUE(fs::is_symlink(dir / "link.swf.bak"));
                EXPECT_EQ(fs::read_symlink(dir / "link.swf.bak"), "real/movie.swf");
                EXPECT_EQ(snapshot(dir.path() / "real"), (Snapshot{{"movie.swf", exampleMovie()}}));
            }
        }
    }
}

// One file under several names (a hard link, a symbolic link to it) is
// worked on by one run at a time, in the order named, so the outcome is that
// of one job whatever the jobs; one name spelt twice is worked on once.
TEST(Batch, OneFileUnderSeveralNamesInTurn) {
    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        fs::create_hard_link(dir / "a.swf", dir / "hard.swf");
        fs::create_symlink("a.swf", dir / "link.swf");
        const auto run = runTool({jobs, "a.swf", "hard.swf", "link.swf", "./a.swf"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string trace = runAlone("a.swf", exampleMovie()).run.out;
        const std::string again = runAlone("a.swf", exampleOutput()).run.out;
        EXPECT_EQ(run.out, "==> a.swf <==\n" + trace + "\n==> hard.swf <==\n" + trace + "\n==> link.swf <==\n" + again);
        // link.swf.bak is the link, to a.swf and its new movie.
        EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", exampleOutput()},
                                                  {"a.swf.bak", exampleMovie()},
                                                  {"hard.swf", exampleOutput()},
                                                  {"hard.swf.bak", exampleMovie()},
                                                  {"link.swf", exampleOutput()},
                                                  {"link.swf.bak", exampleOutput()}}));
        EXPECT_TRUE(fs::is_symlink(dir / "link.swf.bak"));
    }
}

// A movie named beside its own backup name, which holds another movie: the
// movie's backup would replace that movie's file, before the other run read
// it or after it put its new movie there. The movie is refused, in either
// order and with any jobs, however the other movie is named (as the backup
// name, or as a link to it); the other one is rewritten, and every original
// byte is still there.
TEST(Batch, MovieWhoseBackupNameIsAnotherMovieIsRefused) {
    // Both long enough that the runs, were they not planned, would overlap.
    const Bytes movie = movieWithBody(std::size_t{256} << 10, 0x43);
    const Bytes other = movieWithBody(std::size_t{768} << 10, 0x45);
    const Bytes otherOutput = testsupport::rewriteInMemory(other);
    const std::string refused =
        "stagefit: a.swf: its backup name a.swf.bak is another movie of this call; nothing was changed\n";
    struct Case {
        std::vector<std::string> names;
        const char* link;  // a symbolic link to a.swf.bak, named instead of it
        std::string err;
    };
    const Case cases[] = {
        {{"a.swf", "a.swf.bak"}, nullptr, refused},
        {{"a.swf.bak", "a.swf"}, nullptr, refused},
        {{"./a.swf", "sub/../a.swf.bak"}, nullptr,
         "stagefit: ./a.swf: its backup name ./a.swf.bak is another movie of this call; nothing was changed\n"},
        {{"a.swf", "b.swf"}, "b.swf",
         "stagefit: a.swf: its backup name a.swf.bak is the file of b.swf, another movie of this call; "
         "nothing was changed\n"},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"-j1", "-j8"}) {
            SCOPED_TRACE(c.names.front() + " " + c.names.back() + " " + jobs);
            TempDir dir;
            fs::create_directory(dir / "sub");
            writeFile(dir / "a.swf", movie);
            writeFile(dir / "a.swf.bak", other);
            if (c.link != nullptr) fs::create_symlink("a.swf.bak", dir / c.link);
            std::vector<std::string> args{"-q", jobs};
            args.insert(args.end(), c.names.begin(), c.names.end());
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, c.err);
            // Through the link, the other movie is rewritten in place of
            // the link, which becomes b.swf.bak.
            Snapshot expected{{"a.swf", movie}, {"a.swf.bak", c.link ? other : otherOutput}, {"sub", std::nullopt}};
            if (c.link == nullptr)
                expected["a.swf.bak.bak"] = other;
            else
                expected.insert({{"b.swf", otherOutput}, {"b.swf.bak", other}});
            EXPECT_TRUE(snapshot(dir.path()) == expected);
        }
    }
    // With --follow-symlinks, the backup name a link that is named: the
    // link's run follows it to its file, but the backup would replace the
    // link, and the name would then lead to the backup. So too where the
    // link is in a folder of its own and its file outside it: what the
    // backup would replace is the entry of the folder named, not the file.
    for (const std::string folder : {"", "d/"}) {
        SCOPED_TRACE("--follow-symlinks in '" + folder + "'");
        TempDir dir;
        if (!folder.empty()) fs::create_directory(dir / folder);
        writeFile(dir / folder / "a.swf", movie);
        writeFile(dir / "x.swf", other);
        fs::create_symlink(folder.empty() ? "x.swf" : "../x.swf", dir / folder / "a.swf.bak");
        const auto run = runTool({"-q", "--follow-symlinks", folder + "a.swf", folder + "a.swf.bak"}, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "stagefit: " + folder + "a.swf: its backup name " + folder +
                               "a.swf.bak is another movie of this call; nothing was changed\n");
        Snapshot expected{{folder + "a.swf", movie}, {folder + "a.swf.bak", otherOutput}, {"x.swf", otherOutput},
                          {"x.swf.bak", other}};
        if (!folder.empty()) expected["d"] = std::nullopt;
        EXPECT_TRUE(snapshot(dir.path()) == expected);
        EXPECT_TRUE(fs::is_symlink(dir / folder / "a.swf.bak"));
    }
    // Where no backup is made, there is nothing to refuse.
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "a.swf.bak", exampleMovie());
    const auto check = runTool({"--check", "a.swf", "a.swf.bak"}, dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "a.swf\na.swf.bak\n");
    EXPECT_EQ(check.err, "");
}

// The backup name of a movie that is the movie's own file (a second hard
// link) is no other movie: it already holds the original.
TEST(Batch, BackupNameThatIsTheMovieItselfIsNoClash) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    fs::create_hard_link(dir / "a.swf", dir / "a.swf.bak");
    writeFile(dir / "c.swf", exampleMovie());
    const auto run = runTool({"-q", "a.swf", "c.swf"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == (Snapshot{{"a.swf", exampleOutput()},
                                                  {"a.swf.bak", exampleMovie()},
                                                  {"c.swf", exampleOutput()},
                                                  {"c.swf.bak", exampleMovie()}}));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAGEFIT_UNDER_ASAN 1
#endif
#endif

// Jobs within a limit of address space that holds what the README says a
// job takes: none runs out of memory. The C library's allocator gave each
// thread a heap of its own, with 64 MiB of address space reserved for it.
TEST(Batch, JobsFitTheAddressSpaceTheyUse) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than it uses";
#endif
    TempDir dir;
    std::vector<std::string> args{"-q", "-j8"};
    for (int i = 0; i < 24; ++i) {
        std::string name = std::to_string(100 + i);
        name.insert(0, 1, 'm');
        name.append(".swf");
        writeFile(dir / name, i % 3 == 0   ? exampleMovie()
                              : i % 3 == 1 ? testsupport::cwsFile(exampleMovie())
                                           : testsupport::zwsFile(exampleMovie()));
        args.push_back(name);
    }
    const auto run = runTool(args, dir.path(), 0, 256L << 20);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

// More jobs than threads can be started (each wants its stack of address
// space): those that start do the work, and a run that then runs out of
// memory fails cleanly; none is left half done.
TEST(Batch, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than it uses";
#endif
    TempDir dir;
    std::vector<std::string> args{"-q", "-j64"};
    for (int i = 0; i < 64; ++i) {
        std::string name = std::to_string(100 + i);
        name.insert(0, 1, 'm');
        name.append(".swf");
        writeFile(dir / name, exampleMovie());
        args.push_back(name);
    }
    const auto run = runTool(args, dir.path(), 0, 160L << 20);
    EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << run.err;
    Snapshot after = snapshot(dir.path());
    std::size_t rewritten = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& name = args[i];
        const bool failed = run.err.find("stagefit: " + name + ": out of memory\n") != std::string::npos;
        EXPECT_EQ(after[name], failed ? exampleMovie() : exampleOutput()) << name << run.err;
        if (!failed) {
            EXPECT_EQ(after[name + ".bak"], exampleMovie()) << name;
            after.erase(name + ".bak");
            ++rewritten;
        }
        after.erase(name);
    }
    EXPECT_GT(rewritten, 0U);
    EXPECT_TRUE(after.empty()) << after.begin()->first;  // nothing else left
}

// Standard error's reader gone while other runs are at work: the line that
// meets it stops them all, as SIGPIPE would; they clean up, and the tool
// then dies by SIGPIPE, changing nothing.
TEST(Batch, StandardErrorGoneStopsEveryRunCleanly) {
    TempDir dir;
    writeFile(dir / "bad.swf", kText);
    writeFile(dir / "big.swf", movieWithBody(std::size_t{32} << 20, 0x44));
    const Snapshot before = snapshot(dir.path());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const auto status = testsupport::runArranged({"-q", "-j2", "bad.swf", "big.swf"}, dir.path(), [&] {
        dup2(open("/dev/null", O_WRONLY), 1);
        dup2(ends[1], 2);
    });
    close(ends[1]);
    EXPECT_EQ(status, testsupport::diedBy(SIGPIPE));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Runs the binary with `args` in `dir`, its reads logged in `logs`, its
// standard output a pipe whose reader has gone, SIGPIPE at its default.
testsupport::RunResult runWithReaderGone(const std::vector<std::string>& args, const TempDir& dir,
                                         const TempDir& logs) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    close(ends[0]);
    const auto run = testsupport::runWithSteps(args, dir.path(), {{"STAGEFIT_TEST_LOG", (logs / "log").string()}}, [&] {
        dup2(ends[1], 1);
        std::signal(SIGPIPE, SIG_DFL);
    });
    close(ends[1]);
    return run;
}

// A reader of the trace that has gone stops the batch before it changes
// anything: the movie whose block met it fails, and no other is read (the
// library's log of reads shows it), as `stagefit -j1 *.swf | head -1`
// would otherwise read and write every other movie before failing it; one
// line counts the movies left out.
// (A reader that goes later may have let earlier blocks into the pipe.)
TEST(Batch, TraceReaderGoneStopsTheBatch) {
    TempDir dir;
    TempDir logs;
    for (const char* name : {"a.swf", "b.swf", "c.swf"}) writeFile(dir / name, exampleMovie());
    const Snapshot before = snapshot(dir.path());
    const auto run = runWithReaderGone({"-j1", "a.swf", "b.swf", "c.swf"}, dir, logs);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "stagefit: a.swf: cannot write the trace to standard output: Broken pipe\n"
              "stagefit: standard output failed (Broken pipe); 2 more movies were left as they were\n");
    EXPECT_EQ(snapshot(dir.path()), before);
    const Bytes log = testsupport::readFile(logs / "log");
    EXPECT_EQ(std::string(log.begin(), log.end()), "read a.swf 35\n");
}

// With --json the same: a reader of the records gone stops the batch. The
// first movie's record, which comes once the movie is in place, meets it:
// that movie stays rewritten, and the line that counts the movies left out
// gives the reason the record's line gave.
TEST(Batch, RecordReaderGoneStopsTheBatch) {
    TempDir dir;
    TempDir logs;
    for (const char* name : {"a.swf", "b.swf", "c.swf"}) writeFile(dir / name, exampleMovie());
    const auto run = runWithReaderGone({"-j1", "--json", "a.swf", "b.swf", "c.swf"}, dir, logs);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "stagefit: a.swf: cannot write the record to standard output: Broken pipe\n"
              "stagefit: standard output failed (Broken pipe); 2 more movies were left as they were\n");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"a.swf", exampleOutput()},
                                              {"a.swf.bak", exampleMovie()},
                                              {"b.swf", exampleMovie()},
                                              {"c.swf", exampleMovie()}}));
    const Bytes log = testsupport::readFile(logs / "log");
    EXPECT_EQ(std::string(log.begin(), log.end()), "read a.swf 35\n");
}

// The lines a terminal shows after `text`: a carriage return goes back to
// the line's start, what follows overwrites; spaces at the ends dropped.
std::vector<std::string> onScreen(const std::string& text) {
    std::vector<std::string> lines{""};
    std::size_t column = 0;
    for (const char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

// Standard error a terminal and several movies: a progress line, drawn in
// place and cleared across the terminal's width (what it echoed after the
// line, a ^C say, goes too) before any other line, and at the end a summary
// line. (Their absence elsewhere shows in every exact comparison of
// standard error above.)
TEST(Batch, ProgressOnlyOnATerminal) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", kText);
    writeFile(dir / "c.swf", exampleMovie());
    int terminal = -1;
    int side = -1;
    struct winsize size {};
    size.ws_col = 60;
    size.ws_row = 20;
    ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, &size), 0);
    const auto status = testsupport::runArranged({"-j1", "a.swf", "b.swf", "c.swf"}, dir.path(), [&] {
        dup2(open("/dev/null", O_WRONLY), 1);
        dup2(side, 2);
    });
    close(side);
    std::string shown;
    char block[4096];
    for (ssize_t got; (got = read(terminal, block, sizeof block)) > 0;) shown.append(block, static_cast<std::size_t>(got));
    close(terminal);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(shown.rfind("\rstagefit: 1/3 movies", 0), 0U) << shown;
    EXPECT_NE(shown.find("\r" + std::string(59, ' ') + "\r"), std::string::npos) << shown;
    // What the terminal shows in the end: the error line whole, no progress
    // left anywhere, and the summary.
    std::vector<std::string> lines = onScreen(shown);
    ASSERT_EQ(lines.size(), 3U) << shown;
    EXPECT_EQ(lines[0], "stagefit: b.swf: not an SWF movie: it starts with \"hel\"");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(stagefit: 3 movies: 2 rewritten, 0 unchanged, 1 failed in [0-9]+\.[0-9] s)")))
        << lines[1];
    EXPECT_EQ(lines[2], "");
}

// What -r skips as it goes (symbolic links to a file and to a folder, a
// pipe, named *.swf in any case) is counted in the summary line on a
// terminal; entries not named *.swf are not. Elsewhere standard error
// stays as it was: nothing.
TEST(Batch, SummaryCountsWhatTheWalkSkipped) {
    TempDir dir;
    std::filesystem::create_directories(dir / "m" / "sub");
    writeFile(dir / "m" / "a.swf", exampleMovie());
    writeFile(dir / "m" / "sub" / "b.swf", exampleMovie());
    std::filesystem::create_symlink("a.swf", dir / "m" / "link.swf");
    std::filesystem::create_symlink("sub", dir / "m" / "folder.SWF");
    std::filesystem::create_symlink("a.swf", dir / "m" / "other");
    ASSERT_EQ(mkfifo((dir / "m" / "sub" / "pipe.swf").c_str(), 0600), 0);
    const auto lastLines = [&dir](bool terminal) {
        // The movies made anew each time, so that each call rewrites both.
        writeFile(dir / "m" / "a.swf", exampleMovie());
        writeFile(dir / "m" / "sub" / "b.swf", exampleMovie());
        int screen = -1;
        int side = -1;
        if (terminal && openpty(&screen, &side, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "no pty";
        char errName[] = "/tmp/stagefit-err-XXXXXX";
        const int errFd = terminal ? -1 : mkstemp(errName);
        if (!terminal) unlink(errName);  // read through the descriptor
        const auto status = testsupport::runArranged({"--backup=none", "-r", "m"}, dir.path(), [&] {
            dup2(open("/dev/null", O_WRONLY), 1);
            dup2(terminal ? side : errFd, 2);
        });
        EXPECT_EQ(status, 0);
        std::string shown;
        if (terminal) {
            close(side);
            char block[4096];
            for (ssize_t got; (got = read(screen, block, sizeof block)) > 0;)
                shown.append(block, static_cast<std::size_t>(got));
            close(screen);
        } else {
            shown = testsupport::contentOf(errFd);
            close(errFd);
        }
        return shown;
    };
    const std::vector<std::string> lines = onScreen(lastLines(true));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(stagefit: 2 movies: 2 rewritten, 0 unchanged, 3 skipped by -r \(links and other )"
                             R"(non-regular files\), 0 failed in [0-9]+\.[0-9] s)")))
        << lines[0];
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lastLines(false), "");
    EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / "m" / "a.swf")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "m" / "link.swf"));
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "m" / "sub" / "pipe.swf"));
}

}  // namespace

namespace {

// A movie of `tags` tiny tags: its kept trace goes past what is kept in
// memory, into a file.
Bytes movieWithManyTags(std::size_t tags) {
    std::vector<Bytes> all(tags, testsupport::shortTag(1, {}));
    all.push_back(testsupport::shortTag(0, {}));
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), all);
}

// A limit of open files that leaves no run what it needs (the standard
// streams and one more, where a rewrite opens the movie and its new file;
// three would not even let the program load):
// one line for the call, not one for each movie, and nothing changed.
// A list of names holds no descriptor once read: its file is closed, and
// standard input, read for the names, stays open (a file opened later must
// not take its number).
TEST(Batch, LimitOfOpenFilesThatLeavesNoRunSaysSoOnce) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "the sanitizers' checks open descriptors of their own (a pipe to probe memory)";
#endif
    const struct {
        rlim_t limit;
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {4, {"-q", "a.swf", "b.swf", "c.swf"},
         "stagefit: the limit of open files (ulimit -n) leaves 1 descriptor; a movie needs 2; nothing was changed\n", 2},
        // At the edge: enough for one run at a time.
        {4, {"--check", "a.swf", "b.swf"}, "stagefit: running 1 job at a time, not 2: the limit of open files (ulimit -n) leaves no more\n", 1},
        {5, {"-q", "a.swf", "b.swf"}, "stagefit: running 1 job at a time, not 2: the limit of open files (ulimit -n) leaves no more\n", 0},
        {5, {"-q", "--files-from=list"}, "stagefit: running 1 job at a time, not 2: the limit of open files (ulimit -n) leaves no more\n", 0},
        {4, {"-q", "--files-from=-"},
         "stagefit: the limit of open files (ulimit -n) leaves 1 descriptor; a movie needs 2; nothing was changed\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        for (const char* name : {"a.swf", "b.swf", "c.swf"}) writeFile(dir / name, exampleMovie());
        const std::string list = "a.swf\nb.swf\nc.swf\n";
        writeFile(dir / "list", Bytes(list.begin(), list.end()));
        std::vector<std::string> args{"-j2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = testsupport::runWithSteps(args, dir.path(), {}, [&] {
            // The standard streams alone, as a shell leaves them; standard
            // input the list.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            const int in = open((dir / "list").c_str(), O_RDONLY);
            dup2(in, STDIN_FILENO);
            close(in);
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        const bool rewritten = c.status == 0;
        EXPECT_TRUE(testsupport::sameBytes(rewritten ? exampleOutput() : exampleMovie(), testsupport::readFile(dir / "a.swf")));
    }
}

// More jobs than the limit of open files leaves room for: the tool runs
// fewer, says so once, and fails no movie for want of a descriptor.
TEST(Batch, LimitOfOpenFilesRunsFewerJobsAndFailsNone) {
    const struct {
        rlim_t limit;
        const char* jobs;
        bool toFolder;  // each new movie to an output folder, whose open file a parked run holds
    } cases[] = {{16, "-j8", false}, {64, "-j4096", false}, {32, "-j8", true}};
    const Alone small = runAlone("x.swf", exampleMovie());
    const Alone manyTags = runAlone("x.swf", movieWithManyTags(150000));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.jobs) + (c.toFolder ? " to a folder" : ""));
        TempDir dir;
        std::vector<std::string> args{c.jobs};
        if (c.toFolder) {
            fs::create_directory(dir / "o");
            args.push_back("--output-dir-flat=o");
        }
        std::string expectedOut;
        Snapshot expectedFiles;
        for (int i = 0; i < 40; ++i) {
            std::string name = std::to_string(100 + i);
            name.insert(0, 1, 'm');
            name.append(".swf");
            // Every fourth a movie whose trace is kept in a file of its own;
            // to a folder, the first alone, so that the others wait parked
            // behind it, each with its new file open.
            const Alone& alone = (c.toFolder ? i == 0 : i % 4 == 0) ? manyTags : small;
            writeFile(dir / name, alone.files.at("x.swf.bak").value());
            args.push_back(name);
            expectedOut.append(expectedOut.empty() ? "==> " : "\n==> ").append(name).append(" <==\n");
            expectedOut.append(alone.run.out);
            if (c.toFolder) {
                expectedFiles[name] = alone.files.at("x.swf.bak");
                expectedFiles["o"] = std::nullopt;
                expectedFiles["o/" + name] = alone.files.at("x.swf");
            } else {
                expectedFiles[name] = alone.files.at("x.swf");
                expectedFiles[name + ".bak"] = alone.files.at("x.swf.bak");
            }
        }
        char outName[] = "/tmp/stagefit-out-XXXXXX";
        char errName[] = "/tmp/stagefit-err-XXXXXX";
        const int outFd = mkstemp(outName);
        const int errFd = mkstemp(errName);
        // Unnamed at once, read through the descriptors: nothing is left
        // behind by a test binary killed meanwhile.
        unlink(outName);
        unlink(errName);
        const testsupport::Ending status = testsupport::runArranged(args, dir.path(), [&] {
            dup2(outFd, 1);
            dup2(errFd, 2);
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
        const std::string errText = testsupport::contentOf(errFd);
        const std::string outText = testsupport::contentOf(outFd);
        close(outFd);
        close(errFd);
        EXPECT_EQ(status, 0);
        const std::string asked = std::string(c.jobs).substr(2);
        const std::string tail = " at a time, not " + asked + ": the limit of open files (ulimit -n) leaves no more\n";
        EXPECT_EQ(errText.rfind("stagefit: running ", 0), 0U) << errText;
        ASSERT_GE(errText.size(), tail.size());
        EXPECT_EQ(errText.substr(errText.size() - tail.size()), tail) << errText;
        EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 1) << errText;
        // Compared without gtest's diff of the two texts, which for the
        // 150,000-line traces takes more memory than the machine has.
        EXPECT_TRUE(outText == expectedOut)
            << "the trace differs from byte "
            << std::mismatch(outText.begin(), outText.end(), expectedOut.begin(), expectedOut.end()).first -
                   outText.begin();
        EXPECT_TRUE(snapshot(dir.path()) == expectedFiles);
    }
}

}  // namespace

namespace {

// Runs the tool in `dir` with `args` and standard error a terminal of
// `columns` columns (standard output to /dev/null), with the preloaded
// library's `settings` and `arrange` run in the child before the exec;
// returns how it ended and all the terminal got.
std::pair<testsupport::RunResult, std::string> onTerminal(const std::vector<std::string>& args, const TempDir& dir,
                                                          unsigned short columns,
                                                          const std::map<std::string, std::string>& settings = {},
                                                          const std::function<void()>& arrange = {}) {
    int terminal = -1;
    int side = -1;
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 20;
    EXPECT_EQ(openpty(&terminal, &side, nullptr, nullptr, &size), 0);
    const auto run = testsupport::runWithSteps(args, dir.path(), settings, [&] {
        dup2(side, 2);
        close(terminal);
        if (arrange) arrange();
    });
    close(side);
    std::string shown;
    char block[4096];
    for (ssize_t got; (got = read(terminal, block, sizeof block)) > 0;) shown.append(block, static_cast<std::size_t>(got));
    close(terminal);
    return {run, shown};
}

// -q and --no-progress keep the progress line and its summary off the
// terminal: what it shows is the error line alone; --no-progress keeps the
// trace. Without them the line is there (see ProgressOnlyOnATerminal).
TEST(Batch, QuietAndNoProgressHideTheLine) {
    const struct {
        std::vector<std::string> args;
        bool trace;
    } cases[] = {{{"-q"}, false}, {{"--no-progress"}, true}, {{"-q", "--no-progress"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        TempDir dir;
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "b.swf", kText);
        std::vector<std::string> args{"-j1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* name : {"a.swf", "b.swf"}) args.emplace_back(name);
        const auto [run, shown] = onTerminal(args, dir, 80);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(shown, "stagefit: b.swf: not an SWF movie: it starts with \"hel\"\r\n");
        EXPECT_EQ(run.out.empty(), !c.trace) << run.out;
    }
}

// A batch stopped by SIGINT (sent just before the sixth change of a name:
// the third movie's commit) still ends its line with a summary, after the
// failure parked before the stop: what was done, what was left.
TEST(Batch, StoppedBatchSummarizes) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", kText);
    writeFile(dir / "c.swf", exampleMovie());
    writeFile(dir / "d.swf", exampleMovie());
    const auto [shownRun, withLine] = onTerminal({"-j1", "a.swf", "b.swf", "c.swf", "d.swf"}, dir, 80,
                                                 {{"STAGEFIT_TEST_KILL_AT", "6"}, {"STAGEFIT_TEST_SIGNAL", "2"}});
    EXPECT_EQ(shownRun.status, testsupport::diedBy(SIGINT));
    std::vector<std::string> lines = onScreen(withLine);
    ASSERT_EQ(lines.size(), 3U) << withLine;
    EXPECT_EQ(lines[0], "stagefit: b.swf: not an SWF movie: it starts with \"hel\"");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(stagefit: 4 movies: stopped \(Interrupt\): 2 rewritten, 0 unchanged, 1 failed, 1 left as they were in [0-9]+\.[0-9] s)")))
        << lines[1];
}

}  // namespace

namespace {

// The columns a UTF-8 terminal gives `text` (wcwidth in C.UTF-8), or
// nothing where it is no valid UTF-8 (a character cut in two).
std::optional<std::size_t> terminalColumns(const std::string& text) {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return std::nullopt;
    const locale_t before = uselocale(utf8);
    std::optional<std::size_t> columns = 0;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t wide = 0;
        const std::size_t length = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
        if (length == 0 || length > text.size() - at) {
            columns.reset();
            break;
        }
        *columns += static_cast<std::size_t>(std::max(wcwidth(wide), 0));
        at += length;
    }
    uselocale(before);
    freelocale(utf8);
    return columns;
}

// What a terminal got, in the pieces drawn between carriage returns and
// line feeds (the progress line uses no other control).
std::vector<std::string> drawnPieces(const std::string& shown) {
    std::vector<std::string> pieces{""};
    for (const char c : shown) {
        if (c == '\r' || c == '\n')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

// A movie read in four pieces of the source's buffer (tags of 200 KiB,
// each read through it), for reads slowed down one by one.
Bytes movieReadInPieces() {
    std::vector<Bytes> tags(4, testsupport::longTag(77, Bytes(200 << 10, 0x5A)));
    tags.push_back(testsupport::shortTag(0, {}));
    return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), tags);
}

// Three movies whose names are long, in CJK (sixteen characters of two
// columns: 36 columns, 52 bytes) and with combining accents (five of them:
// 9 columns, 19 bytes).
const std::string kLongName =
    "a-movie-whose-name-is-far-too-long-for-one-line-of-a-terminal-of-eighty-columns-end-of-the-name.swf";
const std::string kCjkName =
    "\u52D5\u753B\u30D5\u30A1\u30A4\u30EB\u540D\u524D\u52D5\u753B\u30D5\u30A1\u540D\u30C6\u30B9\u30C8.swf";
const std::string kAccentName = "e\u0301e\u0301e\u0301e\u0301e\u0301.swf";

// On a terminal of 40 and of 80 columns, each movie's pass slowed down
// (four reads of 450 ms each) so that the line shows it: every piece drawn but the
// summary is at most one column less than the terminal's width, whole UTF-8
// characters, and holds the count; each name is shown whole where it fits
// (by its columns, not its bytes), else cut with "..." before its end.
TEST(Batch, ProgressLineFitsTheTerminal) {
    const struct {
        unsigned short columns;
        std::vector<std::string> shownWhole;  // of the names; the others cut
    } cases[] = {{80, {kCjkName, kAccentName}}, {40, {kAccentName}}};
    const Bytes movie = movieReadInPieces();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns");
        TempDir dir;
        const std::vector<std::string> names{kLongName, kCjkName, kAccentName};
        std::vector<std::string> args{"-j1"};
        for (const std::string& name : names) {
            writeFile(dir / name, movie);
            args.push_back(name);
        }
        const auto [run, shown] = onTerminal(args, dir, c.columns,
                                             {{"LC_ALL", "C.UTF-8"}, {"STAGEFIT_TEST_SLOW_READ", "450"},
                                              {"STAGEFIT_TEST_TIME_LIMIT", "60"}});
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> pieces = drawnPieces(shown);
        // The summary comes last, a line of its own that may wrap as any.
        pieces.erase(std::remove(pieces.begin(), pieces.end(), ""), pieces.end());
        ASSERT_FALSE(pieces.empty()) << shown;
        EXPECT_TRUE(std::regex_match(pieces.back(),
                                     std::regex(R"(stagefit: 3 movies: 3 rewritten, 0 unchanged, 0 failed in [0-9]+\.[0-9] s)")))
            << pieces.back();
        pieces.pop_back();
        std::string draws;  // what was drawn, but the blanks
        for (const std::string& piece : pieces) {
            const std::optional<std::size_t> columns = terminalColumns(piece);
            ASSERT_TRUE(columns.has_value()) << piece;
            EXPECT_LE(*columns, c.columns - 1U) << piece;
            if (piece.find_first_not_of(' ') == std::string::npos) continue;
            EXPECT_TRUE(std::regex_search(piece, std::regex("^stagefit: [0-3]/3 movies"))) << piece;
            draws.append(piece).append("\n");
        }
        for (const std::string& name : names) {
            const bool whole = std::count(c.shownWhole.begin(), c.shownWhole.end(), name) != 0;
            SCOPED_TRACE(name + (whole ? " whole" : " cut"));
            // Whole names come after ", "; cut ones as their start, if any,
            // "..." and their end (here 7 bytes or more: "xyz.swf").
            bool seen = false;
            for (std::size_t at = draws.find(", "); at != std::string::npos && !seen; at = draws.find(", ", at + 1)) {
                const std::size_t from = at + 2;
                const std::size_t to = draws.find(' ', from);
                const std::string drawn = draws.substr(from, to - from);
                if (whole) {
                    seen = drawn == name;
                } else if (const std::size_t cut = drawn.find("..."); cut != std::string::npos) {
                    const std::string end = drawn.substr(cut + 3);
                    seen = end.size() >= 7 && name.compare(0, cut, drawn, 0, cut) == 0 &&
                           name.compare(name.size() - end.size(), end.size(), end) == 0;
                }
            }
            EXPECT_TRUE(seen) << draws;
        }
    }
}

// A movie alone, its pass slowed down (four reads of 450 ms each): the
// line shows how far its pass is, with its name before it, and nothing is
// left of the line once the call ends, as no summary takes its place.
TEST(Batch, MovieAloneShowsItsPassThenClearsTheLine) {
    TempDir dir;
    writeFile(dir / "big.swf", movieReadInPieces());
    const auto [run, shown] =
        onTerminal({"big.swf"}, dir, 80, {{"STAGEFIT_TEST_SLOW_READ", "450"}, {"STAGEFIT_TEST_TIME_LIMIT", "60"}});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> pieces = drawnPieces(shown);
    EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
        return std::regex_match(piece, std::regex(R"(stagefit: big\.swf: [0-9]+% \(0 of 0 MiB\))"));
    })) << shown;
    EXPECT_EQ(onScreen(shown), std::vector<std::string>{""}) << shown;
}

// The share of a pass shown is of the movie's bytes read: a movie of
// exactly 1 MiB, read a buffer of 256 KiB at a time, shows whole quarters.
TEST(Batch, PassShownAsTheShareOfTheMovieRead) {
    const auto withBodies = [](std::size_t last) {
        std::vector<Bytes> tags(3, testsupport::longTag(77, Bytes(200 << 10, 0x5A)));
        tags.push_back(testsupport::longTag(77, Bytes(last, 0x5A)));
        tags.push_back(testsupport::shortTag(0, {}));
        return testsupport::movie(testsupport::packRect(12, 0, 400, 0, 300), tags);
    };
    const std::size_t mib = std::size_t{1} << 20;
    const Bytes input = withBodies(mib - withBodies(0).size());
    ASSERT_EQ(input.size(), mib);
    TempDir dir;
    writeFile(dir / "big.swf", input);
    const auto [run, shown] =
        onTerminal({"big.swf"}, dir, 80, {{"STAGEFIT_TEST_SLOW_READ", "450"}, {"STAGEFIT_TEST_TIME_LIMIT", "60"}});
    EXPECT_EQ(run.status, 0);
    std::set<std::string> shares;
    const std::regex pass(R"(stagefit: big\.swf: ([0-9]+)% \(([0-9]+) of 1 MiB\))");
    for (const std::string& piece : drawnPieces(shown)) {
        std::smatch match;
        if (std::regex_match(piece, match, pass)) shares.insert(match[1].str());
    }
    EXPECT_FALSE(shares.empty()) << shown;
    for (const std::string& share : shares) EXPECT_EQ(std::stoi(share) % 25, 0) << share << " in " << shown;
}

// A pass whose size is not known yet (a movie still coming through a pipe)
// shows nothing however long it takes: no name without how far it is.
TEST(Batch, PassOfUnknownSizeShowsNothing) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const Bytes input = exampleMovie();
    std::thread writer([&] {
        // The signature first, then a pause longer than a pass takes to show.
        EXPECT_EQ(write(in[1], input.data(), 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        EXPECT_EQ(write(in[1], input.data() + 3, input.size() - 3), static_cast<ssize_t>(input.size() - 3));
        close(in[1]);
    });
    TempDir dir;
    const auto [run, shown] = onTerminal({"-o", "new.swf", "-"}, dir, 80, {{"STAGEFIT_TEST_TIME_LIMIT", "60"}}, [&] {
        dup2(in[0], 0);
        close(in[1]);
    });
    close(in[0]);
    writer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / "new.swf")));
}

// A movie alone whose trace goes to the terminal, line by line as it is
// made, shows no progress line there: the trace is its progress.
TEST(Batch, MovieAloneWithItsTraceOnTheTerminalShowsNoLine) {
    TempDir dir;
    writeFile(dir / "big.swf", movieReadInPieces());
    const auto [run, shown] = onTerminal({"big.swf"}, dir, 80,
                                         {{"STAGEFIT_TEST_SLOW_READ", "450"}, {"STAGEFIT_TEST_TIME_LIMIT", "60"}},
                                         [] { dup2(2, 1); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(shown.rfind("Size: ", 0), 0U) << shown;
    EXPECT_EQ(shown.find("stagefit: big.swf"), std::string::npos) << shown;
    // No line redrawn in place: every carriage return ends a line of the trace.
    EXPECT_EQ(std::regex_replace(shown, std::regex("\r\n"), "\n").find('\r'), std::string::npos) << shown;
}

// The terminal narrowed (TIOCSWINSZ on it, which sends SIGWINCH to the
// tool, whose controlling terminal it is) while a long name is shown: the
// draws after it fit the new width, those before used the old one. Where
// the terminal is not the tool's controlling one, no SIGWINCH comes: the
// width read at the start stays (it is not asked again at every draw), and
// the draws after the resize are as wide as those before.
TEST(Batch, ProgressLineFollowsTheTerminalsWidth) {
    for (const bool controlling : {true, false}) {
        SCOPED_TRACE(controlling ? "its controlling terminal" : "not its controlling terminal");
        TempDir dir;
        writeFile(dir / kLongName, movieReadInPieces());
        writeFile(dir / "b.swf", exampleMovie());
        int terminal = -1;
        int side = -1;
        struct winsize size {};
        size.ws_col = 100;
        size.ws_row = 20;
        ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, &size), 0);
        const std::map<std::string, std::string> settings{
            {"LD_PRELOAD", STAGEFIT_KILL_AT_STEP}, {"STAGEFIT_TEST_SLOW_READ", "700"}, {"STAGEFIT_TEST_TIME_LIMIT", "60"}};
        for (const auto& [variable, value] : settings) setenv(variable.c_str(), value.c_str(), 1);
        const pid_t tool = testsupport::startTool({"-j1", kLongName, "b.swf"}, dir.path(), [&] {
            if (controlling) {
                setsid();
                ioctl(side, TIOCSCTTY, 0);
            }
            dup2(side, 2);
            const int nothing = open("/dev/null", O_WRONLY);
            dup2(nothing, 1);
            close(terminal);
        });
        for (const auto& [variable, value] : settings) unsetenv(variable.c_str());
        close(side);
        std::string shown;
        std::size_t resizedAt = std::string::npos;
        char block[4096];
        for (ssize_t got; (got = read(terminal, block, sizeof block)) > 0;) {
            shown.append(block, static_cast<std::size_t>(got));
            if (resizedAt == std::string::npos && shown.find("...") != std::string::npos) {
                size.ws_col = 40;
                ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
                resizedAt = shown.size();
            }
        }
        close(terminal);
        const std::optional<testsupport::Ending> ended = testsupport::endWithin(tool, std::chrono::seconds(60));
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(*ended, 0);
        ASSERT_NE(resizedAt, std::string::npos) << shown;
        std::vector<std::string> before = drawnPieces(shown.substr(0, resizedAt));
        EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& piece) {
            return terminalColumns(piece).value_or(0) > 39;
        })) << shown;
        std::vector<std::string> after = drawnPieces(shown.substr(resizedAt));
        after.erase(std::remove(after.begin(), after.end(), ""), after.end());
        ASSERT_FALSE(after.empty()) << shown;
        EXPECT_EQ(after.back().rfind("stagefit: 2 movies: 2 rewritten", 0), 0U) << after.back();
        after.pop_back();
        // The first draw after the resize may have been on its way before it.
        const auto first = std::find_if(after.begin(), after.end(),
                                        [](const std::string& piece) { return piece.rfind("stagefit: ", 0) == 0; });
        ASSERT_NE(first, after.end()) << shown;
        std::size_t later = 0;  // draws of the count after the first
        std::size_t wide = 0;   // of them, those wider than the new width
        for (auto piece = first + 1; piece != after.end(); ++piece) {
            const std::size_t columns = terminalColumns(*piece).value_or(SIZE_MAX);
            EXPECT_LE(columns, controlling ? 39U : 99U) << *piece;
            if (piece->rfind("stagefit: ", 0) == 0 && piece->find("/2 movies") != std::string::npos) {
                ++later;
                wide += columns > 39 ? 1 : 0;
            }
        }
        EXPECT_GT(later, 0U) << shown;
        if (!controlling) {
            EXPECT_GT(wide, 0U) << shown;
        }
    }
}

// Where the thread that redraws the line cannot start (here any thread
// would want a stack of 1 GiB, past the limit of address space), no pass
// is shown, but the batch goes on and its line still counts the movies as
// their passes end: each pass, slowed down, lasts long enough that it
// ends well past the 200 ms the line waits between two draws.
TEST(Batch, CountGoesOnWhereTheLinesThreadCannotStart) {
#ifdef STAGEFIT_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than it uses";
#endif
    TempDir dir;
    writeFile(dir / "a.swf", movieReadInPieces());
    writeFile(dir / "b.swf", movieReadInPieces());
    const auto [run, shown] = onTerminal({"-j1", "a.swf", "b.swf"}, dir, 80,
                                         {{"STAGEFIT_TEST_SLOW_READ", "400"}, {"STAGEFIT_TEST_TIME_LIMIT", "60"}}, [] {
                                             const rlimit stack{rlim_t{1} << 30, rlim_t{1} << 30};
                                             setrlimit(RLIMIT_STACK, &stack);
                                             const rlimit space{rlim_t{512} << 20, rlim_t{512} << 20};
                                             setrlimit(RLIMIT_AS, &space);
                                         });
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> pieces = drawnPieces(shown);
    pieces.erase(std::remove(pieces.begin(), pieces.end(), ""), pieces.end());
    ASSERT_FALSE(pieces.empty()) << shown;
    EXPECT_TRUE(std::regex_match(pieces.back(),
                                 std::regex(R"(stagefit: 2 movies: 2 rewritten, 0 unchanged, 0 failed in [0-9]+\.[0-9] s)")))
        << pieces.back();
    pieces.pop_back();
    std::vector<std::string> draws;
    for (const std::string& piece : pieces)
        if (piece.find_first_not_of(' ') != std::string::npos) draws.push_back(piece);
    // The first pass's end, the second's (a count may be drawn again at the
    // end of its run, in its turn).
    draws.erase(std::unique(draws.begin(), draws.end()), draws.end());
    EXPECT_EQ(draws, (std::vector<std::string>{"stagefit: 1/2 movies", "stagefit: 2/2 movies"})) << shown;
    const Bytes output = testsupport::rewriteInMemory(movieReadInPieces());
    for (const char* name : {"a.swf", "b.swf"})
        EXPECT_TRUE(testsupport::sameBytes(output, testsupport::readFile(dir / name))) << name;
}

}  // namespace
