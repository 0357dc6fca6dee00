#include "tool/rewrite.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "movie/tag_format.h"
#include "tool/quote.h"
#include "tool/trace.h"
#include "tool/trace_lines.h"

namespace stagefit {

namespace {

// Made in the sink's own buffer.
inline void writeHeader(ByteSink& out, std::int32_t code, std::size_t bodyLength) {
    out.made(writeTagHeader(code, bodyLength, out.room(kLongHeaderBytes)));
}

// What the trace shows of each DefineShape3's old bounds once every tag has
// been read: xmax and ymax, 8 bytes a shape. A movie of little else but
// tiny shapes would need more than its own size for them, so past the first
// kKeptShapes they go to an unnamed temporary file, in blocks; where none
// can be made, the run fails. Nothing is kept when the trace is not shown.
class OldBounds {
public:
    static constexpr std::size_t kKeptShapes = std::size_t{1} << 16;

    OldBounds() = default;
    ~OldBounds() {
        if (spill_ != nullptr) std::fclose(spill_);
    }
    OldBounds(const OldBounds&) = delete;
    OldBounds& operator=(const OldBounds&) = delete;

    void push(const Rect& old) {
        if (kept_.size() == kKeptShapes) spillKept();
        kept_.push_back({old.xmax, old.ymax});
    }

    // Calls `show(xmax, ymax)` for every shape, in order.
    template <class Show>
    void forEach(Show&& show) {
        if (spill_ != nullptr) {
            std::rewind(spill_);
            std::vector<Pair> block(kKeptShapes);
            for (std::uint64_t left = spilled_; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kKeptShapes));
                if (std::fread(block.data(), sizeof(Pair), n, spill_) != n) failSpill("read");
                for (std::size_t k = 0; k < n; ++k) show(block[k].xmax, block[k].ymax);
                left -= n;
            }
        }
        for (const Pair& old : kept_) show(old.xmax, old.ymax);
    }

private:
    struct Pair {
        std::int32_t xmax;
        std::int32_t ymax;
    };

    void spillKept() {
        errno = 0;
        // Without a temporary file the run fails, as sort does: in memory
        // they would grow with the movie.
        if (spill_ == nullptr && (spill_ = openSpill()) == nullptr)
            throw std::runtime_error(temporaryFileProblem(true, "the bounds of the shapes", errno, kWithoutSpill));
        if (std::fwrite(kept_.data(), sizeof(Pair), kept_.size(), spill_) != kept_.size()) failSpill("write");
        spilled_ += kept_.size();
        kept_.clear();
    }

    // An unnamed temporary file where TMPDIR says, as a stream.
    static std::FILE* openSpill() {
        const int fd = openUnnamedTempFile();
        if (fd < 0) return nullptr;
        std::FILE* file = fdopen(fd, "w+b");
        if (file == nullptr) close(fd);
        return file;
    }

    // A full TMPDIR shows here, at a write, rather than when the file is
    // made.
    [[noreturn]] static void failSpill(const char* what) {
        if (std::strcmp(what, "write") == 0)
            throw std::runtime_error(temporaryFileProblem(false, "the bounds of the shapes", errno, kWithoutSpill));
        throw std::runtime_error(std::string("cannot ") + what + " a temporary file in " +
                                 quotedName(unnamedTempFolder()) + " for the bounds of the shapes: " +
                                 std::strerror(errno != 0 ? errno : EIO));
    }

    // The bounds are kept only to be shown.
    static constexpr const char* kWithoutSpill = "use -q";

    std::vector<Pair> kept_;
    std::FILE* spill_ = nullptr;
    std::uint64_t spilled_ = 0;
};

}  // namespace

MovieRewrite rewriteMovie(ByteSource& in, ByteSink& out, Trace& trace) {
    TraceLines lines(trace);
    MovieRewrite result;
    BitStream head;
    const std::size_t headBytes =
        static_cast<std::size_t>(std::min<std::int64_t>(in.size(), kMaxMovieHeaderBytes));
    const std::uint8_t* first = in.peek(headBytes);
    head.data.assign(first, first + headBytes);
    const MovieHeader header = readMovieHeader(head, in.size());
    result.header = header;

    // The new header: the first 8 bytes, the frame rectangle at 16 bits (which
    // every shape gets too), the frame rate and count.
    BitStream newHead;
    newHead.data.assign(head.data.begin(), head.data.begin() + kFrameRectOffset);
    newHead.pos = kFrameRectOffset;
    writeRect(newHead, header.frameSize);
    newHead.insertU32(header.frameRateAndCount);
    const std::uint8_t* frame = newHead.data.data() + kFrameRectOffset;
    out.write(newHead.data.data(), newHead.size());
    // The same bytes but FileLength, which is compared at the end.
    bool unchanged = head.pos == newHead.pos &&
                     std::equal(newHead.data.begin(), newHead.data.begin() + 4, head.data.begin()) &&
                     std::equal(newHead.data.begin() + kFrameRectOffset, newHead.data.end(),
                                head.data.begin() + kFrameRectOffset);
    const std::uint32_t oldFileLength = head.readU32At(4);
    in.skip(head.pos);

    OldBounds oldBounds;
    std::string badShape;
    while (in.remaining() > 0) {
        // Most records come out as they went in: those in the buffer go on
        // in one piece, with their trace lines.
        const std::size_t same = scanUnchangedRecords(in.buffered(), in.bufferedBytes(),
                                                      badShape.empty() ? kDefineShape3 : -1, lines);
        if (same > 0) {
            in.forward(static_cast<std::int64_t>(same), out);
            continue;
        }
        const TagHeader tag = scanTagHeader(in, lines);
        std::int64_t rest = tag.length;
        if (tag.code == kDefineShape3 && badShape.empty()) {
            const std::size_t n = std::min<std::size_t>(tag.length, kShapeHeadBytes);
            const std::uint8_t* body = in.peek(n);
            head.data.assign(body, body + n);
            head.pos = 2;
            head.bitsLeft = 0;
            try {
                const Rect old = readRect(head);
                // Kept only to be shown: -q and --check keep none.
                if (lines.shown()) oldBounds.push(old);
                const std::size_t oldBytes = static_cast<std::size_t>(head.pos) - 2;
                const std::size_t newLength = tag.length - oldBytes + kWrittenRectBytes;
                unchanged = unchanged && oldBytes == kWrittenRectBytes &&
                            std::equal(frame, frame + kWrittenRectBytes, body + 2) &&
                            static_cast<std::size_t>(tag.headerBytes) == tagHeaderSize(tag.code, newLength);
                writeHeader(out, tag.code, newLength);
                out.write(body, 2);
                out.write(frame, kWrittenRectBytes);
                ++result.shapes;
                in.skip(head.pos);
                rest -= head.pos;
            } catch (const OutOfRange&) {
                // Reported once every tag has been read, as the trace has it.
                badShape = "DefineShape3 at offset " + std::to_string(tag.offset) + ": its " +
                           std::to_string(tag.length) +
                           "-byte body ends before its bounds rectangle does";
            }
        } else if (static_cast<std::size_t>(tag.headerBytes) == tagHeaderSize(tag.code, tag.length)) {
            // A record that comes out as it went in goes on from where it
            // lies, its header with its body (a bare header is made anew,
            // which costs less).
            if (rest == 0)
                writeHeader(out, tag.code, tag.length);
            else
                in.forwardAgain(static_cast<std::size_t>(tag.headerBytes), rest, out);
            continue;
        } else {
            unchanged = false;
            writeHeader(out, tag.code, tag.length);
        }
        in.forward(rest, out);
    }
    in.returnLent();

    lines.rect(header.frameSize);
    oldBounds.forEach([&header, &lines](std::int32_t xmax, std::int32_t ymax) {
        lines.rect({0, xmax, 0, ymax});
        lines.rect(header.frameSize);
    });
    if (!badShape.empty()) throw OutOfRange(badShape);
    result.size = out.size();
    if (result.size > UINT32_MAX)
        throw std::length_error("the rewritten movie would be " + std::to_string(result.size) +
                                " bytes, more than FileLength can hold");
    newHead.writeU32At(4, static_cast<std::uint32_t>(result.size));
    out.patch(4, newHead.data.data() + 4, 4);
    result.unchanged = unchanged && oldFileLength == result.size;
    lines.saveSize(result.size);
    return result;
}

namespace {

[[noreturn]] void failOverLimit(const std::string& what, std::uint64_t size, const RewriteLimits& limits,
                                bool written) {
    const std::string text = what + std::to_string(size) + " bytes";
    if (limits.chosen)
        throw std::length_error(text + ", over the limit of " + std::to_string(limits.maxMovieBytes) + " bytes");
    if (written) throw std::length_error(text + "; movies of 2 GiB or more are not supported");
    throw std::runtime_error(text + "; movies of 2 GiB or more are not supported");
}

// The movie read: its FileLength if compressed, else its size.
void checkRead(std::uint64_t size, const RewriteLimits& limits) {
    if (size > limits.maxMovieBytes) failOverLimit("movie is ", size, limits, false);
}

// The new movie: refused before anything is put in place, so that the tool
// never writes what it would refuse to read.
void checkWritten(const MovieRewrite& rewrite, const RewriteLimits& limits) {
    if (rewrite.size > limits.maxMovieBytes) failOverLimit("the new movie would be ", rewrite.size, limits, true);
}

// A compressed movie: decoded, rewritten and compressed again into `out`
// (when `out` keeps what it gets) as one stream.
FileRewrite rewriteCompressed(const CompressedInput& input, Compression compression, ByteSink& out,
                              Trace& trace, const RewriteLimits& limits, PassProgress* progress = nullptr) {
    FileRewrite result;
    result.compression = compression;
    const std::unique_ptr<MovieDecoder> decoder = openMovieDecoder(input);
    const std::uint64_t length = decoder->movieLength();
    checkRead(length, limits);
    std::unique_ptr<MovieEncoder> encoder;
    ByteSink sink = ByteSink::discard();
    if (out.keeps()) {
        encoder = openMovieEncoder(compression, out, {limits.level, limits.wholeBytes, input.stop, limits.workers});
        sink = ByteSink::toConsumer(*encoder);
    }
    DecompressedMovie decoded;
    MovieRewrite rewrite;
    if (length <= limits.wholeBytes) {
        // Small enough to hold: a stream that fails does so before the trace.
        decoded = decodeWhole(*decoder, input.stop);
        ByteSource in = ByteSource::ofMemory(decoded.movie.data(), decoded.movie.size());
        rewrite = rewriteMovie(in, sink, trace);
    } else {
        ByteSource in = ByteSource::ofProducer(*decoder, static_cast<std::int64_t>(length), kSourceBufferBytes,
                                               input.stop);
        in.reportTo(progress);
        rewrite = rewriteMovie(in, sink, trace);
    }
    checkWritten(rewrite, limits);
    sink.finish();
    // The encoder holds all it needs: the decoded movie goes first.
    std::vector<std::uint8_t>().swap(decoded.movie);
    if (encoder != nullptr) encoder->finish();
    result.header = rewrite.header;
    result.shapes = rewrite.shapes;
    result.fileBytes = out.size();
    result.droppedBytes = static_cast<std::size_t>(decoder->bytesAfterStream());
    result.unchanged = rewrite.unchanged && result.droppedBytes == 0;
    return result;
}

}  // namespace

FileRewrite rewriteFileBytes(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& out,
                             Trace& trace, const RewriteLimits& limits) {
    requireSignature(file.data(), std::min<std::size_t>(file.size(), 3));
    const Compression compression = compressionOf(file);
    ByteSink sink = ByteSink::toMemory(out);
    if (compression != Compression::none)
        return rewriteCompressed({-1, file.data(), static_cast<std::int64_t>(file.size())}, compression, sink,
                                 trace, limits);
    FileRewrite result;
    checkRead(file.size(), limits);
    ByteSource in = ByteSource::ofMemory(file.data(), file.size());
    const MovieRewrite rewrite = rewriteMovie(in, sink, trace);
    checkWritten(rewrite, limits);
    result.header = rewrite.header;
    result.unchanged = rewrite.unchanged;
    result.shapes = rewrite.shapes;
    result.fileBytes = rewrite.size;
    return result;
}

FileRewrite rewriteFileAt(int fd, std::int64_t size, ByteSink& out, Trace& trace, StopQuery stop,
                          const RewriteLimits& limits, PassProgress* progress) {
    // The signature says whether the movie is compressed.
    ByteSource in = ByteSource::ofFile(fd, size, kSourceBufferBytes, stop);
    const auto signatureBytes = static_cast<std::size_t>(std::min<std::int64_t>(size, 3));
    const std::uint8_t* start = in.peek(signatureBytes);
    requireSignature(start, signatureBytes);
    const Compression compression = compressionOf(start, signatureBytes);
    std::string signature(reinterpret_cast<const char*>(start), signatureBytes);
    if (compression != Compression::none) {
        FileRewrite result = rewriteCompressed({fd, nullptr, size, stop}, compression, out, trace, limits, progress);
        result.signature = std::move(signature);
        return result;
    }
    FileRewrite result;
    result.signature = std::move(signature);
    checkRead(static_cast<std::uint64_t>(size), limits);
    in.reportTo(progress);
    const MovieRewrite rewrite = rewriteMovie(in, out, trace);
    checkWritten(rewrite, limits);
    result.header = rewrite.header;
    result.unchanged = rewrite.unchanged;
    result.shapes = rewrite.shapes;
    result.fileBytes = rewrite.size;
    return result;
}

}  // namespace stagefit
