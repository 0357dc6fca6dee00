// The invariants of the in-memory rewrite, checked for any input bytes. The
// fuzz target aborts on the first broken one; the test suite replays the
// seeds and the inputs of past findings through the same checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "movie/movie.h"

namespace fuzzcheck {

using Bytes = std::vector<std::uint8_t>;

// What one run of the library did with an input.
struct Outcome {
    enum class Failure { none, outOfRange, lengthError, runtimeError };
    Failure failure = Failure::none;
    std::string message;           // the failure's what()
    Bytes output;                  // the rewritten movie, when it succeeded
    stagefit::MovieHeader header;  // as the scan returned it
    std::string meaningChange;     // describeMeaningChange of the frame rectangle
    bool unchanged = false;        // the library's word that the new file is the old
};

// The one call into the library: with the trace silenced (it stays
// silenced), runs the rewrite of a file's bytes (compressed or not) from
// memory into memory. The library's own failures (OutOfRange,
// std::length_error, std::runtime_error) are caught and returned; anything
// else propagates, and the fuzzer reports it as a finding.
Outcome rewriteWithLibrary(const Bytes& input);

// Judges `first`, the library's outcome for `input`, against the reference
// reader. An input of 3 bytes or more whose signature is none of "FWS",
// "CWS", "ZWS" and "GFX" must fail with a one-line runtime error. A
// compressed input ("CWS", "ZWS") must be decoded by the library
// as checkDecoding has it, and give the uncompressed rewrite of the movie
// inside it (decoded by the reference codec), compressed again as one
// stream that the codec's strict reader opens, or fail when that movie does
// not decode or is malformed. Otherwise: a movie the reference reads must
// be rewritten, any other must fail with OutOfRange and a one-line message;
// on success the output scans, its
// FileLength is its size, its header holds the input's fields with a 16-bit
// frame rectangle, it has the input's tags in order with canonical headers,
// every body but a DefineShape3 one unchanged, every DefineShape3 body with
// the frame rectangle as its bounds, and a second rewrite gives the same
// bytes. The library says the new file is the old one exactly when the
// bytes are the same. Returns the first broken invariant, or an empty string.
std::string checkOutcome(const Bytes& input, const Outcome& first);

// What the library's decoder made of a compressed file: the movie and the
// count of bytes after the stream, or the message of its CompressionError.
struct Decoding {
    bool accepted = false;
    Bytes movie;
    std::size_t bytesAfterStream = 0;
    std::string failure;
};
Decoding decodeWithLibrary(const Bytes& file);

// Judges the library's decoding of a compressed file by the reference codec
// (fuzz/reference_codec.h): a stream that the codec reads must be accepted
// with the same movie bytes and the same count of bytes after it; any other
// must be refused, with a one-line message. Returns what is wrong, or an
// empty string.
std::string checkDecoding(const Bytes& file, const Decoding& library);

// The same uncompressed input rewritten from file to file, through source
// and sink buffers of sizes the input chooses, must give what memory to
// memory gave (`inMemory`): the same bytes, or the same failure. A
// compressed input rewritten from a file as one stream (past the switch of
// RewriteLimits::wholeBytes) must fail where it failed, or give the same
// movie compressed again, with the same count of bytes after the stream.
std::string checkFilePath(const Bytes& input, const Outcome& inMemory);

// rewriteWithLibrary, checkOutcome, then checkFilePath.
std::string checkRewrite(const std::uint8_t* data, std::size_t size);

}  // namespace fuzzcheck
