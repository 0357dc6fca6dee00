// A byte array with a byte position and a bit cursor: the buffer in which
// stagefit reads and writes bit fields (the header of a movie, the head of a
// shape's body) and 32-bit words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace stagefit {

// Raised by every range-checked access that would leave the data. The message
// says where it happened: the offset, what was wanted and how much remains.
struct OutOfRange : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// Positions are signed 32-bit, so a stream loaded from a file holds less than
// 2 GiB, and so does a movie.
inline constexpr std::int64_t kMaxLoadSize = INT32_MAX;

// The range check that every access to bytes read from a file goes through:
// throws OutOfRange unless the `count` bytes from index `at` lie inside the
// `total` bytes there are. `what` names the item for the message, which says
// where it is, what it needs and how much remains.
void requireRange(std::int64_t at, std::int64_t count, std::int64_t total, const char* what);

// "1 byte", "2 bytes": a count of bytes in a message.
std::string countOfBytes(std::int64_t n);

struct BitStream {
    std::vector<std::uint8_t> data;
    // Bit reads: the next byte to load. Bit writes: the byte being filled.
    // Word operations: the first byte of the word.
    std::int32_t pos = 0;
    // Bits of the current byte not yet read (reading) or not yet filled
    // (writing); 0 means the next bit operation moves to a new byte.
    std::int32_t bitsLeft = 0;
    // While reading: the last loaded byte, unread bits at the top.
    std::uint8_t curByte = 0;

    std::size_t size() const { return data.size(); }

    // requireRange over the data: every other access goes through it.
    void require(std::int64_t at, std::int64_t count, const char* what) const {
        requireRange(at, count, static_cast<std::int64_t>(data.size()), what);
    }

    // Throws OutOfRange unless i is a valid index.
    void checkIndex(std::int64_t i) const { require(i, 1, "byte"); }

    // The byte at i, range-checked.
    std::uint8_t byteAt(std::int64_t i) const {
        checkIndex(i);
        return data[static_cast<std::size_t>(i)];
    }

    // The next n bits, most significant first, as an unsigned value (never
    // sign-extended; n is at most 31). n <= 0 returns 0 and loads nothing.
    // Loads a byte at `pos` whenever `bitsLeft` is 0; throws OutOfRange when
    // that byte is past the end (the bits taken before stay consumed).
    std::int32_t readBits(std::int32_t n);

    // Writes the low n bits of value, most significant first, into bytes that
    // already exist and are zero in those bits (the chunk is added to the
    // byte). Moves to byte `pos` + 1 whenever `bitsLeft` is 0. Throws
    // OutOfRange when the byte to fill is past the end.
    void writeBits(std::int32_t n, std::uint32_t value);

    // 32-bit little-endian words; the whole word must lie inside the data.
    std::uint32_t readU32At(std::int64_t i) const;
    void writeU32At(std::int64_t i, std::uint32_t v);

    // Inserts v as four little-endian bytes at `pos` and advances `pos` by 4.
    void insertU32(std::uint32_t v);

    // Replaces `data` with the whole content of an open file and returns its
    // size; the cursor is left as it was. Throws std::runtime_error when the
    // size cannot be determined, is 2 GiB or more, or the read comes up short.
    std::int64_t loadFile(std::FILE* file);
};

}  // namespace stagefit
