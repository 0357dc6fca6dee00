/*
 * Checks how a rectangle is read from and written to a bit stream, and how its fields change
 * meaning when their width becomes 16 bits. One table of cases drives the read, short-data and
 * write tests, while signed meaning has a table of its own.
 */
#include <gtest/gtest.h>

#include "movie/rect.h"
#include "support/test_support.h"
#include "tool/trace_lines.h"

using stagefit::BitStream;
using stagefit::Rect;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::packRect;

namespace {

// One table for both directions: `stored` reads as `rect`; writing `rect`
// gives `written` (16-bit fields), which reads back as the low 16 bits.
struct RectCase {
    const char* name;
    Bytes stored;
    Rect rect;
    Bytes written;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name.
void PrintTo(const RectCase& row, std::ostream* os) { *os << row.name; }

// A rectangle starts with a five-bit field width, then xmin, xmax, ymin and ymax at that width,
// padded to a whole byte. In the first row 0x50 starts with 01010, so width 10: 5 + 4 * 10 = 45
// bits, six bytes.
const RectCase kRects[] = {
    {"FrameOf400By300", hex("50 00 C8 00 09 60"), {0, 400, 0, 300},
     hex("80 00 00 0C 80 00 00 09 60")},
    {"NbitsZero", hex("00"), {0, 0, 0, 0}, hex("80 00 00 00 00 00 00 00 00")},
    {"TopBitSetIsNotSignExtended", packRect(8, 0xEC, 10, 0, 20), {236, 10, 0, 20},
     packRect(16, 236, 10, 0, 20)},
    {"NotEndingOnByteBoundary", hex("48 50 F0 14 6E 00"), {20, 120, 20, 220},
     packRect(16, 20, 120, 20, 220)},
    {"SixteenBitExtremes", packRect(16, 0xFFFF, 0x8000, 0x7FFF, 0), {0xFFFF, 0x8000, 0x7FFF, 0},
     packRect(16, 0xFFFF, 0x8000, 0x7FFF, 0)},
    {"WiderThanSixteenKeepsLowBits", packRect(20, 0x10005, 0xFFFFF, 1, 2), {0x10005, 0xFFFFF, 1, 2},
     packRect(16, 5, 0xFFFF, 1, 2)},
    {"ThirtyOneBits", packRect(31, 0x7FFFFFFF, 0, 1, 0x40000000), {0x7FFFFFFF, 0, 1, 0x40000000},
     packRect(16, 0xFFFF, 0, 1, 0)},
};

class RectCodec : public ::testing::TestWithParam<RectCase> {};

TEST_P(RectCodec, ReadsStoredRectangle) {
    const RectCase& c = GetParam();
    BitStream s;
    // The bytes around the rectangle show that reading starts at pos and stops right after the
    // padding.
    s.data = testsupport::concat({hex("AA"), c.stored, hex("BB")});
    s.pos = 1;
    EXPECT_EQ(stagefit::readRect(s), c.rect);
    EXPECT_EQ(s.pos, 1 + static_cast<int>(c.stored.size()));
}

TEST_P(RectCodec, ShortDataThrows) {
    const RectCase& c = GetParam();
    BitStream s;
    // Each row's last byte holds needed bits, so losing it must throw; for NbitsZero nothing is
    // left, not even the width.
    s.data.assign(c.stored.begin(), c.stored.end() - 1);
    EXPECT_THROW(stagefit::readRect(s), stagefit::OutOfRange);
}

TEST_P(RectCodec, WritesSixteenBitFieldsAndReadsThemBack) {
    const RectCase& c = GetParam();
    BitStream s;
    s.data = hex("AA BB");
    s.pos = 1;
    std::vector<std::string> echo;
    {
        testsupport::TraceCapture trace;
        stagefit::writeRect(s, c.rect);
        stagefit::TraceLines(trace).rect(c.rect);
        echo = trace.lines();
    }
    EXPECT_TRUE(testsupport::sameBytes(testsupport::concat({hex("AA"), c.written, hex("BB")}), s.data));
    // 5 + 4 * 16 = 69 bits take nine bytes, inserted before BB, so pos goes from 1 to 10.
    EXPECT_EQ(s.pos, 10);
    EXPECT_EQ(s.bitsLeft, 0);
    // The echo shows the full values, not the stored low 16 bits: 1048575,2 for
    // WiderThanSixteenKeepsLowBits.
    EXPECT_EQ(echo, std::vector<std::string>{std::to_string(c.rect.xmax) + "," +
                                             std::to_string(c.rect.ymax)});

    s.pos = 1;
    const Rect back = stagefit::readRect(s);
    const auto low = [](std::int32_t v) { return v & 0xFFFF; };
    EXPECT_EQ(back, (Rect{low(c.rect.xmin), low(c.rect.xmax), low(c.rect.ymin), low(c.rect.ymax)}));
}

INSTANTIATE_TEST_SUITE_P(Table, RectCodec, ::testing::ValuesIn(kRects),
                         testsupport::ByName());

// Fields count as signed here: 0xEC in 8 bits is -20, but 236 in 16. 0xFFFFF in 20 bits stays -1
// as 0xFFFF, so it goes unnamed.
TEST(RectMeaning, NamesFieldsWhoseSignedValueChanges) {
    struct Case {
        Rect rect;
        int nbits;
        std::string expected;
    } cases[] = {
        {{0, 400, 0, 300}, 10, ""},
        {{0xEC, 10, 0, 20}, 8, "xmin -20 becomes 236"},
        {{0xFFFF, 0x8000, 0x7FFF, 0}, 16, ""},
        {{0xFFFFF, 70000, 1, 0x80000}, 20, "xmax 70000 becomes 4464, ymax -524288 becomes 0"},
        {{0, 0, 0, 0}, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stagefit::describeMeaningChange(c.rect, c.nbits), c.expected) << c.nbits;
}

}  // namespace
