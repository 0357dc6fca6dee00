// Compressed SWF files made and opened with zlib and liblzma called
// directly, written apart from src/ so that the tests and the fuzz checks
// judge the library's compression code by the container format rather than
// by its own code. Every file keeps the movie's 8 header bytes (version and
// FileLength as they are) with the signature "CWS" or "ZWS".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fuzzref {

using Bytes = std::vector<std::uint8_t>;

// A "CWS" file: zlib at `level` over everything after byte 8.
Bytes cwsFile(const Bytes& movie, int level = 6);

// A "ZWS" file: the LZMA data's length, the 5 property bytes (lc 3, lp 0,
// pb 2, `dictionary`), then raw LZMA1 data made at `preset`, with or
// without its end marker.
Bytes zwsFile(const Bytes& movie, bool endMarker = true, std::uint32_t dictionary = 1u << 16, std::uint32_t preset = 6);

// The movie inside a CWS or ZWS file as a writer of such files must leave
// it, its 8 header bytes as they are. A ZWS file must hold exactly one LZMA
// stream that ends with its end marker at the end of the compressed length,
// which must reach the end of the file; a CWS file exactly one zlib stream.
// Throws std::runtime_error otherwise, or when the size differs from
// FileLength.
Bytes openCompressed(const Bytes& file);

// What a reader of CWS and ZWS files accepts, more than a writer may make:
// FileLength from 8 bytes to 2 GiB (exclusive); a zlib stream at offset 8,
// or for ZWS a compressed length that does not run past the file, valid
// properties (lc + lp at most 4, as liblzma has it) and LZMA1 data within
// that length, with or without an end marker; the stream decodes to exactly
// FileLength's movie, and bytes after it are left over. Nothing for any
// other file, or another signature.
struct Opened {
    Bytes movie;  // the file's 8 header bytes, then the decoded rest
    std::size_t bytesAfterStream = 0;
};
std::optional<Opened> readCompressed(const Bytes& file);

}  // namespace fuzzref
