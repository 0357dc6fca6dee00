// The rewrite: the movie read once from front to back, and the new movie
// written as it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream/bit_stream.h"
#include "bitstream/byte_io.h"
#include "movie/compression.h"
#include "movie/movie.h"
#include "tool/trace.h"

namespace stagefit {

struct MovieRewrite {
    MovieHeader header;
    // The new movie's size, the FileLength it stores.
    std::uint64_t size = 0;
    // Whether the new movie is the old one byte for byte: the frame
    // rectangle already stored with 16-bit fields, every shape's bounds
    // already the frame, every record header already canonical and
    // FileLength already right.
    bool unchanged = false;
    // The DefineShape3 tags given the frame rectangle as their bounds.
    std::uint64_t shapes = 0;
};

// Rewrites the uncompressed movie in `in` to `out` in one pass: the first 8
// bytes as they are, the frame rectangle with 16-bit fields, the frame rate
// and count, then every tag with a canonical record header, each
// DefineShape3 with the frame rectangle as its bounds; FileLength, at offset
// 4, is set to the new size once it is known. The trace shows a "Tag:" line
// per tag as it is read, then the frame rectangle, the old and new bounds of
// each DefineShape3, and "Save size:<n>". Throws OutOfRange when the movie
// ends inside its header or a tag, or a DefineShape3 body ends inside its
// bounds (after the trace lines of the shapes before it), and
// std::length_error when the new movie would not fit the 32-bit FileLength.
// What `out` holds after a failure is no movie. The trace lines go to
// `trace`.
MovieRewrite rewriteMovie(ByteSource& in, ByteSink& out, Trace& trace);

struct FileRewrite {
    MovieHeader header;
    Compression compression = Compression::none;
    // Bytes after the end of a compressed stream; they are not part of the
    // movie and the new file leaves them out.
    std::size_t droppedBytes = 0;
    // Whether the new file would hold what the old one holds: for an
    // uncompressed movie every byte; for a compressed one the decoded movie,
    // with nothing after the stream (compressing the same movie again may
    // give other bytes, and that is no change).
    bool unchanged = false;
    // The DefineShape3 tags given the frame rectangle as their bounds.
    std::uint64_t shapes = 0;
    // The bytes of the new file, as written to the sink (compressed for a
    // compressed movie; of a sink that keeps nothing, what it was given).
    std::uint64_t fileBytes = 0;
    // The movie's signature ("FWS", "CWS", "ZWS", "GFX"); set by
    // rewriteFileAt.
    std::string signature;
};

// The limits of a run on one file.
struct RewriteLimits {
    // One limit for the movie read and the one written: the largest
    // FileLength of a compressed movie, file of an uncompressed one, and new
    // movie. By default what a reader of signed 32-bit sizes takes (2 GiB
    // less a byte), which is what the tool reads; less with --max-size.
    std::uint64_t maxMovieBytes = kMaxLoadSize;
    // Whether maxMovieBytes is the user's (--max-size): the messages then
    // give it.
    bool chosen = false;
    // Compressed movies of up to this FileLength are decoded whole before
    // they are rewritten, so that a stream that fails shows no trace of its
    // tags; longer ones are decoded as the rewrite reads them. New movies
    // up to this size are held whole before they are compressed (see
    // kWholeMovieBytes). Lowered only by tests, to cross the switch with
    // small movies.
    std::size_t wholeBytes = kWholeMovieBytes;
    // How hard a compressed movie is compressed again (--level), and the
    // threads that share the pieces of a large zlib stream (null: none).
    int level = kDefaultLevel;
    PieceWorkers* workers = nullptr;
};

// The whole job on the bytes of a file, whatever its signature, from memory
// into memory: `out` gets the new file. A "CWS" or "ZWS" movie is
// decompressed, rewritten like an uncompressed one with the same trace
// ("Save size:" is then the uncompressed size that FileLength stores; the
// "Size:" line is the driver's) and compressed again the same way; any other
// signature is rewritten as it is. Throws CompressionError for a stream that
// does not decode to the movie its header describes, NotAMovie,
// std::runtime_error for a movie over the limit ("movie is N bytes, over the
// limit of L bytes"), std::length_error for a new movie over it ("the new
// movie would be N bytes, over the limit of L bytes"; without a limit of the
// user's, "...; movies of 2 GiB or more are not supported"), and whatever
// rewriteMovie throws.
FileRewrite rewriteFileBytes(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& out,
                             Trace& trace, const RewriteLimits& limits = {});

// The same for the first `size` bytes of the open file `fd`, written to
// `out`: an uncompressed movie goes through in one pass and a small buffer;
// a compressed one is decoded, rewritten and compressed again as one
// stream, in a few MiB whatever its size (see MovieDecoder, MovieEncoder).
// A sink that keeps nothing (--check) gets no compressed bytes. Also throws
// what reading the file throws (ByteSource::ofFile), Interrupted among them
// when `stop` says so between buffers.
// `progress`, when not null, follows the bytes of the movie read (decoded,
// for a compressed movie).
FileRewrite rewriteFileAt(int fd, std::int64_t size, ByteSink& out, Trace& trace, StopQuery stop,
                          const RewriteLimits& limits = {}, PassProgress* progress = nullptr);

}  // namespace stagefit
