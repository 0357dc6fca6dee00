// A second SWF reader and writer, written apart from src/ so that the fuzz
// checks judge the library by the file format itself rather than by its own
// code. It reads bits one at a time and never throws: malformed data gives an
// empty optional.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fuzzref {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kDefineShape3 = 32;

// A RECT: Nbits (5 bits), then four Nbits-wide fields, most significant bit
// first, padded to a byte. `fields` holds the raw bits (xmin, xmax, ymin,
// ymax); `bytes` is how many bytes the rectangle takes.
struct Rect {
    int nbits = 0;
    std::array<std::uint32_t, 4> fields{};
    std::size_t bytes = 0;
};

// Bit `index` of `data`, counting from the top bit of byte 0.
bool bitAt(const Bytes& data, std::size_t index);

// The low `n` bits (n <= 32) starting at bit `index`, or nothing when they
// run past the data.
std::optional<std::uint32_t> bitsAt(const Bytes& data, std::size_t index, int n);

// The RECT starting at byte `at`, or nothing when the data ends inside it.
std::optional<Rect> rectAt(const Bytes& data, std::size_t at);

// A RECT with `nbits`-wide fields holding the low `nbits` bits of each value.
Bytes packRect(int nbits, const std::array<std::uint32_t, 4>& fields);

struct Tag {
    int code = 0;
    bool longForm = false;  // stored with the 6-byte record header
    Bytes body;
};

struct Movie {
    Rect frame;
    std::uint32_t fileLength = 0;
    std::array<std::uint8_t, 4> rateAndCount{};
    std::vector<Tag> tags;
};

// An uncompressed movie taken apart: the 8-byte header, the frame rectangle,
// the frame rate and count, then tags up to the very end of the data (End
// does not stop the walk). Nothing when any part runs past the data.
std::optional<Movie> parseMovie(const Bytes& data);

// Bitmap and streaming-sound tags, which the player accepts only with the
// long record header.
bool keepsLongForm(int code);

// The record header (short or long form) followed by the body.
Bytes tagBytes(int code, const Bytes& body, bool longForm);

// Signature and version, FileLength (the movie's size unless `fileLength` is
// given), the rectangle bytes, the frame rate and count, then the tags.
Bytes movieBytes(std::string_view signatureAndVersion, const Bytes& rect,
                 const std::vector<Bytes>& tags, std::optional<std::uint32_t> fileLength = {});

std::uint32_t le32(const Bytes& data, std::size_t at);

}  // namespace fuzzref
