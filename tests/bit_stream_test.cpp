/*
 * Checks BitStream's bit and byte operations by setting its public `data`, `pos` and `bitsLeft`
 * directly and comparing all three afterwards. Reads and writes share these fields but use them
 * differently. After a read, `pos` is the next byte to fetch and `bitsLeft` counts the unread bits
 * of the byte before it. In a write, `pos` is the byte being filled and `bitsLeft` counts its free
 * low bits. Most cases build their stream with streamOf, which starts the cursor where the case
 * needs it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bitstream/bit_stream.h"
#include "support/test_support.h"

using stagefit::BitStream;
using stagefit::OutOfRange;
using testsupport::Bytes;
using testsupport::hex;

namespace {

// The defaults suit reading: with no bits left over, the first read fetches the byte at `pos`. A
// write that should start at the top of byte `pos` needs `bitsLeft` 8 instead, since 0 makes it
// move on to the next byte first.
BitStream streamOf(const Bytes& bytes, int pos = 0, int bitsLeft = 0) {
    BitStream s;
    s.data = bytes;
    s.pos = pos;
    s.bitsLeft = bitsLeft;
    return s;
}

TEST(BitStream, ReadsFieldsMostSignificantBitFirst) {
    BitStream s = streamOf(hex("50 00 C8 00 09 60"));
    EXPECT_EQ(s.readBits(5), 10);
    // The third field straddles three bytes: the last bit of 00, all of C8 and the first bit of
    // the next 00 give 0110010000, which is 400. In all 45 of 48 bits are read, hence 3 left over.
    for (int expected : {0, 400, 0, 300}) EXPECT_EQ(s.readBits(10), expected);
    EXPECT_EQ(s.pos, 6);
    EXPECT_EQ(s.bitsLeft, 3);
}

TEST(BitStream, ReadsAreNeverSignExtended) {
    BitStream s = streamOf(hex("EC FF FF FF FE"));
    EXPECT_EQ(s.readBits(8), 236);
    // 31 one bits fill every value bit of a signed 32-bit integer, so the result must stay
    // positive.
    EXPECT_EQ(s.readBits(31), 0x7FFFFFFF);
}

TEST(BitStream, ZeroOrNegativeCountReadsNothing) {
    BitStream s = streamOf(hex("AB"), 1, 0);
    EXPECT_EQ(s.readBits(0), 0);
    EXPECT_EQ(s.readBits(-3), 0);
    EXPECT_EQ(s.pos, 1);
    EXPECT_EQ(s.bitsLeft, 0);
}

// Runs of reads of every width from 1 to 31, starting at every bit, give
// the bits that a plain reader of one bit at a time gives, and leave the
// cursor where it leaves it; near the end, what fits is read and the rest
// throws as it does.
TEST(BitStream, ReadsOfEveryWidthGiveTheBitsInOrder) {
    const Bytes bytes = testsupport::filled(12, 9);
    const auto bit = [&bytes](std::size_t at) { return (bytes[at / 8] >> (7 - at % 8)) & 1; };
    for (int start = 0; start < 8; ++start) {
        for (int width = 1; width <= 31; ++width) {
            BitStream s = streamOf(bytes);
            // Moves to the starting bit; for `start` 0 this relies on a zero count leaving the
            // cursor alone.
            s.readBits(start);
            std::size_t at = static_cast<std::size_t>(start);
            for (int k = 0; k < 4; ++k) {
                // Keeps widths within 1 to 31 while varying them along a run: `width` 30 gives 31,
                // 7, 14, 21.
                const int n = (width + 7 * k) % 31 + 1;
                SCOPED_TRACE(std::to_string(start) + " then " + std::to_string(n) + " bits at bit " + std::to_string(at));
                if (at + static_cast<std::size_t>(n) > 8 * bytes.size()) {
                    EXPECT_THROW(s.readBits(n), OutOfRange);
                    break;
                }
                std::int64_t expected = 0;
                // Advances `at` past the field, so the cursor checks below describe the state
                // after the read. At bit 13, for instance, two bytes have been fetched and 3 bits
                // remain.
                for (int b = 0; b < n; ++b) expected = expected << 1 | bit(at++);
                EXPECT_EQ(s.readBits(n), expected);
                EXPECT_EQ(s.pos, static_cast<std::int32_t>((at + 7) / 8));
                EXPECT_EQ(s.bitsLeft, static_cast<std::int32_t>((8 - at % 8) % 8));
            }
        }
    }
}

TEST(BitStream, ReadPastTheEndThrowsAfterConsumingWhatRemains) {
    BitStream s = streamOf(hex("00 81"), 1, 0);
    EXPECT_EQ(s.readBits(1), 1);
    // Seven bits remain, so the read uses them up and fails on fetching byte 2. The cursor isn't
    // rolled back.
    EXPECT_THROW(s.readBits(8), OutOfRange);
    EXPECT_EQ(s.bitsLeft, 0);
    EXPECT_EQ(s.pos, 2);
}

struct WriteCase {
    const char* name;
    const char* before;
    int pos, bitsLeft, n;
    std::uint32_t value;
    const char* after;
    int posAfter, bitsLeftAfter;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name for the parameter.
void PrintTo(const WriteCase& row, std::ostream* os) { *os << row.name; }

class BitStreamWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BitStreamWrite, StoresLowBitsAndMovesTheCursor) {
    const WriteCase& c = GetParam();
    BitStream s = streamOf(hex(c.before), c.pos, c.bitsLeft);
    s.writeBits(c.n, c.value);
    EXPECT_TRUE(testsupport::sameBytes(hex(c.after), s.data));
    EXPECT_EQ(s.pos, c.posAfter);
    EXPECT_EQ(s.bitsLeft, c.bitsLeftAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitStreamWrite,
    ::testing::Values(
        WriteCase{"FiveBitsAtTop", "00 00 00 00", 0, 8, 5, 16, "80 00 00 00", 0, 3},
        WriteCase{"AcrossTwoBytes", "00 00 00 00", 0, 3, 16, 0x1CD, "00 0E 68 00", 2, 3},
        WriteCase{"HighBitsDropped", "00 00 00", 0, 8, 16, 0x12345, "23 45 00", 1, 0},
        WriteCase{"EndsOnBoundaryThenMovesOn", "00 00 00", 0, 8, 8, 0xAB, "AB 00 00", 0, 0},
        WriteCase{"ZeroBitsAfterBoundary", "AB 00", 0, 0, 8, 0xCD, "AB CD", 1, 0},
        WriteCase{"ThirtyTwoBits", "00 00 00 00", 0, 8, 32, 0xDEADBEEF, "DE AD BE EF", 3, 0}),
    testsupport::ByName());

TEST(BitStream, WriteIntoMissingByteThrows) {
    BitStream s = streamOf(hex("00"), 0, 8);
    // Eight bits fill the only byte; the ninth needs a byte that isn't there, and a write doesn't
    // grow the data.
    EXPECT_THROW(s.writeBits(9, 0x1FF), OutOfRange);
}

TEST(BitStream, WordsAreLittleEndianAndWhollyInside) {
    BitStream s = streamOf(hex("01 02 03 04 05 06 07"), 5);
    EXPECT_EQ(s.readU32At(0), 0x04030201u);
    // Inserting shifts 06 07 back by four bytes and moves `pos` past the new word, whereas
    // writeU32At overwrites in place.
    s.insertU32(0xA1B2C3D4);
    EXPECT_TRUE(testsupport::sameBytes(hex("01 02 03 04 05 D4 C3 B2 A1 06 07"), s.data));
    EXPECT_EQ(s.pos, 9);
    s.writeU32At(7, 0x11223344);
    EXPECT_TRUE(testsupport::sameBytes(hex("01 02 03 04 05 D4 C3 44 33 22 11"), s.data));

    // With 11 bytes, 7 is the last offset where a word fits: 8 leaves only three bytes, 11 none.
    for (std::int64_t at : {std::int64_t{11}, std::int64_t{8}, std::int64_t{-1}}) {
        EXPECT_THROW(s.readU32At(at), OutOfRange) << at;
        EXPECT_THROW(s.writeU32At(at, 0), OutOfRange) << at;
    }
    EXPECT_THROW(s.checkIndex(11), OutOfRange);
    EXPECT_NO_THROW(s.checkIndex(10));
}

TEST(BitStream, FailureSaysWhereAndWhatRemains) {
    BitStream s = streamOf(hex("01 02 03"));
    try {
        s.require(1, 4, "frame rate and frame count");
        FAIL() << "no throw";
    } catch (const OutOfRange& e) {
        EXPECT_STREQ(e.what(), "frame rate and frame count at offset 1 needs 4 bytes but 2 remain");
    }
}

TEST(BitStream, LoadsAWholeFile) {
    testsupport::TempDir dir;
    const Bytes content = testsupport::filled(1000);
    testsupport::writeFile(dir / "f", content);
    std::FILE* f = std::fopen((dir / "f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    BitStream s = streamOf(hex("FF"), 3, 2);
    // Loading replaces the data but keeps the cursor, and the file stays open for the caller to
    // close.
    EXPECT_EQ(s.loadFile(f), 1000);
    std::fclose(f);
    EXPECT_TRUE(testsupport::sameBytes(content, s.data));
    EXPECT_EQ(s.pos, 3);
    EXPECT_EQ(s.bitsLeft, 2);
}

// A file of a few megabytes replaces what the stream held before.
TEST(BitStream, LoadsALargeFileOverEarlierContent) {
    testsupport::TempDir dir;
    Bytes content = testsupport::filled((std::size_t{5} << 20) + 17, 3);
    // A stride just under 4096 marks every full 4096-byte block with the low byte of its index,
    // helping to expose blocks loaded out of order.
    for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<std::uint8_t>(i >> 12);
    testsupport::writeFile(dir / "f", content);
    std::FILE* f = std::fopen((dir / "f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    BitStream s = streamOf(testsupport::filled(100), 7, 1);
    EXPECT_EQ(s.loadFile(f), static_cast<std::int64_t>(content.size()));
    std::fclose(f);
    EXPECT_TRUE(testsupport::sameBytes(content, s.data));
    EXPECT_EQ(s.pos, 7);
}

}  // namespace
