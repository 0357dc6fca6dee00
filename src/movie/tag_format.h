// SWF tag record headers, shared by the scanner (reading) and the tag writer.
//
// A record starts with a 16-bit little-endian TagCodeAndLength: the tag code
// in the upper 10 bits, the body length in the lower 6. A length field of 0x3F
// marks the long form, where a 32-bit little-endian body length follows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/little_endian.h"

namespace stagefit {

inline constexpr std::uint32_t kLongFormMarker = 0x3F;
inline constexpr std::size_t kShortHeaderBytes = 2;
inline constexpr std::size_t kLongHeaderBytes = 6;
// The largest body that the short form can carry (the marker value excluded).
inline constexpr std::size_t kMaxShortBody = 62;

inline constexpr std::int32_t kDefineShape3 = 32;
// A DefineShape3 body starts with a 16-bit ShapeId, then the ShapeBounds
// RECT: at most this many bytes.
inline constexpr std::size_t kShapeHeadBytes = 2 + 17;

// Bitmap and streaming-sound tags: the standard player reads these only with
// a long record header and skips them when the short form is used, so they
// keep the long form whatever their length. Each is a bit of a mask of the
// codes below 128, looked at for every tag:
//   6   DefineBits           35  DefineBitsJPEG3
//   19  SoundStreamBlock     36  DefineBitsLossless2
//   20  DefineBitsLossless   90  DefineBitsJPEG4
//   21  DefineBitsJPEG2
inline constexpr std::uint64_t kAlwaysLongBelow64 = std::uint64_t{1} << 6 | std::uint64_t{1} << 19 |
                                                    std::uint64_t{1} << 20 | std::uint64_t{1} << 21 |
                                                    std::uint64_t{1} << 35 | std::uint64_t{1} << 36;
inline constexpr std::uint64_t kAlwaysLongFrom64 = std::uint64_t{1} << (90 - 64);

inline constexpr bool alwaysLongForm(std::int32_t code) {
    const auto c = static_cast<std::uint32_t>(code);
    if (c >= 128) return false;
    return (((c < 64 ? kAlwaysLongBelow64 : kAlwaysLongFrom64) >> (c & 63)) & 1) != 0;
}

// Whether the canonical header for a body of `bodyLength` bytes is long.
inline constexpr bool usesLongForm(std::int32_t code, std::size_t bodyLength) {
    return bodyLength > kMaxShortBody || alwaysLongForm(code);
}

inline constexpr std::size_t tagHeaderSize(std::int32_t code, std::size_t bodyLength) {
    return usesLongForm(code, bodyLength) ? kLongHeaderBytes : kShortHeaderBytes;
}

// The 16-bit TagCodeAndLength at `p` (two bytes there): the code, and the
// length field, which is kLongFormMarker for the long form.
struct ShortTagHeader {
    std::int32_t code;
    std::uint32_t length;
};
inline ShortTagHeader readShortTagHeader(const std::uint8_t* p) {
    const std::uint32_t value = p[0] | std::uint32_t{p[1]} << 8;
    return {static_cast<std::int32_t>(value >> 6), value & kLongFormMarker};
}

// The body length of a long-form header at `p` (kLongHeaderBytes there).
inline std::uint32_t readLongLength(const std::uint8_t* p) {
    return loadLe32(p + 2);
}

// Writes the canonical header of a tag of `code` with a body of `bodyLength`
// bytes (below 2^32) to `out`, which has room for kLongHeaderBytes, and
// returns its size.
inline std::size_t writeTagHeader(std::int32_t code, std::size_t bodyLength, std::uint8_t* out) {
    const bool longForm = usesLongForm(code, bodyLength);
    const std::uint32_t value = static_cast<std::uint32_t>(code) * 64 +
                                (longForm ? kLongFormMarker : static_cast<std::uint32_t>(bodyLength));
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    if (!longForm) return kShortHeaderBytes;
    storeLe32(out + 2, static_cast<std::uint32_t>(bodyLength));
    return kLongHeaderBytes;
}

}  // namespace stagefit
