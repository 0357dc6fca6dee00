#include "movie/compression.h"

#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>

#include "bitstream/bit_stream.h"

#if LZMA_VERSION < 50040000
#error "liblzma 5.4 or later is needed (LZMA_FILTER_LZMA1EXT)"
#endif

namespace stagefit {

namespace {

using Bytes = std::vector<std::uint8_t>;

// libdeflate's level for CWS output: on the real movies at hand it gives
// fewer bytes in all than zlib's level 9, in less than half the time.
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

std::uint32_t readU32(const Bytes& data, std::size_t at) {
    return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
           std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
}

void writeU32(Bytes& data, std::size_t at, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k) data[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

std::string bytesText(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The uncompressed movie size that FileLength gives, checked against what
// the tool can hold; the body to decode is that less the 8 header bytes.
std::uint64_t movieLength(const Bytes& file) {
    const std::uint32_t length = readU32(file, 4);
    if (length < kSwfHeaderBytes)
        throw CompressionError("FileLength " + std::to_string(length) +
                               " is less than the 8-byte header");
    if (length > static_cast<std::uint64_t>(kMaxLoadSize))
        throw CompressionError("FileLength gives " + std::to_string(length) +
                               " bytes; movies of 2 GiB or more are not supported");
    return length;
}

// Output space for a coder: `out` holds `used` bytes and grows by half its
// size (at least 64 KiB) up to `limit`, so memory follows the data that is
// actually produced. Returns the room now free after `used`.
std::size_t makeRoom(Bytes& out, std::size_t used, std::size_t limit) {
    if (used == out.size() && out.size() < limit) {
        const std::size_t next = std::min(limit, out.size() + std::max(out.size() / 2, kMinGrowth));
        out.reserve(next);
        out.resize(next);
    }
    return std::min(out.size() - used, kMaxChunk);
}

// The decoded movie begins with the file's 8 header bytes.
Bytes startMovie(const Bytes& file, std::size_t compressedLength, std::uint64_t expected) {
    Bytes movie(file.begin(), file.begin() + kSwfHeaderBytes);
    const std::size_t guess = compressedLength * 4 + kMinGrowth;
    movie.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, guess)));
    return movie;
}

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
    throw CompressionError(std::string(kind) + " stream is cut short: the data ends after " +
                           bytesText(total) + " of movie, of the " + std::to_string(expected) +
                           " that FileLength gives");
}

// Whether an inflate that has taken all its input is inside the stream's
// closing Adler-32 checksum: a copy of it fed four more bytes then fails on
// the checksum (or, by chance, matches it), where one inside the data would
// decode them as data.
bool inZlibChecksum(z_stream& z) {
    z_stream copy{};
    if (inflateCopy(&copy, &z) != Z_OK) return false;
    std::uint8_t more[4] = {};
    std::uint8_t room[1];
    copy.next_in = more;
    copy.avail_in = sizeof more;
    copy.next_out = room;
    copy.avail_out = 0;
    const int status = inflate(&copy, Z_NO_FLUSH);
    const bool checksum = status == Z_STREAM_END ||
                          (status == Z_DATA_ERROR && copy.msg != nullptr &&
                           std::string(copy.msg) == "incorrect data check");
    inflateEnd(&copy);
    return checksum;
}

DecompressedMovie inflateMovie(const Bytes& file) {
    // zlib itself decodes, so that a movie is taken exactly when zlib-based
    // players take it: libdeflate accepts some streams that zlib rejects.
    const std::uint64_t expected = movieLength(file);
    const std::size_t inputLength = file.size() - kSwfHeaderBytes;
    // One byte of room past the expected end tells a stream that goes on.
    const std::size_t limit = static_cast<std::size_t>(expected) + 1;
    Bytes movie = startMovie(file, inputLength, expected);

    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    std::size_t used = kSwfHeaderBytes;
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status == Z_OK && used < limit) {
        const std::size_t room = makeRoom(movie, used, limit);
        const std::size_t give = std::min(inputLength - consumed, kMaxChunk);
        z.next_in = const_cast<Bytef*>(file.data() + kSwfHeaderBytes + consumed);
        z.avail_in = static_cast<uInt>(give);
        z.next_out = movie.data() + used;
        z.avail_out = static_cast<uInt>(room);
        status = inflate(&z, Z_NO_FLUSH);
        consumed += give - z.avail_in;
        used += room - z.avail_out;
    }
    const std::string zlibMessage = z.msg != nullptr ? z.msg : "bad data";
    const bool inChecksum = status == Z_BUF_ERROR && used == expected && inZlibChecksum(z);
    inflateEnd(&z);

    switch (status) {
        case Z_STREAM_END:
            break;
        case Z_OK:
            failTooLong("zlib", expected);
        case Z_BUF_ERROR:  // no progress: all input is taken and the stream goes on
            if (inChecksum)
                throw CompressionError("zlib stream is cut short inside its 4-byte checksum, after all " +
                                       bytesText(expected) + " of movie that FileLength gives");
            failCutShort("zlib", used, expected);
        case Z_MEM_ERROR:
            throw std::bad_alloc();
        case Z_NEED_DICT:
            throw CompressionError("zlib stream at offset 8 asks for a preset dictionary");
        default:
            throw CompressionError("zlib stream is corrupt at or before offset " +
                                   std::to_string(kSwfHeaderBytes + consumed) + " (" +
                                   zlibMessage + ")");
    }
    if (used > expected) failTooLong("zlib", expected);
    if (used < expected) failEndsEarly("zlib", used, expected);
    movie.resize(used);
    return {std::move(movie), inputLength - consumed};
}

// The 5 property bytes: (pb * 5 + lp) * 9 + lc, then the dictionary size.
lzma_options_lzma readLzmaProperties(const std::uint8_t* p) {
    if (p[0] >= 9 * 5 * 5)
        throw CompressionError("LZMA properties at offset 12 are invalid (first byte " +
                               std::to_string(p[0]) + ")");
    lzma_options_lzma options{};
    options.lc = p[0] % 9u;
    options.lp = p[0] / 9u % 5u;
    options.pb = p[0] / 45u;
    options.dict_size = std::uint32_t{p[1]} | std::uint32_t{p[2]} << 8 |
                        std::uint32_t{p[3]} << 16 | std::uint32_t{p[4]} << 24;
    // The format allows lc up to 8, but liblzma decodes only lc + lp <= 4.
    if (options.lc + options.lp > LZMA_LCLP_MAX)
        throw CompressionError("LZMA properties at offset 12 are not supported (lc " +
                               std::to_string(options.lc) + ", lp " + std::to_string(options.lp) +
                               ", pb " + std::to_string(options.pb) + ": lc + lp is more than 4)");
    return options;
}

void writeLzmaProperties(const lzma_options_lzma& options, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
    for (std::size_t k = 0; k < 4; ++k)
        p[1 + k] = static_cast<std::uint8_t>(options.dict_size >> (8 * k));
}

struct LzmaRun {
    lzma_ret status = LZMA_OK;
    std::size_t consumed = 0;  // LZMA data bytes taken
    std::uint64_t decoded = 0;
};

// Runs a raw LZMA1 decoder over `data`. With `keep`, the output is appended
// to it from index `used` on, growing it up to `limit`; without, the output is
// only counted, and the run stops once it passes `limit`. A stream that stops
// for want of input ends with LZMA_BUF_ERROR.
LzmaRun runLzmaDecoder(const lzma_filter* filters, const std::uint8_t* data, std::size_t length,
                       Bytes* keep, std::size_t used, std::size_t limit) {
    lzma_stream z = LZMA_STREAM_INIT;
    LzmaRun run;
    const lzma_ret init = lzma_raw_decoder(&z, filters);
    if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (init != LZMA_OK)
        throw CompressionError("liblzma cannot set up its decoder (status " + std::to_string(init) + ")");
    Bytes scratch(keep == nullptr ? kMinGrowth : 0);
    while (run.status == LZMA_OK) {
        const std::size_t room = keep != nullptr ? makeRoom(*keep, used, limit) : scratch.size();
        const std::size_t give = std::min(length - run.consumed, kMaxChunk);
        z.next_in = data + run.consumed;
        z.avail_in = give;
        z.next_out = keep != nullptr ? keep->data() + used : scratch.data();
        z.avail_out = room;
        run.status = lzma_code(&z, LZMA_FINISH);
        run.consumed += give - z.avail_in;
        if (keep != nullptr) used += room - z.avail_out;
        if (run.status == LZMA_OK && z.avail_out == room && z.avail_in == give)
            run.status = LZMA_BUF_ERROR;
        if (keep == nullptr && z.total_out > limit) break;
    }
    run.decoded = z.total_out;
    lzma_end(&z);
    return run;
}

DecompressedMovie unlzmaMovie(const Bytes& file) {
    if (file.size() < kZwsHeaderBytes)
        throw CompressionError("file is " + bytesText(file.size()) +
                               ", too short for an LZMA-compressed SWF header (17 bytes)");
    const std::uint64_t expected = movieLength(file);
    const std::size_t bodyLength = static_cast<std::size_t>(expected) - kSwfHeaderBytes;
    const std::uint32_t dataLength = readU32(file, 8);
    const std::size_t available = file.size() - kZwsHeaderBytes;
    if (dataLength > available)
        throw CompressionError("compressed-length field at offset 8 gives " +
                               bytesText(dataLength) + " of LZMA data but only " +
                               std::to_string(available) + " follow the header");
    const std::uint8_t* data = file.data() + kZwsHeaderBytes;

    const lzma_options_lzma declared = readLzmaProperties(file.data() + 12);
    // liblzma allocates the whole dictionary up front; one larger than all
    // that the data can decode to is never used.
    const std::uint64_t decodable =
        std::max<std::uint64_t>(kMinLzmaDictionary, dataLength * kMaxLzmaExpansion);
    const std::uint64_t needed = std::max<std::uint64_t>(kMinLzmaDictionary, bodyLength);
    lzma_options_lzma options = declared;
    options.dict_size =
        static_cast<std::uint32_t>(std::min({std::uint64_t{declared.dict_size}, decodable, needed}));
    // Known size with the end marker optional: real movies end with the
    // marker, and the size stops a stream without one.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, bodyLength);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    Bytes movie = startMovie(file, dataLength, expected);
    const LzmaRun run = runLzmaDecoder(filters, data, dataLength, &movie, kSwfHeaderBytes,
                                       static_cast<std::size_t>(expected));
    switch (run.status) {
        case LZMA_STREAM_END:
            break;
        case LZMA_MEM_ERROR:
            throw std::bad_alloc();
        case LZMA_BUF_ERROR:
            // Every byte is there, and the end marker begun: it is cut.
            if (kSwfHeaderBytes + run.decoded == expected)
                throw CompressionError("LZMA stream is cut short inside its end marker, after all " +
                                       bytesText(expected) + " of movie that FileLength gives");
            failCutShort("LZMA", kSwfHeaderBytes + run.decoded, expected);
        default: {
            // Either the stream is corrupt or its end marker is not where
            // FileLength puts it: decoding again without a size tells which.
            lzma_options_lzma unsized = options;
            unsized.dict_size = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(declared.dict_size, decodable));
            lzma_set_ext_size(unsized, UINT64_MAX);
            const lzma_filter probeFilters[] = {{LZMA_FILTER_LZMA1EXT, &unsized},
                                                {LZMA_VLI_UNKNOWN, nullptr}};
            const LzmaRun probe = runLzmaDecoder(probeFilters, data, dataLength, nullptr, 0, bodyLength);
            if (probe.decoded > bodyLength) failTooLong("LZMA", expected);
            if (probe.status == LZMA_STREAM_END)
                failEndsEarly("LZMA", kSwfHeaderBytes + probe.decoded, expected);
            throw CompressionError("LZMA stream is corrupt at or before offset " +
                                   std::to_string(kZwsHeaderBytes + run.consumed));
        }
    }
    movie.resize(static_cast<std::size_t>(expected));
    return {std::move(movie), available - run.consumed};
}

// The header is kept; libdeflate compresses the rest as one zlib stream, at
// a fixed level so that the same movie always gives the same bytes.
Bytes deflateMovie(const Bytes& movie) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
    if (compressor == nullptr) throw std::bad_alloc();
    const std::size_t inputLength = movie.size() - kSwfHeaderBytes;
    Bytes out(movie.begin(), movie.begin() + kSwfHeaderBytes);
    out.resize(kSwfHeaderBytes + libdeflate_zlib_compress_bound(compressor, inputLength));
    const std::size_t packed = libdeflate_zlib_compress(compressor, movie.data() + kSwfHeaderBytes,
                                                        inputLength, out.data() + kSwfHeaderBytes,
                                                        out.size() - kSwfHeaderBytes);
    libdeflate_free_compressor(compressor);
    if (packed == 0) throw CompressionError("libdeflate cannot compress the movie");
    out.resize(kSwfHeaderBytes + packed);
    return out;
}

// The header is kept, then the compressed length, the properties and the
// LZMA1 data with its end marker, as real ZWS movies have them.
Bytes lzmaMovie(const Bytes& movie) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, kLzmaPreset)) throw CompressionError("liblzma lacks preset 6");
    // LZMA_FILTER_LZMA1 always ends the data with the end-of-payload marker.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_raw_encoder(&z, filters);
    if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (init != LZMA_OK)
        throw CompressionError("liblzma cannot set up its encoder (status " + std::to_string(init) + ")");

    const std::size_t inputLength = movie.size() - kSwfHeaderBytes;
    Bytes out(movie.begin(), movie.begin() + kSwfHeaderBytes);
    out.resize(kZwsHeaderBytes);
    out.reserve(kZwsHeaderBytes + inputLength / 2 + kMinGrowth);
    writeLzmaProperties(options, out.data() + 12);
    std::size_t used = kZwsHeaderBytes;
    std::size_t consumed = 0;
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK) {
        const std::size_t room = makeRoom(out, used, SIZE_MAX);
        const std::size_t give = std::min(inputLength - consumed, kMaxChunk);
        z.next_in = movie.data() + kSwfHeaderBytes + consumed;
        z.avail_in = give;
        z.next_out = out.data() + used;
        z.avail_out = room;
        status = lzma_code(&z, consumed + give == inputLength ? LZMA_FINISH : LZMA_RUN);
        consumed += give - z.avail_in;
        used += room - z.avail_out;
    }
    lzma_end(&z);
    if (status == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (status != LZMA_STREAM_END)
        throw CompressionError("liblzma cannot compress the movie (status " + std::to_string(status) + ")");
    const std::size_t dataLength = used - kZwsHeaderBytes;
    if (dataLength > UINT32_MAX)
        throw CompressionError("the LZMA data would be " + bytesText(dataLength) +
                               ", more than the compressed-length field can hold");
    out.resize(used);
    writeU32(out, 8, static_cast<std::uint32_t>(dataLength));
    return out;
}

}  // namespace

Compression compressionOf(const Bytes& file) {
    if (file.size() < 3 || file[1] != 'W' || file[2] != 'S') return Compression::none;
    if (file[0] == 'C') return Compression::zlib;
    if (file[0] == 'Z') return Compression::lzma;
    return Compression::none;
}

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

DecompressedMovie decompressMovie(const Bytes& file) {
    const Compression compression = compressionOf(file);
    if (compression == Compression::none) return {file, 0};
    if (file.size() < kSwfHeaderBytes)
        throw CompressionError("file is " + bytesText(file.size()) +
                               ", too short for an SWF header");
    return compression == Compression::zlib ? inflateMovie(file) : unlzmaMovie(file);
}

Bytes compressMovie(const Bytes& movie) {
    const Compression compression = compressionOf(movie);
    if (compression == Compression::none) return movie;
    if (movie.size() < kSwfHeaderBytes)
        throw CompressionError("movie is " + bytesText(movie.size()) +
                               ", too short for an SWF header");
    return compression == Compression::zlib ? deflateMovie(movie) : lzmaMovie(movie);
}

}  // namespace stagefit
