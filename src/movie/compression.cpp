#include "movie/compression.h"

#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

#include "bitstream/bit_stream.h"

#if LZMA_VERSION < 50040000
#error "liblzma 5.4 or later is needed (LZMA_FILTER_LZMA1EXT)"
#endif

namespace stagefit {

namespace {

using Bytes = std::vector<std::uint8_t>;

// libdeflate's level for movies held whole, and zlib's for the others: on
// the real movies at hand libdeflate gives fewer bytes in all than zlib's
// level 9, in less than half the time; zlib streams.
constexpr int kDeflateLevel = 9;
constexpr std::uint32_t kLzmaPreset = 6;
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

class ZlibEncoder final : public MovieEncoder {
public:
    ZlibEncoder(ByteSink& out, std::size_t wholeBytes, StopQuery stop) : MovieEncoder(out, wholeBytes, stop) {}

private:
    void start(std::uint64_t, bool whole) override {
        if (whole) return;
        z_.setUp(deflateInit2(&z_.z, kDeflateLevel, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
                 "to compress the movie with zlib");
        buffer_.reset(new std::uint8_t[kCodedBufferBytes]);
    }

    void deflateSome(const std::uint8_t* data, std::size_t n, int flush) {
        do {
            const std::size_t give = std::min(n, kMaxChunk);
            z_.z.next_in = const_cast<Bytef*>(data);
            z_.z.avail_in = static_cast<uInt>(give);
            const int last = give == n ? flush : Z_NO_FLUSH;
            int status = Z_OK;
            do {
                z_.z.next_out = buffer_.get();
                z_.z.avail_out = static_cast<uInt>(kCodedBufferBytes);
                status = deflate(&z_.z, last);
                if (status == Z_STREAM_ERROR)
                    throw CompressionError("zlib cannot compress the movie (status " + std::to_string(status) + ")");
                out_.write(buffer_.get(), kCodedBufferBytes - z_.z.avail_out);
            } while (z_.z.avail_out == 0 || (last == Z_FINISH && status != Z_STREAM_END));
            data += give;
            n -= give;
        } while (n > 0);
    }

    void encode(const std::uint8_t* data, std::size_t n) override { deflateSome(data, n, Z_NO_FLUSH); }

    void finishStream() override {
        deflateSome(nullptr, 0, Z_FINISH);
        z_.end();
    }

    // One zlib stream made by libdeflate at once.
    void finishHeld() override {
        const DeflateCompressor compressor(libdeflate_alloc_compressor(kDeflateLevel));
        if (compressor == nullptr) failMemory("to compress the movie with libdeflate");
        // Left uninitialised: only the pages written are taken.
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), held_.size());
        const std::unique_ptr<std::uint8_t[]> packed(new std::uint8_t[bound]);
        const std::size_t n =
            libdeflate_zlib_compress(compressor.get(), held_.data(), held_.size(), packed.get(), bound);
        if (n == 0) throw CompressionError("libdeflate cannot compress the movie");
        out_.write(packed.get(), n);
    }

    ZlibStream z_{ZlibStream::deflating};
    std::unique_ptr<std::uint8_t[]> buffer_;
};

class LzmaEncoder final : public MovieEncoder {
public:
    LzmaEncoder(ByteSink& out, std::size_t wholeBytes, StopQuery stop) : MovieEncoder(out, wholeBytes, stop) {}

private:
    // The dictionary: the movie's size where it is held whole, at most
    // kMaxLzmaDictionary, so that the encoder's memory follows the movie.
    void start(std::uint64_t heldBytes, bool whole) override {
        lzma_options_lzma options{};
        if (lzma_lzma_preset(&options, kLzmaPreset)) throw CompressionError("liblzma lacks preset 6");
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

std::unique_ptr<MovieEncoder> openMovieEncoder(Compression compression, ByteSink& out, std::size_t wholeBytes,
                                               StopQuery stop) {
    if (compression == Compression::zlib) return std::make_unique<ZlibEncoder>(out, wholeBytes, stop);
    if (compression == Compression::lzma) return std::make_unique<LzmaEncoder>(out, wholeBytes, stop);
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

Bytes compressMovie(const Bytes& movie, std::size_t wholeBytes) {
    const Compression compression = compressionOf(movie);
    if (compression == Compression::none) return movie;
    if (movie.size() < kSwfHeaderBytes)
        throw CompressionError("movie is " + bytesText(movie.size()) + ", too short for an SWF header");
    Bytes out;
    ByteSink sink = ByteSink::toMemory(out);
    const std::unique_ptr<MovieEncoder> encoder = openMovieEncoder(compression, sink, wholeBytes);
    encoder->consume(movie.data(), movie.size());
    encoder->finish();
    sink.finish();
    return out;
}

}  // namespace stagefit
