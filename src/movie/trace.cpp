#include "movie/trace.h"

namespace stagefit {

namespace {
std::FILE* traceSink = stdout;
}

void traceLine(std::string_view line) {
    if (traceSink == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), traceSink);
    std::fputc('\n', traceSink);
    std::fflush(traceSink);
}

void setTraceSink(std::FILE* sink) { traceSink = sink; }

}  // namespace stagefit
