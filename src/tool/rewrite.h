#pragma once

#include <cstddef>

#include "movie/compression.h"
#include "movie/movie.h"

namespace stagefit {

// Rebuilds the movie in fileStream from `header` and tagList: the first 8
// input bytes, the frame rectangle with 16-bit fields, the frame rate and
// count, then every tag with a canonical header, each DefineShape3 carrying
// the frame rectangle as its bounds; FileLength is set to the new size.
// Prints the rectangle lines and "Save size:<n>". Throws OutOfRange when a
// DefineShape3 body ends inside its bounds, and std::length_error when the
// output would not fit the 32-bit FileLength.
void rewriteMovie(const MovieHeader& header);

// scanMovie then rewriteMovie: the whole in-memory rewrite of fileStream.
// Empties tagList afterwards, handing the bodies' memory back.
MovieHeader rewriteLoadedMovie();

struct FileRewrite {
    MovieHeader header;
    Compression compression = Compression::none;
    // Bytes after the end of a compressed stream; they are not part of the
    // movie and the new file leaves them out.
    std::size_t droppedBytes = 0;
};

// The whole job on the bytes of a file, whatever its signature: fileStream
// holds the file on entry and the new file on return. A "CWS" or "ZWS" movie
// is decompressed, rewritten like an uncompressed one with the same trace
// ("Save size:" is then the uncompressed size that FileLength stores; the
// "Size:" line is the driver's) and compressed again the same way; any other
// signature is rewritten as it is. tagList must be empty on entry and is
// empty again on return. Throws CompressionError for a stream that does
// not decode to the movie its header describes, and whatever
// rewriteLoadedMovie throws.
FileRewrite rewriteFileBytes();

}  // namespace stagefit
