#include "movie/movie.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>

#include "bitstream/huge_pages.h"
#include "movie/tag_format.h"
#include "movie/trace.h"

namespace stagefit {

BitStream fileStream;
TagList tagList;

namespace {
// A RECT takes at least one byte (Nbits 0) and is written back in
// kWrittenRectBytes.
constexpr std::size_t kShapeBoundsGrowth = kWrittenRectBytes - 1;

// The number of whole tags from `pos` on, walking their headers only (the
// first one cut off ends the count): the tag list is sized once, where
// growing it would hold up to three times its records at a time, which is
// most of the memory for a movie of many tiny tags.
// The 16-bit record header at `pos`: the tag code in its upper ten bits, the
// body length (or kLongFormMarker) in its lower six. Expects two bytes there.
std::uint32_t shortHeaderAt(const BitStream& in, std::int64_t pos) {
    const auto at = static_cast<std::size_t>(pos);
    return in.data[at] | std::uint32_t{in.data[at + 1]} << 8;
}

std::size_t countTags(const BitStream& in, std::int64_t pos) {
    const auto size = static_cast<std::int64_t>(in.size());
    std::size_t count = 0;
    while (size - pos >= static_cast<std::int64_t>(kShortHeaderBytes)) {
        std::uint32_t length = shortHeaderAt(in, pos) & kLongFormMarker;
        pos += kShortHeaderBytes;
        if (length == kLongFormMarker) {
            if (size - pos < 4) break;
            length = in.readU32At(pos);
            pos += 4;
        }
        if (length > size - pos) break;
        pos += length;
        ++count;
    }
    return count;
}
}  // namespace

void resetMovieState() {
    fileStream = BitStream{};
    TagList{}.swap(tagList);
}

MovieHeader scanMovie() {
    BitStream& in = fileStream;
    const auto size = static_cast<std::int64_t>(in.size());
    if (size <= kFrameRectOffset)
        throw OutOfRange("file is " + std::to_string(size) +
                         " bytes, too short for an SWF header");

    MovieHeader header;
    in.pos = kFrameRectOffset;
    in.bitsLeft = 0;
    try {
        header.frameSize = readRect(in);
    } catch (const OutOfRange&) {
        throw OutOfRange("data ends inside the frame rectangle at offset 8 (" +
                         std::to_string(in.data[kFrameRectOffset] >> 3) + "-bit fields, file is " +
                         std::to_string(size) + " bytes)");
    }
    header.frameSizeBits = in.data[kFrameRectOffset] >> 3;
    in.require(in.pos, 4, "frame rate and frame count");
    header.frameRateAndCount = in.readU32At(in.pos);
    in.pos += 4;

    const std::uint8_t* bytes = in.data.data();
    std::int64_t pos = in.pos;
    // The bodies take about as much memory as the rest of the file; an
    // eighth more leaves room for the heap's own bookkeeping.
    const auto rest = static_cast<std::size_t>(size - pos);
    tagList.reserve(tagList.size() + countTags(in, pos));
    reserveHeapOnHugePages(rest + rest / 8, rest);
    while (pos < size) {
        const std::int64_t start = pos;
        in.require(pos, kShortHeaderBytes, "tag header");
        const std::uint32_t value = shortHeaderAt(in, pos);
        TagRecord record;
        record.code = static_cast<std::int32_t>(value >> 6);
        std::uint32_t length = value & kLongFormMarker;
        pos += kShortHeaderBytes;
        if (length == kLongFormMarker) {
            in.require(pos, 4, ("long-form length of tag " + std::to_string(record.code)).c_str());
            length = in.readU32At(pos);
            pos += 4;
        }
        // The trace shows the length as the signed 32-bit number it is stored as.
        char line[32] = "Tag: ";
        char* end = std::to_chars(line + 5, std::end(line), record.code).ptr;
        end = std::copy_n(" len=", 5, end);
        end = std::to_chars(end, std::end(line), static_cast<std::int32_t>(length)).ptr;
        traceLine(std::string_view(line, static_cast<std::size_t>(end - line)));
        const std::int64_t remain = size - pos;
        if (length > remain)
            throw OutOfRange("tag " + std::to_string(record.code) + " at offset " +
                             std::to_string(start) + " declares a " + std::to_string(length) +
                             "-byte body but only " + std::to_string(remain) +
                             (remain == 1 ? " byte remains" : " bytes remain"));
        // Room for the rewrite's wider DefineShape3 bounds keeps the body
        // where it is.
        if (record.code == kDefineShape3) record.body.data.reserve(length + kShapeBoundsGrowth);
        record.body.data.assign(bytes + pos, bytes + pos + length);
        pos += length;
        record.offset = static_cast<std::int32_t>(start);
        record.totalLength = static_cast<std::int32_t>(pos - start);
        in.pos = static_cast<std::int32_t>(pos);
        tagList.push_back(std::move(record));
    }
    return header;
}

void writeTag(const TagRecord& record) {
    auto& out = fileStream.data;
    const auto& body = record.body.data;
    const std::size_t n = body.size();
    const bool longForm = usesLongForm(record.code, n);
    const std::uint32_t header = static_cast<std::uint32_t>(record.code) * 64 +
                                 (longForm ? kLongFormMarker : static_cast<std::uint32_t>(n));
    out.push_back(static_cast<std::uint8_t>(header));
    out.push_back(static_cast<std::uint8_t>(header >> 8));
    if (longForm)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace stagefit
