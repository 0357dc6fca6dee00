// The rewrite: the movie read once from front to back, and the new movie
// written as it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bitstream/byte_io.h"
#include "movie/compression.h"
#include "movie/movie.h"
#include "movie/trace.h"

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
};

// The whole job on the bytes of a file, whatever its signature, from memory
// into memory: `out` gets the new file. A "CWS" or "ZWS" movie is
// decompressed, rewritten like an uncompressed one with the same trace
// ("Save size:" is then the uncompressed size that FileLength stores; the
// "Size:" line is the driver's) and compressed again the same way; any other
// signature is rewritten as it is. Throws CompressionError for a stream that
// does not decode to the movie its header describes, NotAMovie, and whatever
// rewriteMovie throws.
FileRewrite rewriteFileBytes(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& out,
                             Trace& trace);

// The same for the first `size` bytes of the open file `fd`, written to
// `out`: an uncompressed movie goes through in one pass and a small buffer;
// a compressed one is read whole and rewritten in memory. Also throws what
// reading the file throws (ByteSource::ofFile), Interrupted among them when
// `stop` says so between buffers.
FileRewrite rewriteFileAt(int fd, std::int64_t size, ByteSink& out, Trace& trace, StopQuery stop);

}  // namespace stagefit
