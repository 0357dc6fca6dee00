#include "tool/batch.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "bitstream/posix_io.h"
#include "tool/progress_line.h"
#include "tool/quote.h"
#include "tool/report.h"

namespace stagefit {

namespace {

// Thrown where a run would show its trace (or --check its name) once
// standard output has gone: the run changes nothing and says nothing, and
// one line at the end counts the runs left out.
struct OutputGone {};

// The line on a terminal's standard error that shows how far a batch is
// ("stagefit: 3/10 movies"), and how far a long pass is (a movie's bytes
// read, decoded for a compressed one), redrawn in place a few times a
// second; whoever writes to the terminal keeps it off first (quiet).
// Workers and the batch's ticker draw it, under its own lock. Where the
// terminal says its width, the line is fit to it (see progress_line.h).
class Progress {
public:
    // `stopRequested`, which must outlive it, says when to give up a line
    // that the terminal does not take; `resized`, likewise, when to read
    // the terminal's width again.
    Progress(int fd, std::size_t total, const std::function<int()>& stopRequested,
             const std::function<bool()>& resized)
        : fd_(fd), total_(total), stopRequested_(stopRequested), resized_(resized) {
        readWidth();
    }

    bool on() const { return fd_ >= 0; }

    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        clearLocked();
    }

    // Clears the line and keeps it off while the lock returned is held.
    std::unique_lock<std::mutex> quiet() {
        std::unique_lock<std::mutex> lock(mutex_);
        clearLocked();
        return lock;
    }

    // A movie has ended: `done` of them, `failed` among them.
    void update(std::size_t done, std::size_t failed) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = done;
        failed_ = failed;
        drawLocked(false);
    }

    // The pass shown: its movie's name (quoted), how far it is ("45%") and
    // the amount read (" (230 of 512 MiB)"); an empty name for none.
    struct Pass {
        std::string name;
        std::string percent;
        std::string amount;
    };
    // How far the pass shown is, or nothing: redrawn now.
    void tick(Pass pass) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        pass_ = std::move(pass);
        drawLocked(true);
    }

    // The line that ends a batch whose line was shown (several movies): how
    // many came to what (`counts`), and the time it took.
    void summarize(const std::string& counts) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 || total_ < 2) return;
        clearLocked();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " in %.1f s\n", took.count());
        put("stagefit: " + std::to_string(total_) + " movies: " + counts + seconds);
    }

private:
    // The terminal's width in columns, or 0 where it does not say.
    void readWidth() noexcept {
        struct winsize size {};
        columns_ = fd_ >= 0 && ioctl(fd_, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    // Read again where the terminal's size changed since.
    void followWidth() noexcept {
        if (resized_ && resized_()) readWidth();
    }

    // The most columns a line may take: one less than the terminal's width,
    // as a line of its width wraps on some terminals. 0 where the width is
    // not known.
    std::size_t mostColumns() const noexcept { return columns_ > 0 ? columns_ - 1 : 0; }

    // Blanks the line, and what the terminal echoed after it (a ^C, keys
    // typed): the whole width of the terminal where it says what that is
    // (less its last column, as a line is drawn).
    void clearLocked() noexcept {
        if (fd_ < 0 || shown_ == 0) return;
        followWidth();
        // In pieces of a buffer on the stack: no memory is needed to clear.
        char blank[256];
        std::fill(std::begin(blank), std::end(blank), ' ');
        blank[0] = '\r';
        std::size_t left = (columns_ > 0 ? mostColumns() : shown_ + 7) + 1;
        for (std::size_t piece = std::min(left, sizeof blank); left > 0; piece = std::min(left, sizeof blank)) {
            put(blank, piece);
            left -= piece;
            blank[0] = ' ';
        }
        put("\r", 1);
        shown_ = 0;
    }

    // A batch shows its count, with the pass after it; a movie alone, its
    // pass or nothing. Best effort: without memory for the line, the line
    // waits for the next draw.
    void drawLocked(bool now) noexcept {
        try {
            drawOrThrow(now);
        } catch (...) {
        }
    }
    void drawOrThrow(bool now) {
        if (fd_ < 0) return;
        const auto at = std::chrono::steady_clock::now();
        if (!now && drawn_ && at - last_ < std::chrono::milliseconds(200)) return;
        ProgressText parts;
        parts.lead = "stagefit:";
        if (total_ > 1) {
            parts.lead.append(" ").append(std::to_string(done_)).append("/").append(std::to_string(total_)).append(" movies");
            if (failed_ > 0) parts.lead.append(", ").append(std::to_string(failed_)).append(" failed");
            parts.bare = parts.lead;
        } else if (!pass_.name.empty()) {
            parts.bare = parts.lead + " " + pass_.percent;
        } else {
            return clearLocked();
        }
        if (!pass_.name.empty()) {
            parts.open = total_ > 1 ? ", " : " ";
            parts.joint = total_ > 1 ? " " : ": ";
            parts.name = pass_.name;
            parts.percent = pass_.percent;
            parts.amount = pass_.amount;
        }
        drawn_ = true;
        last_ = at;
        followWidth();
        std::string text;
        std::size_t width = 0;  // its columns; in bytes where the width is not known
        if (columns_ > 0) {
            text = fitLine(parts, mostColumns());
            width = columnsOf(text);
        } else {
            text = parts.lead + parts.open + parts.name + parts.joint + parts.percent + parts.amount;
            width = text.size();
        }
        // Drawn over the line shown, blanks over what is left of it (as
        // far as the terminal's width goes: one that narrowed may have
        // wrapped it already).
        const std::size_t blanks = std::max(width, columns_ > 0 ? std::min(shown_, mostColumns()) : shown_) - width;
        text.append(blanks, ' ');
        text.insert(text.begin(), '\r');
        put(text);
        shown_ = width + blanks;
    }

    // Best effort: a terminal that takes no more is no failure of a run. A
    // terminal stopped (Ctrl-S) is waited for until a stop comes, and the
    // rest of the line is then dropped.
    void put(const char* text, std::size_t n) const noexcept {
        for (std::size_t at = 0; at < n;) {
            const long put = putWithin(
                fd_, n - at, [&](std::size_t most) { return static_cast<long>(::write(fd_, text + at, most)); },
                [this] { return stopRequested_() != 0; });
            if (put <= 0) return;
            at += static_cast<std::size_t>(put);
        }
    }
    void put(const std::string& text) const noexcept { put(text.data(), text.size()); }

    std::mutex mutex_;
    int fd_;
    std::size_t total_;
    const std::function<int()>& stopRequested_;
    const std::function<bool()>& resized_;
    std::size_t columns_ = 0;  // the terminal's width, 0 where unknown
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    Pass pass_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::size_t shown_ = 0;  // columns of the line on the terminal (bytes where the width is unknown)
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// A pass that has gone on this long shows how far it is.
constexpr std::chrono::milliseconds kLongPass{1000};
// How often the ticker redraws the line.
constexpr std::chrono::milliseconds kTick{250};

// How far a pass is, "45%" and " (230 of 512 MiB)", or false before its
// size is known.
bool passText(const PassProgress& pass, std::string& percent, std::string& amount) {
    const std::uint64_t total = pass.total.load(std::memory_order_relaxed);
    const std::uint64_t done = std::min(pass.done.load(std::memory_order_relaxed), total);
    if (total == 0) return false;
    // Appended piece by piece: GCC 12 warns, wrongly, of overlapping
    // copies in chains of operator+ on string literals.
    percent = std::to_string(done * 100 / total);
    percent.append("%");
    amount = " (";
    amount.append(std::to_string(done >> 20)).append(" of ");
    amount.append(std::to_string(total >> 20)).append(" MiB)");
    return true;
}

// What a parked result holds of the parking's limits.
struct Held {
    std::size_t runs = 0;
    std::size_t traceBytes = 0;
    std::size_t descriptors = 0;
};

class Batch {
public:
    Batch(std::vector<PlannedRun> planned, const BatchSettings& settings, const MovieRunner& runner,
          const BatchOutlets& outlets)
        : settings_(settings),
          runner_(runner),
          outlets_(outlets),
          alone_(planned.size() == 1),
          // A movie alone whose trace goes to the terminal as it is made
          // shows no line there.
          progress_(alone_ && !settings.quiet && !settings.check && outlets.outIsTerminal ? -1 : outlets.progressFd,
                    planned.size(), outlets.stopRequested, outlets.resized),
          watches_(new Watch[planned.size()]) {
        slots_.reserve(planned.size());
        for (PlannedRun& run : planned) {
            Slot& slot = slots_.emplace_back();
            slot.name = std::move(run.name);
            slot.after = run.after;
            slot.refusal = std::move(run.refusal);
        }
    }

    BatchEnd run() {
        const std::size_t workers = std::min<std::size_t>(std::max(settings_.jobs, 1U), slots_.size());
        // Every worker may wait for room at once; reserved now, the list of
        // those that wait never allocates while runs are parked.
        waitingForRoom_.reserve(workers);
        std::vector<std::thread> threads;
        try {
            threads.reserve(workers);
            for (std::size_t i = 1; i < workers; ++i) threads.emplace_back([this] { work(); });
        } catch (...) {
            // Fewer threads than jobs (a limit on threads or memory): those
            // there are do the work.
        }
        std::thread ticker;
        try {
            if (progress_.on()) ticker = std::thread([this] { tick(); });
        } catch (...) {
            // No line for long passes: the count still goes on.
        }
        work();
        for (std::thread& thread : threads) thread.join();
        {
            const std::lock_guard<std::mutex> lock(tickMutex_);
            allDone_ = true;
        }
        tickNow_.notify_all();
        if (ticker.joinable()) ticker.join();
        progress_.clear();
        BatchEnd end;
        end.stopSignal = outlets_.stopRequested();
        std::size_t failed = 0;
        std::size_t changes = 0;
        std::size_t rewritten = 0;
        std::size_t left = 0;
        std::size_t skipped = 0;
        std::size_t leftOut = 0;
        std::size_t stoppedRuns = 0;
        for (const Slot& slot : slots_) {
            const Outcome outcome = slot.result.outcome;
            failed += outcome == Outcome::failed || outcome == Outcome::interrupted ? 1 : 0;
            changes += outcome == Outcome::wouldChange ? 1 : 0;
            rewritten += outcome == Outcome::rewritten ? 1 : 0;
            left += outcome == Outcome::left ? 1 : 0;
            skipped += outcome == Outcome::skipped ? 1 : 0;
            leftOut += slot.leftOut ? 1 : 0;
            stoppedRuns += outcome == Outcome::interrupted ? 1 : 0;
        }
        end.status = failed > 0 || recordLost_ ? 2 : settings_.check && changes > 0 ? 1 : 0;
        if (end.stopSignal != 0) {
            // What was done before the stop, and what was left as it was
            // (stopped in its pass, or never started).
            try {
                const char* why = strsignal(end.stopSignal);
                progress_.summarize("stopped (" + std::string(why != nullptr ? why : "signal") + "): " +
                                    std::to_string(rewritten) + " rewritten, " + std::to_string(left) +
                                    " unchanged, " + std::to_string(failed - stoppedRuns) + " failed, " +
                                    std::to_string(stoppedRuns) + " left as they were");
            } catch (const std::bad_alloc&) {
            }
            return end;
        }
        if (leftOut > 0) {
            const std::string line = "stagefit: standard output failed (" + outputReason_ + "); " +
                                     std::to_string(leftOut) +
                                     (leftOut == 1 ? " more movie was left as it was" : " more movies were left as they were");
            outlets_.errorLine(line.c_str(), true);
        }
        try {
            progress_.summarize((settings_.check ? std::to_string(changes) + " would change, "
                                                 : std::to_string(rewritten) + " rewritten, ") +
                                std::to_string(left) + " unchanged, " +
                                (skipped > 0 ? std::to_string(skipped) + " skipped (output exists), " : "") +
                                (settings_.notRegular > 0
                                     ? std::to_string(settings_.notRegular) +
                                           " skipped by -r (links and other non-regular files), "
                                     : "") +
                                std::to_string(failed) + " failed");
        } catch (const std::bad_alloc&) {
            // The line only sums up what was said: the status stands.
        }
        return end;
    }

private:
    // One movie's place in the batch: its run's trace and result, kept from
    // the end of its pass to its turn.
    struct Slot {
        std::string name;
        std::size_t after = PlannedRun::kNoRun;
        std::string refusal;  // why it is not run, or ""
        Trace trace = Trace::silent();
        MovieResult result;
        bool started = false;  // its pass ran (no stop, output there)
        bool ready = false;    // its pass is over: it is parked, or settled
        bool shown = false;    // its trace has been shown
        bool leftOut = false;  // left as it was (failed) as standard output had gone
        Held held;             // what it holds parked
        // While its worker waits for its turn or for room to park (guarded
        // by mutex_): that worker's own wake.
        std::condition_variable* wake = nullptr;
    };

    void work() {
        // Woken only when this worker's run may go on: with many jobs, one
        // wake for all would wake every waiting worker for each run settled.
        std::condition_variable wake;
        for (;;) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= slots_.size()) return;
            Slot& slot = slots_[i];
            if (slot.after != PlannedRun::kNoRun) waitSettled(slot.after);
            // A stop, or standard output gone: no new run starts.
            if (outlets_.stopRequested() == 0 && !outputGone_.load()) {
                slot.started = true;
                slot.trace = newTrace();
                Watch& watch = watches_[i];
                watch.since.store(std::chrono::steady_clock::now().time_since_epoch().count());
                try {
                    if (!slot.refusal.empty()) throw std::runtime_error(slot.refusal);
                    slot.result = runner_(slot.name, slot.trace, watch.pass);
                } catch (...) {
                    noteFailure(slot.result, slot.name);
                }
                watch.since.store(kIdle);
            }
            // The line counts the movies whose pass is over, whether or
            // not their turn has come.
            progress_.update(++passesOver_, failed_.load());
            deliver(i, wake);
        }
    }

    bool stopped() const { return outlets_.stopRequested() != 0; }

    // A run alone shows its trace as it goes; among many it keeps it until
    // its turn.
    Trace newTrace() const {
        if (settings_.quiet || settings_.check || settings_.json) return Trace::silent();
        if (alone_) return Trace::toFd(outlets_.out, outlets_.outIsTerminal, [this] { return stopped(); });
        return Trace::kept();
    }

    static Held heldBy(const Slot& slot) {
        Held held;
        held.runs = 1;
        held.traceBytes = slot.trace.heldBytes();
        held.descriptors = slot.trace.descriptors();
        if (slot.result.pending) held.descriptors += slot.result.pending->descriptors();
        return held;
    }

    // Whether `more` may be parked beside what `parked` holds.
    bool fitsBeside(const Held& parked, const Held& more) const {
        const ParkingLimits& limits = settings_.parking;
        return parked.runs + more.runs <= limits.runs && parked.traceBytes + more.traceBytes <= limits.traceBytes &&
               parked.descriptors + more.descriptors <= limits.descriptors;
    }
    bool fits(const Held& more) const { return fitsBeside(parked_, more); }

    // Waits until the run `i` has been settled.
    void waitSettled(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        turnMoved_.wait(lock, [this, i] { return turn_ > i; });
    }

    // The pass of run `i` is over: parks it, waiting for room if need be,
    // or, in its turn, settles it and every parked run after it.
    void deliver(std::size_t i, std::condition_variable& wake) {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& slot = slots_[i];
        if (slot.started) {
            slot.held = heldBy(slot);
            if (turn_ != i && !fits(slot.held)) {
                slot.wake = &wake;
                // In order, earliest run first; within the capacity reserved.
                waitingForRoom_.insert(std::upper_bound(waitingForRoom_.begin(), waitingForRoom_.end(), i), i);
                wake.wait(lock, [&] { return turn_ == i || fits(slot.held); });
                waitingForRoom_.erase(std::find(waitingForRoom_.begin(), waitingForRoom_.end(), i));
                slot.wake = nullptr;
            }
        }
        slot.ready = true;
        if (turn_ != i) {
            parked_.runs += slot.held.runs;
            parked_.traceBytes += slot.held.traceBytes;
            parked_.descriptors += slot.held.descriptors;
            return;
        }
        // The turn is this worker's until a run after it is not ready yet.
        while (turn_ < slots_.size() && slots_[turn_].ready) {
            Slot& due = slots_[turn_];
            if (turn_ != i) {
                parked_.runs -= due.held.runs;
                parked_.traceBytes -= due.held.traceBytes;
                parked_.descriptors -= due.held.descriptors;
            }
            lock.unlock();
            settle(due);
            lock.lock();
            ++turn_;
            // At once: a worker waiting for room parks its run and goes on
            // while the rest are settled.
            wakeWaiters();
        }
    }

    // After a run was settled (the turn moved on, a parked run left): wakes
    // the worker whose run has the turn now, if it waits, and the workers
    // waiting for room, earliest run first, as far as the room goes; and
    // every worker waiting for a run to be settled (names of one file,
    // few). Each of them checks again for itself.
    void wakeWaiters() {
        if (turn_ < slots_.size() && slots_[turn_].wake != nullptr) slots_[turn_].wake->notify_one();
        Held parked = parked_;
        for (const std::size_t k : waitingForRoom_) {
            const Held& more = slots_[k].held;
            if (!fitsBeside(parked, more)) break;
            parked.runs += more.runs;
            parked.traceBytes += more.traceBytes;
            parked.descriptors += more.descriptors;
            slots_[k].wake->notify_one();
        }
        turnMoved_.notify_all();
    }

    // In the run's turn: shows its trace, puts its new movie in place
    // unless a stop has come, writes its lines to standard error.
    void settle(Slot& slot) {
        MovieResult& result = slot.result;
        if (!slot.started) {
            // Left out: stopped, or for the output, which the end counts.
            result.outcome = Outcome::interrupted;
            if (outlets_.stopRequested() != 0) return;
            result.outcome = Outcome::failed;
            slot.leftOut = true;
            finish(slot);
            return;
        }
        if (result.pending) {
            try {
                show(slot);
                if (outlets_.stopRequested() != 0) throw Interrupted();
                result.outcome = result.pending->commit(result.lines, result.report);
            } catch (const OutputGone&) {
                result.outcome = Outcome::failed;
                slot.leftOut = true;
            } catch (...) {
                noteFailure(result, slot.name);
            }
            // Removes the new file unless it is in place.
            result.pending.reset();
        }
        finish(slot);
        // What the run kept is out: its memory goes.
        slot.trace = Trace::silent();
        std::vector<std::string>().swap(result.lines);
    }

    // In the run's turn, what it shows on standard output: its trace, under
    // a header when there are many; with --check, its name if the rewrite
    // would change it.
    void show(Slot& slot) {
        if (slot.shown) return;
        slot.shown = true;
        if (settings_.json) {
            // Its record comes once it has ended; none once standard
            // output has gone, and the movie is left as it is.
            if (outputGone_.load()) throw OutputGone{};
            return;
        }
        std::string lead;  // what comes before the kept trace, if any
        if (slot.result.outcome == Outcome::skipped) return;  // nothing was read
        if (settings_.check) {
            if (slot.result.outcome != Outcome::wouldChange) return;
            lead = settings_.null ? slot.name + '\0' : quotedName(slot.name) + "\n";
        } else if (alone_) {
            return slot.trace.flush();
        } else if (settings_.quiet) {
            return;
        } else {
            lead = (shownBlocks_ == 0 ? "==> " : "\n==> ") + quotedName(slot.name) + " <==\n";
        }
        if (outputGone_.load()) throw OutputGone{};
        if (!settings_.check) ++shownBlocks_;
        std::unique_lock<std::mutex> lineOff;
        if (outlets_.outIsTerminal) lineOff = progress_.quiet();
        try {
            const auto stop = [this] { return stopped(); };
            writeTrace(outlets_.out, lead.data(), lead.size(), settings_.check ? "the names" : "the trace", stop);
            slot.trace.writeTo(outlets_.out, stop);
        } catch (const Interrupted&) {
            // A stop while standard output took nothing: the run stops
            // before its commit, and standard output is not gone.
            throw;
        } catch (const std::exception& e) {
            const std::string what = e.what();
            outputReason_ = what.substr(what.rfind(": ") + 2);
            outputGone_ = true;
            throw;
        }
    }

    // In the run's turn, once it has ended: what it shows on standard output
    // if it has not been shown, then its lines for standard error.
    void finish(Slot& slot) {
        MovieResult& result = slot.result;
        try {
            show(slot);
        } catch (const OutputGone&) {
            if (result.outcome != Outcome::failed && result.outcome != Outcome::interrupted) {
                result.outcome = Outcome::failed;
                slot.leftOut = true;
            }
        } catch (const Interrupted&) {
            if (result.outcome != Outcome::failed) result.outcome = Outcome::interrupted;
        } catch (...) {
            // A run that failed or stopped already says so, or says nothing.
            if (result.outcome != Outcome::failed && result.outcome != Outcome::interrupted)
                noteFailure(result, slot.name);
        }
        if (!result.lines.empty()) {
            const std::unique_lock<std::mutex> lineOff = progress_.quiet();
            for (const std::string& line : result.lines) outlets_.errorLine(line.c_str(), alone_);
        }
        if (!slot.leftOut && (settings_.verbose || settings_.json)) report(slot);
        if (result.outcome == Outcome::failed) ++failed_;
        progress_.update(passesOver_.load(), failed_.load());
    }

    // In the run's turn, after its lines: its line of -v on standard
    // error, its record of --json on standard output. A record that cannot
    // be written fails the call as a trace would, and no further movie is
    // changed. Best effort without memory.
    void report(const Slot& slot) noexcept {
        try {
            const MovieResult& result = slot.result;
            const std::unique_lock<std::mutex> lineOff = progress_.quiet();
            if (settings_.verbose) {
                const std::string line = verboseLine(slot.name, result.outcome, result.report);
                if (!line.empty()) outlets_.errorLine(line.c_str(), alone_);
            }
            if (!settings_.json || outputGone_.load()) return;
            const std::string record = jsonRecord(slot.name, result.outcome, result.report);
            try {
                writeTrace(outlets_.out, record.data(), record.size(), "the record", [this] { return stopped(); });
            } catch (const Interrupted&) {
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                outputReason_ = what.substr(what.rfind(": ") + 2);
                outputGone_ = true;
                recordLost_ = true;
                const std::string line = "stagefit: " + quotedName(slot.name) + ": " + what;
                outlets_.errorLine(line.c_str(), alone_);
            }
        } catch (...) {
        }
    }

    const BatchSettings settings_;
    const MovieRunner& runner_;
    const BatchOutlets& outlets_;
    const bool alone_;
    std::vector<Slot> slots_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> outputGone_{false};
    bool recordLost_ = false;  // a record of --json could not be written
    std::string outputReason_;  // why standard output failed, set before outputGone_
    std::mutex mutex_;
    // Workers waiting for a run to be settled (waitSettled).
    std::condition_variable turnMoved_;
    // Guarded by mutex_: the run whose turn it is, what is parked, and the
    // runs whose workers wait for room to park them.
    std::size_t turn_ = 0;
    Held parked_;
    std::vector<std::size_t> waitingForRoom_;
    // Touched only by the worker that holds the turn.
    std::size_t shownBlocks_ = 0;
    // For the progress line: the passes over, and the runs settled as failed.
    std::atomic<std::size_t> passesOver_{0};
    std::atomic<std::size_t> failed_{0};
    Progress progress_;
    // Each movie's pass as it goes, for the progress line: `since` is when
    // it began (steady clock ticks), kIdle when none is at work.
    static constexpr std::int64_t kIdle = -1;
    struct Watch {
        PassProgress pass;
        std::atomic<std::int64_t> since{kIdle};
    };
    std::unique_ptr<Watch[]> watches_;
    std::mutex tickMutex_;
    std::condition_variable tickNow_;
    bool allDone_ = false;  // guarded by tickMutex_

    // The ticker: a few times a second, the first pass at work that has
    // gone on for kLongPass or more goes on the line.
    void tick() noexcept {
        std::unique_lock<std::mutex> lock(tickMutex_);
        while (!tickNow_.wait_for(lock, kTick, [this] { return allDone_; })) {
            try {
                tickOnce();
            } catch (...) {
                // No memory for the line: the next tick tries again.
            }
        }
    }
    void tickOnce() {
        const std::int64_t longAgo = (std::chrono::steady_clock::now() - kLongPass).time_since_epoch().count();
        Progress::Pass shown;
        for (std::size_t i = 0; i < slots_.size() && shown.name.empty(); ++i) {
            const std::int64_t since = watches_[i].since.load();
            if (since == kIdle || since > longAgo) continue;
            if (passText(watches_[i].pass, shown.percent, shown.amount)) shown.name = quotedName(slots_[i].name);
        }
        progress_.tick(std::move(shown));
    }
};

}  // namespace

std::vector<PlannedRun> plannedRuns(const std::vector<std::string>& names, bool followSymlinks, bool backups,
                                    const BackupChoice& choice) {
    using Entry = std::pair<FileId, std::string>;  // a folder, a name in it
    std::set<Entry> entries;
    // The last run that reads or replaces a file, or an entry of a folder:
    // a run's own name and its backup name, which its names change. A movie
    // named beside its own backup (a.swf, a.swf.bak) waits for it too.
    std::map<FileId, std::size_t> lastOnFile;
    std::map<Entry, std::size_t> lastOnEntry;
    // For the backups: where each run's backup would go and the file it
    // reads, and the runs that read each file.
    struct Where {
        bool placed = false;
        bool backedUp = false;  // the backup has a name that may be a file's
        Entry backup;
        bool read = false;
        FileId file;
    };
    std::vector<Where> where;
    std::multimap<FileId, std::size_t> runsOfFile;
    // The entries of the names as given: with --follow-symlinks a run's name
    // may be a link that another run's backup would replace, after which
    // the name leads to that backup.
    std::set<Entry> givenEntries;
    std::vector<PlannedRun> runs;
    for (const std::string& name : names) {
        const std::string path = followSymlinks ? followedName(name) : name;
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string base = path.substr(slash + 1);
        struct stat inFolder {};
        struct stat file {};
        if (followSymlinks && backups) {
            const std::size_t givenSlash = name.rfind('/');
            const std::string givenFolder =
                givenSlash == std::string::npos ? "." : givenSlash == 0 ? "/" : name.substr(0, givenSlash);
            if (stat(givenFolder.c_str(), &inFolder) == 0) givenEntries.insert({fileIdOf(inFolder), name.substr(givenSlash + 1)});
        }
        const bool placed = stat(folder.c_str(), &inFolder) == 0;
        const FileId folderId = fileIdOf(inFolder);
        if (placed && !entries.insert({folderId, base}).second) continue;
        const std::size_t index = runs.size();
        PlannedRun& run = runs.emplace_back();
        run.name = name;
        Where& mine = where.emplace_back();
        const auto waitFor = [&run, index](auto& last, const auto& key) {
            const auto [at, first] = last.try_emplace(key, index);
            if (first) return;
            run.after = run.after == PlannedRun::kNoRun ? at->second : std::max(run.after, at->second);
            at->second = index;
        };
        if (stat(path.c_str(), &file) == 0) {
            mine.read = true;
            mine.file = fileIdOf(file);
            runsOfFile.emplace(mine.file, index);
            waitFor(lastOnFile, mine.file);
        }
        if (placed) {
            mine.placed = true;
            waitFor(lastOnEntry, Entry{folderId, base});
            // A numbered backup's name is one that no file has: it can be
            // no other movie, nor the name of one.
            const std::string backup = backups ? backupNameOf(path, choice) : path + choice.suffix;
            if (!backup.empty() && backup == path + choice.suffix) {
                mine.backedUp = true;
                mine.backup = Entry{folderId, base + choice.suffix};
                waitFor(lastOnEntry, mine.backup);
            }
        }
    }
    if (!backups) return runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!where[i].placed || !where[i].backedUp) continue;
        const std::string backup = (followSymlinks ? followedName(runs[i].name) : runs[i].name) + choice.suffix;
        std::string other;  // the other movie, when it is another name of the file
        bool clash = entries.count(where[i].backup) != 0 || givenEntries.count(where[i].backup) != 0;
        struct stat held {};
        if (!clash && lstat(backup.c_str(), &held) == 0 &&
            !(where[i].read && fileIdOf(held) == where[i].file)) {
            if (const auto reader = runsOfFile.find(fileIdOf(held)); reader != runsOfFile.end()) {
                clash = true;
                other = runs[reader->second].name;
            }
        }
        if (!clash) continue;
        runs[i].refusal = "its backup name " + quotedName(backup) + " is " +
                          (other.empty() ? "" : "the file of " + quotedName(other) + ", ") +
                          "another movie of this call; nothing was changed";
    }
    return runs;
}

BatchEnd runBatch(std::vector<PlannedRun> runs, const BatchSettings& settings, const MovieRunner& runner,
                  const BatchOutlets& outlets) {
    Batch batch(std::move(runs), settings, runner, outlets);
    return batch.run();
}

}  // namespace stagefit
