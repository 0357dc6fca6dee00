// The movie as the scanner reads it: the header values the rewrite needs,
// then one tag record header after another, each reported to an observer.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "bitstream/bit_stream.h"
#include "bitstream/byte_io.h"
#include "movie/rect.h"
#include "movie/tag_format.h"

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

// The same for the first `n` bytes of a file still coming (a pipe): throws
// NotAMovie as soon as they cannot start any signature, be they fewer than 3.
void requireSignatureStart(const std::uint8_t* first, std::size_t n);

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

// What the tag scans report each tag to: `seen.tag(code, length)`, the
// length as stored. The tool supplies it (its trace); a template parameter,
// so that the per-tag path stays free of calls.
template <class Observer>
concept TagObserver = requires(Observer& seen, std::int32_t code, std::uint32_t length) {
    seen.tag(code, length);
};

// The records at the front of `bytes` that come out of the rewrite as they
// went in: each wholly in `bytes`, its header in the form the rewrite
// writes, its code not `stopCode`. Reports each to `seen` and returns the bytes they take, up to the first record that is not one of
// them (or that `bytes` does not hold whole), which the caller reads with
// scanTagHeader.
template <TagObserver Observer>
std::size_t scanUnchangedRecords(const std::uint8_t* bytes, std::size_t size, std::int32_t stopCode,
                                 Observer& seen) {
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
        seen.tag(head.code, length);
        at += headerBytes + length;
    }
    return at;
}

// Reads the record header at the source's offset, reports the tag to
// `seen`, and leaves the source on the body. Throws
// OutOfRange, with the offset, what was wanted and the bytes that remain,
// when the movie ends inside the header or before the end of the body that
// it declares (after the report). Inline: it runs once a tag, and a movie
// may hold millions.
template <TagObserver Observer>
TagHeader scanTagHeader(ByteSource& in, Observer& seen) {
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
    seen.tag(tag.code, tag.length);
    const std::int64_t remain = left - tag.headerBytes;
    if (tag.length > remain) failTagBody(tag, remain);
    return tag;
}

}  // namespace stagefit
