// Microbenchmarks of the core: the one-pass rewrite from memory into memory
// and from file to file (with the buffer sizes it could use), the same on a
// movie of empty tags (the cost of each tag), a trace line, and the bit
// reads and writes of the rectangle codec. The trace goes to /dev/null
// through a block buffer, as in a real run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bitstream/bit_stream.h"
#include "bitstream/byte_io.h"
#include "tool/trace.h"
#include "movie_gen.h"
#include "tool/rewrite.h"

namespace {

const std::vector<std::uint8_t>& movieOf(std::int64_t mib) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> cache;
    auto& movie = cache[mib];
    if (movie.empty()) movie = stagefit::bench::generateMovie(static_cast<std::uint64_t>(mib) << 20, 1);
    return movie;
}

// A trace as the tool's own, through its block buffer, to /dev/null.
struct NullTrace {
    NullTrace() : fd(open("/dev/null", O_WRONLY | O_CLOEXEC)), trace(stagefit::Trace::toFd(fd, false)) {}
    ~NullTrace() { close(fd); }
    int fd;
    stagefit::Trace trace;
};

void BM_RewriteInMemory(benchmark::State& state) {
    const auto& movie = movieOf(state.range(0));
    NullTrace trace;
    std::vector<std::uint8_t> out;
    out.reserve(movie.size() + movie.size() / 8);
    for (auto _ : state) {
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
        stagefit::ByteSource in = stagefit::ByteSource::ofMemory(movie.data(), movie.size());
        benchmark::DoNotOptimize(stagefit::rewriteMovie(in, sink, trace.trace));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(movie.size()));
}
BENCHMARK(BM_RewriteInMemory)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rewrites `movie` from file to file, the source and sink through buffers of
// the given sizes, both files in the page cache; the output is emptied
// before each run.
void rewriteFileToFile(benchmark::State& state, const std::vector<std::uint8_t>& movie, std::size_t sourceBuffer,
                       std::size_t sinkBuffer) {
    char inName[] = "/tmp/stagefit-bench-in-XXXXXX";
    char outName[] = "/tmp/stagefit-bench-out-XXXXXX";
    const int in = mkstemp(inName);
    const int out = mkstemp(outName);
    if (in < 0 || out < 0 || write(in, movie.data(), movie.size()) != static_cast<ssize_t>(movie.size())) {
        state.SkipWithError("cannot make the files");
        return;
    }
    NullTrace trace;
    for (auto _ : state) {
        state.PauseTiming();
        if (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0) state.SkipWithError("ftruncate");
        state.ResumeTiming();
        stagefit::ByteSink sink = stagefit::ByteSink::toFile(out, sinkBuffer);
        stagefit::ByteSource source =
            stagefit::ByteSource::ofFile(in, static_cast<std::int64_t>(movie.size()), sourceBuffer);
        benchmark::DoNotOptimize(stagefit::rewriteMovie(source, sink, trace.trace));
        sink.finish();
        trace.trace.flush();
    }
    close(in);
    close(out);
    unlink(inName);
    unlink(outName);
}

// File to file through buffers of range(1) KiB each, a 64 MiB movie.
void BM_RewriteFileToFile(benchmark::State& state) {
    const auto& movie = movieOf(64);
    const auto buffer = static_cast<std::size_t>(state.range(0)) << 10;
    rewriteFileToFile(state, movie, buffer, buffer);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(movie.size()));
}
BENCHMARK(BM_RewriteFileToFile)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-tag path: the movie of 1,048,576 empty tags (a trace line and a
// record header per two bytes) from file to file through the default
// buffers, in the page cache, and from memory into memory.
const std::vector<std::uint8_t>& tagsMovie() {
    static const std::vector<std::uint8_t> movie = stagefit::bench::generateEmptyTagsMovie(std::size_t{1} << 20);
    return movie;
}

void BM_TagsFileToFile(benchmark::State& state) {
    rewriteFileToFile(state, tagsMovie(), stagefit::kSourceBufferBytes, stagefit::kSinkBufferBytes);
    state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << 20));
}
BENCHMARK(BM_TagsFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TagsInMemory(benchmark::State& state) {
    const auto& movie = tagsMovie();
    NullTrace trace;
    std::vector<std::uint8_t> out;
    out.reserve(movie.size());
    for (auto _ : state) {
        stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
        stagefit::ByteSource in = stagefit::ByteSource::ofMemory(movie.data(), movie.size());
        benchmark::DoNotOptimize(stagefit::rewriteMovie(in, sink, trace.trace));
        trace.trace.flush();
    }
    state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << 20));
}
BENCHMARK(BM_TagsInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "Tag:" line as the scanner prints it, through the block buffer.
void BM_TraceLine(benchmark::State& state) {
    NullTrace trace;
    for (auto _ : state) trace.trace.line("Tag: 32 len=4096");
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
