// The trace sink: every line whole, in order, at once.
#include <gtest/gtest.h>

#include <cstdio>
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

// A sink with a file descriptor: short lines go past the stream's buffer,
// long ones through it; each is in the file as soon as it is traced.
TEST(Trace, LinesOfAnyLengthArriveInOrderAtOnce) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    stagefit::setTraceSink(sink);
    const std::string longLine(300, 'x');
    const std::string lines[] = {"Size: 35", longLine, "Tag: 1 len=0", std::string(127, 'y'),
                                 std::string(128, 'z'), ""};
    std::string expected;
    for (const std::string& line : lines) {
        stagefit::traceLine(line);
        expected += line + "\n";
        // Read through a second descriptor: nothing may wait in a buffer.
        std::FILE* reader = std::fopen(("/proc/self/fd/" + std::to_string(fileno(sink))).c_str(), "r");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(contentOf(reader), expected);
        std::fclose(reader);
    }
    stagefit::setTraceSink(stdout);
    EXPECT_EQ(contentOf(sink), expected);
    std::fclose(sink);
}

TEST(Trace, CapturedSinkGetsTheSameLines) {
    testsupport::TraceCapture capture;
    stagefit::traceLine("400,300");
    stagefit::traceLine(std::string(200, 'q'));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"400,300", std::string(200, 'q')}));
}

}  // namespace
