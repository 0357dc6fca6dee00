// The seed corpus of the rewrite fuzz target, made here rather than taken
// from anywhere: small movies covering every frame rectangle width, every
// DefineShape3 bounds width, both record header forms on either side of the
// 62/63-byte threshold, the tags that keep the long form, and inputs cut off
// inside each part of a movie.
#pragma once

#include <string>
#include <vector>

#include "reference.h"

namespace fuzzref {

struct Seed {
    std::string name;  // also its file name
    Bytes bytes;
};

std::vector<Seed> seedMovies();

}  // namespace fuzzref
