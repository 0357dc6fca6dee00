// The two ends of a rewrite: a source that bytes are read from front to back,
// and a sink that bytes are appended to. Either end is a file, through a
// small buffer that is reused, or bytes in memory; the same pass serves both,
// so that a movie of any size is rewritten in a few hundred KiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stagefit {

// Buffer sizes for files: large enough that each read or write call moves
// plenty, small enough to stay in the processor's caches.
inline constexpr std::size_t kSourceBufferBytes = std::size_t{256} << 10;
inline constexpr std::size_t kSinkBufferBytes = std::size_t{256} << 10;

// The most bytes that `peek` shows at once.
inline constexpr std::size_t kMaxPeek = 64;

class ByteSource {
public:
    // The `size` bytes at `data`, which must outlive the source.
    static ByteSource ofMemory(const std::uint8_t* data, std::size_t size);
    // The first `size` bytes of the open file `fd`, from offset 0 on. The
    // file must still hold them when they are read: throws
    // std::runtime_error when it turns out shorter, or a read fails.
    static ByteSource ofFile(int fd, std::int64_t size,
                             std::size_t bufferBytes = kSourceBufferBytes);

    std::int64_t size() const { return size_; }
    // The offset of the next byte to read.
    std::int64_t offset() const { return base_ + static_cast<std::int64_t>(next_); }
    std::int64_t remaining() const { return size_ - offset(); }

    // The next `n` bytes (at most kMaxPeek, and at most remaining()), all
    // at once; they stay valid until the source is next used.
    const std::uint8_t* peek(std::size_t n);
    // Passes over the next `n` bytes (at most remaining()).
    void skip(std::int64_t n);

    // Hands the next `n` bytes (at most remaining()) to `write(data, size)`
    // in as few pieces as the buffer allows.
    template <class Write>
    void forward(std::int64_t n, Write&& write) {
        while (n > 0) {
            if (next_ == end_) refill(1);
            const std::size_t take = std::min<std::size_t>(end_ - next_, static_cast<std::uint64_t>(n));
            write(window_ + next_, take);
            next_ += take;
            n -= static_cast<std::int64_t>(take);
        }
    }

private:
    // Makes at least `n` bytes readable from next_ (n at most remaining()).
    void refill(std::size_t n);

    int fd_ = -1;
    std::int64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
    const std::uint8_t* window_ = nullptr;  // the buffer, or the bytes in memory
    std::int64_t base_ = 0;                 // the offset of window_[0]
    std::size_t next_ = 0;                  // next byte, in window_
    std::size_t end_ = 0;                   // bytes in window_
};

class ByteSink {
public:
    // Fills `out`, emptied first, which must outlive the sink.
    static ByteSink toMemory(std::vector<std::uint8_t>& out);
    // Writes to the open file `fd` from its current offset on, which must
    // be 0 for `patch` to find its bytes.
    static ByteSink toFile(int fd, std::size_t bufferBytes = kSinkBufferBytes);
    // Takes everything and stores nothing; `error()` is `error`. For a run
    // whose output has nowhere to go, but whose input is still to be read.
    static ByteSink failed(std::string error);

    ByteSink(ByteSink&&) = default;
    ByteSink& operator=(ByteSink&&) = default;

    // Appends. Bytes past kMaxStored are counted but not stored, and after
    // a write error nothing more is stored: the sink keeps the first error.
    void write(const std::uint8_t* data, std::size_t n);
    // Bytes written so far, whether stored or not.
    std::uint64_t size() const { return size_; }
    // Overwrites bytes already written, at [at, at + n).
    void patch(std::uint64_t at, const std::uint8_t* data, std::size_t n);
    // Writes out what is buffered. Call once, after the last write or patch.
    void finish();
    // Empty while every byte has been stored, else what went wrong, as
    // "cannot write the new movie: <reason>".
    const std::string& error() const { return error_; }

    // More than a 32-bit FileLength can describe; a sink stops storing there.
    static constexpr std::uint64_t kMaxStored = UINT32_MAX;

private:
    ByteSink() = default;
    void flush();
    void writeOut(const std::uint8_t* data, std::size_t n);
    void failWithErrno(long result);

    int fd_ = -1;
    std::vector<std::uint8_t>* memory_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t size_ = 0;
    std::uint64_t flushed_ = 0;  // file bytes written out, ahead of the buffer
    std::string error_;
};

// The first `size` bytes of the open file `fd`, read from offset 0 into
// memory. Throws std::runtime_error like ByteSource::ofFile.
std::vector<std::uint8_t> readWholeFile(int fd, std::int64_t size);

}  // namespace stagefit
