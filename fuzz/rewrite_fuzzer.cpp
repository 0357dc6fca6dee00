// libFuzzer target: the in-memory rewrite of any bytes either fails with the
// library's failure or gives a movie that satisfies every invariant of
// checkOutcome. A broken invariant aborts, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "rewrite_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = fuzzcheck::checkRewrite(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "rewrite invariant broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
