// stagefit_genmovie [--cws|--zws] SIZE_MIB SEED OUT: writes a synthetic
// movie of SIZE_MIB MiB to OUT and prints how many tags of each kind it
// holds.
// stagefit_genmovie [--cws|--zws] --zeros BYTES OUT: a movie of exactly BYTES
// bytes (at most 2^31 - 1) that is one DefineBinaryData body of zeros, made
// as it is written.
// stagefit_genmovie --empty-tags COUNT OUT: a movie of COUNT empty tags.
//
// With --cws the file is compressed with zlib at level 6, with --zws with
// LZMA preset 6 (an 8 MiB dictionary and an end marker), as other tools
// make them; both stream, so no movie is held compressed.
#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "movie_gen.h"

namespace {

// Writes a movie to a file as its container says: the 8 header bytes as
// they are, then the rest stored, or compressed as it comes.
class MovieWriter {
public:
    MovieWriter(const char* name, char container) : container_(container) {
        file_ = std::fopen(name, "wb");
        if (file_ == nullptr) fail(name);
        if (container_ == 'C' && deflateInit(&zlib_, 6) != Z_OK) throw std::runtime_error("deflateInit");
        if (container_ == 'Z') {
            lzma_options_lzma options{};
            lzma_lzma_preset(&options, 6);
            const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
            if (lzma_raw_encoder(&lzma_, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
            std::memcpy(properties_, "\x5D", 1);
            for (int k = 0; k < 4; ++k) properties_[1 + k] = static_cast<std::uint8_t>(options.dict_size >> (8 * k));
        }
    }
    ~MovieWriter() {
        if (file_ != nullptr) std::fclose(file_);
        if (container_ == 'C') deflateEnd(&zlib_);
        lzma_end(&lzma_);
    }

    void write(const std::uint8_t* data, std::size_t n) {
        while (n > 0 && written_ < 8) {
            std::uint8_t b = *data++;
            --n;
            if (written_ < 3 && container_ != 'F') b = static_cast<std::uint8_t>(written_ == 0 ? container_ : b);
            put(&b, 1);
            if (++written_ == 8 && container_ == 'Z') {
                const std::uint8_t length[4] = {};
                put(length, 4);
                put(properties_, 5);
            }
        }
        if (n == 0) return;
        if (container_ == 'F') return put(data, n);
        code(data, n, false);
    }

    void finish(const char* name) {
        if (container_ != 'F') code(nullptr, 0, true);
        if (container_ == 'Z') {
            const std::uint64_t length = lzma_.total_out;
            std::uint8_t field[4];
            for (int k = 0; k < 4; ++k) field[k] = static_cast<std::uint8_t>(length >> (8 * k));
            if (std::fseek(file_, 8, SEEK_SET) != 0) fail(name);
            put(field, 4);
        }
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (closed != 0) fail(name);
    }

private:
    [[noreturn]] static void fail(const char* name) {
        std::perror(name);
        std::exit(2);
    }
    void put(const std::uint8_t* data, std::size_t n) {
        if (n > 0 && std::fwrite(data, 1, n, file_) != n) fail("write");
    }
    void code(const std::uint8_t* data, std::size_t n, bool last) {
        std::uint8_t out[1 << 16];
        if (container_ == 'C') {
            zlib_.next_in = const_cast<Bytef*>(data);
            zlib_.avail_in = static_cast<uInt>(n);
            int status = Z_OK;
            do {
                zlib_.next_out = out;
                zlib_.avail_out = sizeof out;
                status = deflate(&zlib_, last ? Z_FINISH : Z_NO_FLUSH);
                put(out, sizeof out - zlib_.avail_out);
            } while (zlib_.avail_out == 0 || (last && status != Z_STREAM_END));
            return;
        }
        lzma_.next_in = data;
        lzma_.avail_in = n;
        lzma_ret status = LZMA_OK;
        do {
            lzma_.next_out = out;
            lzma_.avail_out = sizeof out;
            status = lzma_code(&lzma_, last ? LZMA_FINISH : LZMA_RUN);
            if (status != LZMA_OK && status != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
            put(out, sizeof out - lzma_.avail_out);
        } while (lzma_.avail_in > 0 || lzma_.avail_out == 0 || (last && status != LZMA_STREAM_END));
    }

    char container_;
    std::FILE* file_ = nullptr;
    std::uint64_t written_ = 0;
    z_stream zlib_{};
    lzma_stream lzma_ = LZMA_STREAM_INIT;
    std::uint8_t properties_[5] = {};
};

// The movie of zeros: the header with a 16-bit frame rectangle stored with
// 15-bit fields, one DefineBinaryData (code 87) in long form, then End.
void writeZeros(std::uint64_t size, MovieWriter& out) {
    std::uint8_t head[8 + 9 + 4 + 6];
    const std::uint64_t header = sizeof head, end = 2;
    if (size < header + end || size > 0x7FFFFFFF) throw std::runtime_error("size out of range");
    std::memcpy(head, "FWS\x0a", 4);
    for (int k = 0; k < 4; ++k) head[4 + k] = static_cast<std::uint8_t>(size >> (8 * k));
    // nbits 15, xmin 0, xmax 11000, ymin 0, ymax 8000.
    const std::uint8_t rect[9] = {0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00};
    std::memcpy(head + 8, rect, 9);
    const std::uint8_t rateAndCount[4] = {0x00, 0x18, 0x01, 0x00};
    std::memcpy(head + 17, rateAndCount, 4);
    const std::uint64_t body = size - header - end;
    head[21] = static_cast<std::uint8_t>(87 << 6 | 0x3F);
    head[22] = static_cast<std::uint8_t>(87 >> 2);
    for (int k = 0; k < 4; ++k) head[23 + k] = static_cast<std::uint8_t>(body >> (8 * k));
    out.write(head, sizeof head);
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    for (std::uint64_t left = body; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        out.write(zeros.data(), n);
        left -= n;
    }
    const std::uint8_t endTag[2] = {0, 0};
    out.write(endTag, 2);
}

}  // namespace

int main(int argc, char** argv) {
    const char* self = argc > 0 ? argv[0] : "stagefit_genmovie";
    char container = 'F';
    if (argc > 1 && (std::string(argv[1]) == "--cws" || std::string(argv[1]) == "--zws")) {
        container = argv[1][2] == 'c' ? 'C' : 'Z';
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s [--cws|--zws] SIZE_MIB SEED OUT\n       %s [--cws|--zws] --zeros BYTES OUT\n"
                     "       %s --empty-tags COUNT OUT\n",
                     self, self, self);
        return 1;
    }
    try {
        const std::string kind = argv[1];
        MovieWriter out(argv[3], container);
        if (kind == "--zeros") {
            writeZeros(std::stoull(argv[2]), out);
            out.finish(argv[3]);
            std::printf("%s: %s bytes of movie, one DefineBinaryData of zeros\n", argv[3], argv[2]);
            return 0;
        }
        stagefit::bench::MovieStats stats;
        std::vector<std::uint8_t> movie;
        if (kind == "--empty-tags") {
            stats.tags = std::stoull(argv[2]);
            stats.showFrames = stats.tags - 1;
            movie = stagefit::bench::generateEmptyTagsMovie(stats.tags);
        } else {
            const std::uint64_t mib = std::stoull(argv[1]);
            movie = stagefit::bench::generateMovie(mib << 20, std::stoull(argv[2]), &stats);
        }
        out.write(movie.data(), movie.size());
        out.finish(argv[3]);
        std::printf("%s: %zu bytes, %llu tags (%llu DefineShape3, %llu ShowFrame, %llu small in long form)\n",
                    argv[3], movie.size(), static_cast<unsigned long long>(stats.tags),
                    static_cast<unsigned long long>(stats.shapes),
                    static_cast<unsigned long long>(stats.showFrames),
                    static_cast<unsigned long long>(stats.smallLong));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", self, e.what());
        return 2;
    }
}
