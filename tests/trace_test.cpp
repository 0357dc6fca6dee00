// A run's trace: every line whole and in order, whatever the buffer does with
// it, and a descriptor that fails a write fails the trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tool/trace.h"
#include "support/test_support.h"

namespace {

using stagefit::Trace;

// Lines short and longer than the buffer, many of them, so that each kind
// of trace meets its limits: the block buffer of a trace to a descriptor,
// the memory of a kept trace (which spills to a file).
std::string writeLines(Trace& trace, std::size_t total) {
    const std::string samples[] = {"Size: 35", std::string(300, 'x'), "Tag: 1 len=0",
                                   std::string(Trace::kBufferBytes + 7, 'y'), ""};
    std::string expected;
    for (std::size_t i = 0; expected.size() < total; ++i) {
        const std::string line = samples[i % 5] + std::to_string(i);
        trace.line(line);
        expected += line + "\n";
    }
    return expected;
}

// The descriptors the process has open now.
std::size_t openDescriptors() {
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++open;
    }
    return open - 1;  // the listing's own
}

using testsupport::contentOf;

TEST(Trace, EveryKindGivesTheLinesInOrder) {
    for (const std::size_t total : {std::size_t{100}, Trace::kKeptInMemory * 3}) {
        SCOPED_TRACE(total);
        for (const bool lineByLine : {false, true}) {
            testsupport::TempDir dir;
            const int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            Trace trace = Trace::toFd(fd, lineByLine);
            const std::string expected = writeLines(trace, total);
            // Line by line, nothing waits in the buffer.
            if (!lineByLine) trace.flush();
            EXPECT_EQ(contentOf(fd), expected);
            close(fd);
        }
        testsupport::TempDir dir;
        const int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::size_t openBefore = openDescriptors();
        Trace kept = Trace::kept();
        const std::string expected = writeLines(kept, total);
        EXPECT_EQ(kept.text(), expected);
        // Past its share of memory it goes on in a file of its own, the one
        // descriptor it counts.
        EXPECT_EQ(kept.descriptors(), total > Trace::kKeptInMemory ? 1u : 0u);
        EXPECT_EQ(openDescriptors() - openBefore, kept.descriptors());
        EXPECT_EQ(contentOf(fd), "");  // nothing out before it is asked for
        kept.writeTo(fd);
        EXPECT_EQ(contentOf(fd), expected);
        EXPECT_TRUE(kept.empty());
        close(fd);

        // A silent trace writes nothing, wherever it is asked to, and holds
        // no more than its longest line however many lines it takes.
        testsupport::TempDir silentDir;
        const int nowhere = open((silentDir / "out").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(nowhere, 0);
        Trace silent = Trace::silent();
        writeLines(silent, total);
        silent.flush();
        silent.writeTo(nowhere);
        EXPECT_EQ(contentOf(nowhere), "");
        EXPECT_LE(silent.heldBytes(), 2 * (Trace::kBufferBytes + 16));
        EXPECT_EQ(silent.descriptors(), 0u);
        EXPECT_TRUE(silent.dropsLines());
        close(nowhere);
    }
}

// A trace to a descriptor writes whole buffers: a line that just fills the
// buffer waits in it, and goes out with it, whole, when the next line needs
// the room (a reader of a pipe gets a few large writes, not one a line).
TEST(Trace, BufferThatJustFillsGoesOutWhole) {
    for (const std::size_t first : {std::size_t{1}, std::size_t{101}, Trace::kBufferBytes / 2}) {
        SCOPED_TRACE(first);
        testsupport::TempDir dir;
        const int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        Trace trace = Trace::toFd(fd, false);
        // Two lines of exactly one buffer, newlines included, then one more.
        const std::string a(first - 1, 'a');
        const std::string b(Trace::kBufferBytes - first - 1, 'b');
        trace.line(a);
        trace.line(b);
        trace.line("Tag: 1 len=0");
        EXPECT_EQ(contentOf(fd), a + "\n" + b + "\n");
        trace.flush();
        EXPECT_EQ(contentOf(fd), a + "\n" + b + "\n" + "Tag: 1 len=0\n");
        close(fd);
    }
}

// A kept trace longer than its share of memory goes on in an unnamed
// temporary file: its memory stays bounded however long it grows, and one
// descriptor is its own.
TEST(Trace, KeptTracePastItsShareOfMemoryGoesToAFile) {
    Trace kept = Trace::kept();
    EXPECT_EQ(kept.descriptors(), 0u);
    const std::string expected = writeLines(kept, Trace::kKeptInMemory * 4);
    EXPECT_EQ(kept.descriptors(), 1u);
    EXPECT_LE(kept.heldBytes(), Trace::kKeptInMemory + Trace::kBufferBytes);
    EXPECT_EQ(kept.text(), expected);
}

// Sets RLIMIT_FSIZE of this process (SIGXFSZ ignored) for its lifetime, as
// a file system that fills up would: a write past the limit is cut short at
// it, and the next one fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, old_.rlim_max};
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit old_{};
    sighandler_t oldSignal_ = SIG_DFL;
    bool set_ = false;
};

// A spill file that takes only part of what is written to it: what did not
// go out stays in memory, and the trace still gives every line once, in
// order.
TEST(Trace, KeptTraceWhoseFileFillsKeepsTheRestInMemory) {
    for (const rlim_t room : {rlim_t{1}, rlim_t{100'000}, rlim_t{Trace::kKeptInMemory - 5}}) {
        SCOPED_TRACE(room);
        Trace kept = Trace::kept();
        std::string expected;
        {
            const FileSizeLimit limit(room);
            ASSERT_TRUE(limit.set());
            expected = writeLines(kept, Trace::kKeptInMemory * 2);
        }
        EXPECT_EQ(kept.text(), expected);
        testsupport::TempDir dir;
        const int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        kept.writeTo(fd);
        EXPECT_EQ(contentOf(fd), expected);
        EXPECT_TRUE(kept.empty());
        close(fd);
    }
}

// A descriptor that cannot be written: the line that meets the failure
// throws, or the flush does when the line still sits in the buffer; a kept
// trace throws when it is written out.
TEST(Trace, FailedWriteThrowsWithTheReason) {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const bool lineByLine : {false, true}) {
        Trace trace = Trace::toFd(full, lineByLine);
        try {
            trace.line("Tag: 1 len=0");
            trace.flush();
            ADD_FAILURE() << "no throw, line by line " << lineByLine;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cannot write the trace to standard output: No space left on device");
        }
    }
    Trace kept = Trace::kept();
    kept.line("Tag: 1 len=0");
    EXPECT_THROW(kept.writeTo(full), std::runtime_error);
    close(full);
}

// A descriptor that refuses every write (a memory file sealed against
// writing: EPERM) gives its own reason, whichever it is.
TEST(Trace, RefusedWriteGivesItsOwnReason) {
    const int sealed = memfd_create("trace", MFD_ALLOW_SEALING);
    ASSERT_GE(sealed, 0);
    ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
    Trace trace = Trace::toFd(sealed, true);
    try {
        trace.line("Tag: 1 len=0");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot write the trace to standard output: Operation not permitted");
    }
    close(sealed);
}

}  // namespace
