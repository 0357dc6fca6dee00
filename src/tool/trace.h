// The console trace of one run: one line per event. Each run has a trace of
// its own, so that runs can go on side by side: one that goes straight to
// standard output (a run alone), one that keeps its lines until the run's
// turn to show them comes (a run among many), or one that drops them (-q).
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bitstream/posix_io.h"

namespace stagefit {

class Trace {
public:
    // Lines to the open descriptor `fd` through a 64 KiB buffer, written out
    // when it is full, at flush(), and after every line when `lineByLine`
    // (a person watching a terminal); see writeTrace for `stop`.
    static Trace toFd(int fd, bool lineByLine, std::function<bool()> stop = {});
    // Lines kept until writeTo(): in memory up to kKeptInMemory bytes, the
    // rest in an unnamed temporary file (in memory after all, where none can
    // be made).
    static Trace kept();
    // Takes lines and keeps nothing.
    static Trace silent();

    // A trace moved from may only be assigned to or destroyed.
    Trace(Trace&&) noexcept = default;
    Trace& operator=(Trace&&) noexcept = default;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Appends `text` and a newline. A trace to a descriptor throws
    // std::runtime_error ("cannot write the trace to standard output:
    // <reason>") once a write of it fails, as when its reader has gone;
    // Interrupted when a stop comes while it waits for its reader.
    void line(std::string_view text) {
        char* at = lineRoom(text.size() + 1);
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '\n';
        endLine(at + text.size() + 1);
    }
    // The same in place: room for a line of at most `n` bytes, its newline
    // included, to be written at the pointer returned; then endLine with the
    // end of what was written, one past the newline. Nothing else may be
    // done with the trace in between. Throws like line().
    char* lineRoom(std::size_t n) {
        if (buffer_.size() - used_ < n) makeRoom(n);
        return buffer_.data() + used_;
    }
    void endLine(const char* end) {
        used_ = static_cast<std::size_t>(end - buffer_.data());
        if (lineByLine_) flush();
    }

    // Writes out what a trace to a descriptor holds in its buffer; throws
    // like line(). Does nothing to the other kinds.
    void flush();
    // Writes every line a kept trace holds to `fd`, and forgets them; throws
    // like writeTrace. Does nothing to the other kinds.
    void writeTo(int fd, const std::function<bool()>& stop = {});
    // Whether the trace drops every line (-q, --check): what is kept only
    // to be shown need not be kept.
    bool dropsLines() const { return kind_ == Kind::silent; }
    // Whether a kept trace holds no line.
    bool empty() const { return used_ == 0 && spilled_ == 0; }
    // Bytes of memory it holds, and descriptors it has open of its own (a
    // kept trace's spill file).
    std::size_t heldBytes() const { return buffer_.capacity(); }
    std::size_t descriptors() const { return spill_ ? 1 : 0; }
    // The lines a kept trace holds, as one text (for tests).
    std::string text();

    static constexpr std::size_t kBufferBytes = std::size_t{64} << 10;
    static constexpr std::size_t kKeptInMemory = std::size_t{1} << 20;

private:
    enum class Kind { toFd, kept, silent };
    Trace(Kind kind, int fd, bool lineByLine, std::function<bool()> stop);
    // Makes room for `n` more bytes: writes out, keeps, grows or drops.
    void makeRoom(std::size_t n);
    void spill();

    Kind kind_ = Kind::silent;
    int out_ = -1;      // a trace to a descriptor: the caller's
    std::function<bool()> stop_;  // and the stop its writes heed
    UniqueFd spill_;    // a kept trace: its spill file
    bool lineByLine_ = false;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::size_t spilled_ = 0;  // bytes in the spill file
    bool noSpillFile_ = false;  // none could be made: the lines stay in memory
};

// Writes all `n` bytes at `data` to `fd`, as far as it takes them; throws
// std::runtime_error ("cannot write <what> to standard output: ...") when a
// write fails. A pipe or terminal that takes nothing is waited for in
// slices (see putWithin), with `stop` (none: never) asked before each;
// Interrupted is thrown once it says yes, what was not written dropped.
void writeTrace(int fd, const char* data, std::size_t n, const char* what = "the trace",
                const std::function<bool()>& stop = {});

}  // namespace stagefit
