// Synthetic uncompressed SWF movies for the benchmarks: a given size, the
// same bytes for the same seed.
#pragma once

#include <cstdint>
#include <vector>

namespace stagefit::bench {

struct MovieStats {
    std::uint64_t tags = 0;        // End included
    std::uint64_t shapes = 0;      // DefineShape3
    std::uint64_t showFrames = 0;
    std::uint64_t smallLong = 0;   // bodies under 63 bytes stored in long form
};

// A movie of exactly `size` bytes (at least 64): an FWS header whose frame
// rectangle is stored with 15-bit fields, then tags whose body sizes follow
// an exponential distribution with a mean of 4 KiB. About 10% are
// DefineShape3 with bounds stored at widths from 8 to 19 bits, 5% ShowFrame,
// 5% small tags stored in long form and the rest other codes with canonical
// headers; the last tag before the End tag pads the movie to `size`.
std::vector<std::uint8_t> generateMovie(std::uint64_t size, std::uint64_t seed,
                                        MovieStats* stats = nullptr);

// A movie of `tags` empty tags (at least 1): ShowFrame after ShowFrame, then
// an End; its trace is a line per two bytes of movie.
std::vector<std::uint8_t> generateEmptyTagsMovie(std::uint64_t tags);

}  // namespace stagefit::bench
