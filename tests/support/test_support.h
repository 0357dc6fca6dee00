// Helpers shared by the tests: byte literals and comparison, hand-built
// movies, capturing the trace, temporary folders and running the binary.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tool/trace.h"
#include "reference_codec.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// "46 57 53" -> {0x46, 0x57, 0x53}; whitespace is ignored.
Bytes hex(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes filled(std::size_t n, std::uint8_t first = 1);  // first, first+1, ...
// Bytes that do not compress (a fixed linear congruential sequence).
Bytes noise(std::size_t n);

// Whole-sequence comparison that reports the first differing offset with a
// few bytes around it.
::testing::AssertionResult sameBytes(const Bytes& expected, const Bytes& actual);

// A RECT packed independently of the code under test.
Bytes packRect(int nbits, std::uint32_t xmin, std::uint32_t xmax, std::uint32_t ymin,
               std::uint32_t ymax);
Bytes shortTag(int code, const Bytes& body);
Bytes longTag(int code, const Bytes& body);
// Signature, version, FileLength (the movie's size), rectangle, the frame
// rate and count word, then the tags.
Bytes movie(const Bytes& rect, const std::vector<Bytes>& tags, std::string_view signature = "FWS",
            std::uint8_t version = 10, std::uint32_t rateAndCount = 0x00011800);

// The 35-byte movie of the README (frame 0..400 x 0..300 with 10-bit fields,
// one DefineShape3 with 9-bit bounds, ShowFrame, End) and the 41-byte file
// stagefit makes of it.
const Bytes& exampleMovie();
const Bytes& exampleOutput();

// A file that is no movie: "hello" and a newline.
inline const Bytes kText = {'h', 'e', 'l', 'l', 'o', '\n'};

// Compressed files made and opened with zlib and liblzma directly, apart
// from the code under test (see fuzz/reference_codec.h).
using fuzzref::cwsFile;
using fuzzref::openCompressed;
using fuzzref::zwsFile;

// The tags of an uncompressed movie as (code, body), walked with a reader of
// its own; `ok` is false when a tag runs past the end.
struct WalkedTag {
    int code;
    Bytes body;
};
struct Walk {
    bool ok = true;
    std::vector<WalkedTag> tags;
};
Walk walkTags(const Bytes& movie);

// A trace that keeps its lines, for the calls that print one.
class TraceCapture {
public:
    operator stagefit::Trace&() { return trace_; }
    std::vector<std::string> lines();

private:
    stagefit::Trace trace_ = stagefit::Trace::kept();
};

// Runs the one-pass rewrite of an uncompressed movie (whatever its
// signature says) from memory into memory and returns the output; the trace
// goes to `trace` when given.
Bytes rewriteInMemory(const Bytes& input, std::vector<std::string>* trace = nullptr);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

Bytes readFile(const std::filesystem::path& path);
// What the file open at `fd` holds, read from its start (pread: its offset stays).
std::string contentOf(int fd);
// The C library's heap in use, in all arenas and in mapped blocks (glibc).
std::size_t heapInUse();
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// How a child process ended: it exited with a status, or a signal ended
// it. The two never compare equal: a tool that exits with 130 has not died
// by SIGINT, and a shell loop around it goes on to the next movie.
struct Ending {
    int exitStatus = -1;  // when it exited
    int signal = 0;       // the signal that ended it, or 0
    friend bool operator==(const Ending&, const Ending&) = default;
    // Whether it exited with `status`.
    friend bool operator==(const Ending& ending, int status) {
        return ending.signal == 0 && ending.exitStatus == status;
    }
};
Ending diedBy(int signal);
// "exit status 2", "death by signal 2 (Interrupt)".
std::ostream& operator<<(std::ostream& out, const Ending& ending);

struct RunResult {
    Ending status;
    std::string out;
    std::string err;
};
// Runs the built stagefit binary with `args` in `dir`. A nonzero
// `fileSizeLimit` sets RLIMIT_FSIZE in the child with SIGXFSZ ignored (or
// at its default action, which ends the process, with `defaultSignals`, as
// a shell's `ulimit -f` leaves it); a nonzero `memoryLimit` sets RLIMIT_AS
// (bytes of address space). A `user` of 0 or more runs it as that user and
// group id (the test must be root), from a copy of the binary that other
// users can reach (see cannotRunAs).
RunResult runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                  long fileSizeLimit = 0, long memoryLimit = 0, int user = -1,
                  bool defaultSignals = false);

// Why the tool cannot be run as `user`, or "" when it can. The built binary
// may lie in a folder only its owner can enter (a clone in a private
// folder), so runs as another user start a copy of it in a folder of its
// own under /tmp, made on first use and removed at exit. A test that runs
// the tool as another user skips with this reason when it is not empty.
std::string cannotRunAs(int user);

// Runs the binary with `args` in `dir` with tests/support/kill_at_step.cpp
// preloaded and its settings (STAGEFIT_TEST_*) in the environment;
// `arrange`, when given, runs in the child before the exec, after its
// standard output and error have been set to be captured.
RunResult runWithSteps(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& settings,
                       const std::function<void()>& arrange = {});
RunResult runWithSteps(const std::string& name, const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& settings);

// Runs the binary with `args` in `dir` after `arrange` has set up the
// child's standard streams (between fork and exec), with SIGPIPE at its
// default action.
Ending runArranged(const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::function<void()>& arrange);

// Starts the binary with `args` in `dir`, `arrange` run in the child
// before the exec; endWithin waits for it. Returns its process id.
pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::function<void()>& arrange);
// How the child `child` ended, waited for at most `within`; nothing when it
// had not ended by then (it is then killed by SIGKILL and reaped).
std::optional<Ending> endWithin(pid_t child, std::chrono::milliseconds within);

// A folder whole, for comparing before and after: every file with its
// bytes, every folder (nullopt), by its path inside the folder; so a lost
// movie, a touched backup or a left-over temporary file all show.
using Snapshot = std::map<std::string, std::optional<Bytes>>;
Snapshot snapshot(const std::filesystem::path& dir);

std::vector<std::string> splitLines(const std::string& text);

// Names parameterised cases after the `name` field of their row.
struct ByName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

}  // namespace testsupport
