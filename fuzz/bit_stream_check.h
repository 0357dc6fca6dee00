// Properties of BitStream checked on operation sequences decoded from any
// input bytes, against a plain model of the bytes and of the bit cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzcheck {

// Decodes scenarios from `data` until it is used up and runs each on a fresh
// stream: writeBits runs from a start bit then readBits from the same start
// (values come back as their low bits, background bits stay, writes and reads
// throw OutOfRange exactly when they would leave the data and never move past
// it); 32-bit word reads, writes and inserts, and the range check itself, at
// indices inside, at and beyond the ends; and rectangles written with 16-bit
// fields and read back; whole-file loads from any file position. Returns the
// first broken property, or an empty string.
std::string checkBitStream(const std::uint8_t* data, std::size_t size);

}  // namespace fuzzcheck
