/*
 * Converts a rectangle between its bit-packed form and four raw numbers, and tells where a new
 * field width alters their meaning. Reading takes the width from the stream, while writing uses
 * one fixed width. The comparison therefore interprets the same raw bits at both widths.
 */
#include "movie/rect.h"

namespace stagefit {

Rect readRect(BitStream& stream) {
    const std::int32_t nbits = stream.readBits(5);
    Rect rect;
    rect.xmin = stream.readBits(nbits);
    rect.xmax = stream.readBits(nbits);
    rect.ymin = stream.readBits(nbits);
    rect.ymax = stream.readBits(nbits);
    return rect;
}

void writeRect(BitStream& stream, const Rect& rect) {
    stream.require(stream.pos, 0, "rectangle position");
    stream.bitsLeft = 8;
    // The zeroed bytes supply the padding: 5 + 4 * 16 = 69 of the 72 bits are written, and the
    // last 3 stay zero.
    stream.data.insert(stream.data.begin() + stream.pos, kWrittenRectBytes, std::uint8_t{0});
    const std::int32_t start = stream.pos;
    stream.writeBits(5, kWrittenRectBits);
    for (std::int32_t field : {rect.xmin, rect.xmax, rect.ymin, rect.ymax})
        stream.writeBits(kWrittenRectBits, static_cast<std::uint32_t>(field));
    stream.pos = start + kWrittenRectBytes;
    stream.bitsLeft = 0;
}

namespace {

// A raw field of `bits` bits read as two's complement.
std::int64_t signedAt(std::int32_t raw, std::int32_t bits) {
    if (bits <= 0) return 0;
    const std::int64_t value = static_cast<std::uint32_t>(raw) & ((std::int64_t{1} << bits) - 1);
    // At 8 bits, raw 236 is at least 128 and gives 236 - 256 = -20; at 16 bits it stays 236.
    return value >= (std::int64_t{1} << (bits - 1)) ? value - (std::int64_t{1} << bits) : value;
}

}  // namespace

std::string describeMeaningChange(const Rect& rect, std::int32_t nbits) {
    const struct {
        const char* name;
        std::int32_t raw;
    } fields[] = {{"xmin", rect.xmin}, {"xmax", rect.xmax}, {"ymin", rect.ymin}, {"ymax", rect.ymax}};
    std::string out;
    for (const auto& f : fields) {
        // Wider fields can change too: raw 40000 is 40000 at 17 bits but 40000 - 65536 = -25536 at
        // 16.
        const std::int64_t before = signedAt(f.raw, nbits);
        const std::int64_t after = signedAt(f.raw, kWrittenRectBits);
        if (before == after) continue;
        if (!out.empty()) out += ", ";
        out += std::string(f.name) + " " + std::to_string(before) + " becomes " + std::to_string(after);
    }
    return out;
}

}  // namespace stagefit
