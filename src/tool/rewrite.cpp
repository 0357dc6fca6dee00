#include "tool/rewrite.h"

#include <string>
#include <utility>
#include <vector>

#include "bitstream/huge_pages.h"
#include "movie/tag_format.h"
#include "movie/trace.h"

namespace stagefit {

namespace {

// A DefineShape3 body is a 16-bit ShapeId followed by the ShapeBounds RECT;
// the old bounds give way to `bounds`, stored with 16-bit fields.
void replaceShapeBounds(TagRecord& record, const Rect& bounds) {
    BitStream& body = record.body;
    body.pos = 2;
    body.bitsLeft = 0;
    Rect old;
    try {
        old = readRect(body);
    } catch (const OutOfRange&) {
        throw OutOfRange("DefineShape3 at offset " + std::to_string(record.offset) + ": its " +
                         std::to_string(body.size()) +
                         "-byte body ends before its bounds rectangle does");
    }
    traceLine(std::to_string(old.xmax) + "," + std::to_string(old.ymax));
    body.data.erase(body.data.begin() + 2, body.data.begin() + body.pos);
    body.pos = 2;
    writeRect(body, bounds);
}

}  // namespace

void rewriteMovie(const MovieHeader& header) {
    BitStream& out = fileStream;
    out.pos = 4;
    out.checkIndex(4);
    out.pos += 4;
    out.data.resize(kFrameRectOffset);
    writeRect(out, header.frameSize);
    out.insertU32(header.frameRateAndCount);

    // Settle every body first so that the exact output size is known and the
    // output array is sized once.
    std::uint64_t total = out.size();
    for (TagRecord& record : tagList) {
        if (record.code == kDefineShape3) replaceShapeBounds(record, header.frameSize);
        total += tagHeaderSize(record.code, record.body.size()) + record.body.size();
    }
    if (total > UINT32_MAX)
        throw std::length_error("the rewritten movie would be " + std::to_string(total) +
                                " bytes, more than FileLength can hold");
    reserveOnHugePages(out.data, static_cast<std::size_t>(total));
    for (const TagRecord& record : tagList) writeTag(record);

    out.pos = 4;
    out.writeU32At(4, static_cast<std::uint32_t>(out.size()));
    out.pos = 8;
    traceLine("Save size:" + std::to_string(out.size()));
}

MovieHeader rewriteLoadedMovie() {
    const MovieHeader header = scanMovie();
    rewriteMovie(header);
    // The output holds every body now; their memory goes back before the
    // output is written out, and the page cache of the new file can take
    // those pages instead of fresh ones.
    TagList{}.swap(tagList);
    releaseFreeHeap();
    return header;
}

FileRewrite rewriteFileBytes() {
    FileRewrite result;
    result.compression = compressionOf(fileStream.data);
    if (result.compression != Compression::none) {
        DecompressedMovie decoded = decompressMovie(fileStream.data);
        fileStream = BitStream{};
        fileStream.data = std::move(decoded.movie);
        result.droppedBytes = decoded.bytesAfterStream;
    }
    result.header = rewriteLoadedMovie();
    if (result.compression != Compression::none) {
        std::vector<std::uint8_t> file = compressMovie(fileStream.data);
        fileStream = BitStream{};
        fileStream.data = std::move(file);
    }
    return result;
}

}  // namespace stagefit
