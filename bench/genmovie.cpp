// stagefit_genmovie SIZE_MIB SEED OUT: writes a synthetic movie of SIZE_MIB
// MiB to OUT and prints how many tags of each kind it holds.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "movie_gen.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SIZE_MIB SEED OUT\n", argc > 0 ? argv[0] : "stagefit_genmovie");
        return 1;
    }
    try {
        const std::uint64_t mib = std::stoull(argv[1]);
        const std::uint64_t seed = std::stoull(argv[2]);
        stagefit::bench::MovieStats stats;
        const auto movie = stagefit::bench::generateMovie(mib << 20, seed, &stats);
        std::FILE* out = std::fopen(argv[3], "wb");
        if (out == nullptr || std::fwrite(movie.data(), 1, movie.size(), out) != movie.size() ||
            std::fclose(out) != 0) {
            std::perror(argv[3]);
            return 2;
        }
        std::printf("%s: %zu bytes, %llu tags (%llu DefineShape3, %llu ShowFrame, %llu small in long form)\n",
                    argv[3], movie.size(), static_cast<unsigned long long>(stats.tags),
                    static_cast<unsigned long long>(stats.shapes),
                    static_cast<unsigned long long>(stats.showFrames),
                    static_cast<unsigned long long>(stats.smallLong));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
}
