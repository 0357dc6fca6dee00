/*
 * Reads and builds movie bytes in the plainest way, one bit or byte at a time, as a yardstick for
 * other code. Reading goes from single bits to fields, to the rectangle and then to the whole
 * movie, and data that ends too early gives nullopt. Building goes the other way: packed
 * rectangles and tags are made separately and then joined behind a header. The two smallest
 * readers, for one bit and for a 32-bit word, check no range, so their callers must do so first.
 */
#include "reference.h"

namespace fuzzref {

bool bitAt(const Bytes& data, std::size_t index) {
    // Index 10 is byte 1 shifted right by 5.
    return (data[index / 8] >> (7 - index % 8)) & 1u;
}

std::optional<std::uint32_t> bitsAt(const Bytes& data, std::size_t index, int n) {
    // index is tested before the subtraction, which would otherwise wrap. A width of 0 gives 0
    // even at the very end; above 32 the last 32 bits remain.
    if (n < 0 || index > data.size() * 8 || static_cast<std::size_t>(n) > data.size() * 8 - index)
        return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = static_cast<std::uint32_t>(value << 1) |
                (bitAt(data, index + static_cast<std::size_t>(i)) ? 1u : 0u);
    return value;
}

std::optional<Rect> rectAt(const Bytes& data, std::size_t at) {
    if (at >= data.size()) return std::nullopt;
    Rect rect;
    rect.nbits = data[at] >> 3;
    // The top 5 bits give the width of the four fields that follow. A first byte of 0x78 means 15
    // bits each: 5 + 60 = 65 bits, so 9 bytes with padding.
    const std::size_t bits = 5 + 4 * static_cast<std::size_t>(rect.nbits);
    rect.bytes = (bits + 7) / 8;
    if (rect.bytes > data.size() - at) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        rect.fields[i] =
            *bitsAt(data, at * 8 + 5 + i * static_cast<std::size_t>(rect.nbits), rect.nbits);
    return rect;
}

Bytes packRect(int nbits, const std::array<std::uint32_t, 4>& fields) {
    const std::size_t bits = 5 + 4 * static_cast<std::size_t>(nbits);
    // Starts zeroed because put sets only one bits, which also leaves the padding zero. nbits must
    // be 0 to 31 to fit its 5 bits.
    Bytes out((bits + 7) / 8, 0);
    std::size_t at = 0;
    const auto put = [&](std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i, ++at)
            if ((value >> i) & 1u)
                out[at / 8] = static_cast<std::uint8_t>(out[at / 8] | 0x80u >> (at % 8));
    };
    put(static_cast<std::uint32_t>(nbits), 5);
    for (std::uint32_t field : fields) put(field, nbits);
    return out;
}

std::uint32_t le32(const Bytes& data, std::size_t at) {
    return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
           std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
}

std::optional<Movie> parseMovie(const Bytes& data) {
    Movie movie;
    const auto frame = rectAt(data, 8);
    if (!frame) return std::nullopt;
    movie.frame = *frame;
    // A rectangle found at byte 8 proves that bytes 4 to 7 exist. The stated length is kept as
    // read, not compared with the data.
    movie.fileLength = le32(data, 4);
    std::size_t at = 8 + frame->bytes;
    if (data.size() - at < 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) movie.rateAndCount[i] = data[at + i];
    at += 4;
    while (at < data.size()) {
        if (data.size() - at < 2) return std::nullopt;
        // The low 6 bits are the length and the rest the code: bytes 43 02 make 0x0243, code 9
        // with 3 bytes. A length of 0x3F means that a 32-bit one follows.
        const unsigned codeAndLength = data[at] | unsigned{data[at + 1]} << 8;
        at += 2;
        Tag tag;
        tag.code = static_cast<int>(codeAndLength >> 6);
        std::uint64_t length = codeAndLength & 0x3Fu;
        if (length == 0x3F) {
            if (data.size() - at < 4) return std::nullopt;
            length = le32(data, at);
            at += 4;
            tag.longForm = true;
        }
        // Keeps at from passing the end, on which the subtractions in this loop rely.
        if (length > data.size() - at) return std::nullopt;
        tag.body.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        movie.tags.push_back(std::move(tag));
    }
    return movie;
}

bool keepsLongForm(int code) {
    for (int always : {6, 19, 20, 21, 35, 36, 90})
        if (code == always) return true;
    return false;
}

Bytes tagBytes(int code, const Bytes& body, bool longForm) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // The short form needs a body under 63 bytes: 63 is the long-form mark, and more would spill
    // into the code bits.
    const auto header = static_cast<std::uint32_t>(code) << 6 | (longForm ? 0x3Fu : n);
    Bytes out{static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8)};
    if (longForm)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes movieBytes(std::string_view signatureAndVersion, const Bytes& rect,
                 const std::vector<Bytes>& tags, std::optional<std::uint32_t> fileLength) {
    Bytes out(signatureAndVersion.begin(), signatureAndVersion.end());
    // Cuts or zero-pads the signature to 4 bytes, so the length field always starts at byte 4.
    out.resize(4, 0);
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), rect.begin(), rect.end());
    const Bytes rateAndCount{0x00, 0x18, 0x01, 0x00};
    out.insert(out.end(), rateAndCount.begin(), rateAndCount.end());
    for (const Bytes& tag : tags) out.insert(out.end(), tag.begin(), tag.end());
    // Filled in last, when the size is known; a given fileLength is stored even if it differs from
    // that size.
    const std::uint32_t length = fileLength.value_or(static_cast<std::uint32_t>(out.size()));
    for (std::size_t k = 0; k < 4; ++k) out[4 + k] = static_cast<std::uint8_t>(length >> (8 * k));
    return out;
}

}  // namespace fuzzref
