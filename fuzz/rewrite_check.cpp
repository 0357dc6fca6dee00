/*
 * Judges the library's rewrite of one input against the reference reader and codec. checkRewrite
 * runs the rewrite in memory, hands the Outcome to checkOutcome, and then has checkFilePath repeat
 * the work through in-memory files and compare it with that Outcome. Compressed inputs branch off
 * to checkCompressed, which opens them and puts the movie inside through checkOutcome as an
 * uncompressed one. The checks report by string: empty means that every rule held, anything else
 * describes the first one broken.
 */
#include "rewrite_check.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "movie/compression.h"
#include "movie/rect.h"
#include "tool/trace.h"
#include "reference.h"
#include "reference_codec.h"
#include "bitstream/byte_io.h"
#include "tool/rewrite.h"

namespace fuzzcheck {

// Turns the expected exceptions into an Outcome, so that a refusal can be judged like a result. An
// exception not derived from one of the three types caught here goes through to the caller.
Outcome rewriteWithLibrary(const Bytes& input) {
    using Failure = Outcome::Failure;
    Outcome outcome;
    stagefit::Trace silent = stagefit::Trace::silent();
    try {
        const stagefit::FileRewrite result = stagefit::rewriteFileBytes(input, outcome.output, silent);
        outcome.header = result.header;
        outcome.unchanged = result.unchanged;
        outcome.meaningChange =
            stagefit::describeMeaningChange(outcome.header.frameSize, outcome.header.frameSizeBits);
    } catch (const stagefit::OutOfRange& e) {
        // Assigning a whole new Outcome also drops any output written before the failure.
        outcome = {Failure::outOfRange, e.what(), {}, {}, {}};
    } catch (const std::length_error& e) {
        outcome = {Failure::lengthError, e.what(), {}, {}, {}};
    } catch (const std::runtime_error& e) {
        outcome = {Failure::runtimeError, e.what(), {}, {}, {}};
    }
    return outcome;
}

namespace {

using fuzzref::Rect;

// What the fields become at 16 bits: wider ones lose their top bits (70000 becomes 4464), narrower
// ones are filled with zeros and not with their sign, so 1023 from a 10-bit field stays 1023.
std::array<std::uint32_t, 4> low16(const Rect& rect) {
    std::array<std::uint32_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = rect.fields[i] & 0xFFFFu;
    return out;
}

// A raw field of `bits` bits read as two's complement.
std::int64_t asSigned(std::uint32_t raw, int bits) {
    // A field of no bits has no sign bit, and the shift by bits - 1 below would be by a negative
    // amount.
    if (bits == 0) return 0;
    const std::int64_t value = raw & ((std::int64_t{1} << bits) - 1);
    // With 10 bits, raw 1023 has its top bit set and gives 1023 - 1024 = -1, while 511 stays 511.
    return value >> (bits - 1) ? value - (std::int64_t{1} << bits) : value;
}

// Works out the warning from the same raw bits read at two widths. Raw 1023 in 10 bits gives "xmin
// -1 becomes 1023"; raw 40000 in 17 bits gives "xmin 40000 becomes -25536". The result is compared
// with the library's text as a whole, so wording, order and separators must match exactly. It is
// empty when no field changes its value.
std::string expectedMeaningChange(const Rect& frame) {
    static const char* const names[] = {"xmin", "xmax", "ymin", "ymax"};
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int64_t before = asSigned(frame.fields[i], frame.nbits);
        const std::int64_t after = asSigned(frame.fields[i], 16);
        if (before == after) continue;
        if (!out.empty()) out += ", ";
        out += std::string(names[i]) + " " + std::to_string(before) + " becomes " +
               std::to_string(after);
    }
    return out;
}

// Whether every DefineShape3 body holds a ShapeId and a whole bounds RECT.
bool shapesHoldBounds(const fuzzref::Movie& movie) {
    // The bounds start at byte 2, after the ShapeId. A movie without such tags passes.
    for (const auto& tag : movie.tags)
        if (tag.code == fuzzref::kDefineShape3 && !fuzzref::rectAt(tag.body, 2)) return false;
    return true;
}

std::string firstDifference(const Bytes& a, const Bytes& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // When one sequence is the start of the other, the offset is the shorter one's size: sizes 5
    // and 8 with equal beginnings give offset 5.
    return "first difference at offset " + std::to_string(at) + " (sizes " +
           std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")";
}

// Compares the tags pairwise, building each expected body from the input. The input must have
// passed shapesHoldBounds, because the bounds are used below without another test.
std::string checkTags(const fuzzref::Movie& in, const fuzzref::Movie& out) {
    if (in.tags.size() != out.tags.size())
        return "output has " + std::to_string(out.tags.size()) + " tags, input " +
               std::to_string(in.tags.size());
    // The movie's frame, not the shape's own bounds, goes into every DefineShape3. At 16 bits it
    // takes 5 + 64 = 69 bits, so 9 bytes.
    const Bytes frame16 = fuzzref::packRect(16, low16(in.frame));
    for (std::size_t i = 0; i < in.tags.size(); ++i) {
        const auto& a = in.tags[i];
        const auto& b = out.tags[i];
        const std::string where =
            "tag " + std::to_string(i) + " (code " + std::to_string(a.code) + ")";
        if (a.code != b.code) return where + " comes out with code " + std::to_string(b.code);
        // The short header has six bits for the length and 63 in them announces the long form, so
        // 62 is the largest short body. The form used in the input does not matter here.
        if (b.longForm != (b.body.size() > 62 || fuzzref::keepsLongForm(b.code)))
            return where + " has a non-canonical record header";
        Bytes expected = a.body;
        if (a.code == fuzzref::kDefineShape3) {
            const auto bounds = fuzzref::rectAt(a.body, 2);
            // Bounds with 12-bit fields take 5 + 48 = 53 bits, so 7 bytes go out and 9 come in:
            // the body grows by two, and what follows the bounds must stay as it was.
            expected.erase(expected.begin() + 2,
                           expected.begin() + 2 + static_cast<std::ptrdiff_t>(bounds->bytes));
            expected.insert(expected.begin() + 2, frame16.begin(), frame16.end());
        }
        if (expected != b.body)
            return where +
                   (a.code == fuzzref::kDefineShape3 ? " does not carry the frame rectangle: "
                                                     : " body changed: ") +
                   firstDifference(expected, b.body);
    }
    return "";
}

bool readableMovie(const Bytes& movie) {
    const auto parsed = fuzzref::parseMovie(movie);
    return parsed && shapesHoldBounds(*parsed);
}

// Empty when the message is fit to show, otherwise the complaint to return, so callers can end
// with it directly.
std::string oneLine(const std::string& message) {
    if (message.empty() || message.find('\n') != std::string::npos)
        return "the failure message is not one line: " + message;
    return "";
}

// A decoded movie with the signature of an uncompressed one.
Bytes asUncompressed(Bytes movie) {
    std::copy_n("FWS", 3, movie.begin());
    return movie;
}

// A compressed input: the library's decoder must agree with the reference
// codec, and the rewrite must be the uncompressed rewrite of the movie
// inside (which must itself pass every check), compressed again with the
// input's signature and version as a writer must (one stream, nothing
// after it), and a fixed point.
std::string checkCompressed(const Bytes& input, const Outcome& first) {
    using Failure = Outcome::Failure;
    // Comes first, so that a fault in decoding is reported as such and not as a wrong rewrite
    // further down.
    if (std::string broken = checkDecoding(input, decodeWithLibrary(input)); !broken.empty())
        return broken;
    const std::optional<fuzzref::Opened> opened = fuzzref::readCompressed(input);
    const std::optional<Bytes> movie =
        opened ? std::optional<Bytes>(asUncompressed(opened->movie)) : std::nullopt;
    if (first.failure != Failure::none) {
        // A refusal is right only if the reference cannot open the file or the movie inside is
        // malformed. Unlike for an uncompressed input, the kind of failure is not checked.
        if (movie && readableMovie(*movie))
            return "a well-formed compressed movie was refused: " + first.message;
        return oneLine(first.message);
    }
    if (!movie) return "a file that does not decompress was rewritten";
    // The uncompressed rewrite becomes the standard for the compressed one, so it has to pass
    // checkOutcome itself before it is used.
    const Outcome plain = rewriteWithLibrary(*movie);
    if (std::string broken = checkOutcome(*movie, plain); !broken.empty())
        return "the movie inside: " + broken;
    if (plain.failure != Failure::none) return "the movie inside was refused: " + plain.message;
    // Only four bytes are compared, because FileLength in the next four may rightly change.
    if (!std::equal(input.begin(), input.begin() + 4, first.output.begin()))
        return "signature or version changed";
    Bytes inside;
    try {
        // The strict reader is used on the output, where the input went through the tolerant one:
        // leftover bytes or a missing LZMA end marker are allowed in what is read but not in what
        // is written.
        inside = asUncompressed(fuzzref::openCompressed(first.output));
    } catch (const std::runtime_error&) {
        return "the output does not decompress";
    }
    if (inside != plain.output)
        return "the output holds another movie than the uncompressed rewrite: " +
               firstDifference(plain.output, inside);
    // The file is the same when the movie inside is, with nothing after the
    // stream to leave out; compressed bytes may differ.
    if (first.unchanged != (plain.unchanged && opened->bytesAfterStream == 0))
        return first.unchanged ? "a changed compressed movie was said to be unchanged"
                               : "an unchanged compressed movie was said to change";
    // Here the compressed bytes themselves are compared, so compressing the same movie again must
    // give the same stream.
    const Outcome second = rewriteWithLibrary(first.output);
    if (second.failure != Failure::none) return "rewriting the output failed: " + second.message;
    if (second.output != first.output)
        return "rewriting the output changed it: " + firstDifference(first.output, second.output);
    return "";
}

}  // namespace

// Only CompressionError counts as a refusal; another exception goes through to the caller.
Decoding decodeWithLibrary(const Bytes& file) {
    Decoding decoding;
    try {
        stagefit::DecompressedMovie decoded = stagefit::decompressMovie(file);
        decoding.accepted = true;
        decoding.movie = std::move(decoded.movie);
        decoding.bytesAfterStream = decoded.bytesAfterStream;
    } catch (const stagefit::CompressionError& e) {
        decoding.failure = e.what();
    }
    return decoding;
}

// Both decoders must agree in three steps: whether the file opens at all, which movie it holds,
// and how many bytes follow the stream. A refusal must also come with a message of one line.
std::string checkDecoding(const Bytes& file, const Decoding& library) {
    const std::optional<fuzzref::Opened> reference = fuzzref::readCompressed(file);
    if (!library.accepted) {
        if (reference) return "the library's decoder refused a stream that decodes: " + library.failure;
        if (library.failure.empty() || library.failure.find('\n') != std::string::npos)
            return "the decoder's failure message is not one line: " + library.failure;
        return "";
    }
    if (!reference) return "the library's decoder accepted a stream that does not decode";
    if (library.movie != reference->movie)
        return "the library's decoder gave another movie: " + firstDifference(reference->movie, library.movie);
    if (library.bytesAfterStream != reference->bytesAfterStream)
        return "the library's decoder counted " + std::to_string(library.bytesAfterStream) +
               " bytes after the stream, not " + std::to_string(reference->bytesAfterStream);
    return "";
}

// Works from the outside in: signature, compression, whether a refusal was right, what the scan
// read, the output's header, its tags, and last a second rewrite. Later steps rely on earlier
// ones; the tag check, for example, needs an input already known to be readable.
std::string checkOutcome(const Bytes& input, const Outcome& first) {
    using Failure = Outcome::Failure;
    static const std::string kSignatures[] = {"FWS", "CWS", "ZWS", "GFX"};
    // An input of fewer than three bytes has no signature to judge and goes on to the checks
    // below.
    if (input.size() >= 3 && std::find(std::begin(kSignatures), std::end(kSignatures),
                                       std::string(input.begin(), input.begin() + 3)) == std::end(kSignatures)) {
        // rfind with position 0 tests only the start of the message, so what follows the prefix is
        // free.
        if (first.failure != Failure::runtimeError || first.message.rfind("not an SWF movie: ", 0) != 0)
            return "a file with another signature was not refused as no movie: " + first.message;
        return oneLine(first.message);
    }
    if (stagefit::compressionOf(input) != stagefit::Compression::none)
        return checkCompressed(input, first);
    const auto in = fuzzref::parseMovie(input);
    const bool readable = in && shapesHoldBounds(*in);
    if (first.failure != Failure::none) {
        // Success and readability must go together: a readable movie may not be refused, and a
        // malformed one must fail with OutOfRange and no other kind.
        if (readable) return "a well-formed movie was refused: " + first.message;
        if (first.failure != Failure::outOfRange)
            return "a malformed movie failed with something other than OutOfRange: " +
                   first.message;
        return oneLine(first.message);
    }
    if (!readable) return "a malformed movie was rewritten";

    const auto& header = first.header;
    // The library is expected to hand over the raw bits without extending the sign: a 10-bit field
    // of all ones is 1023 here, not -1.
    if (header.frameSizeBits != in->frame.nbits ||
        header.frameSize != stagefit::Rect{static_cast<std::int32_t>(in->frame.fields[0]),
                                           static_cast<std::int32_t>(in->frame.fields[1]),
                                           static_cast<std::int32_t>(in->frame.fields[2]),
                                           static_cast<std::int32_t>(in->frame.fields[3])})
        return "the scan read another frame rectangle";
    // Rate and count are compared together as one little-endian value of four bytes.
    if (header.frameRateAndCount !=
        fuzzref::le32(Bytes(in->rateAndCount.begin(), in->rateAndCount.end()), 0))
        return "the scan read another frame rate and count";
    if (first.meaningChange != expectedMeaningChange(in->frame))
        return "wrong frame rectangle warning: '" + first.meaningChange + "'";

    const Bytes& output = first.output;
    const auto out = fuzzref::parseMovie(output);
    if (!out) return "the output does not scan";
    // Required of the output only; a wrong FileLength in an uncompressed input is not held against
    // it.
    if (out->fileLength != output.size())
        return "FileLength " + std::to_string(out->fileLength) + " but the output has " +
               std::to_string(output.size()) + " bytes";
    if (!std::equal(input.begin(), input.begin() + 4, output.begin()))
        return "signature or version changed";
    // The 9 bytes from offset 8 are compared whole, so the padding bits count too. The width test
    // comes first and, with the parse above, ensures that those bytes exist.
    if (out->frame.nbits != 16 ||
        Bytes(output.begin() + 8, output.begin() + 17) != fuzzref::packRect(16, low16(in->frame)))
        return "the frame rectangle is not the input's at 16 bits";
    if (out->rateAndCount != in->rateAndCount) return "frame rate or count changed";
    if (std::string broken = checkTags(*in, *out); !broken.empty()) return broken;
    // The flag has to be right in both directions, and unchanged means equal byte for byte.
    if (first.unchanged != (output == input))
        return first.unchanged ? "a changed movie was said to be unchanged" : "an unchanged movie was said to change";

    // The output is already in its final form, so a second rewrite must succeed and change
    // nothing.
    const Outcome second = rewriteWithLibrary(output);
    if (second.failure != Failure::none) return "rewriting the output failed: " + second.message;
    if (second.output != output)
        return "rewriting the output changed it: " + firstDifference(output, second.output);
    return "";
}

namespace {

// An unnamed file in memory holding `bytes`, or -1.
int memoryFile(const Bytes& bytes) {
    // The caller owns the descriptor and must close it. Its file offset is left at the end of the
    // bytes written.
    const int fd = memfd_create("stagefit-check", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than it was given, so the loop goes on from `done`. A return
        // of zero counts as failure, since it would otherwise loop without end.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

namespace {

// A compressed input, decoded as the rewrite reads it and compressed again
// as it comes (past the switch), from a file: it must fail where the input
// decoded whole failed (not always with the same message: a stream that goes
// on past FileLength is found only at the end, after a fault in the movie),
// and otherwise give the same movie, compressed again, with the same bytes
// after the stream.
std::string checkStreamedPath(const Bytes& input, const Outcome& inMemory, int in) {
    Bytes written;
    std::string failure;
    stagefit::FileRewrite result;
    try {
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(written);
        stagefit::RewriteLimits streamed;
        // A limit of zero leaves no movie to be handled whole, so even small inputs take the
        // streamed path.
        streamed.wholeBytes = 0;
        stagefit::Trace silent = stagefit::Trace::silent();
        result = stagefit::rewriteFileAt(in, static_cast<std::int64_t>(input.size()), sink, silent, nullptr, streamed);
        // Finishing inside the try block makes a failure at this last step count like one during
        // the rewrite.
        sink.finish();
    } catch (const std::exception& e) {
        failure = e.what();
        // An empty `failure` means success below, so an exception without a message needs a text
        // of its own.
        if (failure.empty()) failure = "a failure without a message";
    }
    if (inMemory.failure != Outcome::Failure::none) {
        if (failure.empty()) return "streamed, a compressed movie was rewritten that failed whole: " + inMemory.message;
        return "";
    }
    if (!failure.empty()) return "streamed, a compressed movie failed that was rewritten whole: " + failure;
    // Both outputs are opened and their movies compared, since the two paths may compress the same
    // movie into different bytes.
    const std::optional<fuzzref::Opened> ours = fuzzref::readCompressed(written);
    const std::optional<fuzzref::Opened> theirs = fuzzref::readCompressed(inMemory.output);
    if (!ours || ours->bytesAfterStream != 0) return "streamed, the output does not decompress";
    if (!theirs || ours->movie != theirs->movie)
        return "streamed, the output holds another movie than whole: " +
               firstDifference(theirs ? theirs->movie : Bytes{}, ours->movie);
    const std::optional<fuzzref::Opened> opened = fuzzref::readCompressed(input);
    // The count reported by the streamed rewrite is held against the reference's count for the
    // input, not for the output.
    if (!opened || opened->bytesAfterStream != result.droppedBytes)
        return "streamed, the bytes after the stream are counted otherwise";
    return "";
}

}  // namespace

// `inMemory` must be the Outcome of this same input, as it is the standard here. Compressed inputs
// are compared by the movie they hold, uncompressed ones byte for byte. Where memory files cannot
// be made, the check passes without comparing anything.
std::string checkFilePath(const Bytes& input, const Outcome& inMemory) {
    if (stagefit::compressionOf(input) != stagefit::Compression::none) {
        const int in = memoryFile(input);
        if (in < 0) return "";  // no memory files here: nothing to compare
        std::string broken = checkStreamedPath(input, inMemory, in);
        close(in);
        return broken;
    }
    // The pass itself reads any signature; the refusal of files that are no
    // movie comes before it, the same on both paths.
    if (inMemory.message.rfind("not an SWF movie: ", 0) == 0) return "";
    const int in = memoryFile(input);
    const int out = memoryFile({});
    // One of the two may have been opened although the other failed, so each is closed on its own.
    if (in < 0 || out < 0) {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        return "";  // no memory files here: nothing to compare
    }
    // Buffers from the smallest the source takes, and sink buffers of a few
    // bytes, chosen by the input so that the fuzzer moves every edge.
    const std::size_t sourceBuffer = 2 * stagefit::kMaxPeek + (input.empty() ? 0 : input[0] * 7u);
    // At least 1 and at most 256. A file that starts with "FW" gets 1 + 87 = 88 here and 70 * 7 =
    // 490 extra bytes of source buffer.
    const std::size_t sinkBuffer = 1 + (input.size() > 1 ? input[1] : 0u);
    std::string failure;
    {
        // The inner block ends the life of sink and source before the file is read back and the
        // descriptors are closed.
        stagefit::ByteSink sink = stagefit::ByteSink::toFile(out, sinkBuffer);
        stagefit::ByteSource source =
            stagefit::ByteSource::ofFile(in, static_cast<std::int64_t>(input.size()), sourceBuffer);
        try {
            stagefit::Trace silent = stagefit::Trace::silent();
            stagefit::rewriteMovie(source, sink, silent);
            source.returnLent();
            sink.finish();
            // Asked after finish(), so that an error in writing out the last bytes is seen as
            // well.
            if (!sink.error().empty()) failure = "the file sink failed: " + sink.error();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    Bytes written;
    {
        struct stat info {};
        fstat(out, &info);
        written.resize(static_cast<std::size_t>(info.st_size));
        // pread starts at offset 0 whatever the descriptor's own position is. Anything but the
        // full size counts as a failure.
        if (pread(out, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size()))
            failure = "cannot read the file sink back";
    }
    close(in);
    close(out);
    if (inMemory.failure != Outcome::Failure::none) {
        // The messages must be the same word for word. Bytes written before the failure are not
        // compared.
        if (failure != inMemory.message)
            return "file to file failed otherwise than memory to memory: \"" + failure + "\" against \"" +
                   inMemory.message + "\"";
        return "";
    }
    if (!failure.empty()) return "file to file failed where memory to memory did not: " + failure;
    if (written != inMemory.output)
        return "file to file wrote other bytes than memory to memory: " + firstDifference(inMemory.output, written);
    return "";
}

// The in-memory result is checked first, so that checkFilePath compares against an Outcome that
// has already passed.
std::string checkRewrite(const std::uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    const Outcome outcome = rewriteWithLibrary(input);
    if (std::string broken = checkOutcome(input, outcome); !broken.empty()) return broken;
    return checkFilePath(input, outcome);
}

}  // namespace fuzzcheck
