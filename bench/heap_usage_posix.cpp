#include <malloc.h>

#include "bench/heap_usage.h"

namespace gavo::bench {

std::size_t AllocatedBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::map<std::size_t, long> AllocatedBlocks() { return {}; }

const char* AllocatedBytesSource() { return "mallinfo2 uordblks + hblkhd"; }

}  // namespace gavo::bench
