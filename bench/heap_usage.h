// What the process's allocator has handed out and not taken back, for the
// idle-pair measurement (bench/idle_pairs.cpp). One implementation file per
// platform.
#pragma once

#include <cstddef>
#include <map>

namespace gavo::bench {

// Bytes in blocks that are allocated now. Windows: the sum of the busy
// entries over every heap of the process (GetProcessHeaps, HeapWalk), which
// is what the system must commit; glibc: mallinfo2's bytes in use, in the
// arenas and in blocks mapped on their own.
std::size_t AllocatedBytes();

// How many allocated blocks there are of each size, where the system can
// tell (Windows); empty elsewhere. Shows what a pair's bytes are made of.
std::map<std::size_t, long> AllocatedBlocks();

// Where the figure comes from, for the report.
const char* AllocatedBytesSource();

}  // namespace gavo::bench
