// Real movies from public test suites, read in place from the shared corpus;
// skipped when the corpus is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::readFile;
using testsupport::runTool;
using testsupport::sameBytes;
using testsupport::walkTags;

namespace {

const fs::path kCorpus = STAGEFIT_CORPUS;

// fws_name -> x_expected_out_size from the manifest.
std::map<std::string, std::uint64_t> expectedSizes() {
    std::ifstream in(kCorpus / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> columns;
    for (std::stringstream header(line); std::getline(header, line, '\t');) columns.push_back(line);
    const auto column = [&columns](const std::string& name) {
        return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
    };
    const std::size_t nameAt = column("fws_name"), sizeAt = column("x_expected_out_size");
    std::map<std::string, std::uint64_t> sizes;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        for (std::stringstream row(line); std::getline(row, line, '\t');) cells.push_back(line);
        if (cells.size() > std::max(nameAt, sizeAt)) sizes[cells[nameAt]] = std::stoull(cells[sizeAt]);
    }
    return sizes;
}

std::uint32_t fileLength(const Bytes& m) {
    return std::uint32_t{m[4]} | std::uint32_t{m[5]} << 8 | std::uint32_t{m[6]} << 16 |
           std::uint32_t{m[7]} << 24;
}

std::size_t rectBytes(std::uint8_t first) { return (5 + 4 * (first >> 3) + 7) / 8; }

// The movies are shared out by their place in name order among shards that
// CTest runs side by side: the binary runs twice a movie, about 2,000 times
// in all, which takes minutes under the sanitizers on one core.
constexpr std::size_t kCorpusShards = 2;

class CorpusShard : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CorpusShard, EveryMovieRewritesToItsExpectedFormAndIsAFixedPoint) {
    if (!fs::is_directory(kCorpus / "fws")) GTEST_SKIP() << "no corpus at " << kCorpus;
    const auto sizes = expectedSizes();
    ASSERT_FALSE(sizes.empty());
    std::vector<fs::path> movies;
    for (const auto& entry : fs::directory_iterator(kCorpus / "fws")) movies.push_back(entry.path());
    std::sort(movies.begin(), movies.end());
    // Every movie of the manifest is there, each in one shard.
    EXPECT_EQ(movies.size(), sizes.size());
    testsupport::TempDir dir;
    std::size_t checked = 0;
    std::size_t mine = 0;
    for (std::size_t at = GetParam(); at < movies.size(); at += kCorpusShards) {
        ++mine;
        const std::string name = movies[at].filename();
        SCOPED_TRACE(name);
        const Bytes input = readFile(movies[at]);
        testsupport::writeFile(dir / "m.swf", input);
        // The last movie's backup would make a movie that is already fitted
        // keep its file and leave that backup.
        fs::remove(dir / "m.swf.bak");
        const auto run = runTool({"m.swf"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes output = readFile(dir / "m.swf");
        EXPECT_TRUE(sameBytes(input, readFile(dir / "m.swf.bak")));
        EXPECT_EQ(fileLength(output), output.size());
        ASSERT_TRUE(sizes.count(name));
        EXPECT_EQ(output.size(), sizes.at(name));

        const auto in = walkTags(input), out = walkTags(output);
        ASSERT_TRUE(in.ok && out.ok);
        ASSERT_EQ(in.tags.size(), out.tags.size());
        const Bytes frame(output.begin() + 8, output.begin() + 17);
        for (std::size_t i = 0; i < in.tags.size(); ++i) {
            const Bytes& before = in.tags[i].body;
            const Bytes& after = out.tags[i].body;
            ASSERT_EQ(in.tags[i].code, out.tags[i].code) << "tag " << i;
            if (in.tags[i].code != 32) {
                ASSERT_TRUE(sameBytes(before, after)) << "tag " << i;
                continue;
            }
            // ShapeId, the frame rectangle, then the rest of the shape as it was.
            const std::size_t oldRect = rectBytes(before.at(2));
            Bytes expected = before;
            expected.erase(expected.begin() + 2, expected.begin() + 2 + static_cast<long>(oldRect));
            expected.insert(expected.begin() + 2, frame.begin(), frame.end());
            ASSERT_TRUE(sameBytes(expected, after)) << "DefineShape3 " << i;
        }

        const auto again = runTool({"m.swf"}, dir.path());
        ASSERT_EQ(again.status, 0);
        EXPECT_TRUE(sameBytes(output, readFile(dir / "m.swf")));
        ++checked;
    }
    EXPECT_EQ(checked, mine);
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusShard, ::testing::Range(std::size_t{0}, kCorpusShards));

TEST(Corpus, BrokenMoviesFailCleanly) {
    if (!fs::is_directory(kCorpus / "rejects")) GTEST_SKIP() << "no corpus at " << kCorpus;
    testsupport::TempDir dir;
    std::size_t broken = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus / "rejects")) {
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes input = readFile(entry.path());
        fs::remove(dir / "m.swf.bak");
        testsupport::writeFile(dir / "m.swf", input);
        const auto run = runTool({"m.swf"}, dir.path());
        if (walkTags(input).ok) {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        ++broken;
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(testsupport::splitLines(run.err).size(), 1u);
        EXPECT_EQ(run.err.rfind("stagefit: m.swf: tag ", 0), 0u) << run.err;
        EXPECT_TRUE(sameBytes(input, readFile(dir / "m.swf")));
        EXPECT_FALSE(fs::exists(dir / "m.swf.bak"));
    }
    EXPECT_GT(broken, 0u);
}

}  // namespace
