// The movie as the scanner reads it: the header values the rewrite needs,
// then one tag record header after another, each with its trace line.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "bitstream/bit_stream.h"
#include "bitstream/byte_io.h"
#include "movie/rect.h"
#include "movie/tag_format.h"
#include "movie/trace.h"

namespace stagefit {

// A file that is no SWF movie: its first three bytes are not "FWS", "CWS",
// "ZWS" or "GFX" (a movie of an uncompressed kind of its own, rewritten as
// "FWS" ones are).
struct NotAMovie : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws NotAMovie ("not an SWF movie: it starts with "..."", the bytes
// shown printable) unless the `n` first bytes of a file start with one of
// the signatures above. Files of fewer than 3 bytes pass: they are too short
// for any header, which the rewrite says.
void requireSignature(const std::uint8_t* first, std::size_t n);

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

// scanTagHeader's failures, each throwing OutOfRange: the movie ends inside
// the record header at `at`, inside its long-form length, or before the end
// of the body of `tag`, `remain` bytes on.
[[noreturn, gnu::cold]] void failTagHeader(std::int64_t at, std::int64_t size);
[[noreturn, gnu::cold]] void failLongLength(std::int64_t at, std::int64_t size, std::int32_t code);
[[noreturn, gnu::cold]] void failTagBody(const TagHeader& tag, std::int64_t remain);

// Writes `value` in decimal at `out`, which has room for 11 characters, and
// returns the end. Most codes and lengths are short, and a single digit is
// the commonest of all.
inline char* putDecimal(char* out, std::int32_t value) {
    if (value >= 0 && value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    return std::to_chars(out, out + 11, value).ptr;
}

// Prints the trace line "Tag: <code> len=<length>" (the length as the
// signed 32-bit number it is stored as). Inline: it runs once a tag.
inline void traceTag(Trace& trace, std::int32_t code, std::uint32_t length) {
    // The line is made in the trace's own buffer: "Tag: ", a code of at most
    // 4 digits, " len=", at most 11 characters and the newline.
    char* const line = trace.lineRoom(5 + 4 + 5 + 11 + 1);
    std::memcpy(line, "Tag: ", 5);
    char* end = putDecimal(line + 5, code);
    std::memcpy(end, " len=", 5);
    end = putDecimal(end + 5, static_cast<std::int32_t>(length));
    *end++ = '\n';
    trace.endLine(end);
}

// The records at the front of `bytes` that come out of the rewrite as they
// went in: each wholly in `bytes`, its header in the form the rewrite
// writes, its code not `stopCode`. Traces each as scanTagHeader does and
// returns the bytes they take, up to the first record that is not one of
// them (or that `bytes` does not hold whole), which the caller reads with
// scanTagHeader.
inline std::size_t scanUnchangedRecords(const std::uint8_t* bytes, std::size_t size, std::int32_t stopCode,
                                        Trace& trace) {
    std::size_t at = 0;
    // Six bytes, so that either form of header can be read.
    while (size - at >= kLongHeaderBytes) {
        const std::uint8_t* p = bytes + at;
        const ShortTagHeader head = readShortTagHeader(p);
        std::uint32_t length = head.length;
        std::size_t headerBytes = kShortHeaderBytes;
        if (head.length == kLongFormMarker) {
            length = readLongLength(p);
            headerBytes = kLongHeaderBytes;
        }
        if (head.code == stopCode || headerBytes != tagHeaderSize(head.code, length) ||
            length > size - at - headerBytes)
            break;
        traceTag(trace, head.code, length);
        at += headerBytes + length;
    }
    return at;
}

// Reads the record header at the source's offset, prints the trace line
// "Tag: <code> len=<length>" (the length as the signed 32-bit number it is
// stored as) to `trace`, and leaves the source on the body. Throws
// OutOfRange, with the offset, what was wanted and the bytes that remain,
// when the movie ends inside the header or before the end of the body that
// it declares. Inline: it runs once a tag, and a movie may hold millions.
inline TagHeader scanTagHeader(ByteSource& in, Trace& trace) {
    TagHeader tag;
    tag.offset = in.offset();
    const std::int64_t left = in.remaining();
    if (left < static_cast<std::int64_t>(kShortHeaderBytes)) failTagHeader(tag.offset, in.size());
    // Both forms at once where the movie holds six more bytes.
    const std::uint8_t* p =
        in.peek(left >= static_cast<std::int64_t>(kLongHeaderBytes) ? kLongHeaderBytes : kShortHeaderBytes);
    const ShortTagHeader head = readShortTagHeader(p);
    tag.code = head.code;
    tag.length = head.length;
    tag.headerBytes = kShortHeaderBytes;
    if (head.length == kLongFormMarker) {
        if (left < static_cast<std::int64_t>(kLongHeaderBytes)) failLongLength(tag.offset, in.size(), tag.code);
        tag.length = readLongLength(p);
        tag.headerBytes = kLongHeaderBytes;
    }
    in.skip(tag.headerBytes);
    traceTag(trace, tag.code, tag.length);
    const std::int64_t remain = left - tag.headerBytes;
    if (tag.length > remain) failTagBody(tag, remain);
    return tag;
}

}  // namespace stagefit
