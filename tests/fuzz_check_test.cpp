// The fuzz checks run in the ordinary test suite: every generated seed and
// every input of a past finding must pass them, and the checks themselves
// must notice a broken output.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "bit_stream_check.h"
#include "movie/compression.h"
#include "tool/trace.h"
#include "rewrite_check.h"
#include "seeds.h"
#include "support/test_support.h"

using fuzzcheck::Outcome;
using testsupport::Bytes;

namespace {

// Holds no state of its own; it gives the plain tests and the two parameterised suites below a
// common fixture base.
class FuzzCheck : public ::testing::Test {};

TEST_F(FuzzCheck, EverySeedPasses) {
    const auto seeds = fuzzref::seedMovies();
    // An empty or shrunken seed list would let the loop pass without checking much, so the size is
    // asserted first. The checks return an empty string when they have no complaint.
    ASSERT_GT(seeds.size(), 80u);
    for (const auto& seed : seeds)
        EXPECT_EQ(fuzzcheck::checkRewrite(seed.bytes.data(), seed.bytes.size()), "") << seed.name;
}

// Inputs that once stopped a fuzz run.
TEST_F(FuzzCheck, PastFindingsPass) {
    const char* const findings[] = {
        // A CWS movie whose zlib output buffer grows past the capacity that
        // was first reserved for it.
        "43 57 53 0A 10 00 00 00 78 DA D3 70 31 62 60 90 60 64 00 00 04 9A 00 B8",
    };
    for (const char* finding : findings) {
        const Bytes input = testsupport::hex(finding);
        EXPECT_EQ(fuzzcheck::checkRewrite(input.data(), input.size()), "") << finding;
    }
}

// The seeds cover both outcomes, every frame and bounds width, and both
// compressions.
TEST_F(FuzzCheck, SeedsCoverEachWidthAndBothOutcomes) {
    std::set<int> frameWidths, boundsWidths;
    std::map<stagefit::Compression, int> compressed;
    int refused = 0;
    for (const auto& seed : fuzzref::seedMovies()) {
        const Outcome outcome = fuzzcheck::rewriteWithLibrary(seed.bytes);
        // Refusals are counted before the compression is looked at, so a refused compressed seed
        // adds to this count and not to the totals per compression.
        if (outcome.failure != Outcome::Failure::none) {
            ++refused;
            continue;
        }
        // Compressed seeds stop here: only uncompressed ones reach the reference parser and add to
        // the width sets.
        if (const auto kind = stagefit::compressionOf(seed.bytes); kind != stagefit::Compression::none) {
            ++compressed[kind];
            continue;
        }
        frameWidths.insert(outcome.header.frameSizeBits);
        const auto movie = fuzzref::parseMovie(seed.bytes);
        ASSERT_TRUE(movie) << seed.name;
        // The bounds of a tag with code 32 start at body offset 2, after the two-byte ShapeId.
        for (const auto& tag : movie->tags)
            if (tag.code == 32) boundsWidths.insert(fuzzref::rectAt(tag.body, 2)->nbits);
    }
    // The width field of a rectangle has five bits, so 32 distinct widths means that each value
    // from 0 to 31 occurs.
    EXPECT_EQ(frameWidths.size(), 32u);
    EXPECT_EQ(boundsWidths.size(), 32u);
    EXPECT_GE(refused, 10);
    // These counts are exact, so adding or removing an accepted compressed seed means changing
    // them here. A compression that never occurred reads as 0 through the map's operator[].
    EXPECT_EQ(compressed[stagefit::Compression::zlib], 4);
    EXPECT_EQ(compressed[stagefit::Compression::lzma], 5);
}

// A wrong outcome for the two-shape seed, and the invariant that must catch it.
struct Tamper {
    const char* name;
    // Edits a correct outcome in place, so that one thing is wrong with it.
    std::function<void(Outcome&)> change;
    // A part of the expected verdict is enough, as it is searched for anywhere in the text.
    const char* complaint;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the struct's raw bytes.
void PrintTo(const Tamper& row, std::ostream* os) { *os << row.name; }

// Rewrites FileLength to the output's size after a change of size.
void fixLength(Bytes& m) {
    const auto n = static_cast<std::uint32_t>(m.size());
    for (std::size_t k = 0; k < 4; ++k) m[4 + k] = static_cast<std::uint8_t>(n >> (8 * k));
}

// Two shapes (tags 0 and 2), a ShowFrame and an End follow the 21-byte header.
const Tamper kTampers[] = {
    {"RefusedWellFormed",
     [](Outcome& o) {
         o = {Outcome::Failure::outOfRange, "tag past the end", {}, {}, {}};
     },
     "a well-formed movie was refused"},
    {"WrongFileLength", [](Outcome& o) { o.output[4] ^= 1; }, "FileLength"},
    {"VersionChanged", [](Outcome& o) { o.output[3] = 7; }, "signature or version changed"},
    {"FrameNot16Bits",
     [](Outcome& o) {
         // At 15 bits the rectangle takes 5 + 60 = 65 bits, which fill 9 bytes just as the 69 bits
         // at 16 do. The copy therefore shifts nothing behind it, and only the rectangle is wrong.
         const Bytes r = fuzzref::packRect(15, {0, 2000, 0, 1500});
         std::copy(r.begin(), r.end(), o.output.begin() + 8);
     },
     "the frame rectangle is not the input's at 16 bits"},
    {"RateChanged", [](Outcome& o) { o.output[18] ^= 0x10; }, "frame rate or count changed"},
    {"TagDropped",
     [](Outcome& o) {
         // The last two bytes are the whole End tag, a short record header with no body.
         o.output.resize(o.output.size() - 2);
         fixLength(o.output);
     },
     "output has 3 tags, input 4"},
    {"ShapeBoundsKept", [](Outcome& o) { o.output[21 + 2 + 2 + 3] ^= 0x01; },
     "tag 0 (code 32) does not carry the frame rectangle"},
    {"EndBecomesShowFrame", [](Outcome& o) { o.output[o.output.size() - 2] = 0x40; },
     "tag 3 (code 0) comes out with code 1"},
    {"ShowFrameInLongForm",
     [](Outcome& o) {
         // ShowFrame starts at offset 34: the 21-byte header, the first shape's 2-byte record
         // header, then its 11-byte body of ShapeId and 9-byte rectangle.
         const std::size_t at = 21 + 2 + 11;
         // The header 40 00 becomes 7F 00: still code 1, but with length 63, which announces a
         // 32-bit length. The four zero bytes inserted after it say that the body is empty, so the
         // tag means the same in a longer form.
         o.output[at] = 0x7F;
         o.output.insert(o.output.begin() + static_cast<std::ptrdiff_t>(at) + 2, 4, 0);
         fixLength(o.output);
     },
     "tag 1 (code 1) has a non-canonical record header"},
    {"OutputDoesNotScan",
     [](Outcome& o) {
         // A single byte after the End tag is too short for another record header.
         o.output.push_back(0);
         fixLength(o.output);
     },
     "the output does not scan"},
    {"WarningMissing", [](Outcome& o) { o.meaningChange.clear(); },
     "wrong frame rectangle warning"},
};

class FuzzCheckTamper : public FuzzCheck, public ::testing::WithParamInterface<Tamper> {};

TEST_P(FuzzCheckTamper, IsCaught) {
    // The offsets in kTampers depend on this movie. The first shape's bounds have 9 bits (0x48
    // starts with 01001) and grow from 6 to 9 bytes, so its body goes from 8 to 11. In the 12-bit
    // frame 0x800 sets the sign bit, -2048, whereas 16 bits hold it as +2048; the WarningMissing
    // row needs an input that earns a warning.
    const Bytes input = fuzzref::movieBytes(
        "FWS\x06", fuzzref::packRect(12, {0, 2000, 0, 0x800}),
        {fuzzref::tagBytes(32, {1, 0, 0x48, 0x50, 0xF0, 0x14, 0x6E, 0xAA}, false),
         fuzzref::tagBytes(1, {}, false), fuzzref::tagBytes(32, {2, 0, 0x00, 0xBB}, false),
         fuzzref::tagBytes(0, {}, false)});
    Outcome outcome = fuzzcheck::rewriteWithLibrary(input);
    // The untouched outcome must pass, or the complaint found below might not come from the
    // change.
    ASSERT_EQ(fuzzcheck::checkOutcome(input, outcome), "");
    GetParam().change(outcome);
    EXPECT_NE(fuzzcheck::checkOutcome(input, outcome).find(GetParam().complaint), std::string::npos)
        << fuzzcheck::checkOutcome(input, outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, FuzzCheckTamper, ::testing::ValuesIn(kTampers),
                         testsupport::ByName());

TEST_F(FuzzCheck, MalformedMustFailWithOutOfRange) {
    const Bytes cut = fuzzref::movieBytes("FWS\x0a", fuzzref::packRect(10, {0, 400, 0, 300}),
                                          {fuzzref::tagBytes(9, {1, 2, 3}, false)});
    // Despite its name, cut is the whole movie; input is the one that lacks a byte. Its tag
    // announces three body bytes and only two are left.
    const Bytes input(cut.begin(), cut.end() - 1);
    Outcome outcome = fuzzcheck::rewriteWithLibrary(input);
    ASSERT_EQ(outcome.failure, Outcome::Failure::outOfRange);
    EXPECT_EQ(fuzzcheck::checkOutcome(input, outcome), "");

    // Only the kind of failure changes here; the next case keeps the right kind and breaks the
    // message instead.
    outcome.failure = Outcome::Failure::lengthError;
    EXPECT_NE(fuzzcheck::checkOutcome(input, outcome).find("other than OutOfRange"),
              std::string::npos);
    outcome = {Outcome::Failure::outOfRange, "two\nlines", {}, {}, {}};
    EXPECT_NE(fuzzcheck::checkOutcome(input, outcome).find("not one line"), std::string::npos);
    // Pairs the successful rewrite of the whole movie with the truncated input, as if the library
    // had accepted it.
    outcome = fuzzcheck::rewriteWithLibrary(cut);
    EXPECT_EQ(fuzzcheck::checkOutcome(input, outcome), "a malformed movie was rewritten");
}

// The file-to-file comparison notices other bytes and other failures.
TEST_F(FuzzCheck, FileToFileMustMatchMemoryToMemory) {
    const Bytes input = testsupport::exampleMovie();
    Outcome outcome = fuzzcheck::rewriteWithLibrary(input);
    ASSERT_EQ(fuzzcheck::checkFilePath(input, outcome), "");
    // Flipping one bit keeps the size, so only a comparison of the contents can notice it. The
    // expected outcome is altered, not the file run.
    outcome.output.back() ^= 1;
    EXPECT_NE(fuzzcheck::checkFilePath(input, outcome).find("other bytes"), std::string::npos);
    outcome = {Outcome::Failure::outOfRange, "some other failure", {}, {}, {}};
    EXPECT_NE(fuzzcheck::checkFilePath(input, outcome).find("failed otherwise"), std::string::npos);
}

// Many decoded scenarios from fixed pseudo-random inputs.
TEST_F(FuzzCheck, CompressedOutputMustHoldTheRewrite) {
    // Counts the seeds found by name, so that renaming one fails the test rather than skipping its
    // checks.
    int checked = 0;
    for (const auto& seed : fuzzref::seedMovies()) {
        if (seed.name != "CWS-two-shapes" && seed.name != "ZWS-two-shapes") continue;
        SCOPED_TRACE(seed.name);
        ++checked;
        Outcome outcome = fuzzcheck::rewriteWithLibrary(seed.bytes);
        ASSERT_EQ(fuzzcheck::checkOutcome(seed.bytes, outcome), "");

        // The input itself decompresses well but holds the movie before the rewrite, so the check
        // has to compare what is inside the stream.
        Outcome unchanged = outcome;
        unchanged.output = seed.bytes;
        EXPECT_NE(fuzzcheck::checkOutcome(seed.bytes, unchanged).find("holds another movie"),
                  std::string::npos);
        Outcome garbled = outcome;
        // Cuts into the end of the compressed stream; for zlib that is inside the four-byte
        // checksum that closes it.
        garbled.output.resize(garbled.output.size() - 3);
        EXPECT_EQ(fuzzcheck::checkOutcome(seed.bytes, garbled), "the output does not decompress");
        Outcome refused = {Outcome::Failure::runtimeError, "corrupt", {}, {}, {}};
        EXPECT_NE(fuzzcheck::checkOutcome(seed.bytes, refused).find("was refused"),
                  std::string::npos);
    }
    EXPECT_EQ(checked, 2);
}

// A wrong decoding of a compressed seed by the library, and what the
// reference codec's verdict says of it.
struct WrongDecoding {
    const char* name;
    // Names the seed to decode; it must match a generated seed exactly.
    const char* seed;
    std::function<void(fuzzcheck::Decoding&)> change;
    const char* complaint;
};
void PrintTo(const WrongDecoding& row, std::ostream* os) { *os << row.name; }

// Whole decodings are written in the order success, movie, bytes after the stream, failure
// message.
const WrongDecoding kWrongDecodings[] = {
    {"ZlibByteChanged", "CWS-two-shapes", [](fuzzcheck::Decoding& d) { d.movie[30] ^= 1; },
     "the library's decoder gave another movie: first difference at offset 30"},
    {"LzmaMovieShort", "ZWS-two-shapes", [](fuzzcheck::Decoding& d) { d.movie.pop_back(); },
     "the library's decoder gave another movie"},
    {"ZlibBytesAfterRefused", "CWS-two-shapes-bytes-after",
     [](fuzzcheck::Decoding& d) { d = {false, {}, 0, "3 bytes after the stream"}; },
     "the library's decoder refused a stream that decodes"},
    {"LzmaWithoutEndMarkerRefused", "ZWS-two-shapes-no-end-marker",
     [](fuzzcheck::Decoding& d) { d = {false, {}, 0, "no end marker"}; },
     "the library's decoder refused a stream that decodes"},
    {"BytesAfterMiscounted", "ZWS-two-shapes-bytes-after",
     [](fuzzcheck::Decoding& d) { d.bytesAfterStream = 0; },
     "the library's decoder counted 0 bytes after the stream, not 3"},
    {"NotZlibAccepted", "cws-not-zlib",
     [](fuzzcheck::Decoding& d) { d = {true, Bytes(29, 0), 0, ""}; },
     "the library's decoder accepted a stream that does not decode"},
    {"FailureOfTwoLines", "cws-not-zlib", [](fuzzcheck::Decoding& d) { d.failure = "two\nlines"; },
     "the decoder's failure message is not one line"},
};

class FuzzCheckWrongDecoding : public FuzzCheck, public ::testing::WithParamInterface<WrongDecoding> {};

TEST_P(FuzzCheckWrongDecoding, IsCaught) {
    // The list stays in a local variable because seed below is an iterator into it.
    const auto seeds = fuzzref::seedMovies();
    const auto seed = std::find_if(seeds.begin(), seeds.end(),
                                   [](const fuzzref::Seed& s) { return s.name == GetParam().seed; });
    ASSERT_NE(seed, seeds.end());
    fuzzcheck::Decoding decoding = fuzzcheck::decodeWithLibrary(seed->bytes);
    // As with the tampered outcomes, the true decoding has to pass before it is spoiled.
    ASSERT_EQ(fuzzcheck::checkDecoding(seed->bytes, decoding), "");
    GetParam().change(decoding);
    const std::string verdict = fuzzcheck::checkDecoding(seed->bytes, decoding);
    // Searching backwards from position 0 can match only at the start, so the complaint must open
    // the verdict; details such as an offset may follow.
    EXPECT_EQ(verdict.rfind(GetParam().complaint, 0), 0u) << verdict;
}

INSTANTIATE_TEST_SUITE_P(Cases, FuzzCheckWrongDecoding, ::testing::ValuesIn(kWrongDecodings),
                         testsupport::ByName());

TEST_F(FuzzCheck, BitStreamPropertiesHoldOnPseudoRandomInputs) {
    // The fixed start value makes each run produce the same inputs, so the index in a failure
    // message is enough to reproduce it.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 288 in steps of 3 and then repeat: input 0 is empty and input 100
        // has 9 bytes.
        Bytes input(static_cast<std::size_t>(i % 97) * 3);
        for (auto& b : input) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            // Takes the top byte because the low bits of a generator that wraps at 64 bits repeat
            // after short periods.
            b = static_cast<std::uint8_t>(x >> 56);
        }
        ASSERT_EQ(fuzzcheck::checkBitStream(input.data(), input.size()), "") << "input " << i;
    }
}

}  // namespace
