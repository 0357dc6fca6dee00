// The SWF container: an 8-byte header (Signature, Version, FileLength) that
// is always stored plainly, then the rest of the movie, stored as it is
// ("FWS"), as a zlib stream ("CWS") or as raw LZMA data ("ZWS"). FileLength
// is the size of the whole uncompressed movie, header included, whatever the
// container.
//
// ZWS layout, as real movies have it:
//   0  3  "ZWS"
//   3  1  Version
//   4  4  FileLength (uncompressed movie, header included)
//   8  4  length of the LZMA data that follows the properties (not counting
//         the 5 property bytes, so the file's size minus 17)
//  12  5  LZMA properties: the lc/lp/pb byte, then the dictionary size (32-bit)
//  17  -  LZMA1 data, ending with an end-of-payload marker
//
// Both directions stream: a decoder makes the movie's bytes as a source
// asks for them, and an encoder takes the new movie's bytes as a sink hands
// them on, so that a movie of any size is decoded, rewritten and encoded
// again in a few MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bitstream/byte_io.h"

namespace stagefit {

enum class Compression { none, zlib, lzma };

// A compressed stream that cannot be decoded into the movie its header
// describes (corrupt, cut short, or not as long as FileLength says), or a
// movie that cannot be compressed; also a codec that has not the memory it
// needs, which the message names. The message says what and where.
struct CompressionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kSwfHeaderBytes = 8;
// "ZWS" files: the header, the compressed length and the LZMA properties.
inline constexpr std::size_t kZwsHeaderBytes = 17;

// New movies up to this size are held whole until their end, then
// compressed at once: zlib streams by libdeflate (about twice as fast as
// zlib, and smaller on real movies), LZMA with a dictionary of the movie's
// size. Larger ones are compressed as they come: zlib streams in pieces of
// kDeflatePieceBytes (see PieceWorkers), LZMA in one stream. Every real
// movie at hand is smaller; what is held stays within a few MiB.
inline constexpr std::size_t kWholeMovieBytes = std::size_t{4} << 20;
// The largest LZMA dictionary the encoder uses: the encoder's memory is
// about 12 times its dictionary, which this keeps near 13 MiB for any movie.
inline constexpr std::uint32_t kMaxLzmaDictionary = std::uint32_t{1} << 20;

// How hard a new movie is compressed, as gzip's levels: 1 fastest, 9 the
// smallest. A zlib stream is made at that level (libdeflate's levels 1 to 9
// for a movie held whole, zlib's for the pieces of a larger one). LZMA takes
// xz's preset 6 from the default level up, as it always did (its higher
// presets differ only in a dictionary larger than the encoder ever uses
// here), and below it the fast presets 0 to 3 (level 1 to 4).
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 9;
// The default: the fastest level whose zlib streams are, on the real movies
// at hand, smaller in all than zlib's level 9 makes them (bench/README.md
// has the table).
inline constexpr int kDefaultLevel = 5;

// The zlib stream of a movie too large to be held whole is made in pieces
// of this many bytes of the movie (after its 8 header bytes), each
// compressed on its own, primed with the 32 KiB before it and ended on a
// byte (a sync flush; the last one ends the stream), so that pieces can be
// compressed at once on several cores and joined into one stream. The
// pieces, and so the bytes, are the same however many threads make them.
inline constexpr std::size_t kDeflatePieceBytes = std::size_t{512} << 10;

// Threads that compress the pieces of large zlib streams, shared by every
// movie of a call. A piece goes to whichever comes first: one of these
// threads (oldest first), or the encoder that made it, which takes its
// oldest piece back rather than wait for a thread to be free, and while a
// thread makes that one, makes the newest that none has begun. So no thread
// at all is as good as many, only slower, one thread beside the encoder
// keeps two cores at work, and a movie never waits behind another's pieces.
// The threads start with the first piece, and are joined by the destructor
// once the pieces they hold are done (a piece is a fraction of a second).
class PieceWorkers {
public:
    // `threads` besides the encoders' own: 0 makes every piece where it
    // is made.
    explicit PieceWorkers(unsigned threads);
    ~PieceWorkers();
    PieceWorkers(const PieceWorkers&) = delete;
    PieceWorkers& operator=(const PieceWorkers&) = delete;
    struct Shared;

private:
    friend class PieceQueue;
    std::unique_ptr<Shared> shared_;
};

// How a MovieEncoder compresses: the level, the size up to which a movie is
// held whole (lowered only by tests), the stop asked between pieces of
// work, and the threads that share the pieces of a large zlib stream
// (null: the encoder makes them all).
struct EncodeSettings {
    int level = kDefaultLevel;
    std::size_t wholeBytes = kWholeMovieBytes;
    StopQuery stop = nullptr;
    PieceWorkers* workers = nullptr;
};

// zlib for "CWS", LZMA for "ZWS", none for every other signature (and for
// data of fewer than 3 bytes).
Compression compressionOf(const std::vector<std::uint8_t>& file);
Compression compressionOf(const std::uint8_t* first, std::size_t n);

// "zlib" or "LZMA" (an empty string for none), for messages.
const char* compressionName(Compression compression);

// The bytes of a compressed file, where a decoder reads them: the first
// `size` bytes of the open file `fd` (when `data` is null), or `size` bytes
// in memory. Either must outlive the decoder. A file is read in buffers,
// and `stop` asked before each.
struct CompressedInput {
    int fd = -1;
    const std::uint8_t* data = nullptr;
    std::int64_t size = 0;
    StopQuery stop = nullptr;
};

// Makes the movie of a CWS or ZWS file, from its first byte (the file's 8
// header bytes as they are) to its last, as a source asks for them. Memory
// stays within a few hundred KiB (for LZMA, plus the dictionary the header
// gives, at most the movie's size), whatever FileLength claims.
class MovieDecoder : public ByteProducer {
public:
    ~MovieDecoder() override = default;
    // The movie's size, FileLength.
    std::uint64_t movieLength() const { return expected_; }
    // Throws CompressionError when the stream is corrupt or cut short, or
    // decodes to fewer bytes than FileLength gives; once the last byte is
    // made, when the stream goes on past it. What the file's source throws
    // goes through (a file cut short, Interrupted).
    void produce(std::uint8_t* out, std::size_t n) final;
    // Movie bytes made so far.
    std::uint64_t produced() const { return produced_; }
    // Bytes of the file after the end of the stream, once the last byte of
    // the movie has been made.
    std::uint64_t bytesAfterStream() const { return after_; }

protected:
    MovieDecoder(const std::uint8_t* header, std::uint64_t expected);
    // The next `n` bytes after the header.
    virtual void decode(std::uint8_t* out, std::size_t n) = 0;
    // Checks that the stream ends where the movie does; returns the bytes
    // after it.
    virtual std::uint64_t finishStream() = 0;

private:
    std::uint8_t header_[kSwfHeaderBytes] = {};
    std::uint64_t expected_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t after_ = 0;
    bool streamChecked_ = false;  // finishStream has run
};

// A decoder for the compressed file `input`, its header read and checked.
// Throws CompressionError when the file is shorter than its header, when
// FileLength is below 8 or 2 GiB or more, when a ZWS header's properties are
// invalid or its compressed length runs past the end of the file, or when
// there is no memory for the decoder; and what reading the file throws.
std::unique_ptr<MovieDecoder> openMovieDecoder(const CompressedInput& input);

// Takes a movie's bytes, from its first (the 8 header bytes, which it keeps
// as they are, so its FileLength must be right or patched) to its last, and
// writes the compressed file to `out` as the signature says: one zlib
// stream at the settings' level for CWS; for ZWS the compressed length,
// patched at the end, the properties (lc 3, lp 0, pb 2, the dictionary) and
// LZMA1 data with an end marker, the rest as the level's preset has it. The
// same movie at the same level always gives the same bytes with the same
// libraries, whatever the threads: a movie of up to `wholeBytes` bytes is
// held whole (see kWholeMovieBytes), a larger one made in pieces.
class MovieEncoder : public ByteConsumer {
public:
    ~MovieEncoder() override = default;
    // Only the header can be patched. Throws CompressionError when the
    // codec fails or has not the memory it needs.
    void consume(const std::uint8_t* data, std::size_t n) final;
    void patch(std::uint64_t at, const std::uint8_t* data, std::size_t n) final;
    // Writes what is left; call once, after the last byte and patch.
    void finish();

protected:
    MovieEncoder(ByteSink& out, const EncodeSettings& settings)
        : out_(out), stop_(settings.stop), level_(settings.level), wholeBytes_(settings.wholeBytes) {}
    // The bytes after the header; `held` when they have been held whole.
    virtual void start(std::uint64_t heldBytes, bool whole) = 0;
    virtual void encode(const std::uint8_t* data, std::size_t n) = 0;
    virtual void finishHeld() = 0;
    virtual void finishStream() = 0;

    ByteSink& out_;
    StopQuery stop_;
    int level_;
    std::vector<std::uint8_t> held_;

private:
    std::size_t wholeBytes_;
    std::uint64_t taken_ = 0;
    bool started_ = false;
};

// An encoder for a movie whose signature names `compression` (zlib or LZMA).
// Throws std::invalid_argument for a level outside 1 to 9.
// LZMA, whose encoder takes seconds for a few MiB, is fed in pieces of
// kCodePieceBytes with `stop` asked before each (throwing Interrupted), so
// that a movie held whole stops as soon as one given as it comes; the pieces
// make the same bytes as one call. libdeflate takes a movie held whole in
// one call, a few tenths of a second at most (see doc/design.md, Signals).
std::unique_ptr<MovieEncoder> openMovieEncoder(Compression compression, ByteSink& out,
                                               const EncodeSettings& settings = {});
// The most bytes of movie a codec is given between two questions of the stop.
inline constexpr std::size_t kCodePieceBytes = std::size_t{64} << 10;

struct DecompressedMovie {
    // The uncompressed movie: the file's 8 header bytes as they were (the
    // signature still names the compression) and the decoded rest.
    std::vector<std::uint8_t> movie;
    // Bytes of the file after the end of the compressed stream, not part of
    // the movie.
    std::size_t bytesAfterStream = 0;
};

// All the movie that `decoder` makes, in memory, which grows with what is
// actually decoded; made in pieces of kCodePieceBytes, with `stop` asked
// before each (throwing Interrupted).
DecompressedMovie decodeWhole(MovieDecoder& decoder, StopQuery stop = nullptr);

// Decodes a file in memory whose signature names a compression; a file with
// any other signature comes back as it is. Throws as openMovieDecoder and
// MovieDecoder::produce do.
DecompressedMovie decompressMovie(const std::vector<std::uint8_t>& file);

// The mirror of decompressMovie, through a MovieEncoder into memory; any
// other signature gives the movie back as it is. Throws CompressionError
// when the movie is shorter than its header or the library fails.
std::vector<std::uint8_t> compressMovie(const std::vector<std::uint8_t>& movie,
                                        const EncodeSettings& settings = {});

}  // namespace stagefit
