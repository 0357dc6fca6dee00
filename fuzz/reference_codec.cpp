/*
 * Makes compressed movies with zlib and liblzma and opens them in two ways. Both writers copy the
 * 8 header bytes under a new signature and compress what follows. openCompressed is strict: it
 * decodes in one call into a buffer of FileLength bytes and throws when the stream does not fit
 * exactly. readCompressed is tolerant: it checks the header, then lets inflateFile or unlzmaFile
 * decode step by step and report bad data as an empty optional, so a std::runtime_error from there
 * means the decoder could not be set up.
 */
#include "reference_codec.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace fuzzref {

namespace {

// Little-endian, so 01 02 00 00 reads as 513. at() throws std::out_of_range when fewer than four
// bytes are left.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return b.at(at) | std::uint32_t{b.at(at + 1)} << 8 | std::uint32_t{b.at(at + 2)} << 16 |
           std::uint32_t{b.at(at + 3)} << 24;
}

void putU32(Bytes& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

Bytes withSignature(const Bytes& movie, char first) {
    Bytes header(movie.begin(), movie.begin() + 8);
    header[0] = static_cast<std::uint8_t>(first);
    header[1] = 'W';
    header[2] = 'S';
    return header;
}

constexpr std::uint32_t kLargestMovie = 0x7FFFFFFF;
// Output grows by 64 KiB a step, so a header that claims a huge FileLength costs memory only as
// data really decodes.
constexpr std::size_t kStep = std::size_t{1} << 16;
// zlib and liblzma are given at most this much input at a time.
constexpr std::size_t kMostInput = std::size_t{1} << 30;

// One byte of LZMA data decodes to a few thousand bytes at most (a repeated
// match of 273 bytes costs a fraction of a bit once its probabilities have
// settled); a dictionary larger than this many times the data is never
// filled, and it caps what a hostile header makes liblzma allocate.
constexpr std::uint64_t kLzmaExpansionBound = 65536;

std::optional<Opened> inflateFile(const Bytes& file, std::size_t body) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
    Bytes movie(file.begin(), file.begin() + 8);
    std::size_t taken = 0;
    int status = Z_OK;
    // Room for one byte past the body tells a stream that goes on.
    while (status == Z_OK && movie.size() - 8 <= body) {
        const std::size_t made = movie.size();
        // With a body of 10 the first round gives min(65536, 11) = 11 bytes of room. A stream of
        // ten ends inside it; a longer one fills it, which stops the loop with a size that the
        // last check refuses.
        movie.resize(made + std::min(kStep, body + 1 - (made - 8)));
        const std::size_t give = std::min(file.size() - 8 - taken, kMostInput);
        z.next_in = const_cast<Bytef*>(file.data() + 8 + taken);
        z.avail_in = static_cast<uInt>(give);
        z.next_out = movie.data() + made;
        z.avail_out = static_cast<uInt>(movie.size() - made);
        status = inflate(&z, Z_NO_FLUSH);
        taken += give - z.avail_in;
        movie.resize(movie.size() - z.avail_out);
        // A round that neither took input nor made output would repeat for ever, so it counts as a
        // truncated stream.
        if (status == Z_OK && movie.size() == made && z.avail_in == give) status = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    // Z_STREAM_END also means that zlib's checksum matched; the size test catches a stream that
    // ends before FileLength is reached.
    if (status != Z_STREAM_END || movie.size() - 8 != body) return std::nullopt;
    return Opened{std::move(movie), file.size() - 8 - taken};
}

std::optional<Opened> unlzmaFile(const Bytes& file, std::size_t body) {
    if (file.size() < 17) return std::nullopt;
    const std::uint32_t dataLength = u32At(file, 8);
    if (dataLength > file.size() - 17) return std::nullopt;
    const std::uint8_t properties = file[12];
    if (properties >= 9 * 5 * 5) return std::nullopt;
    lzma_options_lzma options{};
    // The byte packs (pb * 5 + lp) * 9 + lc. For 93 that gives lc 93 % 9 = 3, lp 10 % 5 = 0 and pb
    // 93 / 45 = 2.
    options.lc = properties % 9u;
    options.lp = properties / 9u % 5u;
    options.pb = properties / 45u;
    // liblzma takes no larger sum. Testing it here makes such a file a plain refusal instead of
    // the exception thrown below.
    if (options.lc + options.lp > 4) return std::nullopt;
    // A dictionary larger than the movie, or than the data can fill, holds
    // the same bytes as the one declared.
    const std::uint64_t filled = std::min<std::uint64_t>(body, dataLength * kLzmaExpansionBound);
    // With a body of 1000000 and 10 bytes of data, a declared 1 GiB is cut to 10 * 65536 = 655360.
    options.dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(u32At(file, 13), std::max<std::uint64_t>(filled, 4096)));
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // Giving the size while allowing the marker lets streams with and without one both finish with
    // LZMA_STREAM_END.
    lzma_set_ext_size(options, body);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&z, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_decoder failed");
    Bytes movie(file.begin(), file.begin() + 8);
    std::size_t taken = 0;
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK) {
        const std::size_t made = movie.size();
        movie.resize(made + kStep);
        // Counted from dataLength, not the file's size, so the decoder is not fed bytes past the
        // compressed length.
        const std::size_t give = std::min<std::size_t>(dataLength - taken, kMostInput);
        z.next_in = file.data() + 17 + taken;
        z.avail_in = give;
        z.next_out = movie.data() + made;
        z.avail_out = kStep;
        status = lzma_code(&z, LZMA_FINISH);
        taken += give - z.avail_in;
        movie.resize(movie.size() - z.avail_out);
        if (status == LZMA_OK && movie.size() == made && z.avail_in == give) status = LZMA_BUF_ERROR;
    }
    lzma_end(&z);
    if (status != LZMA_STREAM_END || movie.size() - 8 != body) return std::nullopt;
    // Counts what is left inside the compressed length as well as what follows it: 100 bytes with
    // a length of 60, of which 50 were used, leave 10 + 23 = 33.
    return Opened{std::move(movie), file.size() - 17 - taken};
}

}  // namespace

Bytes cwsFile(const Bytes& movie, int level) {
    Bytes out = withSignature(movie, 'C');
    uLongf length = compressBound(static_cast<uLong>(movie.size()));
    Bytes packed(length);
    if (compress2(packed.data(), &length, movie.data() + 8, static_cast<uLong>(movie.size() - 8),
                  level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.insert(out.end(), packed.begin(), packed.begin() + static_cast<long>(length));
    return out;
}

Bytes zwsFile(const Bytes& movie, bool endMarker, std::uint32_t dictionary, std::uint32_t preset) {
    lzma_options_lzma options{};
    // The preset fills every option, so the dictionary must be set after it. The fixed property
    // byte below relies on the preset keeping lc 3, lp 0 and pb 2.
    lzma_lzma_preset(&options, preset);
    options.dict_size = dictionary;
    options.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed(movie.size() * 2 + 4096);
    std::size_t length = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, movie.data() + 8, movie.size() - 8, packed.data(),
                               &length, packed.size()) != LZMA_OK)
        throw std::runtime_error("lzma_raw_buffer_encode failed");
    Bytes out = withSignature(movie, 'Z');
    putU32(out, static_cast<std::uint32_t>(length));
    out.push_back(0x5D);  // lc 3, lp 0, pb 2
    putU32(out, dictionary);
    out.insert(out.end(), packed.begin(), packed.begin() + static_cast<long>(length));
    return out;
}

Bytes openCompressed(const Bytes& file) {
    const std::uint32_t fileLength = u32At(file, 4);
    Bytes movie(file.begin(), file.begin() + 8);
    movie.resize(fileLength);
    std::size_t decoded = 0;
    if (file.at(0) == 'C') {
        uLongf length = fileLength - 8;
        uLong taken = static_cast<uLong>(file.size() - 8);
        // uncompress2 sets `taken` to the input it used, so bytes after the stream show up as a
        // difference.
        if (uncompress2(movie.data() + 8, &length, file.data() + 8, &taken) != Z_OK ||
            taken != file.size() - 8)
            throw std::runtime_error("not one whole zlib stream");
        decoded = length;
    } else if (file.at(0) == 'Z') {
        const std::uint32_t dataLength = u32At(file, 8);
        if (dataLength != file.size() - 17) throw std::runtime_error("compressed length is wrong");
        lzma_options_lzma options{};
        options.lc = file.at(12) % 9u;
        options.lp = file.at(12) / 9u % 5u;
        options.pb = file.at(12) / 45u;
        options.dict_size = u32At(file, 13);
        // The plain LZMA1 filter is told no size, unlike the one in unlzmaFile, so a missing end
        // marker cannot pass.
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_raw_decoder(&z, filters) != LZMA_OK) throw std::runtime_error("bad properties");
        z.next_in = file.data() + 17;
        z.avail_in = dataLength;
        z.next_out = movie.data() + 8;
        z.avail_out = fileLength - 8;
        // Without a known size the decoder ends only on the end marker.
        const lzma_ret status = lzma_code(&z, LZMA_FINISH);
        decoded = z.total_out;
        // The verdict is taken before lzma_end and the throw comes after it, so the decoder is
        // freed on failure too.
        const bool whole = status == LZMA_STREAM_END && z.avail_in == 0;
        lzma_end(&z);
        if (!whole) throw std::runtime_error("not one LZMA stream ending with its end marker");
    } else {
        throw std::runtime_error("not a compressed signature");
    }
    // The buffer already has FileLength bytes, so a short stream would otherwise pass with a tail
    // of zeros.
    if (decoded != fileLength - 8u) throw std::runtime_error("size differs from FileLength");
    return movie;
}

std::optional<Opened> readCompressed(const Bytes& file) {
    if (file.size() < 8 || file[1] != 'W' || file[2] != 'S' || (file[0] != 'C' && file[0] != 'Z'))
        return std::nullopt;
    const std::uint32_t fileLength = u32At(file, 4);
    // Below 8 the subtraction in the next line would wrap round; exactly 8 is allowed and means an
    // empty body.
    if (fileLength < 8 || fileLength > kLargestMovie) return std::nullopt;
    return file[0] == 'C' ? inflateFile(file, fileLength - 8u) : unlzmaFile(file, fileLength - 8u);
}

}  // namespace fuzzref
