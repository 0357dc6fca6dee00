// Movies of many megabytes, many times the size of the buffers they pass
// through: the bytes must come out exactly as they do for small movies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "movie_gen.h"
#include "support/test_support.h"

using testsupport::Bytes;
using testsupport::longTag;
using testsupport::packRect;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::sameBytes;
using testsupport::shortTag;
using testsupport::walkTags;

namespace {

constexpr std::uint64_t kMovieBytes = std::uint64_t{24} << 20;

bool keepsLongForm(int code) {
    for (int c : {6, 19, 20, 21, 35, 36, 90})
        if (code == c) return true;
    return false;
}

std::size_t rectBytes(std::uint8_t first) { return (5 + 4 * static_cast<std::size_t>(first >> 3) + 7) / 8; }

// The rewrite of a generated movie, built tag by tag from the input with the
// test's own walker and encoders.
Bytes expectedRewrite(const Bytes& input) {
    const Bytes frame = packRect(16, 0, 11000, 0, 8000);
    const std::size_t rect = rectBytes(input[8]);
    std::uint32_t rateAndCount = 0;
    for (std::size_t k = 0; k < 4; ++k)
        rateAndCount |= static_cast<std::uint32_t>(input[8 + rect + k]) << (8 * k);
    const auto walk = walkTags(input);
    EXPECT_TRUE(walk.ok);
    std::vector<Bytes> tags;
    for (const auto& tag : walk.tags) {
        Bytes body = tag.body;
        if (tag.code == 32) {
            body.erase(body.begin() + 2, body.begin() + 2 + static_cast<long>(rectBytes(body.at(2))));
            body.insert(body.begin() + 2, frame.begin(), frame.end());
        }
        tags.push_back(body.size() > 62 || keepsLongForm(tag.code) ? longTag(tag.code, body)
                                                                   : shortTag(tag.code, body));
    }
    return testsupport::movie(frame, tags, "FWS", input[3], rateAndCount);
}

TEST(LargeMovie, GeneratedMovieHasTheRequestedSizeAndMix) {
    stagefit::bench::MovieStats stats;
    const Bytes input = stagefit::bench::generateMovie(kMovieBytes, 3, &stats);
    ASSERT_EQ(input.size(), kMovieBytes);
    EXPECT_TRUE(sameBytes(packRect(15, 0, 11000, 0, 8000), Bytes(input.begin() + 8, input.begin() + 17)));
    const auto walk = walkTags(input);
    ASSERT_TRUE(walk.ok);
    ASSERT_EQ(walk.tags.size(), stats.tags);
    EXPECT_EQ(walk.tags.back().code, 0);
    std::uint64_t shapes = 0;
    for (const auto& tag : walk.tags) shapes += tag.code == 32;
    EXPECT_EQ(shapes, stats.shapes);
    // Tags average about 4 KiB, a tenth of them DefineShape3.
    EXPECT_GT(stats.tags, kMovieBytes / 5000);
    EXPECT_LT(stats.tags, kMovieBytes / 3000);
    EXPECT_GT(stats.shapes * 100, stats.tags * 8);
    EXPECT_LT(stats.shapes * 100, stats.tags * 12);
    EXPECT_TRUE(sameBytes(input, stagefit::bench::generateMovie(kMovieBytes, 3)));
}

TEST(LargeMovie, ToolRewritesEveryTagAndSecondRunChangesNothing) {
    stagefit::bench::MovieStats stats;
    const Bytes input = stagefit::bench::generateMovie(kMovieBytes, 1, &stats);
    const Bytes expected = expectedRewrite(input);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "big.swf", input);

    const auto run = runTool({"big.swf"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(sameBytes(expected, readFile(dir / "big.swf")));
    EXPECT_TRUE(sameBytes(input, readFile(dir / "big.swf.bak")));

    const auto lines = testsupport::splitLines(run.out);
    const auto walk = walkTags(input);
    ASSERT_EQ(lines.size(), 1 + walk.tags.size() + 1 + 2 * stats.shapes + 1);
    EXPECT_EQ(lines.front(), "Size: " + std::to_string(input.size()));
    for (std::size_t i = 0; i < walk.tags.size(); ++i)
        ASSERT_EQ(lines[1 + i], "Tag: " + std::to_string(walk.tags[i].code) +
                                    " len=" + std::to_string(walk.tags[i].body.size()));
    EXPECT_EQ(lines.back(), "Save size:" + std::to_string(expected.size()));

    const auto again = runTool({"big.swf"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(sameBytes(expected, readFile(dir / "big.swf")));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAGEFIT_UNDER_ASAN 1
#endif
#endif

// The movie passes through buffers of a fixed size: the tool rewrites it in
// less address space than the movie takes.
TEST(LargeMovie, ToolNeedsLessMemoryThanTheMovie) {
#if defined(__SANITIZE_ADDRESS__) || defined(STAGEFIT_UNDER_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than it uses";
#endif
    const Bytes input = stagefit::bench::generateMovie(kMovieBytes, 2);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "big.swf", input);
    const auto run = runTool({"big.swf"}, dir.path(), 0, 16L << 20);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(sameBytes(expectedRewrite(input), readFile(dir / "big.swf")));
}

// The trace shows every shape's old bounds after the last tag; a movie of
// nothing but tiny shapes must not make the tool hold them all in memory.
TEST(LargeMovie, ManyTinyShapesNeedNoMoreMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(STAGEFIT_UNDER_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than it uses";
#endif
    constexpr std::size_t kShapes = std::size_t{1} << 20;
    const Bytes frame = packRect(4, 0, 5, 0, 7);
    const Bytes tiny = shortTag(32, {1, 0, 0x00});  // ShapeId 1, bounds with Nbits 0
    const Bytes wide = shortTag(32, testsupport::concat({{1, 0}, packRect(16, 0, 5, 0, 7)}));
    const Bytes input = testsupport::movie(frame, std::vector<Bytes>(kShapes, tiny));
    const Bytes expected = testsupport::movie(packRect(16, 0, 5, 0, 7), std::vector<Bytes>(kShapes, wide));
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "shapes.swf", input);
    const auto run = runTool({"shapes.swf"}, dir.path(), 0, 16L << 20);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(sameBytes(expected, readFile(dir / "shapes.swf")));
    const auto lines = testsupport::splitLines(run.out);
    ASSERT_EQ(lines.size(), 1 + kShapes + 1 + 2 * kShapes + 1);
    EXPECT_EQ(lines[kShapes + 1], "5,7");
    EXPECT_EQ(lines[kShapes + 2], "0,0");
    EXPECT_EQ(lines[3 * kShapes + 1], "5,7");
    EXPECT_EQ(lines.back(), "Save size:" + std::to_string(expected.size()));
}

// Where no temporary file can be made for the old bounds, a run that shows
// them fails (as sort does) rather than hold them all in memory, and
// changes nothing; -q and --check keep none, and need none.
TEST(LargeMovie, ShapesWithoutATemporaryFolder) {
#if defined(__SANITIZE_ADDRESS__) || defined(STAGEFIT_UNDER_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than it uses";
#endif
    constexpr std::size_t kShapes = std::size_t{1} << 20;
    const Bytes tiny = shortTag(32, {1, 0, 0x00});
    const Bytes wide = shortTag(32, testsupport::concat({{1, 0}, packRect(16, 0, 5, 0, 7)}));
    const Bytes input = testsupport::movie(packRect(4, 0, 5, 0, 7), std::vector<Bytes>(kShapes, tiny));
    const Bytes expected = testsupport::movie(packRect(16, 0, 5, 0, 7), std::vector<Bytes>(kShapes, wide));
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "shapes.swf", input);
    const std::string missing = (dir / "none").string();
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved != nullptr ? saved : "";
    setenv("TMPDIR", missing.c_str(), 1);
    const auto shown = runTool({"shapes.swf"}, dir.path(), 0, 16L << 20);
    const auto check = runTool({"--check", "shapes.swf"}, dir.path(), 0, 16L << 20);
    const Bytes afterFailure = readFile(dir / "shapes.swf");
    const bool backup = std::filesystem::exists(dir / "shapes.swf.bak");
    const auto quiet = runTool({"-q", "shapes.swf"}, dir.path(), 0, 16L << 20);
    if (saved != nullptr)
        setenv("TMPDIR", before.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.err, "stagefit: shapes.swf: cannot make a temporary file in " + missing +
                             " for the bounds of the shapes: No such file or directory; set TMPDIR to a folder "
                             "you can write in, or use -q\n");
    EXPECT_TRUE(sameBytes(input, afterFailure));
    EXPECT_FALSE(backup);
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(check.out, "shapes.swf\n");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(sameBytes(expected, readFile(dir / "shapes.swf")));
}

TEST(LargeMovie, RepeatedInMemoryRewritesAgree) {
    // Later runs in the same process must not see anything of earlier ones.
    for (std::uint64_t seed : {5u, 6u, 5u}) {
        SCOPED_TRACE(seed);
        const Bytes input = stagefit::bench::generateMovie(kMovieBytes, seed);
        EXPECT_TRUE(sameBytes(expectedRewrite(input), testsupport::rewriteInMemory(input)));
    }
}

}  // namespace
