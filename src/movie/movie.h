// The movie as the scanner reads it: the header values the rewrite needs,
// then one tag record header after another, each with its trace line.
#pragma once

#include <cstdint>

#include "bitstream/bit_stream.h"
#include "bitstream/byte_io.h"
#include "movie/rect.h"
#include "movie/trace.h"

namespace stagefit {

struct MovieHeader {
    Rect frameSize;
    // FrameRate then FrameCount (16 bits each) as one little-endian word.
    std::uint32_t frameRateAndCount = 0;
    // The field width the frame rectangle was stored with.
    std::int32_t frameSizeBits = 0;
};

// Offset of the frame rectangle: after Signature (3), Version (1) and
// FileLength (4).
inline constexpr std::int32_t kFrameRectOffset = 8;
// The most bytes a header can take: the frame rectangle at 31-bit fields is
// 17 bytes, then the frame rate and count.
inline constexpr std::size_t kMaxMovieHeaderBytes = kFrameRectOffset + 17 + 4;

// Reads the header from `head`, which holds the movie's first bytes (all of
// them, or at least kMaxMovieHeaderBytes), of a movie of `movieSize` bytes.
// Leaves `head.pos` on the first tag. Throws OutOfRange when the movie ends
// inside the header.
MovieHeader readMovieHeader(BitStream& head, std::int64_t movieSize);

// One tag as its record header gives it.
struct TagHeader {
    std::int64_t offset = 0;   // of the first header byte
    std::int32_t code = 0;     // tag type, 0 to 1023
    std::uint32_t length = 0;  // of the body
    std::int32_t headerBytes = 0;  // 2 in the short form, 6 in the long
};

// Reads the record header at the source's offset, prints the trace line
// "Tag: <code> len=<length>" (the length as the signed 32-bit number it is
// stored as) to `trace`, and leaves the source on the body. Throws OutOfRange, with the
// offset, what was wanted and the bytes that remain, when the movie ends
// inside the header or before the end of the body that it declares.
TagHeader scanTagHeader(ByteSource& in, Trace& trace);

}  // namespace stagefit
