#include "tool/driver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitstream/bit_stream.h"
#include "movie/trace.h"
#include "tool/command_line.h"
#include "tool/replace.h"
#include "tool/rewrite.h"

namespace stagefit {

namespace {

// The signals whose default action would end a run part-way, with its
// temporary file left behind: SIGPIPE when standard output's reader has
// gone, SIGXFSZ at a file-size limit (`ulimit -f`). Ignored, the write
// fails instead and the run fails cleanly. A line to standard error is
// written with SIGPIPE as the caller had it, as before any file is touched.
//
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed terminal) ask the runs
// to stop: the handler only notes the signal; each run stops within one
// buffer of its pass, cleans up, and once every run has, the process dies
// by that signal, as the caller expects of it. A signal the caller had
// ignored (nohup, a background job) stays ignored.
struct Signals {
    struct sigaction pipe {};
    struct sigaction fileSize {};
    struct sigaction stops[3] {};
};
Signals callersSignals;
constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void noteStop(int signal) { requestStop(signal); }

void takeSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &callersSignals.pipe);
    sigaction(SIGXFSZ, &ignore, &callersSignals.fileSize);
    struct sigaction stop {};
    stop.sa_handler = noteStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], nullptr, &callersSignals.stops[i]);
        if (callersSignals.stops[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &stop, nullptr);
    }
}

void restoreSignals() {
    sigaction(SIGPIPE, &callersSignals.pipe, nullptr);
    sigaction(SIGXFSZ, &callersSignals.fileSize, nullptr);
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &callersSignals.stops[i], nullptr);
}

// Ends the process by `signal`, at its default action.
[[noreturn]] void dieBy(int signal) {
    std::fflush(nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    std::_Exit(128 + signal);
}

// One line to standard error, written with SIGPIPE as the caller had it:
// once no run is at work (`alone`: a run alone prints its lines after its
// names have changed), a reader of standard error that has gone ends the
// process as it would any program's. While other runs may be at work,
// SIGPIPE stays ignored, and a reader gone asks every run to stop, as that
// signal would have, so that they clean up before the process ends by it.
// Allocates nothing, as it also reports that memory ran out.
void printLine(const char* line, bool alone = true) noexcept {
    if (!alone) {
        errno = 0;
        const bool written = std::fputs(line, stderr) >= 0 && std::fputc('\n', stderr) != EOF &&
                             std::fflush(stderr) == 0;
        if (!written && errno == EPIPE && callersSignals.pipe.sa_handler == SIG_DFL) requestStop(SIGPIPE);
        return;
    }
    struct sigaction ours {};
    sigaction(SIGPIPE, &callersSignals.pipe, &ours);
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    sigaction(SIGPIPE, &ours, nullptr);
}

// Standard input, output and error that are closed get /dev/null: a file the
// tool opens must never take their numbers, or the trace would go into it.
void openStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0) close(opened);
    }
}

[[noreturn]] void failWithErrno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The movie, open for reading. Only a regular file is a movie: anything
// else is refused at once, without a read that could wait forever (a FIFO
// with no writer).
struct MovieFile {
    int fd = -1;
    struct stat info {};
    explicit MovieFile(const std::string& name) {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) failWithErrno("cannot open it");
        const int found = fstat(fd, &info);
        if (found != 0 || !S_ISREG(info.st_mode)) {
            const int saved = found != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
            close(fd);
            if (saved == 0) throw std::runtime_error("cannot read it: not a regular file");
            errno = saved;
            failWithErrno("cannot read it");
        }
        if (info.st_size > kMaxLoadSize) {
            close(fd);
            throw std::runtime_error("file is " + std::to_string(info.st_size) +
                                     " bytes; movies of 2 GiB or more are not supported");
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~MovieFile() { close(fd); }
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;
};

struct Options {
    bool check = false;
    bool quiet = false;
    bool followSymlinks = false;
    RewriteLimits limits;
};

// What became of one movie.
enum class Outcome { rewritten, left, wouldChange, failed, interrupted };

// One movie's run and everything that belongs to it: the name it was given
// by, its trace, its lines for standard error, and how it ended.
struct MovieRun {
    std::string name;
    Trace trace = Trace::silent();
    std::vector<std::string> messages;
    Outcome outcome = Outcome::failed;
    bool shown = false;  // its trace has been shown
    // The last run before it that reads or replaces what it reads or
    // replaces (the same file under another name, a hard link or a symbolic
    // link and the file it leads to; its own name as another's backup, or
    // the other way round), which it waits for: no two runs at once.
    std::size_t after = kNoRun;
    static constexpr std::size_t kNoRun = SIZE_MAX;

    void warn(const std::string& message) { messages.push_back("stagefit: " + name + ": warning: " + message); }
};

// The file a movie's name leads to, through every symbolic link, for
// --follow-symlinks; the name itself when it is no link (or a broken one,
// which then fails to open).
std::string followedName(const std::string& name) {
    struct stat entry {};
    if (lstat(name.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return name;
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return name;
    std::string path(resolved);
    std::free(resolved);
    return path;
}

bool exists(const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0;
}

// The whole run on one movie: read it once, writing the new movie beside it
// as it goes, then, once `show` has shown the trace, put the new movie in
// its place. With --check, only the pass, into nothing.
void rewriteOne(MovieRun& run, const Options& options, const std::function<void()>& show) {
    const std::string path = options.followSymlinks ? followedName(run.name) : run.name;
    const MovieFile movie(path);
    run.trace.line("Size: " + std::to_string(movie.info.st_size));
    if (options.check) {
        ByteSink nowhere = ByteSink::discard();
        const FileRewrite result = rewriteFileAt(movie.fd, movie.info.st_size, nowhere, run.trace, options.limits);
        run.outcome = result.unchanged ? Outcome::left : Outcome::wouldChange;
        return;
    }
    Replacement replacement(path, movie.fd, movie.info);
    const FileRewrite result =
        rewriteFileAt(movie.fd, movie.info.st_size, replacement.sink(), run.trace, options.limits);
    show();
    checkStop();
    // A rerun must not put the rewritten movie over the original's backup:
    // a movie that would not change keeps its file, and its backup stays.
    if (result.unchanged && exists(path + ".bak")) {
        run.outcome = Outcome::left;
        return;
    }
    replacement.commit();
    run.outcome = Outcome::rewritten;

    if (result.droppedBytes > 0) {
        const bool one = result.droppedBytes == 1;
        run.warn(std::to_string(result.droppedBytes) + (one ? " byte" : " bytes") + " after the end of the " +
                 compressionName(result.compression) +
                 (one ? " stream is not part of the movie and was left out"
                      : " stream are not part of the movie and were left out"));
    }
    const MovieHeader& header = result.header;
    const std::string changed = describeMeaningChange(header.frameSize, header.frameSizeBits);
    if (!changed.empty())
        run.warn("frame rectangle stored with " + std::to_string(header.frameSizeBits) +
                 "-bit fields means something else with 16-bit fields: " + changed);
}

void runOne(MovieRun& run, const Options& options, const std::function<void()>& show) noexcept {
    const auto fail = [&run](const char* message) noexcept {
        run.outcome = Outcome::failed;
        try {
            run.messages.push_back("stagefit: " + run.name + ": " + message);
        } catch (...) {
            // No memory for the line: said at once, without any, and out of
            // its turn.
            run.messages.clear();
            run.messages.shrink_to_fit();
            std::fprintf(stderr, "stagefit: %s: %s\n", run.name.c_str(), message);
            std::fflush(stderr);
        }
    };
    try {
        rewriteOne(run, options, show);
    } catch (const Interrupted&) {
        run.outcome = Outcome::interrupted;
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unexpected failure");
    }
}

// The line on a terminal's standard error that shows how far a batch is,
// redrawn in place a few times a second; whoever writes to the terminal
// clears it first.
class Progress {
public:
    Progress(bool on, std::size_t total) : on_(on), total_(total) {}

    void clear() {
        if (!on_ || shown_ == 0) return;
        std::string blank(shown_ + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        put(blank);
        shown_ = 0;
    }

    void update(std::size_t done, std::size_t failed) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
        drawn_ = true;
        last_ = now;
        std::string text = "stagefit: " + std::to_string(done) + "/" + std::to_string(total_) + " movies";
        if (failed > 0) text += ", " + std::to_string(failed) + " failed";
        clear();
        put("\r" + text);
        shown_ = text.size();
    }

private:
    // Best effort: a terminal that takes no more is no failure of a run.
    static void put(const std::string& text) {
        const ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
        (void)put;
    }

    bool on_;
    std::size_t total_;
    std::size_t shown_ = 0;  // columns of the line on the terminal
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Every movie named, each run on its own, up to `jobs` at a time. What the
// runs show comes out in the order of the names: each run waits for its
// turn to show its trace (before it changes any name, so that a reader of
// the trace that goes away stops it first), and holds the turn until its
// lines for standard error are out.
class Batch {
public:
    // `runs` with their names and the runs they wait for.
    Batch(std::vector<MovieRun> runs, const Options& options, unsigned jobs)
        : runs_(std::move(runs)),
          options_(options),
          jobs_(jobs),
          alone_(runs_.size() == 1),
          progress_(isatty(STDERR_FILENO) == 1 && runs_.size() > 1, runs_.size()) {}

    // Runs them all; returns the exit status, or dies by the signal that
    // stopped them.
    int run() {
        const std::size_t workers = std::min<std::size_t>(jobs_, runs_.size());
        std::vector<std::thread> threads;
        try {
            for (std::size_t i = 1; i < workers; ++i) threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads than jobs (a limit on threads or memory): those
            // there are do the work.
        }
        work();
        for (std::thread& thread : threads) thread.join();
        progress_.clear();
        if (const int signal = stopRequested(); signal != 0) dieBy(signal);
        bool failed = false;
        bool changes = false;
        for (const MovieRun& run : runs_) {
            failed = failed || run.outcome == Outcome::failed || run.outcome == Outcome::interrupted;
            changes = changes || run.outcome == Outcome::wouldChange;
        }
        if (failed) return 2;
        return options_.check && changes ? 1 : 0;
    }

private:
    void work() {
        for (;;) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= runs_.size()) return;
            MovieRun& run = runs_[i];
            if (run.after != MovieRun::kNoRun) waitTurn(run.after + 1);
            // A stop, or standard output gone: no new run starts; the runs
            // left out for the output say so.
            if (stopRequested() != 0 || outputGone_.load()) {
                run.outcome = Outcome::interrupted;
                waitTurn(i);
                if (stopRequested() == 0) {
                    run.outcome = Outcome::failed;
                    run.messages.push_back("stagefit: " + run.name + ": " + outputFailure_);
                    finish(run);
                }
                passTurn();
                continue;
            }
            run.trace = newTrace();
            runOne(run, options_, [this, i, &run] {
                waitTurn(i);
                show(run);
            });
            waitTurn(i);
            finish(run);
            passTurn();
            // What the run kept is out: its memory goes.
            run.trace = Trace::silent();
            std::vector<std::string>().swap(run.messages);
        }
    }

    // A run alone shows its trace as it goes; among many it keeps it until
    // its turn.
    Trace newTrace() const {
        if (options_.quiet || options_.check) return Trace::silent();
        if (alone_) return Trace::toFd(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
        return Trace::kept();
    }

    // Waits until the runs before `i` have passed their turns.
    void waitTurn(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        turnChanged_.wait(lock, [this, i] { return turn_ >= i; });
    }

    void passTurn() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++turn_;
        }
        turnChanged_.notify_all();
    }

    // In the run's turn, what it shows on standard output: its trace, under
    // a header when there are many; with --check, its name if the rewrite
    // would change it.
    void show(MovieRun& run) {
        if (run.shown) return;
        run.shown = true;
        std::string lead;  // what comes before the kept trace, if any
        if (options_.check) {
            if (run.outcome != Outcome::wouldChange) return;
            lead = run.name + "\n";
        } else if (alone_) {
            return run.trace.flush();
        } else if (options_.quiet) {
            return;
        } else {
            lead = (shownBlocks_++ == 0 ? "==> " : "\n==> ") + run.name + " <==\n";
        }
        if (stdoutIsATerminal_) progress_.clear();
        try {
            writeTrace(STDOUT_FILENO, lead.data(), lead.size());
            run.trace.writeTo(STDOUT_FILENO);
        } catch (const std::exception& e) {
            outputFailure_ = e.what();
            outputGone_ = true;
            throw;
        }
    }

    // In the run's turn, once it has ended: what it shows on standard output
    // if it has not been shown, then its lines for standard error.
    void finish(MovieRun& run) {
        try {
            show(run);
        } catch (const std::exception& e) {
            // A run that failed or stopped already says so, or says nothing.
            if (run.outcome != Outcome::failed && run.outcome != Outcome::interrupted) {
                run.outcome = Outcome::failed;
                run.messages.push_back("stagefit: " + run.name + ": " + e.what());
            }
        }
        if (!run.messages.empty()) progress_.clear();
        for (const std::string& message : run.messages) printLine(message.c_str(), alone_);
        ++done_;
        if (run.outcome == Outcome::failed) ++failed_;
        progress_.update(done_, failed_);
    }

    std::vector<MovieRun> runs_;
    const Options options_;
    const unsigned jobs_;
    const bool alone_;
    const bool stdoutIsATerminal_ = isatty(STDOUT_FILENO) == 1;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> outputGone_{false};
    std::string outputFailure_;  // set before outputGone_
    std::mutex mutex_;
    std::condition_variable turnChanged_;
    std::size_t turn_ = 0;
    // Touched only by the run whose turn it is.
    std::size_t shownBlocks_ = 0;
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    Progress progress_;
};

// The runs for the names given: each name once, however it is spelt
// (movie.swf, ./movie.swf, dir/../movie.swf: the same entry of the same
// folder, or with --follow-symlinks the same file the links lead to); and
// each run after the last one before it on the same file, which it waits
// for.
std::vector<MovieRun> plannedRuns(const std::vector<std::string>& names, bool followSymlinks) {
    using Identity = std::pair<dev_t, ino_t>;
    using Entry = std::pair<Identity, std::string>;  // a folder, a name in it
    std::set<Entry> entries;
    // The last run that reads or replaces a file, or an entry of a folder:
    // a run's own name and its backup name, which its names change. A movie
    // named beside its own backup (a.swf, a.swf.bak) waits for it too.
    std::map<Identity, std::size_t> lastOnFile;
    std::map<Entry, std::size_t> lastOnEntry;
    std::vector<MovieRun> runs;
    for (const std::string& name : names) {
        const std::string path = followSymlinks ? followedName(name) : name;
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string base = path.substr(slash + 1);
        struct stat inFolder {};
        struct stat file {};
        const bool placed = stat(folder.c_str(), &inFolder) == 0;
        const Identity folderId{inFolder.st_dev, inFolder.st_ino};
        if (placed && !entries.insert({folderId, base}).second) continue;
        const std::size_t index = runs.size();
        MovieRun& run = runs.emplace_back();
        run.name = name;
        const auto waitFor = [&run, index](auto& last, const auto& key) {
            const auto [at, first] = last.try_emplace(key, index);
            if (first) return;
            run.after = run.after == MovieRun::kNoRun ? at->second : std::max(run.after, at->second);
            at->second = index;
        };
        if (stat(path.c_str(), &file) == 0) waitFor(lastOnFile, Identity{file.st_dev, file.st_ino});
        if (placed) {
            waitFor(lastOnEntry, Entry{folderId, base});
            waitFor(lastOnEntry, Entry{folderId, base + ".bak"});
        }
    }
    return runs;
}

}  // namespace

int runStagefit(int argc, char** argv) {
    openStandardStreams();
    takeSignals();
    const Command command = readCommandLine(argc, argv);
    if (command.action != Command::Action::Rewrite && command.action != Command::Action::Check) {
        const int answered = answerCommand(command, argc > 0 ? argv[0] : nullptr);
        restoreSignals();
        return answered;
    }
    Options options;
    options.check = command.action == Command::Action::Check;
    options.quiet = command.quiet;
    options.followSymlinks = command.followSymlinks;
    if (command.maxSize != 0 && command.maxSize < options.limits.maxMovieBytes) {
        options.limits.maxMovieBytes = command.maxSize;
        options.limits.chosen = true;
    }
    unsigned jobs = command.jobs;
    if (jobs == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        jobs = online > 0 ? static_cast<unsigned>(std::min<long>(online, 1024)) : 1;
    }
    int status = 2;
    try {
        Batch batch(plannedRuns(command.files, options.followSymlinks), options, jobs);
        status = batch.run();
    } catch (const std::bad_alloc&) {
        printLine("stagefit: out of memory");
    } catch (const std::exception& e) {
        const std::string line = std::string("stagefit: ") + e.what();
        printLine(line.c_str());
    }
    restoreSignals();
    return status;
}

}  // namespace stagefit
