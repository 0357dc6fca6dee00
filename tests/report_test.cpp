// What the tool says of each movie when asked: -v's line on standard error
// for a person, --json's record on standard output for a program; both in
// the order of the names whatever the jobs, and the trace untouched
// without them (every exact comparison of the other tests shows that).
#include "tool/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::exampleMovie;
using testsupport::exampleOutput;
using testsupport::kText;
using testsupport::runTool;
using testsupport::TempDir;
using testsupport::writeFile;

// A movie of more than a thousand bytes (a 1,200-byte tag), so that its
// sizes have a thousands separator, with two shapes.
Bytes largeMovie() {
    const Bytes shape = testsupport::concat({{0x01, 0x00}, testsupport::packRect(9, 20, 120, 20, 220), {0x00}});
    return testsupport::movie(testsupport::packRect(10, 0, 400, 0, 300),
                              {testsupport::shortTag(32, shape), testsupport::longTag(2, testsupport::filled(1200)),
                               testsupport::shortTag(32, shape), testsupport::shortTag(0, {})});
}
// A movie that is rewritten with a warning: its 8-bit frame rectangle
// means something else with 16-bit fields.
Bytes warningMovie() {
    return testsupport::movie(testsupport::packRect(8, 0xEC, 100, 0, 50), {testsupport::shortTag(0, {})});
}
const char* const kWarning =
    "frame rectangle stored with 8-bit fields means something else with 16-bit fields: xmin -20 becomes 236";

// 1240 -> "1,240", apart from the code under test.
std::string commas(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// The movies of the batch below, in the order named: rewritten (small and
// large, uncompressed and zlib), failed, rewritten with a warning, and
// left by the rerun rule (rewritten before, its backup there).
struct Batch {
    TempDir dir;
    std::vector<std::string> names{"big.swf", "a.swf", "bad.swf", "warn.swf", "z.swf", "again.swf"};
    Batch() {
        writeFile(dir / "big.swf", largeMovie());
        writeFile(dir / "a.swf", exampleMovie());
        writeFile(dir / "bad.swf", kText);
        writeFile(dir / "warn.swf", warningMovie());
        writeFile(dir / "z.swf", testsupport::cwsFile(exampleMovie()));
        writeFile(dir / "again.swf", exampleOutput());
        writeFile(dir / "again.swf.bak", exampleMovie());
    }
    std::size_t sizeOf(const std::string& name) const { return testsupport::readFile(dir / name).size(); }
};

// -v: a line per movie on standard error, after the movie's own lines,
// in the order of the names with one job or eight; -q leaves only these
// and the movies' lines; without -q the trace is the trace without -v.
TEST(Report, VerboseLinePerMovieInOrder) {
    std::string plainOut;
    {
        Batch batch;
        std::vector<std::string> args{"-j1"};
        args.insert(args.end(), batch.names.begin(), batch.names.end());
        plainOut = runTool(args, batch.dir.path()).out;
    }
    for (const char* jobs : {"-j1", "-j8"}) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(jobs) + (quiet ? " -q" : ""));
            Batch batch;
            const std::size_t bigBefore = batch.sizeOf("big.swf");
            const std::size_t zBefore = batch.sizeOf("z.swf");
            std::vector<std::string> args{jobs, "-v"};
            if (quiet) args.push_back("-q");
            args.insert(args.end(), batch.names.begin(), batch.names.end());
            const auto run = runTool(args, batch.dir.path());
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, quiet ? "" : plainOut);
            EXPECT_EQ(run.err, "big.swf: rewritten, " + commas(bigBefore) + " -> " + commas(batch.sizeOf("big.swf")) +
                                   " bytes, 2 shapes\n"
                                   "a.swf: rewritten, 35 -> 41 bytes, 1 shape\n"
                                   "stagefit: bad.swf: not an SWF movie: it starts with \"hel\"\n"
                                   "bad.swf: failed: not an SWF movie: it starts with \"hel\"\n"
                                   "stagefit: warn.swf: warning: " + std::string(kWarning) + "\n"
                                   "warn.swf: rewritten, 19 -> 23 bytes, 0 shapes, 1 warning\n"
                                   "z.swf: rewritten, " + commas(zBefore) + " -> " + commas(batch.sizeOf("z.swf")) +
                                   " bytes, 1 shape\n"
                                   "again.swf: unchanged\n");
            EXPECT_GT(bigBefore, 1000U);
        }
    }
}

// --json: a record per movie on standard output in place of the trace, in
// the order of the names with one job or eight; the failure and the
// warning in their fields, the lines on standard error as without it.
TEST(Report, JsonRecordPerMovieInOrder) {
    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        Batch batch;
        const std::size_t bigBefore = batch.sizeOf("big.swf");
        const std::size_t zBefore = batch.sizeOf("z.swf");
        std::vector<std::string> args{jobs, "--json"};
        args.insert(args.end(), batch.names.begin(), batch.names.end());
        const auto run = runTool(args, batch.dir.path());
        EXPECT_EQ(run.status, 2);
        const auto sizes = [](std::size_t before, std::size_t after) {
            return "\"size_before\":" + std::to_string(before) + ",\"size_after\":" + std::to_string(after);
        };
        EXPECT_EQ(run.out,
                  "{\"name\":\"big.swf\",\"outcome\":\"rewritten\"," + sizes(bigBefore, batch.sizeOf("big.swf")) +
                      ",\"compression\":\"FWS\",\"shapes\":2,\"warnings\":[],\"error\":null}\n"
                      "{\"name\":\"a.swf\",\"outcome\":\"rewritten\"," + sizes(35, 41) +
                      ",\"compression\":\"FWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n"
                      "{\"name\":\"bad.swf\",\"outcome\":\"failed\",\"size_before\":6,\"size_after\":null,"
                      "\"compression\":null,\"shapes\":null,\"warnings\":[],"
                      "\"error\":\"not an SWF movie: it starts with \\\"hel\\\"\"}\n"
                      "{\"name\":\"warn.swf\",\"outcome\":\"rewritten\"," + sizes(19, 23) +
                      ",\"compression\":\"FWS\",\"shapes\":0,\"warnings\":[\"" + kWarning + "\"],\"error\":null}\n"
                      "{\"name\":\"z.swf\",\"outcome\":\"rewritten\"," + sizes(zBefore, batch.sizeOf("z.swf")) +
                      ",\"compression\":\"CWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n"
                      "{\"name\":\"again.swf\",\"outcome\":\"unchanged\"," + sizes(41, 41) +
                      ",\"compression\":\"FWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n");
        EXPECT_EQ(run.err, "stagefit: bad.swf: not an SWF movie: it starts with \"hel\"\n"
                           "stagefit: warn.swf: warning: " + std::string(kWarning) + "\n");
    }
}

// --check with --json and -v: the records and lines say what would change;
// no name list, nothing written, so no size after.
TEST(Report, CheckWithJsonAndVerbose) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", exampleOutput());
    const auto run = runTool({"--check", "--json", "-v", "a.swf", "b.swf"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "{\"name\":\"a.swf\",\"outcome\":\"would-change\",\"size_before\":35,\"size_after\":null,"
              "\"compression\":\"FWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n"
              "{\"name\":\"b.swf\",\"outcome\":\"unchanged\",\"size_before\":41,\"size_after\":null,"
              "\"compression\":\"FWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n");
    EXPECT_EQ(run.err, "a.swf: would change\nb.swf: unchanged\n");
    EXPECT_TRUE(testsupport::sameBytes(exampleMovie(), testsupport::readFile(dir / "a.swf")));
}

// A movie skipped for its existing output (-n) has its line and record too,
// in its turn, with nothing read; the others go on.
TEST(Report, SkippedMovieWithJsonAndVerbose) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    writeFile(dir / "b.swf", exampleMovie());
    std::filesystem::create_directories(dir / "o");
    writeFile(dir / "o/a.swf", exampleMovie());
    const auto run = runTool({"-n", "--json", "-v", "--output-dir-flat=o", "a.swf", "b.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "{\"name\":\"a.swf\",\"outcome\":\"skipped\",\"size_before\":null,\"size_after\":null,"
              "\"compression\":null,\"shapes\":null,\"warnings\":[],\"error\":null}\n"
              "{\"name\":\"b.swf\",\"outcome\":\"rewritten\",\"size_before\":35,\"size_after\":41,"
              "\"compression\":\"FWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n");
    EXPECT_EQ(run.err, "a.swf: skipped: its output exists\nb.swf: rewritten, 35 -> 41 bytes, 1 shape\n");
    EXPECT_TRUE(testsupport::sameBytes(exampleMovie(), testsupport::readFile(dir / "o/a.swf")));
    EXPECT_TRUE(testsupport::sameBytes(exampleOutput(), testsupport::readFile(dir / "o/b.swf")));
}

// Base64 as RFC 4648 gives it, read back apart from the code under test.
Bytes fromBase64(const std::string& text) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    std::uint32_t bits = 0;
    int have = 0;
    for (const char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<std::uint32_t>(digits.find(c));
        have += 6;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> have));
        }
    }
    return out;
}

// A name with a control character is valid UTF-8 and goes as it is,
// escaped as JSON escapes it; a name that is no UTF-8 goes quoted as in
// every line, and as its bytes in base64, which read back to the name. A
// movie alone shows no trace beside its record.
TEST(Report, JsonNamesExactAndNonUtf8RoundTrips) {
    const struct {
        std::string name;
        std::string nameFields;
    } cases[] = {
        {"tab\tquote\"back\\\x01.swf", "\"name\":\"tab\\tquote\\\"back\\\\\\u0001.swf\""},
        {"caf\xC3\xA9\n.swf", "\"name\":\"caf\xC3\xA9\\n.swf\""},
        {"bad\377\376" "177.swf", "\"name\":\"'bad'$'\\\\377\\\\376''177.swf'\",\"name_base64\":\"YmFk//4xNzcuc3dm\""},
        {"cut\xE2\x82.swf", "\"name\":\"'cut'$'\\\\342\\\\202''.swf'\",\"name_base64\":\"Y3V04oIuc3dm\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nameFields);
        TempDir dir;
        writeFile(dir / c.name, exampleMovie());
        const auto run = runTool({"--json", c.name}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "{" + c.nameFields +
                               ",\"outcome\":\"rewritten\",\"size_before\":35,\"size_after\":41,"
                               "\"compression\":\"FWS\",\"shapes\":1,\"warnings\":[],\"error\":null}\n");
        EXPECT_EQ(run.err, "");
        const std::size_t at = c.nameFields.find("\"name_base64\":\"");
        if (at == std::string::npos) continue;
        const std::size_t from = at + 15;
        const std::string encoded = c.nameFields.substr(from, c.nameFields.find('"', from) - from);
        EXPECT_EQ(fromBase64(encoded), Bytes(c.name.begin(), c.name.end()));
    }
}

// With -c the movie has standard output: -v's line goes to standard error
// after the trace, and --json, which needs standard output, is a usage
// error that changes nothing.
TEST(Report, WithStandardOutputMovie) {
    TempDir dir;
    writeFile(dir / "a.swf", exampleMovie());
    const auto verbose = runTool({"-c", "-v", "a.swf"}, dir.path());
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, std::string(exampleOutput().begin(), exampleOutput().end()));
    EXPECT_EQ(verbose.err, "Size: 35\nTag: 32 len=11\nTag: 1 len=0\nTag: 0 len=0\n400,300\n120,220\n400,300\n"
                           "Save size:41\na.swf: rewritten, 35 -> 41 bytes, 1 shape\n");
    const auto json = runTool({"--json", "-c", "a.swf"}, dir.path());
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(json.err, "stagefit: --json writes its records to standard output, which -c gives the movie\n"
                        "Try 'stagefit --help' for more information.\n");
}

TEST(Report, Pieces) {
    const struct {
        std::uint64_t n;
        const char* text;
    } numbers[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1240, "1,240"}, {123456, "123,456"},
                   {1234567, "1,234,567"}};
    for (const auto& c : numbers) EXPECT_EQ(stagefit::groupedNumber(c.n), c.text);
    const struct {
        std::string data;
        const char* text;
    } encoded[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\377\376", "//4="}};
    for (const auto& c : encoded) EXPECT_EQ(stagefit::base64(c.data), c.text);
    const struct {
        std::string text;
        std::string json;
    } strings[] = {
        {"plain", "\"plain\""},
        {"\"\\/", "\"\\\"\\\\/\""},
        {std::string("\0\x1f\x7f\n\t\r", 6), "\"\\u0000\\u001f\\u007f\\n\\t\\u000d\""},
        {"\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"a\377b\xC0\xAF\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : strings) EXPECT_EQ(stagefit::jsonString(c.text), c.json) << c.text;
}

}  // namespace
