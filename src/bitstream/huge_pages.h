// Large buffers on transparent huge pages. The first touch of fresh memory
// costs one page fault per 4 KiB page, and on a virtual machine those faults
// can cost more than the copy that causes them; a 2 MiB page takes one fault
// where 4 KiB pages take 512. Kernels without transparent huge pages ignore
// the advice, and the buffers work the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stagefit {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the kernel to back the whole 2 MiB pages inside [p, p + n) with
// huge pages. Pages already touched keep what they have, so call it before
// the first write. Does nothing for ranges that hold no whole huge page.
void adviseHugePages(void* p, std::size_t n);

// Faults in the pages of [p, p + n) for writing without changing what they
// hold, shared out between the cores. The first touch of fresh memory is most
// of the cost of a large buffer on a virtual machine, and it is CPU work of
// the kernel's that two cores do in about half the time. Best effort: below
// a few huge pages, or where the kernel cannot populate a range (before
// Linux 5.14), the pages are left to fault in when they are first written,
// as they would anyway.
void prefaultForWrite(void* p, std::size_t n);

// Gives `v` a capacity of at least `capacity` elements. When that takes a
// new allocation of a few huge pages or more, it is advised onto huge pages
// before anything but the elements already in `v` is written to it.
template <class T>
void reserveOnHugePages(std::vector<T>& v, std::size_t capacity) {
    if (capacity <= v.capacity()) return;
    v.reserve(capacity);
    if (capacity * sizeof(T) >= 2 * kHugePageBytes) adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// Makes the next `bytes` of small heap blocks (such as the many tag bodies of
// a movie) come from one range of fresh memory on huge pages. glibc's malloc
// carves small blocks from the top of a heap that it grows with sbrk by the
// request plus a pad: the pad is set to `bytes`, the heap grown once, and the
// new range advised before any block in it is touched, and its first
// `prefaultBytes` faulted in at once (prefaultForWrite). The pad stays, so
// the heap keeps that much when blocks are freed. Best effort: does nothing
// below a few huge pages or under another allocator.
void reserveHeapOnHugePages(std::size_t bytes, std::size_t prefaultBytes = 0);

// Drops that pad again and hands the heap's free memory back to the kernel,
// which can then reuse those pages (for the page cache of the file written
// next) instead of taking fresh ones.
void releaseFreeHeap();

}  // namespace stagefit
