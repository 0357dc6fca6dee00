// Compressed movies: the CWS (zlib) and ZWS (LZMA) container codec, the
// in-memory rewrite of any file, the binary on compressed files, and the
// published compressed forms of the shared corpus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "movie/compression.h"
#include "movie/movie.h"
#include "support/test_support.h"
#include "tool/rewrite.h"

namespace fs = std::filesystem;
using stagefit::Compression;
using stagefit::CompressionError;
using stagefit::compressMovie;
using stagefit::decompressMovie;
using testsupport::Bytes;
using testsupport::concat;
using testsupport::cwsFile;
using testsupport::filled;
using testsupport::hex;
using testsupport::longTag;
using testsupport::movie;
using testsupport::noise;
using testsupport::openCompressed;
using testsupport::packRect;
using testsupport::readFile;
using testsupport::rewriteInMemory;
using testsupport::runTool;
using testsupport::sameBytes;
using testsupport::shortTag;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::zwsFile;

namespace {

Bytes withSignature(Bytes m, const char* signature) {
    std::copy(signature, signature + 3, m.begin());
    return m;
}

// A DefineShape3 body: ShapeId, bounds, then shape bytes.
Bytes shape(std::uint16_t id, const Bytes& bounds, std::size_t rest) {
    return concat({{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)}, bounds,
                   filled(rest, 0x40)});
}

struct MovieCase {
    const char* name;
    Bytes movie;  // uncompressed, signature FWS
};
void PrintTo(const MovieCase& row, std::ostream* os) { *os << row.name; }

const MovieCase kMovies[] = {
    {"Example", testsupport::exampleMovie()},
    {"ShapesAndLongTags",
     movie(packRect(12, 0, 2000, 0, 1500),
           {shortTag(32, shape(1, packRect(8, 1, 2, 3, 4), 50)), longTag(12, filled(10)),
            longTag(32, shape(2, packRect(20, 5, 6, 7, 8), 200)), shortTag(1, {}), shortTag(0, {})},
           "FWS", 13)},
    // 300 KB of noise and 700 KB of one byte: more than one output step of
    // every coder, and both kinds of data.
    {"Large", movie(packRect(16, 0, 11000, 0, 8000),
                    {longTag(87, noise(300000)), longTag(87, Bytes(700000, 0x11)), shortTag(0, {})},
                    "FWS", 40)},
};

// The whole job in memory, as the driver runs it, on the bytes of a file.
struct InMemory {
    Bytes file;
    stagefit::FileRewrite result;
    std::vector<std::string> trace;
};
InMemory rewriteFile(const Bytes& input, const stagefit::RewriteLimits& limits = {}) {
    testsupport::TraceCapture capture;
    InMemory run;
    run.result = stagefit::rewriteFileBytes(input, run.file, capture, limits);
    run.trace = capture.lines();
    return run;
}

// The same job as the driver runs it, from an open file (written to a
// temporary folder) into memory.
InMemory rewriteFileFrom(const Bytes& input, const stagefit::RewriteLimits& limits) {
    testsupport::TempDir dir;
    writeFile(dir / "movie.swf", input);
    const int fd = ::open((dir / "movie.swf").c_str(), O_RDONLY);
    testsupport::TraceCapture capture;
    InMemory run;
    stagefit::ByteSink sink = stagefit::ByteSink::toMemory(run.file);
    try {
        run.result = stagefit::rewriteFileAt(fd, static_cast<std::int64_t>(input.size()), sink, capture, nullptr, limits);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    sink.finish();
    run.trace = capture.lines();
    return run;
}

std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return b.at(at) | std::uint32_t{b.at(at + 1)} << 8 | std::uint32_t{b.at(at + 2)} << 16 |
           std::uint32_t{b.at(at + 3)} << 24;
}

void setU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) b.at(at + k) = static_cast<std::uint8_t>(v >> (8 * k));
}

// The signature names the compression, which has a name for messages; an
// uncompressed movie has an empty name and no encoder.
TEST(Compression, SignatureNamesTheCompression) {
    const std::tuple<const char*, Compression, std::string> rows[] = {
        {"CWS", Compression::zlib, "zlib"}, {"ZWS", Compression::lzma, "LZMA"}, {"FWS", Compression::none, ""},
        {"cWS", Compression::none, ""},     {"CWs", Compression::none, ""},     {"ZW", Compression::none, ""},
        {"", Compression::none, ""}};
    for (const auto& [signature, expected, name] : rows) {
        const std::string text = signature;
        EXPECT_EQ(stagefit::compressionOf(Bytes(text.begin(), text.end())), expected) << text;
        EXPECT_EQ(stagefit::compressionName(expected), name) << text;
    }
    Bytes out;
    stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
    EXPECT_THROW(stagefit::openMovieEncoder(Compression::none, sink), std::logic_error);
}

// A level outside 1 to 9 is refused for either compression, by its value,
// before anything is written; 1 and 9, the edges, are taken.
TEST(Compression, LevelOutsideOneToNineIsRefused) {
    for (const Compression compression : {Compression::zlib, Compression::lzma}) {
        for (const int level : {0, 10, -1}) {
            SCOPED_TRACE(std::to_string(level) + " " + stagefit::compressionName(compression));
            Bytes out;
            stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
            try {
                stagefit::openMovieEncoder(compression, sink, {.level = level});
                ADD_FAILURE() << "no refusal";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), "compression level " + std::to_string(level) + " is not 1 to 9");
            }
            EXPECT_TRUE(out.empty());
        }
        for (const int level : {1, 9}) {
            Bytes out;
            stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
            EXPECT_NO_THROW(stagefit::openMovieEncoder(compression, sink, {.level = level})) << level;
        }
    }
}

class CodecRoundTrip : public ::testing::TestWithParam<MovieCase> {};

// What the codec writes: the header kept, one zlib stream whose header names
// the level's class as zlib's own does, or the ZWS layout with the exact
// LZMA length, fixed properties and an end marker; read back by zlib and
// liblzma directly and by decompressMovie; the same bytes every time.
// Both ways: held whole, and compressed as it comes (every movie here is
// longer than 16 bytes), where the LZMA dictionary is the largest; at the
// ends of the levels, the default, and the levels where the zlib header's
// class or the LZMA preset (and its largest dictionary) changes.
TEST_P(CodecRoundTrip, WritesTheContainerAndReadsItBack) {
    struct Level {
        int level;
        const char* zlibHeader;
        std::uint32_t mostDictionary;
    };
    const Level levels[] = {{1, "78 01", 256u << 10}, {2, "78 5E", 1u << 20}, {4, "78 5E", 1u << 20},
                            {5, "78 5E", 1u << 20},   {6, "78 9C", 1u << 20}, {7, "78 9C", 1u << 20},
                            {8, "78 DA", 1u << 20},   {9, "78 DA", 1u << 20}};
    for (const auto& [level, zlibHeader, mostDictionary] : levels) {
        for (const std::size_t whole : {stagefit::kWholeMovieBytes, std::size_t{16}}) {
            for (const char* signature : {"CWS", "ZWS"}) {
                SCOPED_TRACE(std::string(signature) + " " + std::to_string(whole) + " level " + std::to_string(level));
                const Bytes m = withSignature(GetParam().movie, signature);
                const stagefit::EncodeSettings settings{.level = level, .wholeBytes = whole};
                const Bytes file = compressMovie(m, settings);
                ASSERT_TRUE(sameBytes(Bytes(m.begin(), m.begin() + 8), Bytes(file.begin(), file.begin() + 8)));
                if (signature[0] == 'C') {
                    EXPECT_TRUE(sameBytes(hex(zlibHeader), Bytes(file.begin() + 8, file.begin() + 10)));
                } else {
                    EXPECT_EQ(u32At(file, 8), file.size() - 17);
                    EXPECT_EQ(file.at(12), 0x5D);
                    const std::uint32_t dictionary =
                        whole == 16 ? mostDictionary
                                    : std::clamp<std::uint32_t>(static_cast<std::uint32_t>(m.size() - 8), 4096,
                                                                mostDictionary);
                    EXPECT_EQ(u32At(file, 13), dictionary);
                }
                EXPECT_TRUE(sameBytes(m, openCompressed(file)));
                const auto decoded = decompressMovie(file);
                EXPECT_TRUE(sameBytes(m, decoded.movie));
                EXPECT_EQ(decoded.bytesAfterStream, 0u);
                EXPECT_TRUE(sameBytes(file, compressMovie(m, settings)));
            }
        }
    }
}

// Files made by other settings: zlib levels 0 to 9, LZMA with small and
// large dictionaries, with and without the end marker.
TEST_P(CodecRoundTrip, ReadsFilesMadeElsewhere) {
    const Bytes& m = GetParam().movie;
    for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(level);
        EXPECT_TRUE(sameBytes(withSignature(m, "CWS"), decompressMovie(cwsFile(m, level)).movie));
    }
    for (bool marker : {true, false}) {
        for (std::uint32_t dictionary : {4096u, 1u << 24, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::to_string(marker) + " " + std::to_string(dictionary));
            Bytes file = zwsFile(m, marker, std::min(dictionary, 1u << 24));
            setU32(file, 13, dictionary);
            EXPECT_TRUE(sameBytes(withSignature(m, "ZWS"), decompressMovie(file).movie));
        }
    }
}

// The heart of the feature: rewriting a compressed file gives, once
// decompressed, exactly what rewriting the uncompressed movie gives, with the
// same trace; the container keeps its kind, version and compression; a
// second run changes nothing.
//
// Both sides of the switch: decoded whole and held whole, or streamed both
// ways (a switch of 64 bytes puts every movie here past it), from memory
// and from a file.
TEST_P(CodecRoundTrip, RewriteOfCompressedEqualsRewriteOfDecompressed) {
    const Bytes& m = GetParam().movie;
    for (const std::size_t whole : {stagefit::kWholeMovieBytes, std::size_t{64}}) {
        stagefit::RewriteLimits limits;
        limits.wholeBytes = whole;
        for (const char* signature : {"CWS", "ZWS"}) {
            SCOPED_TRACE(std::string(signature) + " " + std::to_string(whole));
            const Bytes input = signature[0] == 'C' ? cwsFile(m) : zwsFile(m);
            std::vector<std::string> plainTrace;
            const Bytes expected = rewriteInMemory(withSignature(m, signature), &plainTrace);

            const InMemory run = rewriteFile(input, limits);
            EXPECT_EQ(run.result.compression,
                      signature[0] == 'C' ? Compression::zlib : Compression::lzma);
            EXPECT_EQ(run.result.droppedBytes, 0u);
            EXPECT_EQ(run.trace, plainTrace);
            EXPECT_TRUE(sameBytes(expected, openCompressed(run.file)));
            EXPECT_TRUE(sameBytes(compressMovie(expected, {.wholeBytes = whole}), run.file));
            EXPECT_TRUE(sameBytes(run.file, rewriteFileFrom(input, limits).file));

            const InMemory again = rewriteFile(run.file, limits);
            EXPECT_TRUE(sameBytes(run.file, again.file));
        }
    }
}

TEST_P(CodecRoundTrip, UncompressedFilesRewriteAsBefore) {
    const Bytes& m = GetParam().movie;
    std::vector<std::string> plainTrace;
    const Bytes expected = rewriteInMemory(m, &plainTrace);
    const InMemory run = rewriteFile(m);
    EXPECT_EQ(run.result.compression, Compression::none);
    EXPECT_EQ(run.trace, plainTrace);
    EXPECT_TRUE(sameBytes(expected, run.file));
    EXPECT_TRUE(sameBytes(m, decompressMovie(m).movie));
    EXPECT_TRUE(sameBytes(m, compressMovie(m)));
}

INSTANTIATE_TEST_SUITE_P(Movies, CodecRoundTrip, ::testing::ValuesIn(kMovies),
                         testsupport::ByName());

TEST(Compression, BytesAfterTheStreamAreCountedAndLeftOut) {
    const Bytes extra = hex("01 02 03");
    const Bytes cws = concat({cwsFile(testsupport::exampleMovie()), extra});
    const auto zlib = decompressMovie(cws);
    EXPECT_TRUE(sameBytes(withSignature(testsupport::exampleMovie(), "CWS"), zlib.movie));
    EXPECT_EQ(zlib.bytesAfterStream, 3u);

    // After the compressed length, and inside it after the end marker.
    Bytes zws = concat({zwsFile(testsupport::exampleMovie()), extra});
    EXPECT_EQ(decompressMovie(zws).bytesAfterStream, 3u);
    setU32(zws, 8, u32At(zws, 8) + 2);
    const auto lzma = decompressMovie(zws);
    EXPECT_TRUE(sameBytes(withSignature(testsupport::exampleMovie(), "ZWS"), lzma.movie));
    EXPECT_EQ(lzma.bytesAfterStream, 3u);

    // Counted alike on both sides of the switch.
    for (const std::size_t whole : {stagefit::kWholeMovieBytes, std::size_t{0}}) {
        stagefit::RewriteLimits limits;
        limits.wholeBytes = whole;
        for (const Bytes& file : {cws, zws}) {
            const char signature[] = {static_cast<char>(file[0]), 'W', 'S', 0};
            SCOPED_TRACE(std::string(signature) + " " + std::to_string(whole));
            const InMemory run = rewriteFileFrom(file, limits);
            EXPECT_EQ(run.result.droppedBytes, 3u);
            EXPECT_FALSE(run.result.unchanged);
            EXPECT_TRUE(sameBytes(withSignature(testsupport::exampleOutput(), signature), openCompressed(run.file)));
        }
    }
}

// Once the movie is made, a decoder asked for no more bytes makes none and
// finds nothing wrong, also where the stream's end was found after the
// movie's last byte: a stored stream read from a file in 64 KiB buffers,
// whose checksum ends 1 to 4 bytes into the buffer after that byte.
TEST(Compression, NoBytesAskedAfterTheEndChangeNothing) {
    TempDir dir;
    for (const std::size_t buffers : {std::size_t{1}, std::size_t{2}}) {
        for (std::size_t past = 1; past <= 4; ++past) {
            const std::size_t fileSize = buffers * (std::size_t{64} << 10) + past;
            Bytes m = withSignature(testsupport::exampleMovie(), "CWS");
            m.resize(fileSize, 0x33);
            // The stored stream's blocks, header and checksum.
            m.resize(fileSize - (cwsFile(m, 0).size() - m.size()), 0x33);
            setU32(m, 4, static_cast<std::uint32_t>(m.size()));
            const Bytes file = cwsFile(m, 0);
            ASSERT_EQ(file.size(), fileSize);
            SCOPED_TRACE(fileSize);
            writeFile(dir / "movie.swf", file);
            const int fd = ::open((dir / "movie.swf").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            const auto decoder = stagefit::openMovieDecoder({fd, nullptr, static_cast<std::int64_t>(file.size())});
            EXPECT_TRUE(sameBytes(m, stagefit::decodeWhole(*decoder).movie));
            EXPECT_NO_THROW(decoder->produce(nullptr, 0));
            EXPECT_EQ(decoder->produced(), m.size());
            EXPECT_EQ(decoder->bytesAfterStream(), 0u);
            ::close(fd);
        }
    }
}

// A decoder gives the movie's bytes in whatever pieces it is asked for
// them: one at a time, or pieces that end past the header by one byte, or
// cross it anywhere, make the same movie, and the last byte ends it.
TEST(Compression, DecoderGivesTheSameMovieInPiecesOfAnySize) {
    for (const char* signature : {"CWS", "ZWS"}) {
        const Bytes movie = withSignature(testsupport::exampleMovie(), signature);
        const Bytes file = signature[0] == 'C' ? cwsFile(movie) : zwsFile(movie);
        for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{9}}) {
            SCOPED_TRACE(std::string(signature) + " in pieces of " + std::to_string(step));
            const auto decoder = stagefit::openMovieDecoder({-1, file.data(), static_cast<std::int64_t>(file.size())});
            Bytes made(movie.size());
            for (std::size_t at = 0; at < made.size(); at += step) {
                decoder->produce(made.data() + at, std::min(step, made.size() - at));
                EXPECT_EQ(decoder->produced(), std::min(at + step, made.size()));
            }
            EXPECT_TRUE(sameBytes(movie, made));
            EXPECT_EQ(decoder->bytesAfterStream(), 0u);
        }
    }
}

// What a function throws, as "type: message", or "" when it returns.
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const CompressionError& e) {
        return std::string("CompressionError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

// A compressed file shorter than its 8-byte header has no decoder: the
// refusal gives the file's size as it is, none at all included.
TEST(Compression, FileShorterThanItsHeaderHasNoDecoder) {
    const Bytes file = hex("43 57 53 0A 23 00 00");
    const struct {
        std::int64_t size;
        const char* refusal;
    } cases[] = {
        {0, "CompressionError: file is 0 bytes, too short for an SWF header"},
        {1, "CompressionError: file is 1 byte, too short for an SWF header"},
        {7, "CompressionError: file is 7 bytes, too short for an SWF header"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { stagefit::openMovieDecoder({-1, file.data(), c.size}); }), c.refusal) << c.size;
}

// A movie shorter than its 8-byte header is not compressed: given whole at
// any settings (its own fault named first, even beside a level out of
// range) or to an encoder, which has written the header bytes it took.
TEST(Compression, MovieShorterThanItsHeaderIsRefused) {
    for (const Bytes& m : {hex("43 57 53"), hex("5A 57 53 0A 23 00 00")}) {
        SCOPED_TRACE(m.size());
        const std::string refusal =
            "CompressionError: movie is " + std::to_string(m.size()) + " bytes, too short for an SWF header";
        for (const int level : {stagefit::kMinLevel, stagefit::kMaxLevel, 0, 10})
            EXPECT_EQ(failureOf([&] { compressMovie(m, {.level = level}); }), refusal) << level;
        Bytes out;
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
        const auto encoder = stagefit::openMovieEncoder(stagefit::compressionOf(m), sink);
        encoder->consume(m.data(), m.size());
        EXPECT_EQ(failureOf([&] { encoder->finish(); }), refusal);
        sink.finish();
        EXPECT_TRUE(sameBytes(m, out));
    }
}

// Every way a compressed file can fail to hold the movie its header
// describes, with the whole message.
struct Broken {
    const char* name;
    Bytes file;
    std::string message;
};
void PrintTo(const Broken& row, std::ostream* os) { *os << row.name; }

Bytes cut(const Bytes& b, std::size_t drop) { return Bytes(b.begin(), b.end() - static_cast<long>(drop)); }

Bytes withLength(Bytes file, std::uint32_t fileLength) {
    setU32(file, 4, fileLength);
    return file;
}

Bytes changed(Bytes file, std::size_t at, std::uint8_t value) {
    file.at(at) = value;
    return file;
}

// A ZWS file cut short, its compressed length following the cut.
Bytes cutZws(const Bytes& file, std::size_t drop) {
    Bytes out = cut(file, drop);
    setU32(out, 8, u32At(out, 8) - static_cast<std::uint32_t>(drop));
    return out;
}

const Bytes kCws = cwsFile(testsupport::exampleMovie());
const Bytes kStored = cwsFile(testsupport::exampleMovie(), 0);  // 78 01, a 5-byte block header, 27 bytes, Adler-32
const Bytes kZws = zwsFile(testsupport::exampleMovie());
const Bytes kZwsNoMarker = zwsFile(testsupport::exampleMovie(), false);

const Broken kBroken[] = {
    {"ZlibHeaderOnly", hex("43 57 53 0A 23 00 00 00"),
     "zlib stream is cut short: the data ends after 8 bytes of movie, of the 35 that FileLength gives"},
    {"ZlibShorterThanHeader", hex("43 57 53 0A 23"), "file is 5 bytes, too short for an SWF header"},
    {"ZlibCutInsideStoredBlock", cut(kStored, 4 + 17),
     "zlib stream is cut short: the data ends after 18 bytes of movie, of the 35 that FileLength gives"},
    {"ZlibCutInsideChecksum", cut(kCws, 1),
     "zlib stream is cut short inside its 4-byte checksum, after all 35 bytes of movie that FileLength gives"},
    {"ZlibChecksumMissing", cut(kCws, 4),
     "zlib stream is cut short inside its 4-byte checksum, after all 35 bytes of movie that FileLength gives"},
    {"ZlibCutAfterTheDataBeforeItsEnd", cut(kCws, 5),
     "zlib stream is cut short after all 35 bytes of movie that FileLength gives, before the stream's end"},
    {"ZlibCutBeforeTheLastBlockEnds", cut(kStored, 4 + 1),
     "zlib stream is cut short: the data ends after 34 bytes of movie, of the 35 that FileLength gives"},
    {"ZlibBadChecksum", changed(kCws, kCws.size() - 1, static_cast<std::uint8_t>(kCws.back() ^ 1)),
     "zlib stream is corrupt at or before offset " + std::to_string(kCws.size()) +
         " (incorrect data check)"},
    {"ZlibBadHeader", changed(kCws, 9, 0x9D), "zlib stream is corrupt at or before offset 10 (incorrect header check)"},
    {"ZlibBadBlockType", changed(kStored, 10, 0x07),
     "zlib stream is corrupt at or before offset 11 (invalid block type)"},
    // A zlib header with FDICT set (78 20), then the dictionary's Adler-32:
    // the movie cannot be decoded without a dictionary no SWF names.
    {"ZlibPresetDictionary",
     concat({hex("43 57 53 0A 23 00 00 00 78 20 00 00 00 01"), Bytes(kCws.begin() + 10, kCws.end())}),
     "zlib stream at offset 8 asks for a preset dictionary"},
    {"ZlibFileLengthTooShort", withLength(kCws, 34),
     "zlib stream holds more than the 34 bytes that FileLength gives"},
    {"ZlibFileLengthTooLong", withLength(kCws, 36),
     "zlib stream ends after 35 bytes of movie but FileLength gives 36"},
    {"ZlibFileLengthHuge", withLength(kCws, 0x7FFFFFF0),
     "zlib stream ends after 35 bytes of movie but FileLength gives 2147483632"},
    {"ZlibFileLengthBelowHeader", withLength(kCws, 7), "FileLength 7 is less than the 8-byte header"},
    // The largest FileLength taken, a byte below 2 GiB, and the least refused.
    {"ZlibFileLengthLargestTaken", withLength(kCws, 0x7FFFFFFF),
     "zlib stream ends after 35 bytes of movie but FileLength gives 2147483647"},
    {"ZlibFileLength2GiB", withLength(kCws, 0x80000000),
     "FileLength gives 2147483648 bytes; movies of 2 GiB or more are not supported"},

    {"LzmaShorterThanHeader", cut(kZws, kZws.size() - 16),
     "file is 16 bytes, too short for an LZMA-compressed SWF header (17 bytes)"},
    {"LzmaLengthPastEnd", cut(kZws, 1),
     "compressed-length field at offset 8 gives " + std::to_string(kZws.size() - 17) +
         " bytes of LZMA data but only " + std::to_string(kZws.size() - 18) + " follow the header"},
    {"LzmaInvalidProperties", changed(kZws, 12, 225),
     "LZMA properties at offset 12 are invalid (first byte 225)"},
    {"LzmaUnsupportedProperties", changed(kZws, 12, (1 * 9) + 4),
     "LZMA properties at offset 12 are not supported (lc 4, lp 1, pb 0: lc + lp is more than 4)"},
    {"LzmaNoData", cutZws(kZws, kZws.size() - 17),
     "LZMA stream is cut short: the data ends after 8 bytes of movie, of the 35 that FileLength gives"},
    {"LzmaCutInsideEndMarker", cutZws(kZws, 1),
     "LZMA stream is cut short inside its end marker, after all 35 bytes of movie that FileLength gives"},
    {"LzmaFirstByteNotZero", changed(kZws, 17, 0x80), "LZMA stream is corrupt at or before offset 17"},
    {"LzmaFileLengthTooShort", withLength(kZws, 34),
     "LZMA stream holds more than the 34 bytes that FileLength gives"},
    {"LzmaFileLengthTooLong", withLength(kZws, 36),
     "LZMA stream ends after 35 bytes of movie but FileLength gives 36"},
    {"LzmaFileLengthHuge", withLength(kZws, 0x7FFFFFF0),
     "LZMA stream ends after 35 bytes of movie but FileLength gives 2147483632"},
    {"LzmaWithoutMarkerFileLengthTooShort", withLength(kZwsNoMarker, 34),
     "LZMA stream holds more than the 34 bytes that FileLength gives"},
    {"LzmaWithoutMarkerFileLengthTooLong", withLength(kZwsNoMarker, 36),
     "LZMA stream is cut short: the data ends after 35 bytes of movie, of the 36 that FileLength gives"},
    {"LzmaFileLengthBelowHeader", withLength(kZws, 0), "FileLength 0 is less than the 8-byte header"},
    {"LzmaFileLength4GiB", withLength(kZws, 0xFFFFFFFF),
     "FileLength gives 4294967295 bytes; movies of 2 GiB or more are not supported"},
};

class BrokenStream : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenStream, FailsWithItsMessage) {
    try {
        decompressMovie(GetParam().file);
        ADD_FAILURE() << "no failure";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.what(), GetParam().message);
    }
}

// The same failure, with the same message, where the movie is decoded as
// the rewrite reads it (past the switch) rather than whole first.
TEST_P(BrokenStream, FailsWithItsMessageWhenStreamed) {
    stagefit::RewriteLimits streamed;
    streamed.wholeBytes = 0;
    Bytes out;
    try {
        stagefit::Trace silent = stagefit::Trace::silent();
        stagefit::rewriteFileBytes(GetParam().file, out, silent, streamed);
        ADD_FAILURE() << "no failure";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStream, ::testing::ValuesIn(kBroken), testsupport::ByName());

// A ZWS whose LZMA data is longer than a buffer of the source (noise does
// not compress) and whose FileLength misses the end marker by a byte either
// way: telling which decodes the stream again without a size, through every
// buffer, whole or streamed.
TEST(BrokenLargeStream, FileLengthOffByOneIsToldAfterEveryBuffer) {
    const Bytes plain = movie(packRect(12, 0, 400, 0, 300), {longTag(9, noise(std::size_t{600} << 10)), shortTag(0, {})});
    const Bytes file = zwsFile(plain);
    ASSERT_GT(file.size(), std::size_t{512} << 10);
    const std::string size = std::to_string(plain.size());
    const std::pair<std::uint32_t, std::string> rows[] = {
        {static_cast<std::uint32_t>(plain.size() + 1),
         "LZMA stream ends after " + size + " bytes of movie but FileLength gives " + std::to_string(plain.size() + 1)},
        {static_cast<std::uint32_t>(plain.size() - 1),
         "LZMA stream holds more than the " + std::to_string(plain.size() - 1) + " bytes that FileLength gives"},
    };
    for (const auto& [length, message] : rows) {
        SCOPED_TRACE(length);
        const Bytes broken = withLength(file, length);
        TempDir dir;
        writeFile(dir / "movie.swf", broken);
        const auto run = runTool({"-q", "movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "stagefit: movie.swf: " + message + "\n");
        EXPECT_TRUE(sameBytes(broken, readFile(dir / "movie.swf")));
    }
}

using testsupport::heapInUse;

// Every zlib stream is ended whichever way its movie went: decoded, refused
// (the checksum's probe included) or compressed in pieces, again and again,
// the heap comes back to what it was. Each stream holds tens of KiB, so a
// hundred rounds that kept them would hold several MiB.
TEST(Compression, ZlibStreamsLeaveNoMemoryBehind) {
    const Bytes cutInChecksum = cut(kCws, 1);
    const Bytes m = withSignature(testsupport::exampleMovie(), "CWS");
    const auto round = [&] {
        EXPECT_TRUE(sameBytes(m, decompressMovie(kCws).movie));
        EXPECT_THROW(decompressMovie(cutInChecksum), CompressionError);
        EXPECT_TRUE(sameBytes(m, openCompressed(compressMovie(m, {.wholeBytes = 0}))));
    };
    round();
    const std::size_t before = heapInUse();
    for (int k = 0; k < 100; ++k) round();
    EXPECT_LT(heapInUse(), before + (std::size_t{1} << 20));
}

// A finished encoder holds none of the movie it was given whole, only the
// file it wrote is left: the heap is what it was, plus that file, while the
// encoder is still open.
TEST(Compression, FinishedEncoderHoldsNoneOfTheMovie) {
    for (const char* signature : {"CWS", "ZWS"}) {
        SCOPED_TRACE(signature);
        Bytes m = withSignature(kMovies[2].movie, signature);
        Bytes out;
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
        const auto encoder = stagefit::openMovieEncoder(stagefit::compressionOf(m), sink);
        const std::size_t before = heapInUse();
        encoder->consume(m.data(), m.size());
        encoder->finish();
        sink.finish();
        EXPECT_TRUE(sameBytes(m, openCompressed(out)));
        EXPECT_LT(heapInUse(), before + out.capacity() + (std::size_t{1} << 20));
    }
}

// Cut anywhere, a compressed file fails cleanly.
TEST(Compression, EveryTruncationFails) {
    const Bytes m = kMovies[1].movie;
    for (const Bytes& file : {cwsFile(m), zwsFile(m), zwsFile(m, false)}) {
        for (std::size_t keep = 8; keep < file.size(); ++keep) {
            Bytes part(file.begin(), file.begin() + static_cast<long>(keep));
            if (part.size() >= 17 && part[0] == 'Z') setU32(part, 8, static_cast<std::uint32_t>(keep - 17));
            EXPECT_THROW(decompressMovie(part), CompressionError) << keep;
        }
    }
}

// ----- The binary on compressed files.

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

std::string exampleTrace(std::size_t size) {
    return "Size: " + std::to_string(size) +
           "\nTag: 32 len=11\nTag: 1 len=0\nTag: 0 len=0\n400,300\n120,220\n400,300\nSave size:41\n";
}

TEST(CompressedCli, RewritesKeepsCompressionAndBackupAndSecondRunKeepsTheOriginal) {
    for (const char* signature : {"CWS", "ZWS"}) {
        SCOPED_TRACE(signature);
        TempDir dir;
        const Bytes input = signature[0] == 'C' ? cwsFile(testsupport::exampleMovie()) : zwsFile(testsupport::exampleMovie());
        writeFile(dir / "movie.swf", input);
        fs::permissions(dir / "movie.swf", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read);
        const auto first = runTool({"movie.swf"}, dir.path());
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.out, exampleTrace(input.size()));
        EXPECT_EQ(first.err, "");
        const Bytes output = readFile(dir / "movie.swf");
        EXPECT_TRUE(sameBytes(withSignature(testsupport::exampleOutput(), signature), openCompressed(output)));
        EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf.bak")));
        EXPECT_EQ(fs::status(dir / "movie.swf").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"movie.swf", "movie.swf.bak"}));

        const auto second = runTool({"movie.swf"}, dir.path());
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.out, "Size: " + std::to_string(output.size()) +
                                  "\nTag: 32 len=14\nTag: 1 len=0\nTag: 0 len=0\n400,300\n"
                                  "400,300\n400,300\nSave size:41\n");
        // Nothing to change, and the original kept as the backup.
        EXPECT_TRUE(sameBytes(output, readFile(dir / "movie.swf")));
        EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf.bak")));
    }
}

TEST(CompressedCli, WarnsAboutBytesAfterTheStream) {
    TempDir dir;
    const Bytes input = concat({cwsFile(testsupport::exampleMovie()), hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")});
    writeFile(dir / "movie.swf", input);
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, exampleTrace(input.size()));
    EXPECT_EQ(run.err,
              "stagefit: movie.swf: warning: 16 bytes after the end of the zlib stream are not part "
              "of the movie and were left out\n");
    EXPECT_TRUE(sameBytes(withSignature(testsupport::exampleOutput(), "CWS"), openCompressed(readFile(dir / "movie.swf"))));
    EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf.bak")));
}

// The warning of the bytes left out in each wording (one byte, more), on
// each compression, to each kind of output and beside the warning of a
// frame rectangle whose fields change meaning: the lines come in that
// order, --json holds the same messages, and the new movie is whole.
TEST(CompressedCli, BytesAfterTheStreamInEachWordingAndOutput) {
    const std::string oneByte = " stream is not part of the movie and was left out";
    const std::string bytes = " stream are not part of the movie and were left out";
    const std::string frame = "frame rectangle stored with 8-bit fields means something else with 16-bit fields: "
                              "xmin -20 becomes 236";
    const struct {
        const char* name;
        const char* signature;
        std::size_t extra;
        bool frameChanges;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"CwsOneInPlace", "CWS", 1, false, {"-q", "movie.swf"}, "movie.swf"},
        {"ZwsOneToFile", "ZWS", 1, false, {"-q", "-o", "new.swf", "movie.swf"}, "new.swf"},
        {"CwsTwoToFolder", "CWS", 2, false, {"-q", "--output-dir-flat=o", "movie.swf"}, "o/movie.swf"},
        {"ZwsOneWithFrame", "ZWS", 1, true, {"-q", "movie.swf"}, "movie.swf"},
        {"CwsThreeWithFrame", "CWS", 3, true, {"-q", "-o", "new.swf", "movie.swf"}, "new.swf"},
        {"CwsOneJson", "CWS", 1, true, {"--json", "movie.swf"}, "movie.swf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = c.frameChanges ? movie(packRect(8, 0xEC, 100, 0, 50), {shortTag(0, {})})
                                           : testsupport::exampleMovie();
        const bool zlib = c.signature[0] == 'C';
        const Bytes input = concat({zlib ? cwsFile(plain) : zwsFile(plain), Bytes(c.extra, 0x5A)});
        TempDir dir;
        writeFile(dir / "movie.swf", input);
        const auto run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> warnings = {std::to_string(c.extra) + (c.extra == 1 ? " byte" : " bytes") +
                                             " after the end of the " + (zlib ? "zlib" : "LZMA") +
                                             (c.extra == 1 ? oneByte : bytes)};
        if (c.frameChanges) warnings.push_back(frame);
        std::string err;
        for (const std::string& warning : warnings) err += "stagefit: movie.swf: warning: " + warning + "\n";
        const bool json = c.args.front() == "--json";
        EXPECT_EQ(run.err, err);  // --json keeps the lines on standard error
        if (json) {
            std::string list;
            for (const std::string& warning : warnings) list += (list.empty() ? "\"" : ",\"") + warning + "\"";
            EXPECT_NE(run.out.find("\"warnings\":[" + list + "]"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(sameBytes(withSignature(rewriteInMemory(withSignature(plain, c.signature)), c.signature),
                              openCompressed(readFile(dir / c.output))));
    }
}

// A stream that zlib rejects (an invalid literal/length code, found by the
// fuzz target) is refused with zlib's reason, and nothing changes.
TEST(CompressedCli, RefusesAStreamZlibRejects) {
    const Bytes input = readFile(fs::path(STAGEFIT_SOURCE_DIR) / "tests/fixtures/cws-invalid-literal-code.swf");
    ASSERT_EQ(input.size(), 125u);
    const std::string message = "zlib stream is corrupt at or before offset 91 (invalid literal/length code)";
    try {
        decompressMovie(input);
        ADD_FAILURE() << "no failure";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.what(), message);
    }
    TempDir dir;
    writeFile(dir / "movie.swf", input);
    const auto run = runTool({"movie.swf"}, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Size: 125\n");
    EXPECT_EQ(run.err, "stagefit: movie.swf: " + message + "\n");
    EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf")));
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"movie.swf"});
}

// A movie that compresses more than 16 to 1 (4 MiB of zeros), with and
// without bytes after its zlib stream: whichever way it is decoded, those
// bytes alone are counted, and the new movie is the same.
TEST(CompressedCli, HighlyCompressedMovieCountsOnlyTheBytesAfterItsStream) {
    const Bytes zeros(std::size_t{4} << 20, 0);
    const Bytes input = cwsFile(movie(packRect(12, 0, 400, 0, 300), {longTag(9, zeros), shortTag(0, {})}));
    const Bytes expected = withSignature(movie(packRect(16, 0, 400, 0, 300), {longTag(9, zeros), shortTag(0, {})}), "CWS");
    ASSERT_GT(expected.size(), 16 * input.size());
    Bytes first;
    for (const std::size_t extra : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE(extra);
        TempDir dir;
        const Bytes file = concat({input, Bytes(extra, 0x77)});
        writeFile(dir / "movie.swf", file);
        const auto run = runTool({"movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, extra == 0 ? ""
                                      : "stagefit: movie.swf: warning: 5 bytes after the end of the zlib stream are "
                                        "not part of the movie and were left out\n");
        const Bytes output = readFile(dir / "movie.swf");
        EXPECT_TRUE(sameBytes(expected, openCompressed(output)));
        EXPECT_TRUE(sameBytes(file, readFile(dir / "movie.swf.bak")));
        // The bytes left out leave no trace in the new file.
        if (first.empty()) first = output;
        EXPECT_TRUE(sameBytes(first, output));
    }
}

// A small file whose header claims a movie of almost 2 GiB, with an LZMA
// dictionary of 4 GiB: the run fails on what the stream holds, within an
// address space far smaller than either claim.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STAGEFIT_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(STAGEFIT_UNDER_ASAN)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

TEST(CompressedCli, HugeClaimsAllocateNothingLarge) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    Bytes zws = withLength(kZws, 0x7FFFFFF0);
    setU32(zws, 13, 0xFFFFFFFF);
    const std::pair<Bytes, std::string> rows[] = {
        {withLength(kCws, 0x7FFFFFF0),
         "zlib stream ends after 35 bytes of movie but FileLength gives 2147483632"},
        {zws, "LZMA stream ends after 35 bytes of movie but FileLength gives 2147483632"}};
    for (const auto& [input, message] : rows) {
        TempDir dir;
        writeFile(dir / "movie.swf", input);
        const auto run = runTool({"movie.swf"}, dir.path(), 0, 256L << 20);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "Size: " + std::to_string(input.size()) + "\n");
        EXPECT_EQ(run.err, "stagefit: movie.swf: " + message + "\n");
        EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf")));
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"movie.swf"});
    }
}

// A ZWS movie of 1 MiB is rewritten within 64 MiB of address space: the
// LZMA encoder's memory follows the movie.
TEST(CompressedCli, ZwsOfOneMebibyteFitsInSixtyFourMebibytes) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    const Bytes m = movie(packRect(15, 0, 11000, 0, 8000),
                          {longTag(87, noise(300000)), longTag(87, Bytes(748000, 0x11)), shortTag(0, {})},
                          "ZWS", 10);
    ASSERT_GT(m.size(), 1000000u);
    TempDir dir;
    writeFile(dir / "movie.swf", zwsFile(m));
    const auto run = runTool({"-q", "movie.swf"}, dir.path(), 0, 64L << 20);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(sameBytes(rewriteInMemory(m), openCompressed(readFile(dir / "movie.swf"))));
}

// ----- Large movies on the binary: past the switch, decoded, rewritten and
// compressed again as one stream.

// A movie of 5.4 MB: noise, zeros, a shape and a tag whose header is not
// canonical, so that the rewrite changes it.
Bytes largeMovie() {
    return movie(packRect(15, 0, 11000, 0, 8000),
                 {longTag(87, noise(400000)), longTag(87, Bytes(std::size_t{5} << 20, 0)),
                  shortTag(32, shape(1, packRect(10, 1, 2, 3, 4), 30)), longTag(9, hex("01 02 03")),
                  shortTag(0, {})},
                 "FWS", 10);
}

// The large movie compressed as `signature` says, by the reference codec.
Bytes largeFile(const char* signature) {
    const Bytes m = withSignature(largeMovie(), signature);
    return signature[0] == 'C' ? cwsFile(m) : zwsFile(m);
}

TEST(LargeCompressedCli, RewritesLikeTheDecodedMovieAndARerunChangesNothing) {
    for (const char* signature : {"CWS", "ZWS"}) {
        SCOPED_TRACE(signature);
        const Bytes input = largeFile(signature);
        std::vector<std::string> plainTrace;
        const Bytes expected = rewriteInMemory(withSignature(largeMovie(), signature), &plainTrace);
        TempDir dir;
        writeFile(dir / "movie.swf", input);
        const auto run = runTool({"movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        std::vector<std::string> trace = testsupport::splitLines(run.out);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.front(), "Size: " + std::to_string(input.size()));
        EXPECT_EQ(std::vector<std::string>(trace.begin() + 1, trace.end()), plainTrace);
        const Bytes output = readFile(dir / "movie.swf");
        EXPECT_TRUE(sameBytes(expected, openCompressed(output)));
        EXPECT_TRUE(sameBytes(compressMovie(expected), output));
        EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf.bak")));

        const auto check = runTool({"--check", "movie.swf"}, dir.path());
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.out, "");
        const auto again = runTool({"-q", "movie.swf"}, dir.path());
        EXPECT_EQ(again.status, 0);
        EXPECT_TRUE(sameBytes(output, readFile(dir / "movie.swf")));
        EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf.bak")));
    }
}

// The pieces of a large zlib stream go to a thread a job beyond the first,
// started for them alone (one movie starts no other thread), and the
// movie's own thread makes pieces too while that thread is at one (each of
// its deflate calls made slow here): with -j2 both compress. The bytes are
// the same whatever the jobs.
TEST(LargeCompressedCli, PiecesTakeAThreadAJobBeyondTheFirst) {
    const Bytes input = largeFile("CWS");
    std::optional<Bytes> first;
    for (const int jobs : {1, 2, 3}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        TempDir logs;
        writeFile(dir / "movie.swf", input);
        const auto run = testsupport::runWithSteps(
            {"-q", "-j" + std::to_string(jobs), "movie.swf"}, dir.path(),
            {{"STAGEFIT_TEST_THREADS", (logs / "threads").string()}, {"STAGEFIT_TEST_SLOW_DEFLATE", "100"}});
        EXPECT_EQ(run.status, 0) << run.err;
        const Bytes log = readFile(logs / "threads");
        std::map<std::string, int> lines;
        for (const std::string& line : testsupport::splitLines(std::string(log.begin(), log.end()))) ++lines[line];
        EXPECT_EQ(lines["thread"], jobs - 1);
        EXPECT_GT(lines["deflate main"], 0);
        if (jobs == 1)
            EXPECT_EQ(lines["deflate other"], 0);
        else
            EXPECT_GT(lines["deflate other"], 0);
        const Bytes output = readFile(dir / "movie.swf");
        if (first)
            EXPECT_TRUE(sameBytes(*first, output));
        else
            first = output;
    }
}

// A stop while the movie's own thread, waiting on the piece that another
// thread makes (each of whose deflate calls is slow here), makes the newer
// pieces that none has begun: the stop is asked before each, so it is
// obeyed once the piece at hand is made, not after all of them (the signal
// comes just before the second piece the movie's thread makes).
TEST(LargeCompressedCli, SignalWhileTheMoviesThreadMakesPiecesStopsAfterThePieceAtHand) {
    TempDir dir;
    TempDir logs;
    writeFile(dir / "movie.swf", largeFile("CWS"));
    const testsupport::Snapshot before = testsupport::snapshot(dir.path());
    const auto run = testsupport::runWithSteps(std::vector<std::string>{"-q", "-j2", "movie.swf"}, dir.path(),
                                               {{"STAGEFIT_TEST_THREADS", (logs / "threads").string()},
                                                {"STAGEFIT_TEST_SLOW_DEFLATE", "1000"},
                                                {"STAGEFIT_TEST_SIGNAL_AT_DEFLATE", "2"},
                                                {"STAGEFIT_TEST_SIGNAL", std::to_string(SIGINT)}});
    EXPECT_EQ(run.status, testsupport::diedBy(SIGINT));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(testsupport::snapshot(dir.path()), before);
    const Bytes log = readFile(logs / "threads");
    std::map<std::string, int> lines;
    for (const std::string& line : testsupport::splitLines(std::string(log.begin(), log.end()))) ++lines[line];
    EXPECT_EQ(lines["deflate main"], 2);
}

TEST(LargeCompressedCli, WarnsAboutBytesAfterTheStream) {
    for (const char* signature : {"CWS", "ZWS"}) {
        SCOPED_TRACE(signature);
        const Bytes input = concat({largeFile(signature), hex("00 01")});
        TempDir dir;
        writeFile(dir / "movie.swf", input);
        const auto run = runTool({"-q", "movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, std::string("stagefit: movie.swf: warning: 2 bytes after the end of the ") +
                               (signature[0] == 'C' ? "zlib" : "LZMA") +
                               " stream are not part of the movie and were left out\n");
        EXPECT_TRUE(sameBytes(rewriteInMemory(withSignature(largeMovie(), signature)),
                              openCompressed(readFile(dir / "movie.swf"))));
    }
}

// A large movie whose stream is cut short half-way: the run fails when the
// rewrite reaches the cut, after the trace of the tags before it, and the
// folder is as it was, without the new file begun.
TEST(LargeCompressedCli, StreamCutShortHalfWayChangesNothing) {
    for (const char* signature : {"CWS", "ZWS"}) {
        SCOPED_TRACE(signature);
        Bytes input = largeFile(signature);
        input.resize(input.size() / 2);
        if (signature[0] == 'Z') setU32(input, 8, static_cast<std::uint32_t>(input.size() - 17));
        TempDir dir;
        writeFile(dir / "movie.swf", input);
        const testsupport::Snapshot before = testsupport::snapshot(dir.path());
        const auto run = runTool({"movie.swf"}, dir.path());
        EXPECT_EQ(run.status, 2);
        const std::string lead = std::string("stagefit: movie.swf: ") + (signature[0] == 'C' ? "zlib" : "LZMA") +
                                 " stream is cut short: the data ends after ";
        EXPECT_EQ(run.err.substr(0, lead.size()), lead) << run.err;
        const std::string tail = " of the " + std::to_string(largeMovie().size()) + " that FileLength gives\n";
        ASSERT_GT(run.err.size(), tail.size());
        EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
        EXPECT_EQ(run.out.substr(0, 6), "Size: ");
        EXPECT_EQ(testsupport::snapshot(dir.path()), before);
    }
}

// A codec's setup call NAME made to fail by the preload library's
// `variable`, on a movie whose run needs it.
struct CodecFailure {
    const char* function;
    Bytes input;
    std::string message;
};

// The run fails with the row's message alone, and the folder is as it was.
void expectCodecFailure(const char* variable, const CodecFailure& row) {
    SCOPED_TRACE(row.function);
    TempDir dir;
    writeFile(dir / "movie.swf", row.input);
    const testsupport::Snapshot before = testsupport::snapshot(dir.path());
    const auto run = testsupport::runWithSteps(std::vector<std::string>{"-q", "movie.swf"}, dir.path(),
                                               {{variable, row.function}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "stagefit: movie.swf: " + row.message + "\n");
    EXPECT_EQ(testsupport::snapshot(dir.path()), before);
}

// A codec that cannot have the memory it needs: the message names it, the
// folder is as it was, and (in the sanitizer build, whose leak check runs
// at exit and changes the status) nothing leaks on the way out.
TEST(LargeCompressedCli, CodecWithoutMemoryNamesItAndChangesNothing) {
    const CodecFailure rows[] = {
        {"inflateInit_", largeFile("CWS"), "not enough memory to decode the zlib stream"},
        {"deflateInit2_", largeFile("CWS"), "not enough memory to compress the movie with zlib"},
        {"libdeflate_alloc_compressor", cwsFile(testsupport::exampleMovie()),
         "not enough memory to compress the movie with libdeflate"},
        {"lzma_raw_decoder", largeFile("ZWS"),
         "not enough memory to decode the LZMA stream (its dictionary is 65536 bytes)"},
        // The copy that tells a stream cut inside its checksum: without it
        // the stream is still cut short, only said less exactly.
        {"inflateCopy", cut(kCws, 1),
         "zlib stream is cut short after all 35 bytes of movie that FileLength gives, before the stream's end"},
        {"lzma_raw_encoder", largeFile("ZWS"),
         "not enough memory to compress the movie with LZMA (a dictionary of 1048576 bytes)"},
        {"lzma_raw_encoder", zwsFile(testsupport::exampleMovie()),
         "not enough memory to compress the movie with LZMA (a dictionary of 4096 bytes)"},
    };
    for (const CodecFailure& row : rows) expectCodecFailure("STAGEFIT_TEST_NO_MEMORY_FOR", row);
}

// A codec that refuses its setup for a reason other than memory (a library
// built without a feature, or of another version): the message names the
// library and its status, where a codec left unset would fail later with
// another status, and the folder is as it was.
TEST(LargeCompressedCli, CodecThatRefusesItsSetupNamesItAndChangesNothing) {
    const CodecFailure rows[] = {
        {"inflateInit_", largeFile("CWS"), "zlib cannot set up to decode the zlib stream (status -6)"},
        {"deflateInit2_", largeFile("CWS"), "zlib cannot set up to compress the movie with zlib (status -2)"},
        {"lzma_raw_decoder", largeFile("ZWS"), "liblzma cannot set up its decoder (status 8)"},
        {"lzma_raw_encoder", largeFile("ZWS"), "liblzma cannot set up its encoder (status 8)"},
        {"lzma_raw_encoder", zwsFile(testsupport::exampleMovie()), "liblzma cannot set up its encoder (status 8)"},
    };
    for (const CodecFailure& row : rows) expectCodecFailure("STAGEFIT_TEST_REFUSED_SETUP_FOR", row);
}

// A stop asked for while a large compressed movie is decoded and encoded:
// seen within a buffer, and nothing changes.
TEST(LargeCompressedCli, SignalStopsTheStreamAndChangesNothing) {
    for (const char* signature : {"CWS", "ZWS"}) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(signature) + ", signal " + std::to_string(signal));
            TempDir dir;
            writeFile(dir / "movie.swf", largeFile(signature));
            const testsupport::Snapshot before = testsupport::snapshot(dir.path());
            // The third read is of the compressed stream, inside the noise.
            const auto run = testsupport::runWithSteps(std::vector<std::string>{"-q", "movie.swf"}, dir.path(),
                                                       {{"STAGEFIT_TEST_SIGNAL_AT_READ", "3"},
                                                        {"STAGEFIT_TEST_SIGNAL", std::to_string(signal)}});
            EXPECT_EQ(run.status, testsupport::diedBy(signal));
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(testsupport::snapshot(dir.path()), before);
        }
    }
}

// ----- One size limit for the movie read and the one written.

// The tool never writes what it would refuse: a new movie over the limit is
// refused like a movie read over it. The default limit (2 GiB less a byte)
// lowered to 40 bytes here, where the example grows from 35 to 41.
TEST(SizeLimit, NewMovieOverTheLimitIsRefused) {
    stagefit::RewriteLimits limits;
    limits.maxMovieBytes = 40;
    for (const Bytes& input : {testsupport::exampleMovie(), cwsFile(testsupport::exampleMovie()),
                               zwsFile(testsupport::exampleMovie())}) {
        SCOPED_TRACE(std::string(input.begin(), input.begin() + 3));
        for (const std::size_t whole : {stagefit::kWholeMovieBytes, std::size_t{0}}) {
            limits.wholeBytes = whole;
            EXPECT_THROW(
                try { rewriteFile(input, limits); } catch (const std::length_error& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "the new movie would be 41 bytes; movies of 2 GiB or more are not supported");
                    throw;
                },
                std::length_error);
        }
        limits.maxMovieBytes = 41;
        EXPECT_NO_THROW(rewriteFile(input, limits));
        limits.maxMovieBytes = 40;
    }
}

// --max-size: a movie over it is refused before it is decoded (its
// FileLength, whatever the stream holds), a new movie over it before any
// name changes; either way nothing changes.
TEST(SizeLimit, MaxSizeRefusesMoviesReadOrWrittenOverIt) {
    const Bytes example = testsupport::exampleMovie();
    const struct {
        const char* name;
        std::vector<std::string> options;
        Bytes input;
        int status;
        std::string err;
    } rows[] = {
        {"FwsRead", {"--max-size=34"}, example, 2, "movie is 35 bytes, over the limit of 34 bytes"},
        {"CwsReadByFileLength", {"--max-size=34"}, cwsFile(example), 2, "movie is 35 bytes, over the limit of 34 bytes"},
        {"ClaimRefusedBeforeDecoding", {"--max-size=1M"}, withLength(cwsFile(example), 0x7FFFFFF0), 2,
         "movie is 2147483632 bytes, over the limit of 1048576 bytes"},
        {"ZwsRead", {"--max-size=34"}, zwsFile(example), 2, "movie is 35 bytes, over the limit of 34 bytes"},
        {"FwsWritten", {"--max-size=40"}, example, 2, "the new movie would be 41 bytes, over the limit of 40 bytes"},
        {"CwsWritten", {"--max-size=40"}, cwsFile(example), 2,
         "the new movie would be 41 bytes, over the limit of 40 bytes"},
        {"ZwsWritten", {"--max-size=40"}, zwsFile(example), 2,
         "the new movie would be 41 bytes, over the limit of 40 bytes"},
        {"CheckWritten", {"--check", "--max-size=40"}, cwsFile(example), 2,
         "the new movie would be 41 bytes, over the limit of 40 bytes"},
        // A movie of the limit's size is read; the new movie is then over it.
        {"FwsReadAtTheLimit", {"--max-size=35"}, example, 2, "the new movie would be 41 bytes, over the limit of 35 bytes"},
        {"CwsReadAtTheLimit", {"--max-size=35"}, cwsFile(example), 2,
         "the new movie would be 41 bytes, over the limit of 35 bytes"},
        {"ZwsReadAtTheLimit", {"--max-size=35"}, zwsFile(example), 2,
         "the new movie would be 41 bytes, over the limit of 35 bytes"},
        {"AtTheLimit", {"--max-size=41"}, zwsFile(example), 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        writeFile(dir / "movie.swf", row.input);
        const testsupport::Snapshot before = testsupport::snapshot(dir.path());
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-q", "movie.swf"});
        const auto run = runTool(args, dir.path());
        EXPECT_EQ(run.status, row.status);
        if (row.status == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(sameBytes(withSignature(testsupport::exampleOutput(), "ZWS"),
                                  openCompressed(readFile(dir / "movie.swf"))));
            continue;
        }
        EXPECT_EQ(run.err, "stagefit: movie.swf: " + row.err + "\n");
        EXPECT_EQ(testsupport::snapshot(dir.path()), before);
    }
}

// ----- The published compressed forms of the shared corpus.

const fs::path kRaw = fs::path(STAGEFIT_CORPUS) / "raw";

struct Source {
    fs::path raw;
    fs::path twin;  // the uncompressed movie in fws/, when there is one
};

std::vector<Source> compressedSources() {
    std::vector<Source> sources;
    std::ifstream in(kRaw / "SOURCES.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        for (std::stringstream row(line); std::getline(row, line, '\t');) cells.push_back(line);
        if (cells.size() < 3) continue;
        const fs::path raw = kRaw / cells[0];
        if (stagefit::compressionOf(readFile(raw)) == Compression::none) continue;
        const fs::path twin = kRaw.parent_path() / "fws" / cells[2];
        sources.push_back({raw, fs::exists(twin) ? twin : fs::path()});
    }
    return sources;
}

// Every compressed movie: its rewrite, decompressed, equals the rewrite of
// its uncompressed twin (the signature aside), in the same container; a
// second rewrite changes nothing. Those without a twin are the broken ones,
// and must fail.
TEST(CorpusCompressed, EveryMovieRewritesLikeItsTwin) {
    if (!fs::exists(kRaw / "SOURCES.tsv")) GTEST_SKIP() << "no corpus at " << kRaw;
    std::size_t zlib = 0, lzma = 0, broken = 0;
    for (const Source& source : compressedSources()) {
        SCOPED_TRACE(source.raw.string());
        const Bytes input = readFile(source.raw);
        if (source.twin.empty()) {
            EXPECT_THROW(rewriteFile(input), std::exception);
            ++broken;
            continue;
        }
        const Bytes twin = readFile(source.twin);
        const char signature[] = {static_cast<char>(input[0]), 'W', 'S', 0};
        const Bytes expected = rewriteInMemory(withSignature(twin, signature));
        const InMemory run = rewriteFile(input);
        ASSERT_EQ(run.trace.back(), "Save size:" + std::to_string(expected.size()));
        ASSERT_TRUE(sameBytes(expected, openCompressed(run.file)));
        ASSERT_EQ(run.file[3], input[3]);
        ASSERT_TRUE(sameBytes(run.file, rewriteFile(run.file).file));
        ++(input[0] == 'C' ? zlib : lzma);
    }
    EXPECT_GT(zlib, 700u);
    EXPECT_GT(lzma, 10u);
    EXPECT_GT(broken, 0u);
}

// The binary on a sample (every ZWS movie and every 25th CWS one): the trace,
// the backup, the same bytes as the in-memory rewrite, and a second run that
// changes nothing.
TEST(CorpusCompressed, BinaryOnASample) {
    if (!fs::exists(kRaw / "SOURCES.tsv")) GTEST_SKIP() << "no corpus at " << kRaw;
    TempDir dir;
    std::size_t checked = 0, zlibSeen = 0;
    for (const Source& source : compressedSources()) {
        if (source.twin.empty()) continue;
        const Bytes input = readFile(source.raw);
        if (input[0] == 'C' && zlibSeen++ % 25 != 0) continue;
        SCOPED_TRACE(source.raw.string());
        fs::remove(dir / "m.swf.bak");
        writeFile(dir / "m.swf", input);
        const auto run = runTool({"m.swf"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = testsupport::splitLines(run.out);
        const InMemory expected = rewriteFile(input);
        EXPECT_EQ(lines.front(), "Size: " + std::to_string(input.size()));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected.trace);
        EXPECT_TRUE(sameBytes(expected.file, readFile(dir / "m.swf")));
        EXPECT_TRUE(sameBytes(input, readFile(dir / "m.swf.bak")));
        ASSERT_EQ(runTool({"m.swf"}, dir.path()).status, 0);
        EXPECT_TRUE(sameBytes(expected.file, readFile(dir / "m.swf")));
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}

// A ZWS movie of `bodies` tags of `each` random nibbles, which LZMA halves
// slowly.
Bytes nibbleMovie(std::size_t bodies, std::size_t each) {
    std::vector<Bytes> tags;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < bodies; ++i) {
        Bytes body(each);
        for (std::uint8_t& byte : body) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>((state >> 16) & 0x0F);
        }
        tags.push_back(longTag(77, body));
    }
    tags.push_back(shortTag(0, {}));
    return movie(packRect(12, 0, 400, 0, 300), tags, "ZWS");
}

// LZMA in pieces with the stop asked between them makes the bytes that one
// call over the whole movie makes (the reference codec's one call, with the
// dictionary and end marker the encoder uses), held whole or streamed.
TEST(Compression, LzmaInPiecesMakesTheBytesOfOneCall) {
    const Bytes m = nibbleMovie(8, 40000);
    ASSERT_GT(m.size(), 4 * stagefit::kCodePieceBytes);
    const std::uint32_t dictionary = static_cast<std::uint32_t>(m.size() - 8);
    EXPECT_TRUE(sameBytes(zwsFile(m, true, std::min(dictionary, stagefit::kMaxLzmaDictionary)), compressMovie(m)));
    EXPECT_TRUE(sameBytes(zwsFile(m, true, stagefit::kMaxLzmaDictionary), compressMovie(m, {.wholeBytes = 16})));
}

std::atomic<int> stopQuestions{0};
// Says yes from its third question on.
bool stopAtThird() noexcept { return ++stopQuestions >= 3; }

// A stop while a movie held whole is compressed or decoded: the codec
// stops after the pieces it was given before it (two), not at the end.
TEST(Compression, StopComesBetweenPiecesOfAMovieHeldWhole) {
    const Bytes m = nibbleMovie(8, 40000);
    const Bytes whole = compressMovie(m);
    {
        stopQuestions = 0;
        Bytes out;
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
        const auto encoder = stagefit::openMovieEncoder(Compression::lzma, sink, {.stop = stopAtThird});
        encoder->consume(m.data(), m.size());
        EXPECT_THROW(encoder->finish(), stagefit::Interrupted);
        EXPECT_EQ(stopQuestions.load(), 3);
        // The header, and what two pieces made: far from the whole file.
        EXPECT_LT(out.size(), whole.size() / 2);
    }
    {
        stopQuestions = 0;
        const auto decoder = stagefit::openMovieDecoder({-1, whole.data(), static_cast<std::int64_t>(whole.size())});
        EXPECT_THROW(stagefit::decodeWhole(*decoder, stopAtThird), stagefit::Interrupted);
        EXPECT_EQ(stopQuestions.load(), 3);
        EXPECT_EQ(decoder->produced(), 2 * stagefit::kCodePieceBytes);
    }
}
// The level sets how hard a compressed movie is compressed again, and
// nothing else: each level's bytes are the encoder's at that level (a CWS
// and a ZWS differ between -1 and -9 on a movie with room to gain), an
// uncompressed movie is the same at every level, and a rerun at any level
// leaves a movie that would not change, and its backup, as they are.
TEST(CompressedCli, LevelSetsHowHardAndARerunAtAnyLevelChangesNothing) {
    for (const char* signature : {"CWS", "ZWS", "FWS"}) {
        SCOPED_TRACE(signature);
        const Bytes m = withSignature(nibbleMovie(4, 20000), signature);
        const Bytes input = signature[0] == 'C' ? cwsFile(m) : signature[0] == 'Z' ? zwsFile(m) : m;
        const Bytes expected = rewriteInMemory(m);
        std::map<int, Bytes> outputs;
        for (const auto& [level, args] : std::vector<std::pair<int, std::vector<std::string>>>{
                 {1, {"-q", "-1", "movie.swf"}}, {9, {"-q", "--best", "movie.swf"}}, {5, {"-q", "movie.swf"}}}) {
            SCOPED_TRACE(level);
            TempDir dir;
            writeFile(dir / "movie.swf", input);
            const auto run = runTool(args, dir.path());
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            outputs[level] = readFile(dir / "movie.swf");
            EXPECT_TRUE(sameBytes(compressMovie(expected, {.level = level}), outputs[level]));
            for (const char* again : {"-1", "-9"}) {
                EXPECT_EQ(runTool({"-q", again, "movie.swf"}, dir.path()).status, 0);
                EXPECT_TRUE(sameBytes(outputs[level], readFile(dir / "movie.swf"))) << again;
                EXPECT_TRUE(sameBytes(input, readFile(dir / "movie.swf.bak"))) << again;
            }
        }
        if (signature[0] == 'F')
            EXPECT_TRUE(sameBytes(outputs[1], outputs[9]));
        else
            EXPECT_GT(outputs[1].size(), outputs[9].size());
    }
}


// A large zlib stream made in pieces: one valid stream (read back by zlib
// alone), the same bytes whoever makes the pieces (the encoder alone, or 1
// or 3 threads beside it), for bodies at and around a piece's length and
// its multiples (the last piece whole, one byte, or empty); each piece
// primed with the bytes before it, so that it refers back across the
// joint as one stream would: a body that repeats 20 KiB of noise comes
// within a few bytes a piece of what zlib makes of it in one stream.
TEST(Compression, PiecesMakeOneStreamWhateverTheThreads) {
    constexpr std::size_t piece = stagefit::kDeflatePieceBytes;
    const Bytes pattern = noise(20 << 10);
    stagefit::PieceWorkers none(0), one(1), three(3);
    for (const std::size_t body : {std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece, 3 * piece - 1}) {
        SCOPED_TRACE(body);
        Bytes m = withSignature(testsupport::exampleMovie(), "CWS");
        m.resize(8);
        for (std::size_t k = 0; k < body; ++k) m.push_back(pattern[k % pattern.size()]);
        setU32(m, 4, static_cast<std::uint32_t>(m.size()));
        for (const int level : {1, 5, 9}) {
            SCOPED_TRACE(level);
            const Bytes file = compressMovie(m, {.level = level, .wholeBytes = 0});
            EXPECT_TRUE(sameBytes(m, openCompressed(file)));
            for (stagefit::PieceWorkers* workers : {&none, &one, &three})
                EXPECT_TRUE(sameBytes(file, compressMovie(m, {.level = level, .wholeBytes = 0, .workers = workers})));
            const std::size_t pieces = body / piece + 1;
            EXPECT_LE(file.size(), cwsFile(m, level).size() + 16 * pieces);
        }
    }
}

// A stop between pieces ends the stream where it is; the threads drop what
// the encoder no longer wants, and the next movie's pieces come out whole.
TEST(Compression, StopBetweenPiecesLeavesTheThreadsSound) {
    Bytes m = withSignature(testsupport::exampleMovie(), "CWS");
    m.resize(8 + 6 * stagefit::kDeflatePieceBytes, 0x5A);
    setU32(m, 4, static_cast<std::uint32_t>(m.size()));
    stagefit::PieceWorkers workers(2);
    stopQuestions = 0;
    {
        Bytes out;
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
        const auto encoder = stagefit::openMovieEncoder(Compression::zlib, sink,
                                                        {.wholeBytes = 0, .stop = stopAtThird, .workers = &workers});
        EXPECT_THROW(
            {
                encoder->consume(m.data(), m.size());
                encoder->finish();
            },
            stagefit::Interrupted);
        EXPECT_EQ(stopQuestions.load(), 3);
    }
    EXPECT_TRUE(sameBytes(m, openCompressed(compressMovie(m, {.wholeBytes = 0, .workers = &workers}))));
}

}  // namespace
