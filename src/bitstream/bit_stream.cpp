/*
 * Moves bit fields and little-endian words in and out of one byte vector, and fills that vector
 * from an open file. Bit reads and writes share one cursor, but a read leaves pos on the next byte
 * to load while a write leaves it on the byte being filled, so the cursor must be set again when
 * switching between them. Bounds failures end in requireRange, which words the message.
 */
#include "bitstream/bit_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "bitstream/little_endian.h"


namespace stagefit {

std::string countOfBytes(std::int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

void requireRange(std::int64_t at, std::int64_t count, std::int64_t total, const char* what) {
    // Comparing count with total - at, rather than adding at and count, cannot overflow. A count
    // of 0 at the very end passes.
    if (at >= 0 && count >= 0 && at <= total && count <= total - at) return;
    const std::int64_t remain = (at >= 0 && at < total) ? total - at : 0;
    throw OutOfRange(std::string(what) + " at offset " + std::to_string(at) + " needs " +
                     countOfBytes(count) + " but " +
                     std::to_string(remain) + (remain == 1 ? " remains" : " remain"));
}

std::int32_t BitStream::readBits(std::int32_t n) {
    if (n <= 0) return 0;
    // Where the data holds every byte the bits need, they are taken whole
    // after one range check; else bit by bit below, which stops at the
    // first byte that is missing.
    const std::int32_t wanted = n - bitsLeft;
    const std::int64_t bytes = wanted > 0 ? (wanted + 7) / 8 : 0;
    if (pos >= 0 && bytes <= static_cast<std::int64_t>(data.size()) - pos) {
        // With 3 bits left and n = 10, one byte is loaded: 3 + 8 = 11 bits are gathered, the top
        // 10 are returned and 1 goes back to the top of curByte.
        std::uint64_t bits = bitsLeft > 0 ? curByte >> (8 - bitsLeft) : 0;
        for (std::int64_t k = 0; k < bytes; ++k) bits = bits << 8 | data[static_cast<std::size_t>(pos + k)];
        pos += static_cast<std::int32_t>(bytes);
        // The bits past the n wanted stay for the next read.
        bitsLeft = bitsLeft + static_cast<std::int32_t>(8 * bytes) - n;
        curByte = static_cast<std::uint8_t>((bits & ((1u << bitsLeft) - 1)) << (8 - bitsLeft));
        return static_cast<std::int32_t>(bits >> bitsLeft);
    }
    std::uint32_t result = 0;
    while (n > 0) {
        if (bitsLeft == 0) {
            curByte = byteAt(pos);
            ++pos;
            bitsLeft = 8;
        }
        const std::int32_t take = std::min(n, bitsLeft);
        result = (result << take) | static_cast<std::uint32_t>(curByte >> (8 - take));
        curByte = static_cast<std::uint8_t>(curByte << take);
        bitsLeft -= take;
        n -= take;
    }
    return static_cast<std::int32_t>(result);
}

void BitStream::writeBits(std::int32_t n, std::uint32_t value) {
    while (n > 0) {
        if (bitsLeft == 0) {
            ++pos;
            bitsLeft = 8;
        }
        checkIndex(pos);
        const std::uint32_t mask = (1u << bitsLeft) - 1;
        std::int32_t amount;
        std::uint32_t chunk;
        if (n > bitsLeft) {
            amount = bitsLeft;
            const std::int32_t shift = n - bitsLeft;
            // Shifting a 32-bit value by 32 or more is undefined, so bits above the value's width
            // are written as zeros.
            chunk = shift >= 32 ? 0 : (value >> shift) & mask;
        } else {
            amount = n;
            // Writing 10 bits of 0x2AB with 3 left puts 5 in this byte; the last 7 become 0x56 in
            // the next, where the mask drops the bit already written.
            chunk = ((value & 0xFFu) << (bitsLeft - n)) & mask;
        }
        auto& byte = data[static_cast<std::size_t>(pos)];
        byte = static_cast<std::uint8_t>(byte + chunk);
        bitsLeft -= amount;
        n -= amount;
    }
}

std::uint32_t BitStream::readU32At(std::int64_t i) const {
    require(i, 4, "32-bit word");
    const auto* p = data.data() + i;
    return loadLe32(p);
}

void BitStream::writeU32At(std::int64_t i, std::uint32_t v) {
    require(i, 4, "32-bit word");
    auto* p = data.data() + i;
    storeLe32(p, v);
}

void BitStream::insertU32(std::uint32_t v) {
    // A count of 0 lets pos equal the size, which appends the word.
    require(pos, 0, "insert position");
    data.insert(data.begin() + pos, 4, std::uint8_t{0});
    writeU32At(pos, v);
    pos += 4;
}

std::int64_t BitStream::loadFile(std::FILE* file) {
    const auto fail = [](const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    };
    const off_t start = ftello(file);
    if (start < 0 || fseeko(file, 0, SEEK_END) != 0) fail("cannot determine its size");
    const off_t end = ftello(file);
    if (end < 0 || fseeko(file, start, SEEK_SET) != 0) fail("cannot determine its size");
    const std::int64_t size = end - start;
    if (size > kMaxLoadSize)
        throw std::runtime_error("file is " + std::to_string(size) +
                                 " bytes; movies of 2 GiB or more are not supported");
    const auto bytes = static_cast<std::size_t>(size);
    data.assign(bytes, 0);
    // Cleared so that a short read which sets no errno is reported as EIO, not as some earlier
    // error.
    errno = 0;
    if (size > 0 && std::fread(data.data(), bytes, 1, file) != 1) {
        if (errno == 0) errno = EIO;
        fail("cannot read it");
    }
    return size;
}

}  // namespace stagefit
