// The trace sink: every line whole and in order, out once flushed, and a
// sink that fails a write fails the trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "movie/trace.h"
#include "support/test_support.h"

namespace {

std::string contentOf(std::FILE* f) {
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

// Lines of any length, through a small block buffer: all there after a
// flush, in order, each with its newline.
TEST(Trace, LinesOfAnyLengthArriveInOrderOnceFlushed) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    char buffer[64];
    std::setvbuf(sink, buffer, _IOFBF, sizeof buffer);
    stagefit::setTraceSink(sink);
    const std::string lines[] = {"Size: 35", std::string(300, 'x'), "Tag: 1 len=0", std::string(127, 'y'),
                                 std::string(128, 'z'), ""};
    std::string expected;
    for (const std::string& line : lines) {
        stagefit::traceLine(line);
        expected += line + "\n";
    }
    stagefit::flushTrace();
    // Read through a second descriptor: nothing may wait in a buffer.
    std::FILE* reader = std::fopen(("/proc/self/fd/" + std::to_string(fileno(sink))).c_str(), "r");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(contentOf(reader), expected);
    std::fclose(reader);
    stagefit::setTraceSink(stdout);
    std::fclose(sink);
}

TEST(Trace, CapturedSinkGetsTheSameLines) {
    testsupport::TraceCapture capture;
    stagefit::traceLine("400,300");
    stagefit::traceLine(std::string(200, 'q'));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"400,300", std::string(200, 'q')}));
}

// A sink that cannot be written: the line that meets the failure throws,
// or the flush does when the line still sits in the buffer.
TEST(Trace, FailedWriteThrowsWithTheReason) {
    for (const bool buffered : {false, true}) {
        std::FILE* sink = std::fopen("/dev/full", "w");
        ASSERT_NE(sink, nullptr);
        std::setvbuf(sink, nullptr, buffered ? _IOFBF : _IONBF, 4096);
        stagefit::setTraceSink(sink);
        try {
            stagefit::traceLine("Tag: 1 len=0");
            stagefit::flushTrace();
            ADD_FAILURE() << "no throw, buffered " << buffered;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cannot write the trace to standard output: No space left on device");
        }
        stagefit::setTraceSink(stdout);
        std::fclose(sink);
    }
}

}  // namespace
