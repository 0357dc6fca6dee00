// The SWF container: an 8-byte header (Signature, Version, FileLength) that
// is always stored plainly, then the rest of the movie, stored as it is
// ("FWS"), as a zlib stream ("CWS") or as raw LZMA data ("ZWS"). FileLength
// is the size of the whole uncompressed movie, header included, whatever the
// container.
//
// ZWS layout, as real movies have it:
//   0  3  "ZWS"
//   3  1  Version
//   4  4  FileLength (uncompressed movie, header included)
//   8  4  length of the LZMA data that follows the properties (not counting
//         the 5 property bytes, so the file's size minus 17)
//  12  5  LZMA properties: the lc/lp/pb byte, then the dictionary size (32-bit)
//  17  -  LZMA1 data, ending with an end-of-payload marker
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace stagefit {

enum class Compression { none, zlib, lzma };

// A compressed stream that cannot be decoded into the movie its header
// describes (corrupt, cut short, or not as long as FileLength says), or a
// movie that cannot be compressed. The message says what and where.
struct CompressionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kSwfHeaderBytes = 8;
// "ZWS" files: the header, the compressed length and the LZMA properties.
inline constexpr std::size_t kZwsHeaderBytes = 17;

// zlib for "CWS", LZMA for "ZWS", none for every other signature (and for
// data of fewer than 3 bytes).
Compression compressionOf(const std::vector<std::uint8_t>& file);

// "zlib" or "LZMA" (an empty string for none), for messages.
const char* compressionName(Compression compression);

struct DecompressedMovie {
    // The uncompressed movie: the file's 8 header bytes as they were (the
    // signature still names the compression) and the decoded rest.
    std::vector<std::uint8_t> movie;
    // Bytes of the file after the end of the compressed stream, not part of
    // the movie.
    std::size_t bytesAfterStream = 0;
};

// Decodes a file whose signature names a compression; a file with any other
// signature comes back as it is. The stream must decode to exactly the
// FileLength the header gives, which must lie between 8 bytes and 2 GiB
// (exclusive). Memory grows with the data actually decoded, never with what
// FileLength or the LZMA dictionary size merely claim. Throws
// CompressionError when the file is shorter than its header, when the stream
// is corrupt or cut short, when it decodes to more or fewer bytes than
// FileLength says, and when a ZWS header's properties are invalid or its
// compressed length runs past the end of the file.
DecompressedMovie decompressMovie(const std::vector<std::uint8_t>& file);

// The mirror of decompressMovie: keeps the movie's first 8 bytes (so its
// FileLength must already be right) and compresses the rest as its signature
// says; any other signature gives the movie back as it is. A zlib stream made
// by libdeflate at level 9, and LZMA1 with preset 6 (lc 3, lp 0, pb 2, 8 MiB
// dictionary) and an end marker, so that the same movie always gives the same
// bytes with the same libdeflate and liblzma. Throws CompressionError when the movie is shorter than
// its header or the library fails, and std::bad_alloc when memory runs out.
std::vector<std::uint8_t> compressMovie(const std::vector<std::uint8_t>& movie);

}  // namespace stagefit
