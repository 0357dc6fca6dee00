// The source and sink that the rewrite reads and writes through: a file
// through buffers of any size gives the same bytes as memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bitstream/byte_io.h"
#include "movie/tag_format.h"
#include "movie_gen.h"
#include "support/test_support.h"
#include "tool/rewrite.h"

using stagefit::ByteSink;
using stagefit::ByteSource;
using testsupport::Bytes;
using testsupport::readFile;
using testsupport::sameBytes;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct OpenFile {
    int fd;
    OpenFile(const std::filesystem::path& path, int flags) : fd(open(path.c_str(), flags, 0600)) {
        if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    }
    ~OpenFile() { close(fd); }
};

// Movies whose tag headers, shape heads and bodies fall across the edges of
// small buffers at every offset.
std::vector<Bytes> movies() {
    using testsupport::longTag;
    using testsupport::packRect;
    using testsupport::shortTag;
    std::vector<Bytes> tags;
    for (std::size_t n = 0; n < 300; n += 7) {
        const Bytes shape = testsupport::concat(
            {{1, 0}, packRect(static_cast<int>(n % 31), 1, 2, 3, 4), testsupport::filled(n % 70)});
        tags.push_back(shape.size() > 62 ? longTag(32, shape) : shortTag(32, shape));
        tags.push_back(n % 2 ? longTag(9, testsupport::filled(n)) : shortTag(1, {}));
    }
    // Bodies long enough to go from file to file in the kernel, one across
    // the sink's write-out pieces, one behind a shape's bounds. The kernel
    // copies them where the new movie keeps each byte at its place within a
    // page: the movie whose frame and bounds are 16-bit already. In the
    // other, everything moves by a byte, and they go through the buffers.
    const auto longTags = [](int rectBits) {
        const Bytes longShape = testsupport::concat(
            {{2, 0}, packRect(rectBits, 1, 2, 3, 4), testsupport::filled(std::size_t{1} << 20)});
        return std::vector<Bytes>{longTag(9, testsupport::filled(stagefit::kKernelCopyBytes)),
                                  shortTag(1, {}),
                                  longTag(32, longShape),
                                  longTag(9, testsupport::filled((std::size_t{17} << 20) + 5, 7)),
                                  longTag(9, testsupport::filled(stagefit::kKernelCopyBytes - 1, 3)),
                                  shortTag(0, {})};
    };
    return {testsupport::movie(packRect(13, 0, 4000, 0, 3000), tags),
            stagefit::bench::generateMovie(std::size_t{1} << 20, 4),
            testsupport::movie(packRect(13, 0, 4000, 0, 3000), longTags(9)),
            testsupport::movie(packRect(16, 0, 4000, 0, 3000), longTags(16))};
}

TEST(ByteIo, FileThroughSmallBuffersGivesWhatMemoryGives) {
    for (const Bytes& input : movies()) {
        std::vector<std::string> expectedTrace;
        const Bytes expected = testsupport::rewriteInMemory(input, &expectedTrace);
        for (const std::size_t buffer : {std::size_t{128}, std::size_t{200}, std::size_t{4099}}) {
            SCOPED_TRACE(std::to_string(input.size()) + " bytes, buffer " + std::to_string(buffer));
            TempDir dir;
            writeFile(dir / "in", input);
            {
                OpenFile in(dir / "in", O_RDONLY);
                OpenFile out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
                testsupport::TraceCapture capture;
                // The sink outlives the source, which may have lent it bytes.
                ByteSink sink = ByteSink::toFile(out.fd, buffer);
                ByteSource source = ByteSource::ofFile(in.fd, static_cast<std::int64_t>(input.size()), buffer);
                stagefit::rewriteMovie(source, sink, capture);
                sink.finish();
                EXPECT_EQ(sink.error(), "");
                EXPECT_EQ(capture.lines(), expectedTrace);
            }
            EXPECT_TRUE(sameBytes(expected, readFile(dir / "out")));
        }
    }
}

// Every way of appending, mixed: bytes copied in, bytes made in place and
// bytes lent, small and large, more pieces than one writev takes. A file
// sink with a buffer of one room's size (so room often has the bytes made
// outside it), one smaller than some pieces, one with the default buffer,
// and memory all end up with the same bytes, in order.
TEST(ByteIo, SinkKeepsEveryPieceInOrder) {
    const Bytes source = testsupport::filled(1 << 16, 7);
    Bytes expected;
    const auto append = [&](ByteSink& sink, std::size_t step, bool remember) {
        const std::size_t n = (step * 37) % 700;
        const std::uint8_t* data = source.data() + (step * 101) % (source.size() - 700);
        switch (step % 3) {
            case 0:
                sink.write(data, n % 40);
                if (remember) expected.insert(expected.end(), data, data + n % 40);
                break;
            case 1: {
                const std::size_t made = step % (ByteSink::kMaxRoom + 1);
                std::uint8_t* at = sink.room(ByteSink::kMaxRoom);
                for (std::size_t k = 0; k < made; ++k) at[k] = static_cast<std::uint8_t>(step + k);
                if (remember) expected.insert(expected.end(), at, at + made);
                sink.made(made);
                break;
            }
            default:
                // The source array outlives the sink: lent bytes stay valid.
                sink.lend(data, n);
                if (remember) expected.insert(expected.end(), data, data + n);
        }
    };
    const std::size_t steps = 4 * ByteSink::kMaxPieces;
    std::vector<std::uint8_t> inMemory;
    {
        ByteSink sink = ByteSink::toMemory(inMemory);
        for (std::size_t step = 0; step < steps; ++step) append(sink, step, true);
        sink.finish();
        EXPECT_EQ(sink.size(), expected.size());
    }
    EXPECT_TRUE(sameBytes(expected, inMemory));
    for (const std::size_t buffer : {ByteSink::kMaxRoom, std::size_t{300}, stagefit::kSinkBufferBytes}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        TempDir dir;
        {
            OpenFile out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
            ByteSink sink = ByteSink::toFile(out.fd, buffer);
            for (std::size_t step = 0; step < steps; ++step) append(sink, step, false);
            sink.finish();
            EXPECT_EQ(sink.error(), "");
            EXPECT_EQ(sink.size(), expected.size());
        }
        EXPECT_TRUE(sameBytes(expected, readFile(dir / "out")));
    }
}

// A memory sink holds its bytes in its vector and nothing beside them:
// a mebibyte in sixteen-byte writes and lends, into a vector with room for
// them all, leaves the heap as it was (a record of each write kept would
// hold a mebibyte more).
TEST(ByteIo, MemorySinkHoldsNothingBesideItsBytes) {
    using testsupport::heapInUse;
    constexpr std::size_t kWrites = 65536;
    Bytes piece(16);
    std::vector<std::uint8_t> inMemory;
    inMemory.reserve(kWrites * piece.size());
    Bytes expected;
    {
        ByteSink sink = ByteSink::toMemory(inMemory);
        const std::size_t before = heapInUse();
        for (std::size_t k = 0; k < kWrites; ++k) {
            for (std::size_t b = 0; b < piece.size(); ++b) piece[b] = static_cast<std::uint8_t>(k + b);
            if (k % 2 == 0)
                sink.write(piece.data(), piece.size());
            else
                sink.lend(piece.data(), piece.size());
        }
        EXPECT_LT(heapInUse(), before + (std::size_t{64} << 10));
        sink.finish();
        EXPECT_EQ(sink.size(), kWrites * piece.size());
    }
    for (std::size_t k = 0; k < kWrites; ++k)
        for (std::size_t b = 0; b < piece.size(); ++b) expected.push_back(static_cast<std::uint8_t>(k + b));
    EXPECT_TRUE(sameBytes(expected, inMemory));
}

// A file sink's writes start and end on pages of the file, and where the
// source reads as the sink asks, on runs: the page cache holds a file in
// blocks as large as the writes that make them allow, and small blocks
// cost. A packet socket shows each write. A sink of 512 bytes has pages of
// 32 bytes and runs of 2048; the source holds a run and a little more. The
// sink's file is a new descriptor, and descriptor 0 (where a program
// started with its standard input closed opens its output).
TEST(ByteIo, SinkWritesWholePagesAndMostlyWholeRuns) {
    for (const bool atZero : {false, true}) {
        SCOPED_TRACE(atZero ? "descriptor 0" : "a new descriptor");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        // Standard input, put back afterwards (-1: it was closed).
        const int savedInput = atZero ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        if (atZero && pair[0] != STDIN_FILENO) {
            ASSERT_EQ(dup2(pair[0], STDIN_FILENO), STDIN_FILENO);
            close(pair[0]);
            pair[0] = STDIN_FILENO;
        }
        std::vector<std::size_t> writes;
        Bytes written;
        std::thread reader([&] {
            std::uint8_t packet[1 << 16];
            for (;;) {
                const ssize_t n = recv(pair[1], packet, sizeof packet, 0);
                if (n <= 0) break;
                writes.push_back(static_cast<std::size_t>(n));
                written.insert(written.end(), packet, packet + n);
            }
        });
        const Bytes input = testsupport::filled(300000, 5);
        Bytes expected;
        TempDir dir;
        writeFile(dir / "in", input);
        {
            OpenFile in(dir / "in", O_RDONLY);
            ByteSink sink = ByteSink::toFile(pair[0], 512);
            ByteSource source = ByteSource::ofFile(in.fd, static_cast<std::int64_t>(input.size()), 2048 + 128);
            // Like a rewrite: long stretches lent, a few bytes made or left
            // out between them, so that what comes out drifts against what
            // went in.
            for (std::size_t step = 0; source.remaining() > 0; ++step) {
                const auto at = static_cast<std::size_t>(source.offset());
                const std::size_t n = std::min<std::size_t>(300 + (step * 7919) % 1500, input.size() - at);
                source.forward(static_cast<std::int64_t>(n), sink);
                expected.insert(expected.end(), input.begin() + static_cast<long>(at),
                                input.begin() + static_cast<long>(at + n));
                if (step % 3 == 0) {
                    const std::uint8_t made[] = {1, 2, 3, 4, 5, 6};
                    sink.write(made, step % 7);
                    expected.insert(expected.end(), made, made + step % 7);
                } else if (step % 3 == 1 && source.remaining() >= 4) {
                    source.skip(4);
                }
            }
            source.returnLent();
            sink.finish();
            EXPECT_EQ(sink.error(), "");
            shutdown(pair[0], SHUT_WR);
            reader.join();
        }
        if (atZero && savedInput >= 0) {
            dup2(savedInput, STDIN_FILENO);
            close(savedInput);
        } else {
            close(pair[0]);
        }
        close(pair[1]);
        EXPECT_TRUE(sameBytes(expected, written));
        ASSERT_GT(writes.size(), 100u);
        std::size_t end = 0;
        std::size_t runEnds = 0;
        for (std::size_t k = 0; k + 1 < writes.size(); ++k) {
            end += writes[k];
            EXPECT_EQ(end % 32, 0u) << "write " << k << " ends at " << end;
            if (end % 2048 == 0) ++runEnds;
        }
        EXPECT_GE(runEnds * 10, (writes.size() - 1) * 9)
            << runEnds << " of " << writes.size() - 1 << " writes end a run";
    }
}

// A consumer that keeps what it takes, as it takes it.
struct KeptBytes : stagefit::ByteConsumer {
    Bytes bytes;
    void consume(const std::uint8_t* data, std::size_t n) override { bytes.insert(bytes.end(), data, data + n); }
    void patch(std::uint64_t at, const std::uint8_t* data, std::size_t n) override {
        std::copy(data, data + n, bytes.begin() + static_cast<long>(at));
    }
};

// A consumer sink hands on what it holds when a file sink would write it
// out: at a flush or returnLent, or when its buffer cannot take what comes
// (here, the room asked for), and it then has its whole buffer again, so
// that the bytes made next wait there for the next hand-on.
TEST(ByteIo, ConsumerSinkHandsOnWhenItWritesOut) {
    const Bytes head = testsupport::filled(60, 1);
    const Bytes lent = testsupport::filled(300, 9);
    const Bytes made = {0xD1, 0xD2, 0xD3};
    const Bytes room = testsupport::filled(ByteSink::kMaxRoom, 0xC0);
    // Makes the bytes of `room` in place.
    const auto makeRoom = [&room](ByteSink& sink) {
        std::copy(room.begin(), room.end(), sink.room(room.size()));
        sink.made(room.size());
    };
    {
        SCOPED_TRACE("after a returnLent");
        KeptBytes consumer;
        ByteSink sink = ByteSink::toConsumer(consumer, 64);
        sink.write(head.data(), head.size());
        sink.lend(lent.data(), lent.size());
        sink.returnLent();
        const Bytes handedOn = testsupport::concat({head, lent});
        EXPECT_TRUE(sameBytes(handedOn, consumer.bytes));
        sink.write(made.data(), made.size());
        makeRoom(sink);
        EXPECT_TRUE(sameBytes(handedOn, consumer.bytes));
        sink.finish();
        EXPECT_TRUE(sameBytes(testsupport::concat({handedOn, made, room}), consumer.bytes));
    }
    {
        SCOPED_TRACE("a buffer without the room asked for");
        KeptBytes consumer;
        ByteSink sink = ByteSink::toConsumer(consumer, 64);
        sink.write(head.data(), head.size());
        std::uint8_t* at = sink.room(ByteSink::kMaxRoom);
        EXPECT_TRUE(sameBytes(head, consumer.bytes));
        std::copy(made.begin(), made.end(), at);
        sink.made(made.size());
        makeRoom(sink);
        EXPECT_TRUE(sameBytes(head, consumer.bytes));
        sink.finish();
        EXPECT_TRUE(sameBytes(testsupport::concat({head, made, room}), consumer.bytes));
    }
}

// Bytes lent to a sink lie in the source's buffer: a source that goes while
// they are still lent has the sink take them first, so a consumer has them
// then. A source that was moved from has lent nothing and leaves the sink
// alone when it goes: what the sink holds stays there until it is flushed.
TEST(ByteIo, SourceThatGoesHasTheSinkTakeWhatItLent) {
    const Bytes input = testsupport::filled(5000, 3);
    const Bytes lent(input.begin(), input.begin() + 1000);
    const std::uint8_t made[] = {0xE1, 0xE2, 0xE3};
    TempDir dir;
    writeFile(dir / "in", input);
    OpenFile in(dir / "in", O_RDONLY);
    KeptBytes consumer;
    ByteSink sink = ByteSink::toConsumer(consumer, 64);
    {
        std::optional<ByteSource> first;
        first.emplace(ByteSource::ofFile(in.fd, static_cast<std::int64_t>(input.size()), 1024));
        first->forward(600, sink);
        {
            ByteSource second(std::move(*first));
            second.forward(400, sink);
            EXPECT_TRUE(consumer.bytes.empty());
        }
        EXPECT_TRUE(sameBytes(lent, consumer.bytes));
        sink.write(made, sizeof made);
    }
    EXPECT_TRUE(sameBytes(lent, consumer.bytes));
    sink.finish();
    EXPECT_TRUE(sameBytes(testsupport::concat({lent, Bytes(made, made + sizeof made)}), consumer.bytes));
}

// A sink stores up to kMaxStored bytes, the most that a FileLength can
// say, and not one more: the byte past them, however it comes, is counted,
// not stored, and is the sink's error. The bytes up to the limit are lent,
// so that the consumer only counts them.
TEST(ByteIo, SinkStoresNoByteBeyondWhatAFileLengthHolds) {
    struct Counted : stagefit::ByteConsumer {
        std::uint64_t bytes = 0;
        void consume(const std::uint8_t*, std::size_t n) override { bytes += n; }
        void patch(std::uint64_t, const std::uint8_t*, std::size_t) override {}
    };
    const Bytes piece = testsupport::filled(std::size_t{1} << 20);
    const std::uint8_t more[] = {0xEE};
    const std::vector<std::pair<const char*, void (*)(ByteSink&, const std::uint8_t*)>> ways = {
        {"write", [](ByteSink& sink, const std::uint8_t* byte) { sink.write(byte, 1); }},
        {"room", [](ByteSink& sink, const std::uint8_t* byte) {
             *sink.room(1) = *byte;
             sink.made(1);
         }},
        {"lend", [](ByteSink& sink, const std::uint8_t* byte) { sink.lend(byte, 1); }},
    };
    for (const auto& [name, append] : ways) {
        SCOPED_TRACE(name);
        Counted consumer;
        ByteSink sink = ByteSink::toConsumer(consumer);
        for (std::uint64_t left = ByteSink::kMaxStored; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            sink.lend(piece.data(), n);
            left -= n;
        }
        EXPECT_EQ(sink.error(), "");
        append(sink, more);
        sink.finish();
        EXPECT_EQ(sink.size(), ByteSink::kMaxStored + 1);
        EXPECT_EQ(consumer.bytes, ByteSink::kMaxStored);
        EXPECT_EQ(sink.error(),
                  "cannot write the new movie: it would be more than 4294967295 bytes, the most that FileLength can "
                  "hold");
    }
}

// A patch lands on bytes already written out, and on bytes that were still
// in the sink's buffer when it came.
TEST(ByteIo, PatchReachesFlushedAndBufferedBytes) {
    TempDir dir;
    Bytes expected = testsupport::filled(1000);
    {
        OpenFile out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
        ByteSink sink = ByteSink::toFile(out.fd, 100);
        for (std::size_t at = 0; at < expected.size(); at += 30)
            sink.write(expected.data() + at, std::min<std::size_t>(30, expected.size() - at));
        for (const std::size_t at : {std::size_t{4}, std::size_t{958}, std::size_t{985}}) {
            const std::uint8_t patch[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA};
            sink.patch(at, patch, sizeof patch);
            std::copy(patch, patch + sizeof patch, expected.begin() + static_cast<long>(at));
        }
        EXPECT_EQ(sink.size(), 1000u);
        sink.finish();
        EXPECT_EQ(sink.error(), "");
    }
    EXPECT_TRUE(sameBytes(expected, readFile(dir / "out")));
}

// The first write error stays; everything after it is counted, not stored.
// A sink that only counts has the error it was made with, and one that
// discards has none, whatever it is given.
TEST(ByteIo, SinkKeepsItsFirstError) {
    OpenFile full("/dev/full", O_WRONLY);
    ByteSink sink = ByteSink::toFile(full.fd, 64);
    const Bytes bytes = testsupport::filled(300);
    sink.write(bytes.data(), bytes.size());
    sink.write(bytes.data(), 10);
    sink.made(stagefit::writeTagHeader(1, 0, sink.room(stagefit::kLongHeaderBytes)));
    sink.finish();
    EXPECT_EQ(sink.size(), 312u);
    EXPECT_EQ(sink.error(), "cannot write the new movie: No space left on device");

    ByteSink failed = ByteSink::failed("cannot create a new file beside it: Permission denied");
    failed.write(bytes.data(), 5);
    failed.finish();
    EXPECT_EQ(failed.size(), 5u);
    EXPECT_EQ(failed.error(), "cannot create a new file beside it: Permission denied");

    ByteSink discard = ByteSink::discard();
    discard.write(bytes.data(), 5);
    discard.lend(bytes.data(), bytes.size());
    discard.made(stagefit::writeTagHeader(1, 0, discard.room(stagefit::kLongHeaderBytes)));
    discard.finish();
    EXPECT_EQ(discard.size(), 307u);
    EXPECT_EQ(discard.error(), "");
    EXPECT_FALSE(discard.keeps());
}

// A file shorter than the size it had when the run began.
TEST(ByteIo, FileCutShortIsAFailure) {
    // What forwarding `n` bytes of `source` throws ("" for none).
    const auto forwardError = [](ByteSource& source, std::int64_t n) -> std::string {
        try {
            ByteSink nowhere = ByteSink::failed("");
            source.forward(n, nowhere);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    TempDir dir;
    writeFile(dir / "in", testsupport::filled(500));
    OpenFile in(dir / "in", O_RDONLY);
    ByteSource source = ByteSource::ofFile(in.fd, 700, 128);
    EXPECT_EQ(forwardError(source, 700), "the file was cut short while it was read: it ends after 500 bytes, of the "
                                         "700 it had when the run began");
    EXPECT_THROW(stagefit::readWholeFile(in.fd, 501), std::runtime_error);
    EXPECT_TRUE(sameBytes(testsupport::filled(500), stagefit::readWholeFile(in.fd, 500)));

    // Cut, after a first read, to less than where the source reads next: the
    // message gives the length the file has now.
    ByteSource again = ByteSource::ofFile(in.fd, 500, 128);
    again.peek(100);
    ASSERT_EQ(truncate((dir / "in").c_str(), 50), 0);
    EXPECT_EQ(forwardError(again, 500), "the file was cut short while it was read: it ends after 50 bytes, of the "
                                        "500 it had when the run began");

    // The kernel's copy of bytes past the new end: the copy's result says
    // that the file ended, whatever errno held before it (here the reason
    // of a copy that cannot be made).
    OpenFile out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    ByteSink sink = ByteSink::toFile(out.fd);
    std::string copyError;
    errno = EXDEV;
    try {
        sink.copyFrom(in.fd, 50, 100, 500);
    } catch (const std::runtime_error& e) {
        copyError = e.what();
    }
    EXPECT_EQ(copyError, "the file was cut short while it was read: it ends after 50 bytes, of the 500 it had when "
                         "the run began");
}

// A read that fails (not one that finds the end) gives the system's reason,
// from the source and from a whole-file read alike.
TEST(ByteIo, ReadErrorGivesTheReason) {
    TempDir dir;
    writeFile(dir / "in", testsupport::filled(500));
    const struct {
        const char* name;
        std::filesystem::path path;
        int flags;
        const char* error;
    } cases[] = {
        {"a folder", dir.path(), O_RDONLY | O_DIRECTORY, "cannot read it: Is a directory"},
        {"a file open only for writing", dir / "in", O_WRONLY, "cannot read it: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenFile in(c.path, c.flags);
        std::string sourceError;
        try {
            ByteSource source = ByteSource::ofFile(in.fd, 500, 128);
            ByteSink nowhere = ByteSink::failed("");
            source.forward(500, nowhere);
        } catch (const std::runtime_error& e) {
            sourceError = e.what();
        }
        EXPECT_EQ(sourceError, c.error);
        std::string wholeError;
        try {
            stagefit::readWholeFile(in.fd, 500);
        } catch (const std::runtime_error& e) {
            wholeError = e.what();
        }
        EXPECT_EQ(wholeError, c.error);
    }
}

}  // namespace

namespace {

// The unnamed temporary files (a kept trace's overflow, the shapes' old
// bounds, a movie from a pipe) go to the folder TMPDIR names, /tmp without
// it, and have no name there.
TEST(ByteIo, UnnamedTemporaryFilesGoWhereTmpdirSays) {
    TempDir dir;
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    for (const std::string& tmpdir : {dir.path().string(), std::string()}) {
        SCOPED_TRACE(tmpdir);
        if (tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmpdir.c_str(), 1);
        const int fd = stagefit::openUnnamedTempFile();
        ASSERT_GE(fd, 0);
        char where[4096] = {};
        const ssize_t got = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where - 1);
        close(fd);
        ASSERT_GT(got, 0);
        const std::string path(where, static_cast<std::size_t>(got));
        EXPECT_EQ(path.rfind((tmpdir.empty() ? "/tmp" : tmpdir) + "/", 0), 0U) << path;
        EXPECT_TRUE(path.ends_with(" (deleted)")) << path;
    }
    if (before != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
