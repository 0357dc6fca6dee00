// The process around the runs: the signals it takes over, its standard
// streams, and the stop that a signal asks for. This is the one place that
// holds state for the whole process (see process.cpp for why it cannot be
// a run's or a batch's).
#pragma once

#include <cstddef>

#include "bitstream/byte_io.h"

namespace stagefit {

// Standard input, output and error that are closed get /dev/null: a file the
// tool opens must never take their numbers, or the trace would go into it.
// Returns which were closed: bit 1 << fd for each.
unsigned openStandardStreams();

// Opens the descriptors that quickStream gives, once the standard streams
// are open.
void openQuickStreams();
// The descriptor to write standard stream `fd` (standard output or error)
// through, so that no write waits long for its reader: of a pipe or a
// terminal, a descriptor of our own that never waits (writeTrace and
// putWithin wait for it in slices, asking for the stop); `fd` itself for a
// file, or where no such descriptor could be had (putWithin then waits
// with poll before each write, of at most PIPE_BUF bytes).
int quickStream(int fd) noexcept;

// Takes over the signals whose default action would end a run part-way:
// SIGPIPE and SIGXFSZ are ignored (a write then fails and the run fails
// cleanly); SIGINT, SIGTERM and SIGHUP, unless the caller ignores them, ask
// the runs to stop (requestStop); SIGWINCH, unless the caller ignores it,
// notes that the terminal's size changed (windowResized). restoreSignals
// gives the caller's back.
void takeSignals();
void restoreSignals();

// Ends the process by `signal`, at its default action.
[[noreturn]] void dieBy(int signal);

// The reader of the new movie on standard output (-c) has gone: a write
// failed with EPIPE. Where the caller had SIGPIPE at its default action,
// asks every run to stop as that signal would have, so that the process
// dies by it once they have cleaned up, quietly, as gzip -c does under
// `| head` (and a shell's pipefail sees 141); returns true. Where the
// caller ignored SIGPIPE (or the signals were never taken), false: the
// write fails as any other, with its line and status 2.
bool stopForReaderGone() noexcept;

// The stop: asked for by a signal or by a reader of standard error that has
// gone (requestStop is safe in a signal handler); 0 until then, else the
// signal the process is to end by once its runs have cleaned up.
void requestStop(int signal) noexcept;
int stopRequested() noexcept;
// The stop as sources and sinks of files ask for it.
bool stopAsked() noexcept;
inline constexpr StopQuery kProcessStop = &stopAsked;

// Whether the terminal's size changed (SIGWINCH came) since the last call:
// the progress line reads its width again.
bool windowResized() noexcept;

// The C library's allocator keeps one heap for all threads (unless
// MALLOC_ARENA_MAX says otherwise): by default each thread that allocates
// may get a heap of its own, with 64 MiB of address space reserved for it,
// so that under a limit of address space (ulimit -v) the jobs ran out of
// memory that they never used. The runs allocate a few buffers each, so
// sharing one costs no time that shows.
void shareOneArena();

// Descriptors the process may still open: its limit (RLIMIT_NOFILE, as
// `ulimit -n` sets it) less those open now.
std::size_t freeDescriptors();

// One line to standard error. `alone`: no other run is at work (a run alone
// prints its lines after its names have changed), and the line is written
// with SIGPIPE as the caller had it, so that a reader of standard error that
// has gone ends the process as it would any program's. Otherwise SIGPIPE
// stays ignored, and a reader gone asks every run to stop, as that signal
// would have, so that they clean up before the process ends by it.
// Standard error that takes nothing is waited for until a stop comes: the
// line is then dropped. Allocates nothing, as it also reports that memory
// ran out.
void printLine(const char* line, bool alone = true) noexcept;

}  // namespace stagefit
