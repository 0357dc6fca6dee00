// Microbenchmarks of the core on a movie held in memory: the scanner, the
// rewrite, and the bit reads and writes of the rectangle codec. The trace
// goes to /dev/null, flushed per line as in a real run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bitstream/bit_stream.h"
#include "movie/movie.h"
#include "movie/trace.h"
#include "movie_gen.h"
#include "tool/rewrite.h"

namespace {

using stagefit::fileStream;
using stagefit::tagList;

const std::vector<std::uint8_t>& movieOf(std::int64_t mib) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& movie = cache[mib];
    if (movie.empty()) movie = stagefit::bench::generateMovie(static_cast<std::uint64_t>(mib) << 20, 1);
    return movie;
}

struct NullTrace {
    NullTrace() : sink(std::fopen("/dev/null", "w")) { stagefit::setTraceSink(sink); }
    ~NullTrace() {
        stagefit::setTraceSink(stdout);
        if (sink != nullptr) std::fclose(sink);
    }
    std::FILE* sink;
};

void loadInput(const std::vector<std::uint8_t>& movie) {
    stagefit::TagList{}.swap(tagList);
    fileStream.data = movie;
}

void BM_Scan(benchmark::State& state) {
    const auto& movie = movieOf(state.range(0));
    NullTrace trace;
    for (auto _ : state) {
        state.PauseTiming();
        loadInput(movie);
        state.ResumeTiming();
        benchmark::DoNotOptimize(stagefit::scanMovie());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(movie.size()));
    state.counters["tags"] = static_cast<double>(tagList.size());
    stagefit::resetMovieState();
}
BENCHMARK(BM_Scan)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rewrite(benchmark::State& state) {
    const auto& movie = movieOf(state.range(0));
    NullTrace trace;
    for (auto _ : state) {
        state.PauseTiming();
        loadInput(movie);
        const stagefit::MovieHeader header = stagefit::scanMovie();
        state.ResumeTiming();
        stagefit::rewriteMovie(header);
        benchmark::DoNotOptimize(fileStream.data.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(movie.size()));
    stagefit::resetMovieState();
}
BENCHMARK(BM_Rewrite)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "Tag:" line as the scanner prints it, written and flushed on its own:
// the per-tag cost of the trace, whatever the rest of the run does.
void BM_TraceLine(benchmark::State& state) {
    NullTrace trace;
    for (auto _ : state) stagefit::traceLine("Tag: 32 len=4096");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLine)->UseRealTime();

constexpr std::size_t kBitBytes = 64 * 1024;

// Reads the whole buffer as n-bit fields.
void BM_ReadBits(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    stagefit::BitStream s;
    s.data.assign(kBitBytes, 0xA5);
    const std::int64_t fields = static_cast<std::int64_t>(kBitBytes * 8 / static_cast<std::size_t>(n));
    for (auto _ : state) {
        s.pos = 0;
        s.bitsLeft = 0;
        std::uint32_t sum = 0;
        for (std::int64_t i = 0; i < fields; ++i) sum += static_cast<std::uint32_t>(s.readBits(n));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * fields * n / 8);
}
BENCHMARK(BM_ReadBits)->Arg(1)->Arg(5)->Arg(15)->Arg(16)->Arg(31);

// Fills the zeroed buffer with n-bit fields.
void BM_WriteBits(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    stagefit::BitStream s;
    const std::int64_t fields = static_cast<std::int64_t>(kBitBytes * 8 / static_cast<std::size_t>(n));
    for (auto _ : state) {
        state.PauseTiming();
        s.data.assign(kBitBytes, 0);
        s.pos = 0;
        s.bitsLeft = 8;
        state.ResumeTiming();
        for (std::int64_t i = 0; i < fields; ++i) s.writeBits(n, static_cast<std::uint32_t>(i) * 0x9E3779B9u);
        benchmark::DoNotOptimize(s.data.data());
    }
    state.SetBytesProcessed(state.iterations() * fields * n / 8);
}
BENCHMARK(BM_WriteBits)->Arg(1)->Arg(5)->Arg(15)->Arg(16)->Arg(31);

}  // namespace

BENCHMARK_MAIN();
