// The SWF RECT: a 5-bit field width Nbits, then Xmin, Xmax, Ymin, Ymax of
// Nbits each, most significant bit first, padded with zero bits to a byte.
#pragma once

#include <cstdint>
#include <string>

#include "bitstream/bit_stream.h"

namespace stagefit {

// The raw field values as stored. They are deliberately not sign-extended:
// the rewrite keeps each field's low 16 bits, so the bytes of files that were
// written that way stay exactly as they were.
struct Rect {
    std::int32_t xmin = 0;
    std::int32_t xmax = 0;
    std::int32_t ymin = 0;
    std::int32_t ymax = 0;
    bool operator==(const Rect&) const = default;
};

// Width of every field that writeRect stores, and the bytes that takes.
inline constexpr std::int32_t kWrittenRectBits = 16;
inline constexpr std::int32_t kWrittenRectBytes = 9;

// Reads a RECT starting at the byte boundary `pos` (the caller sets `pos` and
// `bitsLeft` = 0). Afterwards `pos` is the byte after the last one the
// rectangle touched. Throws OutOfRange when the data ends inside it.
Rect readRect(BitStream& stream);

// Inserts `rect` as a 9-byte RECT with 16-bit fields (each field's low 16
// bits) at the byte boundary `pos` and leaves `pos` on the byte after it
// with `bitsLeft` 0. Throws OutOfRange, the data unchanged, when `pos` is
// outside the data.
void writeRect(BitStream& stream, const Rect& rect);

// When a rectangle stored with `nbits`-wide fields means something else to a
// standard reader once written with 16-bit fields (each field is a signed
// number at its stored width), the fields that change and both values, as
// "xmin -20 becomes 236, ...". Empty when nothing changes.
std::string describeMeaningChange(const Rect& rect, std::int32_t nbits);

}  // namespace stagefit
