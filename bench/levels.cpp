// The levels of the two zlib-stream encoders on real movies: every CWS file
// named (or found below a folder named) is inflated once, then each body is
// compressed again by libdeflate at levels 1 to 12 and by zlib at 1 to 9,
// timed over all bodies, fastest of ROUNDS rounds (default 3). Prints, per
// encoder and level, the total bytes, their ratio to zlib's level 9 and the
// time. This is the harness behind the table of levels in bench/README.md:
//
//   build/bench/stagefit_levels ../shared/corpus/raw
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns false for a file that is not CWS or that yields no bytes. On false, body may hold
// leftovers, so the caller has to drop it.
bool inflateBody(const Bytes& file, Bytes& body) {
    if (file.size() < 8 || file[0] != 'C' || file[1] != 'W' || file[2] != 'S') return false;
    unsigned long length = 0;
    // The length is little-endian, so the loop starts at byte 7: 00 10 00 00 gives 0x1000 = 4096.
    // It counts the 8 header bytes, which leaves 4088 for the body.
    for (int k = 3; k >= 0; --k) length = length << 8 | file[static_cast<std::size_t>(4 + k)];
    // The bound of 1 GiB keeps a wrong length field from asking for a huge buffer.
    if (length < 8 || length > (1ul << 30)) return false;
    body.resize(length - 8);
    uLongf made = body.size();
    const int status = uncompress(body.data(), &made, file.data() + 8, file.size() - 8);
    // A stream that is cut short or damaged still counts for what it gave: uncompress sets made to
    // the bytes written, and the body is cut to that.
    if (status != Z_OK && status != Z_BUF_ERROR && status != Z_DATA_ERROR) return false;
    body.resize(made);
    return made > 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::getenv("ROUNDS") != nullptr ? std::atoi(std::getenv("ROUNDS")) : 3;
    std::vector<Bytes> bodies;
    std::size_t total = 0;
    // A path that cannot be opened reads as empty and inflateBody turns it down, so it is passed
    // over without a message.
    auto take = [&](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes body;
        if (inflateBody(file, body)) {
            total += body.size();
            bodies.push_back(std::move(body));
        }
    };
    for (int k = 1; k < argc; ++k) {
        if (std::filesystem::is_directory(argv[k])) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[k]))
                if (entry.is_regular_file()) take(entry.path());
        } else {
            take(argv[k]);
        }
    }
    if (bodies.empty()) {
        std::fprintf(stderr, "stagefit_levels: no CWS movie among the names\n");
        return 1;
    }
    std::printf("%zu CWS bodies, %zu bytes inflated; fastest of %d rounds\n", bodies.size(), total, rounds);

    Bytes out;
    struct Row {
        const char* encoder;
        int level;
        std::size_t bytes;
        double time;
    };
    std::vector<Row> rows;
    // A round compresses every body once. The smallest time is kept, while bytes is set anew in
    // each round, not summed over them.
    auto measure = [&](const char* encoder, int level, auto&& compress) {
        Row row{encoder, level, 0, 1e9};
        for (int round = 0; round < rounds; ++round) {
            std::size_t bytes = 0;
            const auto start = std::chrono::steady_clock::now();
            for (const Bytes& body : bodies) bytes += compress(body);
            row.time = std::min(row.time, seconds(start));
            row.bytes = bytes;
        }
        rows.push_back(row);
    };
    for (int level = 1; level <= 12; ++level) {
        // One compressor serves all rounds of its level and is made outside the timed span, while
        // compress2 below sets up its state in each call, inside it.
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        measure("libdeflate", level, [&](const Bytes& body) {
            // The bound is the worst case for this body, so the call does not run out of room and
            // return 0, which would add nothing to the total.
            out.resize(libdeflate_zlib_compress_bound(c, body.size()));
            return libdeflate_zlib_compress(c, body.data(), body.size(), out.data(), out.size());
        });
        libdeflate_free_compressor(c);
    }
    for (int level = 1; level <= 9; ++level) {
        measure("zlib", level, [&](const Bytes& body) {
            // n goes in as the room in out and comes back as the compressed size.
            uLongf n = compressBound(body.size());
            out.resize(n);
            compress2(out.data(), &n, body.data(), body.size(), level);
            return static_cast<std::size_t>(n);
        });
    }
    // The last row pushed is zlib at level 9. The reference stays valid because rows grows no
    // further.
    const Row& zlib9 = rows.back();
    std::printf("%-10s %5s %12s %8s %8s %8s\n", "encoder", "level", "bytes", "/zlib-9", "time s", "/zlib-9");
    for (const Row& row : rows)
        std::printf("%-10s %5d %12zu %8.4f %8.3f %8.2f\n", row.encoder, row.level, row.bytes,
                    static_cast<double>(row.bytes) / static_cast<double>(zlib9.bytes), row.time,
                    row.time / zlib9.time);
}
