#include "bitstream/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bitstream/bit_stream.h"

#include "bitstream/posix_io.h"

namespace stagefit {

std::string unnamedTempFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder == nullptr || *folder == '\0' ? "/tmp" : folder;
}

int openUnnamedTempFile() {
    const std::string folder = unnamedTempFolder();
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without O_TMPFILE: a name, removed at once.
    std::string pattern = folder + "/stagefit-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
    return fd;
}

namespace {

// A read at `at` of `fd` found the end of the file (`at` >= 0), or failed
// (`at` < 0, errno set). The file may have been cut to far less than `at`:
// the message gives the length it has now.
[[noreturn]] void failToRead(int fd, std::int64_t at, std::int64_t size) {
    if (at >= 0) {
        struct stat now {};
        if (fstat(fd, &now) == 0 && now.st_size < at) at = now.st_size;
        throw std::runtime_error("the file was cut short while it was read: it ends after " +
                                 countOfBytes(at) + ", of the " + std::to_string(size) +
                                 " it had when the run began");
    }
    throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
}

// Reads [at, at + n) of the file into `out`, all of it: a file that ends
// first was cut short after the run began.
void readExactly(int fd, std::uint8_t* out, std::size_t n, std::int64_t at, std::int64_t size) {
    while (n > 0) {
        const ssize_t got = retryInterrupted([&] { return pread(fd, out, n, at); });
        if (got < 0) failToRead(fd, -1, size);
        if (got == 0) failToRead(fd, at, size);
        out += got;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
}

}  // namespace

ByteSource ByteSource::ofMemory(const std::uint8_t* data, std::size_t size) {
    ByteSource source;
    source.size_ = static_cast<std::int64_t>(size);
    source.window_ = data;
    source.end_ = size;
    return source;
}

ByteSource ByteSource::ofProducer(ByteProducer& producer, std::int64_t size, std::size_t bufferBytes,
                                  StopQuery stop) {
    ByteSource source = ofFile(-1, size, bufferBytes, stop);
    source.producer_ = &producer;
    return source;
}

ByteSource ByteSource::ofFile(int fd, std::int64_t size, std::size_t bufferBytes, StopQuery stop) {
    ByteSource source;
    source.fd_ = fd;
    source.stop_ = stop;
    source.size_ = size;
    // A movie smaller than the buffer gets a buffer of its own size.
    const auto movieBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    source.capacity_ = std::max<std::size_t>(std::min<std::uint64_t>(bufferBytes, movieBytes), 2 * kMaxPeek);
    source.buffer_.reset(new std::uint8_t[source.capacity_ + 2 * kPageBytes]);
    const auto at = reinterpret_cast<std::uintptr_t>(source.buffer_.get());
    source.store_ = source.buffer_.get() + (kPageBytes - at % kPageBytes) % kPageBytes;
    source.window_ = source.store_;
    return source;
}

void ByteSource::skipPast(std::int64_t n) {
    while (n > 0) {
        if (next_ == end_) refill(1);
        const std::size_t take = std::min<std::size_t>(end_ - next_, static_cast<std::uint64_t>(n));
        next_ += take;
        n -= static_cast<std::int64_t>(take);
    }
}

void ByteSource::forwardSome(std::int64_t n, ByteSink& sink) {
    while (n > 0) {
        std::uint64_t lead = 0;
        if (next_ == end_ && fd_ >= 0 && n >= static_cast<std::int64_t>(kKernelCopyBytes) &&
            sink.leadToCopy(offset(), lead) && lead == 0) {
            // A long stretch that no buffer holds yet goes from file to file
            // inside the kernel, without passing through this process.
            returnLent();
            const std::int64_t at = offset();
            const std::uint64_t copied = sink.copyFrom(fd_, at, static_cast<std::uint64_t>(n), size_);
            if (copied > 0) {
                base_ = at + static_cast<std::int64_t>(copied);
                next_ = end_ = 0;
                if (progress_ != nullptr)
                    progress_->done.store(static_cast<std::uint64_t>(base_), std::memory_order_relaxed);
                n -= static_cast<std::int64_t>(copied);
                continue;
            }
        }
        // The lead goes through the buffer alone, so that the copy can
        // follow it.
        if (next_ == end_) refill(1, lead > 0 ? lead : SIZE_MAX);
        const std::size_t take = std::min<std::size_t>(end_ - next_, static_cast<std::uint64_t>(n));
        if (sink.borrows()) borrower_ = &sink;
        sink.lend(window_ + next_, take);
        next_ += take;
        n -= static_cast<std::int64_t>(take);
    }
}

void ByteSource::forwardAgain(std::size_t back, std::int64_t n, ByteSink& sink) {
    if (back > next_) throw std::logic_error("byte source asked for bytes no longer in its buffer");
    // The buffer still holds them: they go again, with the rest.
    next_ -= back;
    forwardSome(static_cast<std::int64_t>(back) + n, sink);
}

ByteSource::ByteSource(ByteSource&& other) noexcept
    : fd_(other.fd_),
      producer_(other.producer_),
      stop_(other.stop_),
      progress_(other.progress_),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      store_(other.store_),
      capacity_(other.capacity_),
      window_(other.window_),
      base_(other.base_),
      next_(other.next_),
      end_(other.end_),
      borrower_(other.borrower_) {
    other.borrower_ = nullptr;
}

ByteSource::~ByteSource() {
    // Bytes lent to a sink that hands them on to an encoder are still taken
    // when a failure unwinds past the source; whatever that encoder says
    // then is of no more use.
    try {
        returnLent();
    } catch (...) {
    }
}

void ByteSource::returnLent() {
    if (borrower_ == nullptr) return;
    borrower_->returnLent();
    borrower_ = nullptr;
}

void ByteSource::refill(std::size_t n, std::size_t most) {
    // In memory, every byte is in the window already; callers never ask past
    // the end.
    if ((fd_ < 0 && producer_ == nullptr) || static_cast<std::int64_t>(n) > remaining())
        throw std::logic_error("byte source asked for bytes past its end");
    // The bytes not yet read move to the front; the rest of the buffer is
    // filled, up to the end of the movie.
    ByteSink* const sink = borrower_;
    returnLent();
    stopIfAsked(stop_);
    const std::size_t kept = end_ - next_;
    base_ += static_cast<std::int64_t>(next_);
    // The bytes go where they sit at the same place within a page as in
    // the file, so that the kernel's copy into the buffer (and out of it,
    // where the new file keeps them there) moves aligned lines.
    std::uint8_t* const window = store_ + static_cast<std::uint64_t>(base_) % kPageBytes;
    std::memmove(window, window_ + next_, kept);
    window_ = window;
    next_ = 0;
    const std::int64_t unread = size_ - base_ - static_cast<std::int64_t>(kept);
    std::size_t want = std::min<std::size_t>(capacity_ - kept, static_cast<std::uint64_t>(unread));
    if (most < want) {
        want = std::max(most, n);
    } else if (sink != nullptr && want < static_cast<std::uint64_t>(unread)) {
        // The sink that was lent the last bytes likely takes the next ones too.
        want = std::max(sink->readAhead(kept, want), n);
    }
    if (producer_ != nullptr)
        producer_->produce(window + kept, want);
    else
        readExactly(fd_, window + kept, want, base_ + static_cast<std::int64_t>(kept), size_);
    end_ = kept + want;
    if (progress_ != nullptr)
        progress_->done.store(static_cast<std::uint64_t>(base_) + end_, std::memory_order_relaxed);
}

ByteSink ByteSink::toMemory(std::vector<std::uint8_t>& out) {
    ByteSink sink;
    out.clear();
    sink.memory_ = &out;
    sink.findSpare();
    return sink;
}

ByteSink ByteSink::toFile(int fd, std::size_t bufferBytes, StopQuery stop) {
    ByteSink sink;
    sink.fd_ = fd;
    sink.stop_ = stop;
    sink.madeBytes_ = std::max(bufferBytes, kMaxRoom);
    sink.pageBytes_ = std::min(kPageBytes, sink.madeBytes_ / 16);
    sink.keepBytes_ = 2 * sink.pageBytes_;
    sink.runBytes_ = std::min(kSinkRunBytes, 64 * sink.pageBytes_);
    sink.made_.reset(new std::uint8_t[sink.madeBytes_]);
    sink.open_ = sink.tail_ = sink.made_.get();
    sink.pieces_.reserve(kMaxPieces);
    sink.findSpare();
    return sink;
}

ByteSink ByteSink::toConsumer(ByteConsumer& consumer, std::size_t bufferBytes) {
    ByteSink sink = toFile(-1, bufferBytes);
    sink.consumer_ = &consumer;
    sink.findSpare();
    return sink;
}

ByteSink ByteSink::failed(std::string error) {
    ByteSink sink;
    sink.error_ = std::move(error);
    return sink;
}

std::size_t ByteSink::refuse() {
    if (error_.empty() && (memory_ != nullptr || borrows()))
        error_ = "cannot write the new movie: it would be more than " + std::to_string(kMaxStored) +
                 " bytes, the most that FileLength can hold";
    storeRoom_ = 0;
    spare_ = 0;
    return 0;
}

void ByteSink::findSpare() {
    storeRoom_ = 0;
    spare_ = 0;
    if (!error_.empty() || (memory_ == nullptr && !borrows()) || size_ >= kMaxStored) return;
    storeRoom_ = static_cast<std::size_t>(kMaxStored - size_);
    if (borrows()) spare_ = std::min(static_cast<std::size_t>(made_.get() + madeBytes_ - tail_), storeRoom_);
}

void ByteSink::writeMore(const std::uint8_t* data, std::size_t n) {
    n = storable(n);
    if (n == 0) return;
    if (memory_ != nullptr) {
        memory_->insert(memory_->end(), data, data + n);
        return;
    }
    if (n > static_cast<std::size_t>(made_.get() + madeBytes_ - tail_)) {
        returnLent();
        // A piece larger than the room left goes out from where it is.
        if (n > static_cast<std::size_t>(made_.get() + madeBytes_ - tail_)) {
            closeMade();
            addPiece(data, n);
            return returnLent();
        }
    }
    std::memcpy(tail_, data, n);
    tail_ += n;
    findSpare();
}

std::uint8_t* ByteSink::roomElsewhere(std::size_t n) {
    // A file sink whose buffer is full writes it out and has room again.
    if (borrows() && error_.empty() && n <= madeBytes_) {
        returnLent();
        if (n <= spare_) return tail_;
    }
    inScratch_ = true;
    return scratch_;
}

void ByteSink::madeInScratch(std::size_t n) {
    inScratch_ = false;
    writeMore(scratch_, n);
}

void ByteSink::lendElse(const std::uint8_t* data, std::size_t n) {
    if (!borrows() || n < kCopyBelow) return write(data, n);
    n = storable(n);
    if (n == 0) return;
    // Room for the made bytes before it, this piece and the made bytes
    // after it.
    if (pieces_.size() + 3 > kMaxPieces) returnLent();
    closeMade();
    addPiece(data, n);
    lastLent_ = true;
    findSpare();
}

void ByteSink::closeMade() {
    if (tail_ == open_) return;
    lastLent_ = false;
    addPiece(open_, static_cast<std::size_t>(tail_ - open_));
    open_ = tail_;
}

void ByteSink::addPiece(const std::uint8_t* data, std::size_t n) {
    // writev only reads what iov_base points to.
    pieces_.push_back({const_cast<std::uint8_t*>(data), n});
}

void ByteSink::patch(std::uint64_t at, const std::uint8_t* data, std::size_t n) {
    if (!error_.empty() || at + n > std::min(size_, kMaxStored)) return;
    if (memory_ != nullptr) {
        std::memcpy(memory_->data() + at, data, n);
        return;
    }
    if (consumer_ != nullptr) {
        flush();
        return consumer_->patch(at, data, n);
    }
    if (fd_ < 0) return;
    flush();
    while (n > 0 && error_.empty()) {
        const ssize_t put = retryInterrupted([&] { return pwrite(fd_, data, n, static_cast<off_t>(at)); });
        if (put <= 0) return failWithErrno(put);
        data += put;
        at += static_cast<std::uint64_t>(put);
        n -= static_cast<std::size_t>(put);
    }
}

void ByteSink::finish() { flush(); }

std::uint64_t ByteSink::copyFrom(int from, std::int64_t at, std::uint64_t n, std::int64_t size) {
    if (fd_ < 0 || !borrows() || !error_.empty() || size_ + n > kMaxStored) return 0;
    flush();
    if (!error_.empty()) return 0;
    std::uint64_t done = 0;
    loff_t offset = at;
    while (done < n) {
        // In pieces that end on multiples of kWriteOutBytes of the new
        // file, each one's write-out started as it is copied.
        const std::uint64_t piece = std::min(n - done, kWriteOutBytes - written_ % kWriteOutBytes);
        const ssize_t put = retryInterrupted([&] { return copy_file_range(from, &offset, fd_, nullptr, piece, 0); });
        if (put < 0 && done == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
            return 0;  // no copy between these two: the bytes go through the buffers
        if (put == 0) failToRead(from, at + static_cast<std::int64_t>(done), size);
        if (put < 0) {
            // Kept like any write error; the source passes over the rest.
            failWithErrno(put);
            size_ += n - done;
            findSpare();
            return n;
        }
        done += static_cast<std::uint64_t>(put);
        size_ += static_cast<std::uint64_t>(put);
        written_ += static_cast<std::uint64_t>(put);
        startWriteOut();
        findSpare();
        stopIfAsked(stop_);
    }
    return done;
}

void ByteSink::startWriteOut() {
#ifdef SYNC_FILE_RANGE_WRITE
    if (written_ - writingOut_ >= kWriteOutBytes) {
        // Whole pages only: a page written out while it is half full is
        // dirtied again by the next write and goes out twice.
        const std::uint64_t upTo = written_ & ~std::uint64_t{kPageBytes - 1};
        // Only a hint: a file system that cannot is no failure.
        sync_file_range(fd_, static_cast<off_t>(writingOut_), static_cast<off_t>(upTo - writingOut_),
                        SYNC_FILE_RANGE_WRITE);
        writingOut_ = upTo;
    }
#endif
}

void ByteSink::flush() { writeOut(true); }

void ByteSink::returnLent() { writeOut(false); }

bool ByteSink::leadToCopy(std::int64_t at, std::uint64_t& lead) const {
    if (fd_ < 0 || !borrows() || !error_.empty()) return false;
    // The kernel copies through the page cache page by page: where a byte
    // would land at another place within its page, every page is taken
    // apart, and the copy measured slower than the buffers.
    if ((size_ - static_cast<std::uint64_t>(at)) % pageBytes_ != 0) return false;
    lead = (runBytes_ - size_ % runBytes_) % runBytes_;
    return true;
}

std::size_t ByteSink::readAhead(std::size_t unread, std::size_t most) const {
    if (fd_ < 0) return most;
    // Half the bytes that may be kept back past the end of a run, so that
    // records that come out a little shorter or longer still end past it.
    const std::uint64_t slack = keepBytes_ / 2;
    const std::uint64_t from = size_ + unread;
    if (from + most < slack) return most;
    const std::uint64_t upTo = (from + most - slack) / runBytes_ * runBytes_ + slack;
    if (upTo <= from || upTo - from < most / 2) return most;
    return static_cast<std::size_t>(upTo - from);
}

void ByteSink::writeOut(bool whole) {
    if (!borrows()) return;
    closeMade();
    if (pieces_.empty()) return;
    if (consumer_ != nullptr) return handOn();
    // Unless everything must go, the bytes past the end of the file's last
    // whole run, or else of its last whole page, stay behind, copied to the
    // front of the buffer. The page cache keeps a file in blocks of up to
    // a run's size, each as large as the write that makes it and its offset
    // allow: writes that start and end inside runs leave small blocks,
    // which made a large movie take about a fifth longer.
    std::uint8_t rest[2 * kPageBytes];
    std::size_t restBytes = 0;
    if (!whole && error_.empty()) {
        std::uint64_t total = 0;
        for (const iovec& piece : pieces_) total += piece.iov_len;
        std::uint64_t over = (written_ + total) % runBytes_;
        if (over > keepBytes_) over = (written_ + total) % pageBytes_;
        restBytes = static_cast<std::size_t>(std::min(over, total));
        for (std::size_t left = restBytes; left > 0;) {
            iovec& last = pieces_.back();
            const std::size_t take = std::min(left, last.iov_len);
            last.iov_len -= take;
            left -= take;
            std::memcpy(rest + left, static_cast<const std::uint8_t*>(last.iov_base) + last.iov_len, take);
            if (last.iov_len == 0) pieces_.pop_back();
        }
    }
    // One gathering write for every piece; a short one goes on where it
    // stopped.
    std::size_t first = 0;
    while (first < pieces_.size() && error_.empty()) {
        const ssize_t put = retryInterrupted(
            [&] { return ::writev(fd_, pieces_.data() + first, static_cast<int>(pieces_.size() - first)); });
        if (put <= 0) {
            failWithErrno(put);
            break;
        }
        written_ += static_cast<std::uint64_t>(put);
        auto left = static_cast<std::size_t>(put);
        while (first < pieces_.size() && left >= pieces_[first].iov_len) left -= pieces_[first++].iov_len;
        if (left > 0) {
            pieces_[first].iov_base = static_cast<std::uint8_t*>(pieces_[first].iov_base) + left;
            pieces_[first].iov_len -= left;
        }
    }
    pieces_.clear();
    lastLent_ = false;
    open_ = made_.get();
    tail_ = open_;
    if (error_.empty()) {
        std::memcpy(tail_, rest, restBytes);
        tail_ += restBytes;
    }
    startWriteOut();
    findSpare();
}

void ByteSink::handOn() {
    // Whatever the consumer does, the sink holds nothing lent afterwards.
    const auto forget = [this] {
        pieces_.clear();
        lastLent_ = false;
        open_ = made_.get();
        tail_ = open_;
        findSpare();
    };
    try {
        for (const iovec& piece : pieces_)
            consumer_->consume(static_cast<const std::uint8_t*>(piece.iov_base), piece.iov_len);
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

void ByteSink::failWithErrno(long result) {
    // A write that stores nothing without an error: nothing more fits.
    if (result == 0) errno = ENOSPC;
    errorNumber_ = errno;
    error_ = std::string("cannot write the new movie: ") + std::strerror(errno);
    storeRoom_ = 0;
    spare_ = 0;
}

std::vector<std::uint8_t> readWholeFile(int fd, std::int64_t size) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    readExactly(fd, bytes.data(), bytes.size(), 0, size);
    return bytes;
}

}  // namespace stagefit
