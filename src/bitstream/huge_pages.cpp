#include "bitstream/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

// mallinfo2 came with glibc 2.33.
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
#include <malloc.h>
#define STAGEFIT_GLIBC_HEAP 1
#endif

namespace stagefit {

void adviseHugePages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (begin + n) & ~(kHugePageBytes - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void prefaultForWrite(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
    if (n < 2 * kHugePageBytes) return;
    // madvise wants a page-aligned start; the page that holds p is faulted
    // in whole either way.
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (pageBytes <= 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(static_cast<std::uintptr_t>(pageBytes) - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
    const auto populate = [](std::uintptr_t from, std::uintptr_t to) {
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    // One share per core, at least a few huge pages each, cut on huge-page
    // boundaries so that no page is faulted in by two threads.
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const std::size_t shares = std::min(cores, (end - begin) / (4 * kHugePageBytes));
    std::vector<std::thread> threads;
    std::uintptr_t from = begin;
    try {
        threads.reserve(shares);
        for (std::size_t k = 1; k < shares; ++k) {
            const std::uintptr_t to = (begin + (end - begin) / shares * k) & ~(kHugePageBytes - 1);
            if (to <= from) continue;
            threads.emplace_back(populate, from, to);
            from = to;
        }
    } catch (...) {
        // No more threads (or memory for them) to be had: this one does the
        // rest, and the threads already started are joined below.
    }
    populate(from, end);
    for (std::thread& thread : threads) thread.join();
#else
    (void)p;
    (void)n;
#endif
}

void reserveHeapOnHugePages(std::size_t bytes, std::size_t prefaultBytes) {
#ifdef STAGEFIT_GLIBC_HEAP
    // glibc's default mmap threshold, and its largest allowed value.
    constexpr int kDefaultMmapThreshold = 128 * 1024;
    constexpr std::size_t kMaxMmapThreshold = std::size_t{32} << 20;
    if (bytes < 2 * kHugePageBytes) return;
    bytes = std::min<std::size_t>(bytes, INT_MAX);
    const std::size_t top = mallinfo2().keepcost;
    // A heap whose free top holds that much already keeps what it has.
    if (top >= bytes || mallopt(M_TOP_PAD, static_cast<int>(bytes)) != 1) return;
    // A block larger than the free top grows the heap by itself plus the
    // pad. A block of that size would be mapped on its own, so the threshold
    // for that goes up for this one allocation.
    const std::size_t probeBytes = top + 4096;
    if (probeBytes >= kMaxMmapThreshold ||
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(probeBytes + 4096)) != 1)
        return;
    auto* probe = static_cast<char*>(std::malloc(probeBytes));
    mallopt(M_MMAP_THRESHOLD, kDefaultMmapThreshold);
    if (probe == nullptr) return;
    // The new free top lies right after the probe and ends at the break,
    // unless the heap could not grow in place.
    const std::size_t freeTop = mallinfo2().keepcost;
    auto* end = static_cast<char*>(sbrk(0));
    auto* topStart = end - freeTop;
    if (end != reinterpret_cast<char*>(-1) && freeTop >= bytes && probe + probeBytes <= topStart &&
        topStart - (probe + probeBytes) < 64) {
        adviseHugePages(topStart, freeTop);
        prefaultForWrite(topStart, std::min(prefaultBytes, freeTop));
    }
    std::free(probe);
#else
    (void)bytes;
    (void)prefaultBytes;
#endif
}

void releaseFreeHeap() {
#ifdef STAGEFIT_GLIBC_HEAP
    constexpr int kDefaultTopPad = 128 * 1024;
    mallopt(M_TOP_PAD, kDefaultTopPad);
    malloc_trim(0);
#endif
}

}  // namespace stagefit
