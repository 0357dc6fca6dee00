/*
 * Checks a movie's signature, reads the fixed fields at its start, and turns out-of-range tag
 * reads into exceptions whose messages give offsets and sizes. The header reader leaves the stream
 * just past the frame count, where the tags begin. The tag failure functions never return: each
 * ends in a throw.
 */
#include "movie/movie.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bitstream/bit_stream.h"
#include "bitstream/wording.h"

namespace stagefit {

void requireSignatureStart(const std::uint8_t* first, std::size_t n) {
    // Fewer than 3 bytes are compared as a prefix: "CW" passes because "CWS" starts with it, and
    // with n = 0 the first comparison already matches.
    n = std::min<std::size_t>(n, 3);
    static constexpr const char* kSignatures[] = {"FWS", "CWS", "ZWS", "GFX"};
    for (const char* signature : kSignatures)
        if (std::memcmp(first, signature, n) == 0) return;
    std::string shown;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = first[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            // Holds a backslash, "x", two hex digits and the terminating null: byte 0x0A becomes
            // \x0A.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    throw NotAMovie("not an SWF movie: it starts with \"" + shown + "\"");
}

void requireSignature(const std::uint8_t* first, std::size_t n) {
    if (n >= 3) requireSignatureStart(first, 3);
}

MovieHeader readMovieHeader(BitStream& head, std::int64_t movieSize) {
    // Guarantees a byte at offset 8, which the error message below reads again.
    if (movieSize <= kFrameRectOffset)
        throw OutOfRange("file is " + countOfBytes(movieSize) + ", too short for an SWF header");
    MovieHeader header;
    head.pos = kFrameRectOffset;
    head.bitsLeft = 0;
    try {
        header.frameSize = readRect(head);
    } catch (const OutOfRange&) {
        throw OutOfRange("data ends inside the frame rectangle at offset 8 (" +
                         std::to_string(head.data[kFrameRectOffset] >> 3) + "-bit fields, file is " +
                         countOfBytes(movieSize) + ")");
    }
    // The rectangle's first 5 bits give the width of its four fields: 0x78 >> 3 = 15.
    header.frameSizeBits = head.data[kFrameRectOffset] >> 3;
    requireRange(head.pos, 4, movieSize, "frame rate and frame count");
    header.frameRateAndCount = head.readU32At(head.pos);
    head.pos += 4;
    return header;
}

void failTagHeader(std::int64_t at, std::int64_t size) {
    requireRange(at, static_cast<std::int64_t>(kShortHeaderBytes), size, "tag header");
    // Reached only if requireRange finds that the header fits after all, so a caller's mistaken
    // report still throws.
    throw std::logic_error("tag header reported in range");
}

void failLongLength(std::int64_t at, std::int64_t size, std::int32_t code) {
    requireRange(at + static_cast<std::int64_t>(kShortHeaderBytes), 4, size,
                 ("long-form length of tag " + std::to_string(code)).c_str());
    throw std::logic_error("long-form length reported in range");
}

void failTagBody(const TagHeader& tag, std::int64_t remain) {
    throw OutOfRange("tag " + std::to_string(tag.code) + " at offset " + std::to_string(tag.offset) +
                     " declares " + sizedText(tag.length) + " body but only " +
                     std::to_string(remain) + (remain == 1 ? " byte remains" : " bytes remain"));
}

}  // namespace stagefit
