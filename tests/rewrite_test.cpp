/*
 * Checks the in-memory rewrite of whole movies: the bytes it gives, the trace lines it emits and
 * the error it throws for a truncated shape. Inputs and expected outputs come from the same
 * support helpers, so a table row differs just in rectangle width, tag form or length field. In
 * the expected output the frame rectangle has 16-bit fields, and a type 32 tag's bounds are
 * replaced by that rectangle. One parameterised test runs the table; trace order, a very large
 * shape count and failures have tests of their own.
 */
#include <gtest/gtest.h>

#include "movie/movie.h"
#include "support/test_support.h"

using testsupport::Bytes;
using testsupport::concat;
using testsupport::filled;
using testsupport::hex;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::longTag;
using testsupport::movie;
using testsupport::packRect;
using testsupport::rewriteInMemory;
using testsupport::sameBytes;
using testsupport::shortTag;

namespace {


TEST(Rewrite, ExampleMovieBytesAndTrace) {
    std::vector<std::string> trace;
    EXPECT_TRUE(sameBytes(exampleOutput(), rewriteInMemory(exampleMovie(), &trace)));
    EXPECT_EQ(trace, (std::vector<std::string>{"Tag: 32 len=11", "Tag: 1 len=0", "Tag: 0 len=0",
                                               "400,300", "120,220", "400,300", "Save size:41"}));
}

// A DefineShape3 body: ShapeId, bounds, then some shape bytes.
Bytes shape(std::uint16_t id, const Bytes& bounds, std::size_t rest) {
    // The id is stored low byte first: 7 becomes 07 00.
    return concat({{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)}, bounds,
                   filled(rest, 0x70)});
}

struct RunCase {
    const char* name;
    Bytes input;
    Bytes expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in RunCase's namespace;
// failures then show the row's name instead of a dump of the object.
void PrintTo(const RunCase& row, std::ostream* os) { *os << row.name; }

// Must stay above kRuns, whose initialisers read it: dynamic initialisation within a source file
// follows the order of definition. Its 5 + 4 * 16 = 69 bits take 9 bytes.
const Bytes kFrame16 = packRect(16, 0, 11000, 0, 8000);

// A short tag holds at most 62 body bytes, as length 63 marks the long form.
// ShapeCrossesIntoLongForm goes from 2 + 5 + 53 = 60 to 2 + 9 + 53 = 64 bytes;
// ShapeWithWideBoundsShrinks goes from 2 + 11 + 51 = 64 to 62.
const RunCase kRuns[] = {
    {"CanonicalMovieUnchanged",
     movie(kFrame16, {shortTag(9, hex("FF FF FF")), shortTag(1, {}), shortTag(0, {})}),
     movie(kFrame16, {shortTag(9, hex("FF FF FF")), shortTag(1, {}), shortTag(0, {})})},
    {"FrameNbits15Stays9Bytes", movie(packRect(15, 0, 11000, 0, 8000), {shortTag(0, {})}),
     movie(kFrame16, {shortTag(0, {})})},
    {"FrameNbits12Grows2Bytes", movie(packRect(12, 0, 2000, 0, 1500), {shortTag(1, {})}),
     movie(packRect(16, 0, 2000, 0, 1500), {shortTag(1, {})})},
    {"FrameNbits0", movie(hex("00"), {shortTag(0, {})}),
     movie(packRect(16, 0, 0, 0, 0), {shortTag(0, {})})},
    {"ShapeCrossesIntoLongForm",
     movie(kFrame16, {shortTag(32, shape(7, packRect(8, 1, 2, 3, 4), 53))}),
     movie(kFrame16, {longTag(32, shape(7, kFrame16, 53))})},
    {"ShapeWithWideBoundsShrinks",
     movie(kFrame16, {longTag(32, shape(7, packRect(20, 1, 0xFFFFF, 3, 4), 51))}),
     movie(kFrame16, {shortTag(32, shape(7, kFrame16, 51))})},
    {"SmallLongFormTagShrinks", movie(kFrame16, {longTag(12, filled(10)), shortTag(0, {})}),
     movie(kFrame16, {shortTag(12, filled(10)), shortTag(0, {})})},
    {"BitmapAndSoundStayLong",
     movie(kFrame16, {shortTag(19, filled(4)), longTag(6, filled(2)), shortTag(90, {}),
                      longTag(20, filled(62)), longTag(21, filled(1)), longTag(35, filled(8)),
                      longTag(36, filled(30))}),
     movie(kFrame16, {longTag(19, filled(4)), longTag(6, filled(2)), longTag(90, {}),
                      longTag(20, filled(62)), longTag(21, filled(1)), longTag(35, filled(8)),
                      longTag(36, filled(30))})},
    {"OtherShapeTagsUntouched",
     movie(kFrame16, {shortTag(2, shape(1, packRect(8, 1, 2, 3, 4), 3)),
                      shortTag(22, shape(2, packRect(8, 1, 2, 3, 4), 3)),
                      shortTag(83, shape(3, packRect(8, 1, 2, 3, 4), 3))}),
     movie(kFrame16, {shortTag(2, shape(1, packRect(8, 1, 2, 3, 4), 3)),
                      shortTag(22, shape(2, packRect(8, 1, 2, 3, 4), 3)),
                      shortTag(83, shape(3, packRect(8, 1, 2, 3, 4), 3))})},
    {"WrongFileLengthIsFixed",
     [] {
         Bytes m = movie(kFrame16, {shortTag(0, {})});
         // Bytes 4 to 7 are the little-endian FileLength; the true 23 becomes 0x7F0000FF.
         m[4] = 0xFF;
         m[7] = 0x7F;
         return m;
     }(),
     movie(kFrame16, {shortTag(0, {})})},
    {"NoTagsAtAll", movie(packRect(5, 1, 2, 3, 4), {}), movie(packRect(16, 1, 2, 3, 4), {})},
};

class WholeRewrite : public ::testing::TestWithParam<RunCase> {};

TEST_P(WholeRewrite, GivesExpectedBytesAndIsAFixedPoint) {
    const RunCase& c = GetParam();
    const Bytes once = rewriteInMemory(c.input);
    EXPECT_TRUE(sameBytes(c.expected, once));
    // Rewriting the result again must change nothing, so a second run on a finished movie does no
    // harm.
    EXPECT_TRUE(sameBytes(once, rewriteInMemory(once)));
}

INSTANTIATE_TEST_SUITE_P(Table, WholeRewrite, ::testing::ValuesIn(kRuns),
                         testsupport::ByName());

TEST(Rewrite, ShapeLinesFollowTheFrameLineInTagOrder) {
    const Bytes input = movie(packRect(10, 0, 400, 0, 300),
                              {shortTag(32, shape(1, packRect(9, 20, 120, 20, 220), 2)),
                               shortTag(1, {}),
                               shortTag(32, shape(2, packRect(12, 0, 1000, 5, 2000), 0))});
    std::vector<std::string> trace;
    rewriteInMemory(input, &trace);
    // Tag lengths are those read, before the bounds grow: 2 + 6 + 2 = 10 and 2 + 7 = 9. Each shape
    // then gives its old xmax,ymax and the frame's. The saved size is 21 + 15 + 2 + 13 = 51.
    EXPECT_EQ(trace, (std::vector<std::string>{"Tag: 32 len=10", "Tag: 1 len=0", "Tag: 32 len=9",
                                               "400,300", "120,220", "400,300", "1000,2000",
                                               "400,300", "Save size:51"}));
}

// More shapes than the rewrite keeps in memory: their lines come back in
// tag order, those kept aside first.
TEST(Rewrite, LinesOfManyShapesStayInOrder) {
    constexpr std::uint32_t kShapes = 150000;
    std::vector<Bytes> tags;
    // Bounds differ per shape, so a swapped line shows. The largest value, 3 * 149999 + 1 =
    // 449998, needs 20 signed bits.
    for (std::uint32_t i = 0; i < kShapes; ++i)
        tags.push_back(shortTag(32, shape(1, packRect(20, 0, i, 0, 3 * i + 1), 0)));
    std::vector<std::string> trace;
    rewriteInMemory(movie(kFrame16, tags), &trace);
    // Tag lines, one frame line, two lines per shape and the size line; asserted first because the
    // loop indexes by this layout.
    ASSERT_EQ(trace.size(), kShapes + 1 + 2 * std::size_t{kShapes} + 1);
    for (std::uint32_t i = 0; i < kShapes; ++i) {
        ASSERT_EQ(trace[kShapes + 1 + 2 * i], std::to_string(i) + "," + std::to_string(3 * i + 1)) << i;
        ASSERT_EQ(trace[kShapes + 2 + 2 * i], "11000,8000") << i;
    }
}

TEST(Rewrite, ShapeBodyTooShortForItsBoundsFails) {
    // The last body announces 10-bit fields (0x50 starts with 01010), so its rectangle needs 6
    // bytes but has 3.
    for (const Bytes& body : {Bytes{}, hex("01"), hex("01 00"), hex("01 00 50 00 C8")}) {
        // The header takes 8 + 9 + 4 = 21 bytes and the empty tag 2, which puts the shape at
        // offset 23.
        const Bytes input = movie(kFrame16, {shortTag(1, {}), shortTag(32, body)});
        try {
            rewriteInMemory(input);
            ADD_FAILURE() << "no throw for a " << body.size() << "-byte body";
        } catch (const stagefit::OutOfRange& e) {
            EXPECT_EQ(e.what(), "DefineShape3 at offset 23: its " + std::to_string(body.size()) +
                                    "-byte body ends before its bounds rectangle does");
        }
    }
}

}  // namespace
