/*
 * Builds uncompressed SWF movies in memory, either a random mix of tags or a run of empty ones.
 * Both generators lay down the same 21-byte header with packRect, then append tags through Writer,
 * which grows the output vector. In the random movie one Random supplies the tag choices, sizes
 * and body bytes in turn, so adding, dropping or reordering a draw changes everything after it for
 * a given seed. Header fields known only at the end are patched in place.
 */
#include "movie_gen.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "movie/tag_format.h"

namespace stagefit::bench {

namespace {

// splitmix64: small, fast and the same on every platform, unlike the
// standard distributions.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and
    // below 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Inverse transform of a uniform draw: with mean 4096, unit() = 0.5 gives 4096 * 0.6931, cut
    // to 2839. As unit() stays below 1, the logarithm is finite.
    std::uint64_t exponential(double mean) {
        return static_cast<std::uint64_t>(-mean * std::log1p(-unit()));
    }
    void fill(std::uint8_t* p, std::size_t n) {
        while (n >= 8) {
            const std::uint64_t v = next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        // This draw is made even when no bytes are left, so fill(p, 0) also advances the state.
        const std::uint64_t v = next();
        std::memcpy(p, &v, n);
    }
};

// MSB-first bit packing into zeroed bytes.
struct BitPacker {
    std::uint8_t* out;
    std::size_t bit = 0;
    // Only sets bits, so the target must be zeroed first. The position carries over between calls,
    // and fields follow each other without alignment.
    void put(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i, ++bit)
            if ((value >> i) & 1u) out[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
};

// Five bits for the width and four fields, rounded up to whole bytes: 15 bits give (5 + 60 + 7) /
// 8 = 9.
constexpr std::size_t rectBytes(int nbits) { return (5 + 4 * static_cast<std::size_t>(nbits) + 7) / 8; }

// The fields go in the order xmin, xmax, ymin, ymax. Bits of a value above nbits are dropped.
void packRect(std::uint8_t* out, int nbits, const std::uint32_t (&fields)[4]) {
    std::memset(out, 0, rectBytes(nbits));
    BitPacker packer{out};
    packer.put(static_cast<std::uint32_t>(nbits), 5);
    for (std::uint32_t f : fields) packer.put(f, nbits);
}

// Codes of tags that stagefit passes through: shapes of other kinds, bitmaps,
// sounds, sprites, fonts, text, actions, metadata.
constexpr std::int32_t kOtherCodes[] = {2,  4,  6,  9,  10, 11, 12, 13, 14, 20, 21, 22, 26, 28, 34,
                                        35, 36, 37, 39, 43, 45, 56, 69, 76, 77, 82, 83, 86, 87, 88};

// The pointer tag() returns is good only until the next call, which may move the vector's storage.
// A short-form length must stay below the long-form marker, or it would spill into the code bits.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    // Appends a header for `code` and `length` and returns where the body goes.
    std::uint8_t* tag(std::int32_t code, std::size_t length, bool longForm) {
        const std::size_t at = out_.size();
        out_.resize(at + (longForm ? kLongHeaderBytes : kShortHeaderBytes) + length);
        std::uint8_t* p = out_.data() + at;
        // The code sits above the low six bits: code 1 with length 0 gives 64, stored as 40 00.
        const auto value = static_cast<std::uint32_t>(code) * 64 +
                           (longForm ? kLongFormMarker : static_cast<std::uint32_t>(length));
        p[0] = static_cast<std::uint8_t>(value);
        p[1] = static_cast<std::uint8_t>(value >> 8);
        if (!longForm) return p + 2;
        for (int k = 0; k < 4; ++k) p[2 + k] = static_cast<std::uint8_t>(length >> (8 * k));
        return p + 6;
    }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace

// The loop leaves room for one more long-form header after each tag. The padding tag and End then
// bring the movie to exactly size bytes.
std::vector<std::uint8_t> generateMovie(std::uint64_t size, std::uint64_t seed, MovieStats* stats) {
    if (size < 64 || size > UINT32_MAX) throw std::invalid_argument("movie size out of range");
    Random rng{seed};
    MovieStats counts;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    out.resize(8 + rectBytes(15) + 4);
    std::memcpy(out.data(), "FWS\x0A", 4);
    for (int k = 0; k < 4; ++k) out[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (8 * k));
    packRect(out.data() + 8, 15, {0, 11000, 0, 8000});
    const std::size_t rateAt = 8 + rectBytes(15);
    out[rateAt + 1] = 24;  // 24.0 frames per second, 8.8 fixed point

    Writer writer(out);
    const std::uint64_t tagsEnd = size - 2;  // the End tag closes the movie
    for (;;) {
        const std::uint64_t roll = rng.below(100);
        // Drawn for every tag, even where a branch below replaces the code.
        std::int32_t code = kOtherCodes[rng.below(std::size(kOtherCodes))];
        std::size_t length = 0;
        bool longForm = false;
        int nbits = 0;
        if (roll < 10) {
            code = kDefineShape3;
            nbits = 8 + static_cast<int>(rng.below(12));
            // The body must at least hold the 2-byte id and the bounds, so a smaller draw is
            // raised to that.
            length = static_cast<std::size_t>(
                std::max<std::uint64_t>(rng.exponential(4096.0), 2 + rectBytes(nbits)));
            longForm = usesLongForm(code, length);
        } else if (roll < 15) {
            code = 1;
        } else if (roll < 20) {
            length = static_cast<std::size_t>(rng.below(kMaxShortBody + 1));
            longForm = true;
        } else {
            length = static_cast<std::size_t>(rng.exponential(4096.0));
            longForm = usesLongForm(code, length);
        }
        // For size 64 the first room is 62 - 21 = 41, so a tag of up to 35 bytes fits and leaves 6
        // for the padding header.
        const std::uint64_t bytes = (longForm ? kLongHeaderBytes : kShortHeaderBytes) + length;
        const std::uint64_t room = tagsEnd - out.size();
        // Stop while the rest still takes a long-form tag to pad it.
        if (bytes + kLongHeaderBytes > room) break;
        std::uint8_t* body = writer.tag(code, length, longForm);
        ++counts.tags;
        if (code == kDefineShape3) {
            ++counts.shapes;
            const std::uint32_t limit = 1u << nbits;
            // The id is the low 16 bits of the running count, which starts at 1.
            body[0] = static_cast<std::uint8_t>(counts.shapes);
            body[1] = static_cast<std::uint8_t>(counts.shapes >> 8);
            // A braced list is evaluated left to right, so the four draws have a fixed order.
            // Function arguments would not promise that.
            const std::uint32_t fields[4] = {
                static_cast<std::uint32_t>(rng.below(limit)), static_cast<std::uint32_t>(rng.below(limit)),
                static_cast<std::uint32_t>(rng.below(limit)), static_cast<std::uint32_t>(rng.below(limit))};
            packRect(body + 2, nbits, fields);
            const std::size_t used = 2 + rectBytes(nbits);
            rng.fill(body + used, length - used);
        } else {
            if (code == 1) ++counts.showFrames;
            // Counts only headers that could have been short; codes that require the long form are
            // left out.
            if (longForm && length <= kMaxShortBody && !alwaysLongForm(code)) ++counts.smallLong;
            rng.fill(body, length);
        }
    }
    // Cannot go below zero, since the loop stops before a tag would eat into this header's room.
    const std::size_t padding = static_cast<std::size_t>(tagsEnd - out.size()) - kLongHeaderBytes;
    rng.fill(writer.tag(77, padding, true), padding);  // Metadata
    ++counts.tags;
    if (padding <= kMaxShortBody) ++counts.smallLong;
    writer.tag(0, 0, false);
    ++counts.tags;

    // The count is known only now and its field has 16 bits, so larger counts are stored as 65535.
    const auto frames = static_cast<std::uint16_t>(std::min<std::uint64_t>(counts.showFrames, 0xFFFF));
    out[rateAt + 2] = static_cast<std::uint8_t>(frames);
    out[rateAt + 3] = static_cast<std::uint8_t>(frames >> 8);
    if (stats != nullptr) *stats = counts;
    return out;
}

std::vector<std::uint8_t> generateEmptyTagsMovie(std::uint64_t tags) {
    // The limit keeps the whole size, 21 + 2 * tags, within the 32-bit length field.
    if (tags < 1 || tags > (UINT32_MAX - 64) / 2) throw std::invalid_argument("tag count out of range");
    std::vector<std::uint8_t> out(8 + rectBytes(15) + 4);
    std::memcpy(out.data(), "FWS\x0A", 4);
    packRect(out.data() + 8, 15, {0, 11000, 0, 8000});
    const std::size_t rateAt = 8 + rectBytes(15);
    out[rateAt + 1] = 24;
    out[rateAt + 2] = 0xFF;
    out[rateAt + 3] = 0xFF;
    Writer writer(out);
    // Starts at 1 because End is one of the tags; a count of 1 gives End alone.
    for (std::uint64_t i = 1; i < tags; ++i) writer.tag(1, 0, false);
    writer.tag(0, 0, false);
    // Read after the last tag is added: 1,048,576 tags make 2,097,173 bytes.
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int k = 0; k < 4; ++k) out[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (8 * k));
    return out;
}

}  // namespace stagefit::bench
