// Writes the generated seed movies of the rewrite fuzz target into a folder:
// make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "seeds.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const auto& seed : fuzzref::seedMovies()) {
        std::ofstream out(dir / (seed.name + ".swf"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", (dir / seed.name).c_str());
            return 1;
        }
    }
    return 0;
}
