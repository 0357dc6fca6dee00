// Every line of a run's trace is made here: the words the tool shows of a
// movie, in the order a run meets them.
//
//   Size: <file size>                 the movie as found, first
//   Tag: <code> len=<length>          one per tag, as it is read
//   <xmax>,<ymax>                     the frame rectangle, then each
//                                     DefineShape3's old bounds and new ones
//   Save size:<new FileLength>        last
//
// TraceLines is also the observer the tag scans of movie/ report to: its
// tag() is inline, so that the per-tag path of a movie of millions of tags
// stays free of calls.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

#include "movie/rect.h"
#include "tool/trace.h"

namespace stagefit {

class TraceLines {
public:
    explicit TraceLines(Trace& trace) : trace_(trace) {}

    // "Size: <n>": the movie's file size in bytes.
    void fileSize(std::int64_t bytes);

    // "Tag: <code> len=<length>", the length as the signed 32-bit number it
    // is stored as. Made in the trace's own buffer: "Tag: ", a code of at
    // most 4 digits, " len=", at most 11 characters and the newline.
    void tag(std::int32_t code, std::uint32_t length) {
        char* const line = trace_.lineRoom(5 + 4 + 5 + 11 + 1);
        std::memcpy(line, "Tag: ", 5);
        char* end = putDecimal(line + 5, code);
        std::memcpy(end, " len=", 5);
        end = putDecimal(end + 5, static_cast<std::int32_t>(length));
        *end++ = '\n';
        trace_.endLine(end);
    }

    // "<xmax>,<ymax>": a rectangle's raw stored values.
    void rect(const Rect& rect);

    // "Save size:<n>": the new movie's FileLength.
    void saveSize(std::uint64_t bytes);

    // Whether the lines are shown at all (not under -q or --check).
    bool shown() const { return !trace_.dropsLines(); }

private:
    // Writes `value` in decimal at `out`, which has room for 11 characters,
    // and returns the end. Most codes and lengths are short, and a single
    // digit is the commonest of all.
    static char* putDecimal(char* out, std::int32_t value) {
        if (value >= 0 && value < 10) {
            *out = static_cast<char>('0' + value);
            return out + 1;
        }
        return std::to_chars(out, out + 11, value).ptr;
    }

    Trace& trace_;
};

}  // namespace stagefit
