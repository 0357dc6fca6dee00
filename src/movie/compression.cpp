#include "movie/compression.h"

#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bitstream/bit_stream.h"

#if LZMA_VERSION < 50040000
#error "liblzma 5.4 or later is needed (LZMA_FILTER_LZMA1EXT)"
#endif

namespace stagefit {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The LZMA preset of a level (see kDefaultLevel).
std::uint32_t lzmaPreset(int level) {
    return level >= kDefaultLevel ? 6 : static_cast<std::uint32_t>(level - 1);
}
// zlib's window, which primes each piece of a large stream.
constexpr std::size_t kDeflateWindowBytes = std::size_t{1} << MAX_WBITS;
constexpr std::size_t kMinGrowth = std::size_t{64} << 10;
// The most that one byte of LZMA data can decode to. A long repeated match
// costs at least about 0.3 bits once every probability has settled, which
// gives about 7000 bytes per input byte; this bound leaves room to spare. It
// caps the dictionary that a hostile header could otherwise make the decoder
// allocate.
constexpr std::uint64_t kMaxLzmaExpansion = 32768;
constexpr std::uint32_t kMinLzmaDictionary = 4096;
// zlib and liblzma count each call's buffers in 32 bits.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// The compressed file is read through a buffer of this size, and the
// encoders write through one.
constexpr std::size_t kCodedBufferBytes = std::size_t{64} << 10;

std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void writeU32(std::uint8_t* p, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Sizes here are unsigned, and all of them far below 2^63.
std::string bytesText(std::uint64_t n) { return countOfBytes(static_cast<std::int64_t>(n)); }

// Messages shared by both decoders; sizes count the header too.
[[noreturn]] void failEndsEarly(const char* kind, std::uint64_t total, std::uint64_t expected) {
    throw CompressionError(std::string(kind) + " stream ends after " + bytesText(total) +
                           " of movie but FileLength gives " + std::to_string(expected));
}
[[noreturn]] void failTooLong(const char* kind, std::uint64_t expected) {
    throw CompressionError(std::string(kind) + " stream holds more than the " +
                           bytesText(expected) + " that FileLength gives");
}
[[noreturn]] void failCutShort(const char* kind, std::uint64_t total, std::uint64_t expected) {
    // Every byte of the movie came out, but not the end of the stream.
    if (total == expected)
        throw CompressionError(std::string(kind) + " stream is cut short after all " + bytesText(expected) +
                               " of movie that FileLength gives, before the stream's end");
    throw CompressionError(std::string(kind) + " stream is cut short: the data ends after " +
                           bytesText(total) + " of movie, of the " + std::to_string(expected) +
                           " that FileLength gives");
}
[[noreturn]] void failMemory(const std::string& what) { throw CompressionError("not enough memory " + what); }

ByteSource openInput(const CompressedInput& input) {
    if (input.data != nullptr) return ByteSource::ofMemory(input.data, static_cast<std::size_t>(input.size));
    return ByteSource::ofFile(input.fd, input.size, kCodedBufferBytes, input.stop);
}

// The next compressed bytes that `file` holds, read into its buffer when
// none are there: at most `most`; none at the end.
std::size_t fill(ByteSource& file, std::uint64_t most = UINT64_MAX) {
    if (file.bufferedBytes() == 0 && file.remaining() > 0 && most > 0) file.peek(1);
    return static_cast<std::size_t>(std::min<std::uint64_t>({file.bufferedBytes(), most, kMaxChunk}));
}

// ----- Handles, each with its owner.

// A zlib stream set up for inflate or deflate, ended by its owner.
class ZlibStream {
public:
    enum Kind { inflating, deflating };
    explicit ZlibStream(Kind kind) : kind_(kind) {}
    ~ZlibStream() { end(); }
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;
    // Whether the setup (inflateInit or deflateInit2 on `z`) succeeded.
    void setUp(int status, const char* what) {
        if (status == Z_MEM_ERROR) failMemory(what);
        if (status != Z_OK)
            throw CompressionError(std::string("zlib cannot set up ") + what + " (status " + std::to_string(status) + ")");
        live_ = true;
    }
    // The stream was set up elsewhere (inflateCopy).
    void owned() { live_ = true; }
    void end() {
        if (!live_) return;
        live_ = false;
        if (kind_ == inflating)
            inflateEnd(&z);
        else
            deflateEnd(&z);
    }
    z_stream z{};

private:
    Kind kind_;
    bool live_ = false;
};

// A liblzma coder, ended by its owner.
struct LzmaStream {
    LzmaStream() = default;
    ~LzmaStream() { lzma_end(&z); }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    lzma_stream z = LZMA_STREAM_INIT;
};

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using DeflateCompressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// ----- Decoding.

// The uncompressed movie size that FileLength gives, checked against what
// the tool can hold; the body to decode is that less the 8 header bytes.
std::uint64_t movieLength(const std::uint8_t* header) {
    const std::uint32_t length = readU32(header + 4);
    if (length < kSwfHeaderBytes)
        throw CompressionError("FileLength " + std::to_string(length) +
                               " is less than the 8-byte header");
    if (length > static_cast<std::uint64_t>(kMaxLoadSize))
        throw CompressionError("FileLength gives " + std::to_string(length) +
                               " bytes; movies of 2 GiB or more are not supported");
    return length;
}

// Whether an inflate that has taken all its input is inside the stream's
// closing Adler-32 checksum: a copy of it fed four more bytes then fails on
// the checksum (or, by chance, matches it), where one inside the data would
// decode them as data.
bool inZlibChecksum(z_stream& z) {
    ZlibStream copy(ZlibStream::inflating);
    if (inflateCopy(&copy.z, &z) != Z_OK) return false;
    copy.owned();
    std::uint8_t more[4] = {};
    std::uint8_t room[1];
    copy.z.next_in = more;
    copy.z.avail_in = sizeof more;
    copy.z.next_out = room;
    copy.z.avail_out = 0;
    const int status = inflate(&copy.z, Z_NO_FLUSH);
    return status == Z_STREAM_END || (status == Z_DATA_ERROR && copy.z.msg != nullptr &&
                                      std::string(copy.z.msg) == "incorrect data check");
}

// zlib itself decodes, so that a movie is taken exactly when zlib-based
// players take it: libdeflate accepts some streams that zlib rejects.
class ZlibDecoder final : public MovieDecoder {
public:
    ZlibDecoder(const std::uint8_t* header, std::uint64_t expected, ByteSource file)
        : MovieDecoder(header, expected), expected_(expected), file_(std::move(file)) {
        z_.setUp(inflateInit(&z_.z), "to decode the zlib stream");
    }

private:
    // One inflate call into [out, out + n); returns its status and counts
    // what it made in `made`.
    int step(std::uint8_t* out, std::size_t n, std::size_t& made) {
        const std::size_t give = fill(file_);
        z_.z.next_in = const_cast<Bytef*>(file_.buffered());
        z_.z.avail_in = static_cast<uInt>(give);
        z_.z.next_out = out;
        z_.z.avail_out = static_cast<uInt>(std::min(n, kMaxChunk));
        const uInt room = z_.z.avail_out;
        const int status = inflate(&z_.z, Z_NO_FLUSH);
        file_.skip(static_cast<std::int64_t>(give - z_.z.avail_in));
        made = room - z_.z.avail_out;
        done_ += made;
        return status;
    }

    // A status that stops the stream before its end.
    [[noreturn]] void fail(int status) {
        switch (status) {
            case Z_BUF_ERROR:  // no progress: all input is taken and the stream goes on
                if (done_ == expected_ && inZlibChecksum(z_.z))
                    throw CompressionError("zlib stream is cut short inside its 4-byte checksum, after all " +
                                           bytesText(expected_) + " of movie that FileLength gives");
                failCutShort("zlib", done_, expected_);
            case Z_STREAM_END:
                failEndsEarly("zlib", done_, expected_);
            case Z_MEM_ERROR:
                failMemory("to decode the zlib stream");
            case Z_NEED_DICT:
                throw CompressionError("zlib stream at offset 8 asks for a preset dictionary");
            default:
                throw CompressionError("zlib stream is corrupt at or before offset " +
                                       std::to_string(kSwfHeaderBytes + z_.z.total_in) + " (" +
                                       (z_.z.msg != nullptr ? z_.z.msg : "bad data") + ")");
        }
    }

    void decode(std::uint8_t* out, std::size_t n) override {
        while (n > 0) {
            std::size_t made = 0;
            const int status = step(out, n, made);
            out += made;
            n -= made;
            if (status == Z_OK || (status == Z_BUF_ERROR && file_.remaining() > 0)) continue;
            if (status != Z_STREAM_END || done_ < expected_) fail(status);
            ended_ = true;
        }
    }

    std::uint64_t finishStream() override {
        // One byte of room past the end tells a stream that goes on.
        while (!ended_) {
            std::uint8_t room[1];
            std::size_t made = 0;
            const int status = step(room, 1, made);
            if (made > 0) failTooLong("zlib", expected_);
            if (status == Z_STREAM_END) break;
            if (status == Z_OK || (status == Z_BUF_ERROR && file_.remaining() > 0)) continue;
            fail(status);
        }
        z_.end();
        return static_cast<std::uint64_t>(file_.remaining());
    }

    std::uint64_t expected_;
    std::uint64_t done_ = kSwfHeaderBytes;
    bool ended_ = false;
    ByteSource file_;
    ZlibStream z_{ZlibStream::inflating};
};

// The 5 property bytes: (pb * 5 + lp) * 9 + lc, then the dictionary size.
lzma_options_lzma readLzmaProperties(const std::uint8_t* p) {
    if (p[0] >= 9 * 5 * 5)
        throw CompressionError("LZMA properties at offset 12 are invalid (first byte " +
                               std::to_string(p[0]) + ")");
    lzma_options_lzma options{};
    options.lc = p[0] % 9u;
    options.lp = p[0] / 9u % 5u;
    options.pb = p[0] / 45u;
    options.dict_size = readU32(p + 1);
    // The format allows lc up to 8, but liblzma decodes only lc + lp <= 4.
    if (options.lc + options.lp > LZMA_LCLP_MAX)
        throw CompressionError("LZMA properties at offset 12 are not supported (lc " +
                               std::to_string(options.lc) + ", lp " + std::to_string(options.lp) +
                               ", pb " + std::to_string(options.pb) + ": lc + lp is more than 4)");
    return options;
}

void writeLzmaProperties(const lzma_options_lzma& options, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
    writeU32(p + 1, options.dict_size);
}

// A raw LZMA1 decoder set up for `filters`.
void setUpLzmaDecoder(LzmaStream& coder, const lzma_filter* filters, std::uint32_t dictionary) {
    const lzma_ret init = lzma_raw_decoder(&coder.z, filters);
    if (init == LZMA_MEM_ERROR)
        failMemory("to decode the LZMA stream (its dictionary is " + bytesText(dictionary) + ")");
    if (init != LZMA_OK)
        throw CompressionError("liblzma cannot set up its decoder (status " + std::to_string(init) + ")");
}

class LzmaDecoder final : public MovieDecoder {
public:
    LzmaDecoder(const std::uint8_t* header, std::uint64_t expected, const CompressedInput& input,
                ByteSource file)
        : MovieDecoder(header, expected), input_(input), expected_(expected), file_(std::move(file)) {
        const std::uint8_t* fields = file_.peek(kZwsHeaderBytes - kSwfHeaderBytes);
        dataLength_ = readU32(fields);
        const std::uint64_t available = static_cast<std::uint64_t>(input.size) - kZwsHeaderBytes;
        if (dataLength_ > available)
            throw CompressionError("compressed-length field at offset 8 gives " + bytesText(dataLength_) +
                                   " of LZMA data but only " + std::to_string(available) +
                                   " follow the header");
        declared_ = readLzmaProperties(fields + 4);
        file_.skip(kZwsHeaderBytes - kSwfHeaderBytes);
        left_ = dataLength_;
        after_ = available - dataLength_;

        // liblzma allocates the whole dictionary up front; one larger than
        // all that the data can decode to is never used.
        const std::uint64_t bodyLength = expected - kSwfHeaderBytes;
        decodable_ = std::max<std::uint64_t>(kMinLzmaDictionary, dataLength_ * kMaxLzmaExpansion);
        const std::uint64_t needed = std::max<std::uint64_t>(kMinLzmaDictionary, bodyLength);
        options_ = declared_;
        options_.dict_size =
            static_cast<std::uint32_t>(std::min({std::uint64_t{declared_.dict_size}, decodable_, needed}));
        // Known size with the end marker optional: real movies end with the
        // marker, and the size stops a stream without one.
        options_.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(options_, bodyLength);
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
        setUpLzmaDecoder(coder_, filters, options_.dict_size);
    }

private:
    // One lzma_code call into [out, out + n): LZMA_BUF_ERROR when it can
    // make no progress for want of data.
    lzma_ret step(std::uint8_t* out, std::size_t n, std::size_t& made) {
        const std::size_t give = fill(file_, left_);
        coder_.z.next_in = file_.buffered();
        coder_.z.avail_in = give;
        coder_.z.next_out = out;
        coder_.z.avail_out = std::min(n, kMaxChunk);
        const std::size_t room = coder_.z.avail_out;
        lzma_ret status = lzma_code(&coder_.z, LZMA_RUN);
        const std::size_t taken = give - coder_.z.avail_in;
        file_.skip(static_cast<std::int64_t>(taken));
        left_ -= taken;
        made = room - coder_.z.avail_out;
        done_ += made;
        if (status == LZMA_OK && taken == 0 && made == 0 && left_ == 0) status = LZMA_BUF_ERROR;
        return status;
    }

    [[noreturn]] void fail(lzma_ret status) {
        switch (status) {
            case LZMA_BUF_ERROR:
                // Every byte is there, and the end marker begun: it is cut.
                if (done_ == expected_)
                    throw CompressionError("LZMA stream is cut short inside its end marker, after all " +
                                           bytesText(expected_) + " of movie that FileLength gives");
                failCutShort("LZMA", done_, expected_);
            case LZMA_STREAM_END:
                failEndsEarly("LZMA", done_, expected_);
            case LZMA_MEM_ERROR:
                failMemory("to decode the LZMA stream");
            default:
                diagnose();
        }
    }

    // Either the stream is corrupt or its end marker is not where
    // FileLength puts it: decoding again without a size tells which.
    [[noreturn]] void diagnose() {
        const std::uint64_t failedAt = kZwsHeaderBytes + (dataLength_ - left_);
        const std::uint64_t bodyLength = expected_ - kSwfHeaderBytes;
        lzma_options_lzma unsized = options_;
        unsized.dict_size =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(declared_.dict_size, decodable_));
        lzma_set_ext_size(unsized, UINT64_MAX);
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &unsized}, {LZMA_VLI_UNKNOWN, nullptr}};
        LzmaStream probe;
        setUpLzmaDecoder(probe, filters, unsized.dict_size);
        ByteSource file = openInput(input_);
        file.skip(kZwsHeaderBytes);
        std::uint64_t left = dataLength_;
        Bytes scratch(kMinGrowth);
        lzma_ret status = LZMA_OK;
        while (status == LZMA_OK && probe.z.total_out <= bodyLength) {
            // A few KiB of data may decode to GiB: the stop is asked at each
            // piece of output.
            stopIfAsked(input_.stop);
            const std::size_t give = fill(file, left);
            probe.z.next_in = file.buffered();
            probe.z.avail_in = give;
            probe.z.next_out = scratch.data();
            probe.z.avail_out = scratch.size();
            status = lzma_code(&probe.z, LZMA_RUN);
            const std::size_t taken = give - probe.z.avail_in;
            file.skip(static_cast<std::int64_t>(taken));
            left -= taken;
            if (status == LZMA_OK && taken == 0 && probe.z.avail_out == scratch.size() && left == 0) break;
        }
        if (probe.z.total_out > bodyLength) failTooLong("LZMA", expected_);
        if (status == LZMA_STREAM_END) failEndsEarly("LZMA", kSwfHeaderBytes + probe.z.total_out, expected_);
        throw CompressionError("LZMA stream is corrupt at or before offset " + std::to_string(failedAt));
    }

    void decode(std::uint8_t* out, std::size_t n) override {
        while (n > 0) {
            std::size_t made = 0;
            const lzma_ret status = step(out, n, made);
            out += made;
            n -= made;
            if (status == LZMA_OK) continue;
            if (status != LZMA_STREAM_END || done_ < expected_) fail(status);
            ended_ = true;
        }
    }

    std::uint64_t finishStream() override {
        while (!ended_) {
            std::uint8_t room[1];
            std::size_t made = 0;
            const lzma_ret status = step(room, 1, made);
            if (made > 0) failTooLong("LZMA", expected_);
            if (status == LZMA_STREAM_END) break;
            if (status != LZMA_OK) fail(status);
        }
        lzma_end(&coder_.z);
        return after_ + left_;
    }

    CompressedInput input_;
    std::uint64_t expected_;
    ByteSource file_;
    std::uint32_t dataLength_ = 0;
    std::uint64_t left_ = 0;   // LZMA data not yet taken
    std::uint64_t after_ = 0;  // bytes after the compressed length
    std::uint64_t decodable_ = 0;
    std::uint64_t done_ = kSwfHeaderBytes;
    bool ended_ = false;
    lzma_options_lzma declared_{};
    lzma_options_lzma options_{};
    LzmaStream coder_;
};

// ----- Encoding.

// One piece of a large zlib stream (see kDeflatePieceBytes): what it is
// made of, and once made, its raw deflate data. Shared by the encoder that
// made it and the queue of the workers, so that either may go first.
struct Piece {
    enum State { waiting, making, made, dropped };
    Bytes window;  // the bytes of the movie just before it, at most 32 KiB
    Bytes data;    // its bytes of the movie
    int level = kDefaultLevel;
    bool last = false;  // ends the stream
    std::atomic<int> state{waiting};
    // Set by whoever made it, before `state` says made.
    Bytes packed;
    uLong adler = 0;  // Adler-32 of `data` alone
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable madeNow;

    // Takes the piece to make it, unless someone has.
    bool claim() {
        int expected = waiting;
        return state.compare_exchange_strong(expected, making);
    }

    // Raw deflate data that ends on a byte (a sync flush), or ends the
    // stream; primed with `window`, so that it refers back as one stream
    // would. Never throws: a failure is kept for the encoder.
    void make() noexcept {
        try {
            ZlibStream z(ZlibStream::deflating);
            z.setUp(deflateInit2(&z.z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
                    "to compress the movie with zlib");
            if (!window.empty() &&
                deflateSetDictionary(&z.z, window.data(), static_cast<uInt>(window.size())) != Z_OK)
                throw CompressionError("zlib cannot prime a piece of the movie");
            const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
            // The bound plus the sync flush's empty block; grown if ever short.
            packed.resize(deflateBound(&z.z, static_cast<uLong>(data.size())) + 16);
            z.z.next_in = data.data();
            z.z.avail_in = static_cast<uInt>(data.size());
            std::size_t used = 0;
            for (;;) {
                z.z.next_out = packed.data() + used;
                z.z.avail_out = static_cast<uInt>(packed.size() - used);
                const int status = deflate(&z.z, flush);
                if (status == Z_STREAM_ERROR)
                    throw CompressionError("zlib cannot compress the movie (status " + std::to_string(status) + ")");
                used = packed.size() - z.z.avail_out;
                if (z.z.avail_out != 0 && (flush != Z_FINISH || status == Z_STREAM_END)) break;
                packed.resize(packed.size() + kCodedBufferBytes);
            }
            packed.resize(used);
            adler = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(lock);
        state = made;
        madeNow.notify_all();
    }

    void waitMade() {
        std::unique_lock<std::mutex> hold(lock);
        madeNow.wait(hold, [this] { return state == made; });
    }
};

}  // namespace

struct PieceWorkers::Shared {
    unsigned threads = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Piece>> queue;
    std::vector<std::thread> running;
    bool started = false;
    bool ending = false;

    // Best effort: a thread that cannot start leaves its pieces to the
    // encoders.
    void startOnce() {
        if (started) return;
        started = true;
        try {
            running.reserve(threads);
            for (unsigned k = 0; k < threads; ++k) running.emplace_back([this] { work(); });
        } catch (...) {
        }
    }

    void work() {
        for (;;) {
            std::shared_ptr<Piece> piece;
            {
                std::unique_lock<std::mutex> hold(lock);
                wake.wait(hold, [this] { return ending || !queue.empty(); });
                if (ending) return;
                piece = std::move(queue.front());
                queue.pop_front();
            }
            if (piece->claim()) piece->make();
        }
    }
};

PieceWorkers::PieceWorkers(unsigned threads) : shared_(std::make_unique<Shared>()) { shared_->threads = threads; }

PieceWorkers::~PieceWorkers() {
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->ending = true;
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
    for (std::thread& thread : shared_->running) thread.join();
}

// The pieces of one stream in the order they go out: each offered to the
// workers as it is made, at most a few in hand, so that memory stays within
// a few pieces per thread.
class PieceQueue {
public:
    PieceQueue(PieceWorkers* workers, int level, ByteSink& out, StopQuery stop)
        : shared_(workers != nullptr ? workers->shared_.get() : nullptr), level_(level), out_(out), stop_(stop),
          most_(2 * (shared_ != nullptr ? std::size_t{shared_->threads} + 1 : 1)) {}
    ~PieceQueue() {
        // Pieces that no worker has begun are not made at all.
        for (const std::shared_ptr<Piece>& piece : pending_) {
            int expected = Piece::waiting;
            piece->state.compare_exchange_strong(expected, Piece::dropped);
        }
    }
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    // The next piece: `data`, primed with the end of the one before.
    void add(Bytes data, bool last) {
        auto piece = std::make_shared<Piece>();
        // Every piece but the last is whole, far longer than the window.
        if (!last && data.size() < kDeflateWindowBytes) throw std::logic_error("a short piece before the last");
        piece->window = std::move(window_);
        if (!last) window_.assign(data.end() - static_cast<std::ptrdiff_t>(kDeflateWindowBytes), data.end());
        piece->data = std::move(data);
        piece->level = level_;
        piece->last = last;
        pending_.push_back(piece);
        if (shared_ != nullptr && shared_->threads > 0) {
            {
                const std::lock_guard<std::mutex> hold(shared_->lock);
                shared_->startOnce();
                shared_->queue.push_back(piece);
            }
            shared_->wake.notify_one();
        }
        // Out in order what is made; the oldest taken back when too many wait.
        while (!pending_.empty() && (pending_.front()->state == Piece::made || pending_.size() > most_)) writeOldest();
    }

    // Every piece out; returns the Adler-32 of the whole body.
    uLong finish() {
        while (!pending_.empty()) writeOldest();
        return adler_;
    }

private:
    void writeOldest() {
        const std::shared_ptr<Piece> piece = std::move(pending_.front());
        pending_.pop_front();
        stopIfAsked(stop_);
        if (piece->claim()) {
            piece->make();
        } else {
            // A thread makes it. Meanwhile this thread makes the newest of
            // the pieces that no thread has begun, as the threads take the
            // oldest first: it works instead of waiting, and one thread
            // beside it puts two cores to work.
            for (auto other = pending_.rbegin(); other != pending_.rend() && piece->state != Piece::made; ++other) {
                stopIfAsked(stop_);
                if ((*other)->claim()) (*other)->make();
            }
            piece->waitMade();
        }
        if (piece->failure) std::rethrow_exception(piece->failure);
        out_.write(piece->packed.data(), piece->packed.size());
        adler_ = adler32_combine(adler_, piece->adler, static_cast<z_off_t>(piece->data.size()));
    }

    PieceWorkers::Shared* shared_;
    int level_;
    ByteSink& out_;
    StopQuery stop_;
    std::size_t most_;
    std::deque<std::shared_ptr<Piece>> pending_;
    Bytes window_;
    uLong adler_ = adler32(0, nullptr, 0);
};

namespace {

class ZlibEncoder final : public MovieEncoder {
public:
    ZlibEncoder(ByteSink& out, const EncodeSettings& settings)
        : MovieEncoder(out, settings), workers_(settings.workers) {}

private:
    // A movie too large to hold: the zlib header now, then the body in
    // pieces.
    void start(std::uint64_t, bool whole) override {
        if (whole) return;
        // The header libdeflate writes for the level, so that a movie's
        // header names its level alike on both paths: deflate, a 32 KiB
        // window, the level's class, and the check bits.
        const unsigned levelClass = level_ < 2 ? 0 : level_ < 6 ? 1 : level_ < 8 ? 2 : 3;
        unsigned header = 0x7800 | levelClass << 6;
        header += 31 - header % 31;
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
        out_.write(bytes, sizeof bytes);
        pieces_ = std::make_unique<PieceQueue>(workers_, level_, out_, stop_);
        piece_.reserve(kDeflatePieceBytes);
    }

    void encode(const std::uint8_t* data, std::size_t n) override {
        while (n > 0) {
            const std::size_t take = std::min(n, kDeflatePieceBytes - piece_.size());
            piece_.insert(piece_.end(), data, data + take);
            data += take;
            n -= take;
            if (piece_.size() == kDeflatePieceBytes) {
                Bytes full;
                full.reserve(kDeflatePieceBytes);
                full.swap(piece_);
                pieces_->add(std::move(full), false);
            }
        }
    }

    // The last piece, of what is left (nothing, when the body is whole
    // pieces: an empty last block), and the Adler-32 of the body.
    void finishStream() override {
        pieces_->add(std::move(piece_), true);
        const uLong adler = pieces_->finish();
        pieces_.reset();
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                       static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
        out_.write(bytes, sizeof bytes);
    }

    // One zlib stream made by libdeflate at once.
    void finishHeld() override {
        const DeflateCompressor compressor(libdeflate_alloc_compressor(level_));
        if (compressor == nullptr) failMemory("to compress the movie with libdeflate");
        // Left uninitialised: only the pages written are taken.
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), held_.size());
        const std::unique_ptr<std::uint8_t[]> packed(new std::uint8_t[bound]);
        const std::size_t n =
            libdeflate_zlib_compress(compressor.get(), held_.data(), held_.size(), packed.get(), bound);
        if (n == 0) throw CompressionError("libdeflate cannot compress the movie");
        out_.write(packed.get(), n);
    }

    PieceWorkers* workers_;
    std::unique_ptr<PieceQueue> pieces_;
    Bytes piece_;
};

class LzmaEncoder final : public MovieEncoder {
public:
    LzmaEncoder(ByteSink& out, const EncodeSettings& settings) : MovieEncoder(out, settings) {}

private:
    // The dictionary: the movie's size where it is held whole, at most
    // kMaxLzmaDictionary, so that the encoder's memory follows the movie.
    void start(std::uint64_t heldBytes, bool whole) override {
        lzma_options_lzma options{};
        if (lzma_lzma_preset(&options, lzmaPreset(level_)))
            throw CompressionError("liblzma lacks preset " + std::to_string(lzmaPreset(level_)));
        const std::uint64_t wanted = whole ? heldBytes : kMaxLzmaDictionary;
        options.dict_size = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(wanted, kMinLzmaDictionary, std::min(options.dict_size, kMaxLzmaDictionary)));
        // LZMA_FILTER_LZMA1 always ends the data with the end-of-payload marker.
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret init = lzma_raw_encoder(&coder_.z, filters);
        if (init == LZMA_MEM_ERROR)
            failMemory("to compress the movie with LZMA (a dictionary of " + bytesText(options.dict_size) + ")");
        if (init != LZMA_OK)
            throw CompressionError("liblzma cannot set up its encoder (status " + std::to_string(init) + ")");
        buffer_.reset(new std::uint8_t[kCodedBufferBytes]);
        // The compressed length, written at the end, and the properties.
        std::uint8_t fields[kZwsHeaderBytes - kSwfHeaderBytes] = {};
        writeLzmaProperties(options, fields + 4);
        out_.write(fields, sizeof fields);
    }

    // `n` bytes, then `action`: in pieces of kCodePieceBytes, the stop asked
    // before each. LZMA_RUN encodes only what has its full look-ahead in the
    // buffer, however the bytes come, so the pieces give the bytes one call
    // would.
    void code(const std::uint8_t* data, std::size_t n, lzma_action action) {
        do {
            const std::size_t give = std::min(n, kCodePieceBytes);
            const lzma_action now = give == n ? action : LZMA_RUN;
            stopIfAsked(stop_);
            coder_.z.next_in = data;
            coder_.z.avail_in = give;
            lzma_ret status = LZMA_OK;
            do {
                coder_.z.next_out = buffer_.get();
                coder_.z.avail_out = kCodedBufferBytes;
                status = lzma_code(&coder_.z, now);
                if (status == LZMA_MEM_ERROR) failMemory("to compress the movie with LZMA");
                if (status != LZMA_OK && status != LZMA_STREAM_END)
                    throw CompressionError("liblzma cannot compress the movie (status " + std::to_string(status) +
                                           ")");
                out_.write(buffer_.get(), kCodedBufferBytes - coder_.z.avail_out);
            } while (coder_.z.avail_in > 0 || coder_.z.avail_out == 0 ||
                     (now == LZMA_FINISH && status != LZMA_STREAM_END));
            data += give;
            n -= give;
        } while (n > 0);
    }

    void encode(const std::uint8_t* data, std::size_t n) override { code(data, n, LZMA_RUN); }

    void finishStream() override {
        code(nullptr, 0, LZMA_FINISH);
        const std::uint64_t dataLength = coder_.z.total_out;
        lzma_end(&coder_.z);
        if (dataLength > UINT32_MAX)
            throw CompressionError("the LZMA data would be " + bytesText(dataLength) +
                                   ", more than the compressed-length field can hold");
        std::uint8_t length[4];
        writeU32(length, static_cast<std::uint32_t>(dataLength));
        out_.patch(kSwfHeaderBytes, length, sizeof length);
    }

    void finishHeld() override {
        encode(held_.data(), held_.size());
        finishStream();
    }

    LzmaStream coder_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace

MovieDecoder::MovieDecoder(const std::uint8_t* header, std::uint64_t expected) : expected_(expected) {
    std::copy_n(header, kSwfHeaderBytes, header_);
}

void MovieDecoder::produce(std::uint8_t* out, std::size_t n) {
    if (n > expected_ - produced_) throw std::logic_error("movie decoder asked for bytes past the movie's end");
    while (n > 0 && produced_ < kSwfHeaderBytes) {
        *out++ = header_[produced_++];
        --n;
    }
    if (n > 0) {
        decode(out, n);
        produced_ += n;
    }
    // The stream must end with the movie: said before the last bytes are
    // used. A FileLength of 8 is a movie of its header alone, whose stream
    // must still be whole and hold nothing.
    if (produced_ == expected_ && !streamChecked_) {
        streamChecked_ = true;
        after_ = finishStream();
    }
}

std::unique_ptr<MovieDecoder> openMovieDecoder(const CompressedInput& input) {
    if (input.size < static_cast<std::int64_t>(kSwfHeaderBytes))
        throw CompressionError("file is " + bytesText(static_cast<std::uint64_t>(std::max<std::int64_t>(input.size, 0))) +
                               ", too short for an SWF header");
    ByteSource file = openInput(input);
    std::uint8_t header[kSwfHeaderBytes];
    std::copy_n(file.peek(kSwfHeaderBytes), kSwfHeaderBytes, header);
    const Compression compression = compressionOf(header, kSwfHeaderBytes);
    if (compression == Compression::none) throw std::logic_error("a movie decoder for an uncompressed movie");
    if (compression == Compression::lzma && input.size < static_cast<std::int64_t>(kZwsHeaderBytes))
        throw CompressionError("file is " + bytesText(static_cast<std::uint64_t>(input.size)) +
                               ", too short for an LZMA-compressed SWF header (17 bytes)");
    const std::uint64_t expected = movieLength(header);
    file.skip(kSwfHeaderBytes);
    if (compression == Compression::zlib) return std::make_unique<ZlibDecoder>(header, expected, std::move(file));
    return std::make_unique<LzmaDecoder>(header, expected, input, std::move(file));
}

void MovieEncoder::consume(const std::uint8_t* data, std::size_t n) {
    // The header goes as it is.
    if (taken_ < kSwfHeaderBytes) {
        const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(n, kSwfHeaderBytes - taken_));
        out_.write(data, head);
        taken_ += head;
        data += head;
        n -= head;
    }
    if (n == 0) return;
    taken_ += n;
    if (!started_) {
        if (held_.size() + n <= wholeBytes_) {
            // Reserved whole at once: pages are taken only as they are
            // written, and the bytes are never copied to a larger buffer.
            if (held_.capacity() < held_.size() + n) held_.reserve(wholeBytes_);
            held_.insert(held_.end(), data, data + n);
            return;
        }
        // Too long to hold: compressed as it comes, the held bytes first.
        started_ = true;
        start(held_.size(), false);
        encode(held_.data(), held_.size());
        Bytes().swap(held_);
    }
    encode(data, n);
}

void MovieEncoder::patch(std::uint64_t at, const std::uint8_t* data, std::size_t n) {
    if (at + n > kSwfHeaderBytes) throw std::logic_error("movie encoder asked to patch compressed bytes");
    out_.patch(at, data, n);
}

void MovieEncoder::finish() {
    if (taken_ < kSwfHeaderBytes) throw CompressionError("movie is " + bytesText(taken_) + ", too short for an SWF header");
    if (started_) return finishStream();
    started_ = true;
    start(held_.size(), true);
    finishHeld();
    Bytes().swap(held_);
}

std::unique_ptr<MovieEncoder> openMovieEncoder(Compression compression, ByteSink& out,
                                               const EncodeSettings& settings) {
    if (settings.level < kMinLevel || settings.level > kMaxLevel)
        throw std::invalid_argument("compression level " + std::to_string(settings.level) + " is not 1 to 9");
    if (compression == Compression::zlib) return std::make_unique<ZlibEncoder>(out, settings);
    if (compression == Compression::lzma) return std::make_unique<LzmaEncoder>(out, settings);
    throw std::logic_error("a movie encoder for an uncompressed movie");
}

Compression compressionOf(const std::uint8_t* first, std::size_t n) {
    if (n < 3 || first[1] != 'W' || first[2] != 'S') return Compression::none;
    if (first[0] == 'C') return Compression::zlib;
    if (first[0] == 'Z') return Compression::lzma;
    return Compression::none;
}

Compression compressionOf(const Bytes& file) { return compressionOf(file.data(), file.size()); }

const char* compressionName(Compression compression) {
    switch (compression) {
        case Compression::zlib:
            return "zlib";
        case Compression::lzma:
            return "LZMA";
        case Compression::none:
            break;
    }
    return "";
}

DecompressedMovie decodeWhole(MovieDecoder& decoder, StopQuery stop) {
    // Memory grows by half at a time with what is actually decoded, never
    // with what FileLength merely claims; a movie small enough to be held
    // whole gets its room at once (reserved, so untouched until decoded).
    const std::uint64_t expected = decoder.movieLength();
    Bytes movie;
    if (expected <= kWholeMovieBytes) movie.reserve(static_cast<std::size_t>(expected));
    while (movie.size() < expected) {
        const std::size_t used = movie.size();
        const std::size_t next = static_cast<std::size_t>(
            std::min<std::uint64_t>(expected, used + std::max(used / 2, kMinGrowth)));
        movie.resize(next);
        for (std::size_t at = used; at < next;) {
            stopIfAsked(stop);
            const std::size_t piece = std::min(next - at, kCodePieceBytes);
            decoder.produce(movie.data() + at, piece);
            at += piece;
        }
    }
    return {std::move(movie), static_cast<std::size_t>(decoder.bytesAfterStream())};
}

DecompressedMovie decompressMovie(const Bytes& file) {
    if (compressionOf(file) == Compression::none) return {file, 0};
    const std::unique_ptr<MovieDecoder> decoder =
        openMovieDecoder({-1, file.data(), static_cast<std::int64_t>(file.size())});
    return decodeWhole(*decoder);
}

Bytes compressMovie(const Bytes& movie, const EncodeSettings& settings) {
    const Compression compression = compressionOf(movie);
    if (compression == Compression::none) return movie;
    if (movie.size() < kSwfHeaderBytes)
        throw CompressionError("movie is " + bytesText(movie.size()) + ", too short for an SWF header");
    Bytes out;
    ByteSink sink = ByteSink::toMemory(out);
    const std::unique_ptr<MovieEncoder> encoder = openMovieEncoder(compression, sink, settings);
    encoder->consume(movie.data(), movie.size());
    encoder->finish();
    sink.finish();
    return out;
}

}  // namespace stagefit
