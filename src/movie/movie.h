// The movie as the scanner takes it apart, and the process-wide state that
// one run works on.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream/bit_stream.h"
#include "movie/rect.h"

namespace stagefit {

struct TagRecord {
    std::int32_t code = 0;         // tag type, 0 to 1023
    std::int32_t offset = 0;       // input index of the first header byte
    std::int32_t totalLength = 0;  // header plus body length in the input
    BitStream body;                // a private copy of the body bytes
};

using TagList = std::vector<TagRecord>;

struct MovieHeader {
    Rect frameSize;
    // FrameRate then FrameCount (16 bits each) as one little-endian word.
    std::uint32_t frameRateAndCount = 0;
    // The field width the frame rectangle was stored with.
    std::int32_t frameSizeBits = 0;
};

// The loaded file, then the rebuilt output.
extern BitStream fileStream;
// Every tag of the movie, in file order.
extern TagList tagList;

// Empties both, releasing their memory (a fresh process state).
void resetMovieState();

// Offset of the frame rectangle: after Signature (3), Version (1) and
// FileLength (4).
inline constexpr std::int32_t kFrameRectOffset = 8;

// Reads the header from fileStream and walks every tag to the end of the data
// (the End tag does not stop it), printing "Tag: <code> len=<length>" per tag
// and appending each to tagList with a copy of its body. Expects tagList
// empty. Throws OutOfRange, with the offset, the declared length and the bytes
// that remain, when the data ends inside the header, a tag header or a body.
MovieHeader scanMovie();

// Appends `record` to fileStream with a canonical record header: the short
// form for bodies up to 62 bytes, the long form otherwise and always for the
// codes that alwaysLongForm names.
void writeTag(const TagRecord& record);

}  // namespace stagefit
