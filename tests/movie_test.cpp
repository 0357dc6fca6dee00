#include <gtest/gtest.h>

#include "movie/movie.h"
#include "support/test_support.h"

using stagefit::fileStream;
using stagefit::OutOfRange;
using stagefit::tagList;
using testsupport::Bytes;
using testsupport::concat;
using testsupport::hex;

namespace {

const Bytes kFrame = hex("50 00 C8 00 09 60");

class MovieState : public ::testing::Test {
protected:
    void SetUp() override { stagefit::resetMovieState(); }
    void TearDown() override { stagefit::resetMovieState(); }

    // Scans `bytes` and returns the trace.
    std::vector<std::string> scan(const Bytes& bytes, stagefit::MovieHeader* header = nullptr) {
        testsupport::TraceCapture trace;
        fileStream.data = bytes;
        const stagefit::MovieHeader h = stagefit::scanMovie();
        if (header != nullptr) *header = h;
        return trace.lines();
    }
};

using Scanner = MovieState;

TEST_F(Scanner, ReadsHeaderAndEveryTagToTheEnd) {
    const Bytes body10 = testsupport::filled(10);
    const Bytes input = concat({hex("46 57 53 0A 00 00 00 00"), kFrame, hex("00 18 01 00"),
                                hex("40 00"), hex("00 00"), hex("3F 03 0A 00 00 00"), body10,
                                hex("00 00")});
    stagefit::MovieHeader header;
    const auto trace = scan(input, &header);

    EXPECT_EQ(header.frameSize, (stagefit::Rect{0, 400, 0, 300}));
    EXPECT_EQ(header.frameRateAndCount, 0x00011800u);
    EXPECT_EQ(header.frameSizeBits, 10);
    EXPECT_EQ(trace, (std::vector<std::string>{"Tag: 1 len=0", "Tag: 0 len=0", "Tag: 12 len=10",
                                               "Tag: 0 len=0"}));
    ASSERT_EQ(tagList.size(), 4u);
    const int offsets[] = {18, 20, 22, 38};
    const int totals[] = {2, 2, 16, 2};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tagList[i].offset, offsets[i]) << i;
        EXPECT_EQ(tagList[i].totalLength, totals[i]) << i;
    }
    EXPECT_TRUE(tagList[0].body.data.empty());
    EXPECT_EQ(tagList[2].code, 12);
    EXPECT_TRUE(testsupport::sameBytes(body10, tagList[2].body.data));
    // The list is sized once, to the tags there are (a movie of many tiny
    // tags is mostly records).
    EXPECT_EQ(tagList.capacity(), 4u);
}

struct BadInput {
    const char* name;
    Bytes bytes;
    std::vector<std::string> trace;
    std::string message;
};
void PrintTo(const BadInput& row, std::ostream* os) { *os << row.name; }

class ScannerFailure : public MovieState, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ScannerFailure, ThrowsWithWhereAfterTracingWhatItRead) {
    const BadInput& c = GetParam();
    testsupport::TraceCapture trace;
    fileStream.data = c.bytes;
    try {
        stagefit::scanMovie();
        FAIL() << "no throw";
    } catch (const OutOfRange& e) {
        EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(trace.lines(), c.trace);
}

const Bytes kHead = concat({hex("46 57 53 0A 00 00 00 00"), kFrame, hex("00 18 01 00")});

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

const TagCase kTags[] = {
    {"ShowFrame", 1, 0, hex("40 00")},
    {"End", 0, 0, hex("00 00")},
    {"ShortAt62", 32, 62, hex("3E 08")},
    {"LongAt63", 32, 63, hex("3F 08 3F 00 00 00")},
    {"LongAt64", 32, 64, hex("3F 08 40 00 00 00")},
    {"LongAt100", 32, 100, hex("3F 08 64 00 00 00")},
    {"LongAt300", 2, 300, hex("BF 00 2C 01 00 00")},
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

class TagHeader : public MovieState, public ::testing::WithParamInterface<TagCase> {};

TEST_P(TagHeader, WriterAppendsCanonicalHeaderAndBody) {
    const TagCase& c = GetParam();
    stagefit::TagRecord record;
    record.code = c.code;
    record.body.data = testsupport::filled(c.length);
    fileStream.data = hex("01 02");
    stagefit::writeTag(record);
    EXPECT_TRUE(testsupport::sameBytes(concat({hex("01 02"), c.header, record.body.data}),
                                       fileStream.data));
}

TEST_P(TagHeader, ScannerReadsItBack) {
    const TagCase& c = GetParam();
    const Bytes body = testsupport::filled(c.length);
    const auto trace = scan(concat({kHead, c.header, body}));
    EXPECT_EQ(trace, std::vector<std::string>{"Tag: " + std::to_string(c.code) +
                                              " len=" + std::to_string(c.length)});
    ASSERT_EQ(tagList.size(), 1u);
    EXPECT_EQ(tagList[0].code, c.code);
    EXPECT_EQ(tagList[0].totalLength, static_cast<int>(c.header.size() + c.length));
    EXPECT_TRUE(testsupport::sameBytes(body, tagList[0].body.data));
}

INSTANTIATE_TEST_SUITE_P(Table, TagHeader, ::testing::ValuesIn(kTags),
                         testsupport::ByName());

TEST_F(MovieState, LongFormSmallBodyComesOutShort) {
    scan(concat({kHead, testsupport::longTag(12, testsupport::filled(10))}));
    ASSERT_EQ(tagList.size(), 1u);
    EXPECT_EQ(tagList[0].totalLength, 16);
    fileStream.data.clear();
    stagefit::writeTag(tagList[0]);
    EXPECT_TRUE(testsupport::sameBytes(concat({hex("0A 03"), testsupport::filled(10)}),
                                       fileStream.data));
}

}  // namespace
