#include "bitstream/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

// mallinfo2 came with glibc 2.33.
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
#include <malloc.h>
#include <unistd.h>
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

void reserveHeapOnHugePages(std::size_t bytes) {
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
        topStart - (probe + probeBytes) < 64)
        adviseHugePages(topStart, freeTop);
    std::free(probe);
#else
    (void)bytes;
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
