/*
 * Checks how a movie's header and tag headers are scanned and how tag headers are written back.
 * Whole movies are built from hex pieces and run through one walk, which reads the movie header
 * from a bounded prefix and then steps from tag header to tag header until no byte remains. Good
 * input is judged by the tags and trace lines it gives, damaged input by the exception text and by
 * what was traced before the throw. A table of canonical headers is run in both directions, so
 * writer and scanner are held to the same encoding.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "movie/movie.h"
#include "movie/tag_format.h"
#include "support/test_support.h"
#include "tool/trace_lines.h"

using stagefit::BitStream;
using stagefit::OutOfRange;
using testsupport::Bytes;
using testsupport::concat;
using testsupport::hex;

namespace {

// A packed rectangle: the top five bits, 01010, give a field width of 10, then come 0, 400, 0 and
// 300 in 10 bits each. That is 5 + 40 = 45 bits, padded to 6 bytes.
const Bytes kFrame = hex("50 00 C8 00 09 60");

// The scanner over a whole movie: the header, then every tag header with its
// body passed over, as the rewrite walks it. Returns the tags and the trace.
struct Scan {
    stagefit::MovieHeader header;
    std::vector<stagefit::TagHeader> tags;
    // Filled by scan() alone; walk() leaves it empty.
    std::vector<std::string> trace;
};
// The same without capturing the trace.
Scan walk(const Bytes& bytes, stagefit::Trace& trace) {
    // The trace belongs to the caller, so the lines written before a throw can still be read after
    // it, when no Scan is returned.
    stagefit::TraceLines lines(trace);
    Scan out;
    BitStream head;
    // The min keeps the copy inside inputs shorter than the longest header, down to an empty one.
    // The full size is passed on separately, for the messages.
    head.data.assign(bytes.begin(), bytes.begin() + static_cast<long>(std::min(
                                                          bytes.size(), stagefit::kMaxMovieHeaderBytes)));
    out.header = stagefit::readMovieHeader(head, static_cast<std::int64_t>(bytes.size()));
    stagefit::ByteSource in = stagefit::ByteSource::ofMemory(bytes.data(), bytes.size());
    // The tags start where the header reader stopped. The source covers the movie from its first
    // byte, so tag offsets count from there too.
    in.skip(head.pos);
    // The end of the data stops the walk, not a tag of code 0: tags after an End tag are read as
    // well.
    while (in.remaining() > 0) {
        out.tags.push_back(stagefit::scanTagHeader(in, lines));
        in.skip(out.tags.back().length);
    }
    return out;
}
Scan scan(const Bytes& bytes) {
    testsupport::TraceCapture capture;
    Scan out = walk(bytes, capture);
    out.trace = capture.lines();
    return out;
}

TEST(Scanner, ReadsHeaderAndEveryTagToTheEnd) {
    const Bytes body10 = testsupport::filled(10);
    const Bytes input = concat({hex("46 57 53 0A 00 00 00 00"), kFrame, hex("00 18 01 00"),
                                hex("40 00"), hex("00 00"), hex("3F 03 0A 00 00 00"), body10,
                                hex("00 00")});
    const Scan result = scan(input);

    EXPECT_EQ(result.header.frameSize, (stagefit::Rect{0, 400, 0, 300}));
    EXPECT_EQ(result.header.frameRateAndCount, 0x00011800u);
    EXPECT_EQ(result.header.frameSizeBits, 10);
    EXPECT_EQ(result.trace, (std::vector<std::string>{"Tag: 1 len=0", "Tag: 0 len=0", "Tag: 12 len=10",
                                                      "Tag: 0 len=0"}));
    ASSERT_EQ(result.tags.size(), 4u);
    // The header takes 8 + 6 + 4 = 18 bytes. Two 2-byte tags follow at 18 and 20, then a long-form
    // tag at 22 with 6 header and 10 body bytes, which puts the last tag at 38.
    const int offsets[] = {18, 20, 22, 38};
    const int codes[] = {1, 0, 12, 0};
    const unsigned lengths[] = {0, 0, 10, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(result.tags[i].offset, offsets[i]) << i;
        EXPECT_EQ(result.tags[i].code, codes[i]) << i;
        EXPECT_EQ(result.tags[i].length, lengths[i]) << i;
    }
}

// The header is read from the movie's first bytes alone, however long the
// movie is; messages give the whole movie's size.
TEST(Scanner, HeaderNeedsOnlyTheFirstBytes) {
    const Bytes input = concat({hex("46 57 53 0A 00 00 00 00"), testsupport::packRect(31, 1, 2, 3, 4),
                                hex("01 02 03 04"), Bytes(1000, 0)});
    BitStream head;
    head.data.assign(input.begin(), input.begin() + stagefit::kMaxMovieHeaderBytes);
    const stagefit::MovieHeader header = stagefit::readMovieHeader(head, 1029);
    EXPECT_EQ(header.frameSize, (stagefit::Rect{1, 2, 3, 4}));
    EXPECT_EQ(header.frameRateAndCount, 0x04030201u);
    // 8 bytes, then a rectangle of 5 + 4 * 31 = 129 bits, rounded up to 17 bytes, then 4 bytes:
    // 29.
    EXPECT_EQ(head.pos, 29);
}

struct BadInput {
    const char* name;
    Bytes bytes;
    // The lines expected before the throw; a header that is itself cut short adds none.
    std::vector<std::string> trace;
    std::string message;
};
// googletest calls this to print a parameter, so a failure shows the row's name instead of its raw
// bytes.
void PrintTo(const BadInput& row, std::ostream* os) { *os << row.name; }

class ScannerFailure : public ::testing::TestWithParam<BadInput> {};

TEST_P(ScannerFailure, ThrowsWithWhereAfterTracingWhatItRead) {
    const BadInput& c = GetParam();
    testsupport::TraceCapture trace;
    try {
        walk(c.bytes, trace);
        // FAIL returns from the test, so the trace is compared only after an OutOfRange was
        // caught.
        FAIL() << "no throw";
    } catch (const OutOfRange& e) {
        EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(trace.lines(), c.trace);
}

// 18 bytes, so the first tag of each case built on it is at offset 18. It is initialized from
// kFrame, which must stay defined above it.
const Bytes kHead = concat({hex("46 57 53 0A 00 00 00 00"), kFrame, hex("00 18 01 00")});

// The cases cut the input at successively later points of the walk. In the last two, the trace
// shows the 32-bit length as signed and the message as unsigned: bytes 00 00 00 80 are -2147483648
// in one and 2147483648 in the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerFailure,
    ::testing::Values(
        BadInput{"Empty", {}, {}, "file is 0 bytes, too short for an SWF header"},
        BadInput{"FourBytes", hex("46 57 53 0A"), {}, "file is 4 bytes, too short for an SWF header"},
        BadInput{"EndsInsideRectangle", concat({hex("46 57 53 0A 00 00 00 00 50 00 C8")}), {},
                 "data ends inside the frame rectangle at offset 8 (10-bit fields, file is 11 bytes)"},
        BadInput{"EndsInsideFrameRateWord",
                 concat({hex("46 57 53 0A 00 00 00 00"), kFrame, hex("00 18")}), {},
                 "frame rate and frame count at offset 14 needs 4 bytes but 2 remain"},
        BadInput{"TagHeaderOnLastByte", concat({kHead, hex("40 00 40")}), {"Tag: 1 len=0"},
                 "tag header at offset 20 needs 2 bytes but 1 remains"},
        BadInput{"LongLengthRunsPastEnd", concat({kHead, hex("3F 03 0A 00 00")}), {},
                 "long-form length of tag 12 at offset 20 needs 4 bytes but 3 remain"},
        BadInput{"BodyRunsPastEnd", concat({kHead, hex("0A 03 01 02")}), {"Tag: 12 len=10"},
                 "tag 12 at offset 18 declares a 10-byte body but only 2 bytes remain"},
        BadInput{"LongLengthOf2GiB", concat({kHead, hex("3F 03 00 00 00 80 01")}),
                 {"Tag: 12 len=-2147483648"},
                 "tag 12 at offset 18 declares a 2147483648-byte body but only 1 byte remains"},
        BadInput{"LongLengthAllOnes", concat({kHead, hex("3F 03 FF FF FF FF")}), {"Tag: 12 len=-1"},
                 "tag 12 at offset 18 declares a 4294967295-byte body but only 0 bytes remain"}),
    testsupport::ByName());

// One table for both directions: a tag of `code` with a body of `length`
// bytes has the canonical header `header`; scanning that header gives the
// code and the length back.
struct TagCase {
    const char* name;
    int code;
    std::size_t length;
    Bytes header;
};
void PrintTo(const TagCase& row, std::ostream* os) { *os << row.name; }

// The first two bytes are a little-endian word, code * 64 plus the length: 32 * 64 + 62 = 0x083E,
// stored as 3E 08. A low part of 63 marks the long form, with the length in four more bytes, so 62
// is the longest short body.
const TagCase kTags[] = {
    {"ShowFrame", 1, 0, hex("40 00")},
    {"End", 0, 0, hex("00 00")},
    {"ShortAt62", 32, 62, hex("3E 08")},
    {"LongAt63", 32, 63, hex("3F 08 3F 00 00 00")},
    {"LongAt64", 32, 64, hex("3F 08 40 00 00 00")},
    {"LongAt100", 32, 100, hex("3F 08 64 00 00 00")},
    {"LongAt300", 2, 300, hex("BF 00 2C 01 00 00")},
    {"ShortNine", 12, 9, hex("09 03")},
    {"ShortTen", 12, 10, hex("0A 03")},
    {"HighestCode", 1023, 62, hex("FE FF")},
    {"DefineBitsStaysLong", 6, 0, hex("BF 01 00 00 00 00")},
    {"SoundStreamBlockStaysLong", 19, 10, hex("FF 04 0A 00 00 00")},
    {"DefineBitsLosslessStaysLong", 20, 62, hex("3F 05 3E 00 00 00")},
    {"DefineBitsJPEG2StaysLong", 21, 1, hex("7F 05 01 00 00 00")},
    {"DefineBitsJPEG3StaysLong", 35, 5, hex("FF 08 05 00 00 00")},
    {"DefineBitsLossless2StaysLong", 36, 40, hex("3F 09 28 00 00 00")},
    {"DefineBitsJPEG4StaysLong", 90, 3, hex("BF 16 03 00 00 00")},
};

class TagHeaderTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagHeaderTable, WriterGivesTheCanonicalHeader) {
    const TagCase& c = GetParam();
    std::uint8_t out[stagefit::kLongHeaderBytes + 1];
    const std::size_t n = stagefit::writeTagHeader(c.code, c.length, out);
    EXPECT_TRUE(testsupport::sameBytes(c.header, Bytes(out, out + n)));
}

TEST_P(TagHeaderTable, ScannerReadsItBack) {
    const TagCase& c = GetParam();
    const Bytes body = testsupport::filled(c.length);
    const Scan result = scan(concat({kHead, c.header, body}));
    EXPECT_EQ(result.trace, std::vector<std::string>{"Tag: " + std::to_string(c.code) +
                                                     " len=" + std::to_string(c.length)});
    // An assertion, because the lines below index the first tag. The body ends the input, so a
    // misread length would change the count or throw.
    ASSERT_EQ(result.tags.size(), 1u);
    EXPECT_EQ(result.tags[0].code, c.code);
    EXPECT_EQ(result.tags[0].length, c.length);
    EXPECT_EQ(result.tags[0].offset, 18);
}

INSTANTIATE_TEST_SUITE_P(Table, TagHeaderTable, ::testing::ValuesIn(kTags),
                         testsupport::ByName());

// Exactly the bitmap and streaming-sound codes keep the long form for a
// small body, over the whole range of codes.
TEST(TagHeader, OnlyBitmapAndStreamCodesStayLong) {
    const std::vector<int> expected = {6, 19, 20, 21, 35, 36, 90};
    std::vector<int> longCodes;
    // The code has the 10 bits of the word that the 6-bit length leaves, hence 0 to 1023.
    for (int code = 0; code < 1024; ++code) {
        // A length of 0 would fit the short form, so only the code can ask for the long one here;
        // 63 needs it whatever the code.
        if (stagefit::usesLongForm(code, 0)) longCodes.push_back(code);
        EXPECT_TRUE(stagefit::usesLongForm(code, 63)) << code;
    }
    EXPECT_EQ(longCodes, expected);
}

// A long-form header read back gives a length that the writer puts in the
// short form, four bytes shorter.
TEST(TagHeader, LongFormSmallBodyComesOutShort) {
    // Code 12 is not one that stays long, so 3F 03 0A 00 00 00 becomes 12 * 64 + 10 = 0x030A,
    // stored as 0A 03.
    const Scan result = scan(concat({kHead, testsupport::longTag(12, testsupport::filled(10))}));
    ASSERT_EQ(result.tags.size(), 1u);
    std::uint8_t out[stagefit::kLongHeaderBytes];
    const std::size_t n = stagefit::writeTagHeader(result.tags[0].code, result.tags[0].length, out);
    EXPECT_TRUE(testsupport::sameBytes(hex("0A 03"), Bytes(out, out + n)));
}

}  // namespace
