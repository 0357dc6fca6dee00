// libFuzzer target: BitStream properties on operation sequences decoded from
// the input (see checkBitStream). A broken property aborts.
#include <cstdio>
#include <cstdlib>

#include "bit_stream_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = fuzzcheck::checkBitStream(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "bit stream property broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
