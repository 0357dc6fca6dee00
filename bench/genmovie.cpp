// stagefit_genmovie SIZE_MIB SEED OUT: writes a synthetic movie of SIZE_MIB
// MiB to OUT and prints how many tags of each kind it holds.
// stagefit_genmovie --empty-tags COUNT OUT: a movie of COUNT empty tags.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "movie_gen.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SIZE_MIB SEED OUT\n       %s --empty-tags COUNT OUT\n",
                     argc > 0 ? argv[0] : "stagefit_genmovie", argc > 0 ? argv[0] : "stagefit_genmovie");
        return 1;
    }
    try {
        const bool emptyTags = std::string(argv[1]) == "--empty-tags";
        stagefit::bench::MovieStats stats;
        std::vector<std::uint8_t> movie;
        if (emptyTags) {
            stats.tags = std::stoull(argv[2]);
            stats.showFrames = stats.tags - 1;
            movie = stagefit::bench::generateEmptyTagsMovie(stats.tags);
        } else {
            const std::uint64_t mib = std::stoull(argv[1]);
            movie = stagefit::bench::generateMovie(mib << 20, std::stoull(argv[2]), &stats);
        }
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
