#include "tool/trace_lines.h"

#include <string>

namespace stagefit {

void TraceLines::fileSize(std::int64_t bytes) { trace_.line("Size: " + std::to_string(bytes)); }

void TraceLines::rect(const Rect& rect) {
    // Made in the trace's buffer: two numbers of at most 11 characters.
    char* const line = trace_.lineRoom(11 + 1 + 11 + 1);
    char* end = std::to_chars(line, line + 11, rect.xmax).ptr;
    *end++ = ',';
    end = std::to_chars(end, end + 11, rect.ymax).ptr;
    *end++ = '\n';
    trace_.endLine(end);
}

void TraceLines::saveSize(std::uint64_t bytes) { trace_.line("Save size:" + std::to_string(bytes)); }

}  // namespace stagefit
