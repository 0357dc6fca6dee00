// The two ends of a rewrite: a source that bytes are read from front to back,
// and a sink that bytes are appended to. Either end is a file, through a
// small buffer that is reused, or bytes in memory; the same pass serves both,
// so that a movie of any size is rewritten in a few hundred KiB.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace stagefit {

// Whether the run that a source or sink of files serves is to stop (a
// user's Ctrl-C, say): they ask between buffers and then throw Interrupted,
// so that a run stops within one buffer of its pass. Called from the thread
// of the run; null means never. Whoever owns the run decides what a stop is.
using StopQuery = bool (*)() noexcept;
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
// Throws Interrupted when `stop` says so.
inline void stopIfAsked(StopQuery stop) {
    if (stop != nullptr && stop()) throw Interrupted();
}

// A file of no name, open for reading and writing and gone once closed, in
// the folder that TMPDIR names (/tmp without it): where every temporary
// file that the tool makes outside a movie's folder goes. Returns -1 with
// errno set when none can be made.
int openUnnamedTempFile();
// That folder, for the messages of a file that could not be made there.
std::string unnamedTempFolder();

// Buffer sizes for files: large enough that each read or write call moves
// plenty, small enough to stay in the processor's caches. The source's bytes
// go to a file sink without a copy of their own (see ByteSink::lend), so the
// sink's buffer holds only what is made anew, such as record headers, and
// the source's small pieces. A file sink writes in runs of kSinkRunBytes
// where it can (see ByteSink::readAhead); the source holds a little more
// than a run, so that it can read what will make one.
inline constexpr std::size_t kSinkRunBytes = std::size_t{256} << 10;
inline constexpr std::size_t kSourceBufferBytes = kSinkRunBytes + (std::size_t{8} << 10);
inline constexpr std::size_t kSinkBufferBytes = std::size_t{64} << 10;
// The page size that reads and writes are aligned to; a larger real one
// only means that some of them start or end inside a page.
inline constexpr std::size_t kPageBytes = 4096;
// Stretches of at least this many bytes that the source's buffer does not
// hold yet go from a file source to a file sink inside the kernel.
inline constexpr std::size_t kKernelCopyBytes = kSourceBufferBytes;

class ByteSink;

// How far a pass over a movie is, for a progress line: the bytes of the
// movie read so far, of `total`. A source that reports to it sets both as
// it reads; another thread may read them at any time.
struct PassProgress {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
};

// Where a source's bytes come from when they are made as they are read,
// such as a decoder of a compressed movie.
class ByteProducer {
public:
    virtual ~ByteProducer() = default;
    // Puts the next `n` bytes of the stream at `out`, all of them, or
    // throws.
    virtual void produce(std::uint8_t* out, std::size_t n) = 0;
};

// Where a sink's bytes go when they are taken as they come, such as an
// encoder of a compressed movie.
class ByteConsumer {
public:
    virtual ~ByteConsumer() = default;
    // Takes the next `n` bytes of the stream.
    virtual void consume(const std::uint8_t* data, std::size_t n) = 0;
    // Overwrites bytes already taken, at [at, at + n).
    virtual void patch(std::uint64_t at, const std::uint8_t* data, std::size_t n) = 0;
};

// The most bytes that `peek` shows at once.
inline constexpr std::size_t kMaxPeek = 64;

class ByteSource {
public:
    // The `size` bytes at `data`, which must outlive the source.
    static ByteSource ofMemory(const std::uint8_t* data, std::size_t size);
    // The first `size` bytes of the open file `fd`, from offset 0 on. The
    // file must still hold them when they are read: throws
    // std::runtime_error when it turns out shorter, or a read fails, and
    // Interrupted when `stop` says so before a read.
    static ByteSource ofFile(int fd, std::int64_t size, std::size_t bufferBytes = kSourceBufferBytes,
                             StopQuery stop = nullptr);
    // The `size` bytes that `producer`, which must outlive the source, makes,
    // through a buffer as for a file; what it throws goes through, and
    // Interrupted when `stop` says so before the buffer is filled again.
    static ByteSource ofProducer(ByteProducer& producer, std::int64_t size,
                                 std::size_t bufferBytes = kSourceBufferBytes, StopQuery stop = nullptr);

    std::int64_t size() const { return size_; }
    // The offset of the next byte to read.
    std::int64_t offset() const { return base_ + static_cast<std::int64_t>(next_); }
    std::int64_t remaining() const { return size_ - offset(); }

    // The next `n` bytes (at most kMaxPeek, and at most remaining()), all
    // at once; they stay valid until the source is next used. Where the
    // buffer holds them already (nearly always) they are shown in place.
    const std::uint8_t* peek(std::size_t n) {
        if (end_ - next_ < n) refill(n);
        return window_ + next_;
    }
    // The bytes read ahead into the buffer, from the next one on: at most
    // remaining(). They stay valid until the source is next used.
    const std::uint8_t* buffered() const { return window_ + next_; }
    std::size_t bufferedBytes() const { return end_ - next_; }
    // Passes over the next `n` bytes (at most remaining()).
    void skip(std::int64_t n) {
        if (n >= 0 && static_cast<std::uint64_t>(n) <= end_ - next_)
            next_ += static_cast<std::size_t>(n);
        else
            skipPast(n);
    }

    // Hands the next `n` bytes (at most remaining()) to `sink`, lent in as
    // few pieces as the buffer allows: before the source reuses its buffer
    // it has the sink write out what it was lent.
    // Stretches of kKernelCopyBytes or more that the buffer does not hold
    // go from file to file with the sink's copyFrom, where the kernel can.
    void forward(std::int64_t n, ByteSink& sink) {
        if (n > 0) forwardSome(n, sink);
    }
    // forward() of the `back` bytes just passed over and the `n` after them:
    // the `back` bytes must lie in what the last peek showed (a record
    // header that comes out as it went in, say), so that a file sink gets
    // them and what follows as one piece.
    void forwardAgain(std::size_t back, std::int64_t n, ByteSink& sink);
    // Has `progress` (which must outlive the source, or be null) follow the
    // bytes read.
    void reportTo(PassProgress* progress) {
        progress_ = progress;
        if (progress_ != nullptr) progress_->total.store(static_cast<std::uint64_t>(size_), std::memory_order_relaxed);
    }
    // Has the sink write out what it was lent. Call it once done with the
    // source; a source that goes with bytes still lent does so itself, which
    // needs the sink to be still there.
    void returnLent();

    ~ByteSource();
    ByteSource(ByteSource&& other) noexcept;
    ByteSource& operator=(ByteSource&&) = delete;
    ByteSource(const ByteSource&) = delete;

private:
    ByteSource() = default;
    // Makes at least `n` bytes readable from next_ (n at most remaining()),
    // reading no more than `most` where that is at least n.
    void refill(std::size_t n, std::size_t most = SIZE_MAX);
    // skip and forward past the bytes in the buffer.
    void skipPast(std::int64_t n);
    void forwardSome(std::int64_t n, ByteSink& sink);

    int fd_ = -1;
    ByteProducer* producer_ = nullptr;
    StopQuery stop_ = nullptr;
    PassProgress* progress_ = nullptr;
    std::int64_t size_ = 0;
    // The buffer: capacity_ bytes from a place in store_ (page-aligned in
    // buffer_) that is at the offset of window_[0] within its page.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint8_t* store_ = nullptr;
    std::size_t capacity_ = 0;
    const std::uint8_t* window_ = nullptr;  // in the buffer, or the bytes in memory
    std::int64_t base_ = 0;                 // the offset of window_[0]
    std::size_t next_ = 0;                  // next byte, in window_
    std::size_t end_ = 0;                   // bytes in window_
    ByteSink* borrower_ = nullptr;          // holds bytes of the buffer, lent
};

class ByteSink {
public:
    // Fills `out`, emptied first, which must outlive the sink.
    static ByteSink toMemory(std::vector<std::uint8_t>& out);
    // Writes to the open file `fd` from its current offset on, which must
    // be 0 for `patch` to find its bytes. Its kernel copies (copyFrom) ask
    // `stop` between pieces.
    static ByteSink toFile(int fd, std::size_t bufferBytes = kSinkBufferBytes, StopQuery stop = nullptr);
    // Hands the bytes to `consumer`, which must outlive the sink, as a file
    // sink writes them: lent bytes where they lie, at each flush; `patch`
    // goes to the consumer after a flush. What it throws goes through.
    static ByteSink toConsumer(ByteConsumer& consumer, std::size_t bufferBytes = kSinkBufferBytes);
    // Takes everything and stores nothing; `error()` is `error`. For a run
    // whose output has nowhere to go, but whose input is still to be read.
    static ByteSink failed(std::string error);
    // Takes everything, stores nothing, and has no error: for a pass that
    // only asks what the new movie would be.
    static ByteSink discard() { return failed(""); }

    ByteSink(ByteSink&&) = default;
    ByteSink& operator=(ByteSink&&) = default;

    // Appends; a file sink copies the bytes to its buffer, or writes out a
    // piece as large as the buffer from where it is. After a write error
    // nothing more is stored, only counted: the sink keeps the first error.
    // Going past kMaxStored bytes is one.
    void write(const std::uint8_t* data, std::size_t n) {
        if (n <= spare_ && n > 0) {
            std::memcpy(tail_, data, n);
            took(n);
        } else {
            writeMore(data, n);
        }
    }
    // Room for `n` bytes (at most kMaxRoom) to be made in place, as write
    // would append them: write them at the pointer returned, then call
    // `made` with how many of them to append. A file sink gives room in its
    // buffer, so the bytes are never copied; nothing else may be done with
    // the sink in between.
    std::uint8_t* room(std::size_t n) { return n <= spare_ ? tail_ : roomElsewhere(n); }
    void made(std::size_t n) {
        if (!inScratch_)
            took(n);
        else
            madeInScratch(n);
    }
    // Appends bytes that stay where they are until the next flush: a file
    // sink writes them out from there, gathered with what it holds, without
    // copying them first. Fewer than kCopyBelow bytes it copies instead, as
    // the pieces of a writev cost more than that.
    void lend(const std::uint8_t* data, std::size_t n) {
        // Bytes that follow the last lent piece where they lie go out with
        // it, whatever their number: unchanged records pass as one piece.
        if (lastLent_ && tail_ == open_ && n <= storeRoom_ &&
            static_cast<const std::uint8_t*>(pieces_.back().iov_base) + pieces_.back().iov_len == data) {
            pieces_.back().iov_len += n;
            size_ += n;
            storeRoom_ -= n;
            spare_ = std::min(spare_, storeRoom_);
            return;
        }
        lendElse(data, n);
    }
    // Writes out what the sink holds and what it was lent.
    void flush();
    // Holds no lent bytes after it: writes out what the sink holds and was
    // lent up to the end of the file's last whole run (kSinkRunBytes), where
    // that leaves a few KiB, else up to its last whole page, and copies the
    // rest into its buffer.
    void returnLent();
    // How many of the next `most` bytes of its file a source that lends to
    // this sink, and holds `unread` bytes not yet lent, should read, so that
    // when it has lent them all the sink can write out up to the end of a
    // run. A hint, made as if the bytes came out as they are: `most`, or
    // less, but at least half of it.
    std::size_t readAhead(std::size_t unread, std::size_t most) const;
    // Whether copyFrom would be quick for bytes at offset `at` of their
    // file, appended next; if so, `lead` is how many bytes should be
    // appended first in other ways, so that the copy starts on a run.
    bool leadToCopy(std::int64_t at, std::uint64_t& lead) const;
    // For a file sink: writes out what it holds, then appends the `n` bytes
    // of the open file `from` at offset `at` by the kernel's copy
    // (copy_file_range), the source file being `size` bytes when the run
    // began. Returns the bytes appended, or 0 when the kernel cannot copy
    // between the two (or the sink is no file sink, or has failed): the
    // caller then writes them itself. A write error is kept as write()
    // keeps it and the bytes count as taken; a file that ends first throws
    // like ByteSource::ofFile's reads; a stop asked for (toFile's `stop`)
    // throws Interrupted.
    std::uint64_t copyFrom(int from, std::int64_t at, std::uint64_t n, std::int64_t size);
    // Whether lent bytes (kCopyBelow or more) stay where they are until the
    // next flush (a file sink), rather than being copied at once.
    bool borrows() const { return (fd_ >= 0 || consumer_ != nullptr) && memory_ == nullptr; }
    // Whether the sink keeps what it gets (a file, memory or consumer sink)
    // rather than only counting it.
    bool keeps() const { return memory_ != nullptr || borrows(); }
    // Bytes written so far, whether stored or not.
    std::uint64_t size() const { return size_; }
    // Overwrites bytes already written, at [at, at + n).
    void patch(std::uint64_t at, const std::uint8_t* data, std::size_t n);
    // Writes out what is buffered. Call once, after the last write or patch.
    void finish();
    // Empty while every byte has been stored, else what went wrong, as
    // "cannot write the new movie: <reason>".
    const std::string& error() const { return error_; }
    // The system's reason (errno) for a write that failed, or 0 (no error,
    // or one of the sink's own).
    int errorNumber() const { return errorNumber_; }

    // The largest size that a 32-bit FileLength can describe; a sink
    // stores no more.
    static constexpr std::uint64_t kMaxStored = UINT32_MAX;
    // Pieces gathered into one write, at most (the system's IOV_MAX).
    static constexpr std::size_t kMaxPieces = 1024;
    // The most bytes that `room` gives at once.
    static constexpr std::size_t kMaxRoom = 16;
    // Lent pieces shorter than this are copied.
    static constexpr std::size_t kCopyBelow = 256;
    // A file sink starts the kernel's write-out of what it has written each
    // time this much more has gone out (without waiting for it), so that the
    // rename that puts the file in place, which on ext4 starts the write-out
    // of all that is left, finds little to do.
    static constexpr std::uint64_t kWriteOutBytes = std::uint64_t{16} << 20;

private:
    ByteSink() = default;
    // `n` bytes made at tail_, with no more than spare_.
    void took(std::size_t n) {
        tail_ += n;
        spare_ -= n;
        storeRoom_ -= n;
        size_ += n;
    }
    // write, room and made where the buffer has no room for the bytes, or
    // the sink is no file sink.
    void writeMore(const std::uint8_t* data, std::size_t n);
    std::uint8_t* roomElsewhere(std::size_t n);
    void madeInScratch(std::size_t n);
    // How many of `n` bytes, arriving now, are to be stored.
    std::size_t storable(std::size_t n) {
        size_ += n;
        if (n <= storeRoom_) {
            storeRoom_ -= n;
            return n;
        }
        return refuse();
    }
    // storable for bytes past storeRoom_: none are stored.
    std::size_t refuse();
    void lendElse(const std::uint8_t* data, std::size_t n);
    // The made bytes not yet in pieces_ become a piece.
    void closeMade();
    void addPiece(const std::uint8_t* data, std::size_t n);
    void findSpare();
    // flush (`whole`) or returnLent.
    void writeOut(bool whole);
    // writeOut for a consumer: every piece, in order.
    void handOn();
    void failWithErrno(long result);
    // Starts the write-out of what has gone out since the last start, once
    // that is kWriteOutBytes or more.
    void startWriteOut();

    int fd_ = -1;
    int errorNumber_ = 0;
    ByteConsumer* consumer_ = nullptr;
    StopQuery stop_ = nullptr;
    std::vector<std::uint8_t>* memory_ = nullptr;
    // A file sink's buffer of made bytes, written but not yet out: those in
    // pieces_ already, then [open_, tail_), which go out as one piece.
    std::unique_ptr<std::uint8_t[]> made_;
    std::size_t madeBytes_ = 0;
    // returnLent writes up to a multiple of runBytes_ when that keeps back
    // at most keepBytes_, else up to a multiple of pageBytes_. Less for a
    // small buffer (in tests), so that what it keeps back fits.
    std::size_t runBytes_ = 1;
    std::size_t pageBytes_ = 1;
    std::size_t keepBytes_ = 0;
    std::uint8_t* open_ = nullptr;
    std::uint8_t* tail_ = nullptr;
    // Bytes that can be made at tail_ as they come: left in the buffer and
    // below kMaxStored, for a file sink without an error; 0 for the others.
    std::size_t spare_ = 0;
    // Bytes that can still be stored: up to kMaxStored in all, while the
    // sink has no error and is a file or memory sink; never below spare_.
    std::size_t storeRoom_ = 0;
    // Where `room` has the bytes made when the buffer cannot take them.
    std::uint8_t scratch_[kMaxRoom] = {};
    bool inScratch_ = false;
    std::vector<iovec> pieces_;  // what goes out next, in order: made or lent
    bool lastLent_ = false;      // the last piece is lent bytes
    std::uint64_t size_ = 0;
    std::uint64_t written_ = 0;     // bytes out in the file
    std::uint64_t writingOut_ = 0;  // of which the write-out has been started
    std::string error_;
};

// The first `size` bytes of the open file `fd`, read from offset 0 into
// memory. Throws std::runtime_error like ByteSource::ofFile.
std::vector<std::uint8_t> readWholeFile(int fd, std::int64_t size);

}  // namespace stagefit
