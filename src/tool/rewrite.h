#pragma once

#include "movie/movie.h"

namespace stagefit {

// Rebuilds the movie in fileStream from `header` and tagList: the first 8
// input bytes, the frame rectangle with 16-bit fields, the frame rate and
// count, then every tag with a canonical header, each DefineShape3 carrying
// the frame rectangle as its bounds; FileLength is set to the new size.
// Prints the rectangle lines and "Save size:<n>". Throws OutOfRange when a
// DefineShape3 body ends inside its bounds, and std::length_error when the
// output would not fit the 32-bit FileLength.
void rewriteMovie(const MovieHeader& header);

// scanMovie then rewriteMovie: the whole in-memory rewrite of fileStream.
// Empties tagList afterwards, handing the bodies' memory back.
MovieHeader rewriteLoadedMovie();

}  // namespace stagefit
