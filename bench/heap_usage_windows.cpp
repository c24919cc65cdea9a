#include <windows.h>

#include <vector>

#include "bench/heap_usage.h"

namespace gavo::bench {

namespace {

// Calls f(size) for every busy entry of every heap of the process.
template <class F>
void WalkBusy(F f) {
  std::vector<HANDLE> heaps(64);
  for (;;) {
    const DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n <= heaps.size()) {
      heaps.resize(n);
      break;
    }
    heaps.resize(n + 16);  // a heap was made meanwhile: ask again
  }
  for (HANDLE heap : heaps) {
    // The vector above lives in one of these heaps: its block counts as the
    // same size in every sample.
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) f(entry.cbData);
    }
    HeapUnlock(heap);
  }
}

}  // namespace

std::size_t AllocatedBytes() {
  std::size_t total = 0;
  WalkBusy([&](std::size_t size) { total += size; });
  return total;
}

std::map<std::size_t, long> AllocatedBlocks() {
  // Counted into a fixed table first: the map's own nodes must not come
  // from the heaps while they are walked.
  std::vector<long> counts(64 * 1024 + 1);
  long larger = 0;
  WalkBusy([&](std::size_t size) {
    if (size < counts.size())
      ++counts[size];
    else
      ++larger;
  });
  std::map<std::size_t, long> blocks;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != 0) blocks[i] = counts[i];
  }
  if (larger != 0) blocks[counts.size()] = larger;  // all larger ones together
  return blocks;
}

const char* AllocatedBytesSource() { return "busy entries of all process heaps (HeapWalk)"; }

}  // namespace gavo::bench
