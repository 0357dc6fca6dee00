#include "movie/movie.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>

#include "movie/tag_format.h"

namespace stagefit {

MovieHeader readMovieHeader(BitStream& head, std::int64_t movieSize) {
    if (movieSize <= kFrameRectOffset)
        throw OutOfRange("file is " + std::to_string(movieSize) +
                         " bytes, too short for an SWF header");
    MovieHeader header;
    head.pos = kFrameRectOffset;
    head.bitsLeft = 0;
    try {
        header.frameSize = readRect(head);
    } catch (const OutOfRange&) {
        throw OutOfRange("data ends inside the frame rectangle at offset 8 (" +
                         std::to_string(head.data[kFrameRectOffset] >> 3) + "-bit fields, file is " +
                         std::to_string(movieSize) + " bytes)");
    }
    header.frameSizeBits = head.data[kFrameRectOffset] >> 3;
    requireRange(head.pos, 4, movieSize, "frame rate and frame count");
    header.frameRateAndCount = head.readU32At(head.pos);
    head.pos += 4;
    return header;
}

TagHeader scanTagHeader(ByteSource& in, Trace& trace) {
    TagHeader tag;
    tag.offset = in.offset();
    const std::int64_t size = in.size();
    requireRange(tag.offset, kShortHeaderBytes, size, "tag header");
    const ShortTagHeader head = readShortTagHeader(in.peek(kShortHeaderBytes));
    in.skip(kShortHeaderBytes);
    tag.code = head.code;
    tag.length = head.length;
    if (head.length == kLongFormMarker) {
        if (in.remaining() < 4)
            requireRange(in.offset(), 4, size,
                         ("long-form length of tag " + std::to_string(tag.code)).c_str());
        const std::uint8_t* p = in.peek(4);
        tag.length = p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                     std::uint32_t{p[3]} << 24;
        in.skip(4);
    }
    tag.headerBytes = static_cast<std::int32_t>(in.offset() - tag.offset);
    char line[32] = "Tag: ";
    char* end = std::to_chars(line + 5, std::end(line), tag.code).ptr;
    end = std::copy_n(" len=", 5, end);
    end = std::to_chars(end, std::end(line), static_cast<std::int32_t>(tag.length)).ptr;
    trace.line(std::string_view(line, static_cast<std::size_t>(end - line)));
    const std::int64_t remain = in.remaining();
    if (tag.length > remain)
        throw OutOfRange("tag " + std::to_string(tag.code) + " at offset " + std::to_string(tag.offset) +
                         " declares a " + std::to_string(tag.length) + "-byte body but only " +
                         std::to_string(remain) + (remain == 1 ? " byte remains" : " bytes remain"));
    return tag;
}

}  // namespace stagefit
