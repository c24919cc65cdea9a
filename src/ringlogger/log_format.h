// Layout of the ring log file "log.bin", shared by the writer and the dump.
// Every integer in the file is little-endian; the helpers of base/fixed.h
// are the only way plain code reads or writes them. The two fields that
// writers change concurrently (nextIndex and each slot's timeNs) are accessed
// in place with std::atomic_ref, which needs the host's byte order to match.
//
//   offset 0      magic      u32  kMagic once initialised
//   offset 4      nextIndex  u32  slots claimed so far (wraps); next slot = nextIndex % 2048
//   offset 8      lines      2048 slots (logLine) of 520 bytes, slot k at 8 + 520 * k
//
//   logLine:  offset 0  timeNs  i64        Unix nanoseconds; 0 = empty or being rewritten
//             offset 8  line    512 bytes  text of at most 511 bytes, then zero bytes
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/fixed.h"

namespace gavo::ringlogger {

inline constexpr uint32_t kMagic = 0x0BADBABE;
inline constexpr size_t kSlotCount = 2048;
inline constexpr size_t kTimeBytes = 8;
inline constexpr size_t kLineBytes = 512;
inline constexpr size_t kMaxTextBytes = kLineBytes - 1;
inline constexpr size_t kSlotBytes = kTimeBytes + kLineBytes;  // 520
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kNextIndexOffset = 4;
inline constexpr size_t kLinesOffset = 8;
inline constexpr size_t kFileBytes = kLinesOffset + kSlotCount * kSlotBytes;  // 1064968

static_assert(kFileBytes == 1064968);
// 2^32 is a multiple of the slot count, so the wrap of nextIndex keeps the order.
static_assert((uint64_t{1} << 32) % kSlotCount == 0);

constexpr size_t SlotOffset(size_t slot) { return kLinesOffset + slot * kSlotBytes; }
constexpr size_t SlotOf(uint32_t index) { return index % kSlotCount; }

// Shared-memory atomics must work without a lock: a lock-based fallback would
// live in one process's memory and separate nothing across processes. They
// also act on the stored bytes directly, so the host must be little-endian.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8 && kSlotBytes % 8 == 0 &&
              kLinesOffset % 8 == 0 && kNextIndexOffset % 4 == 0);
static_assert(std::endian::native == std::endian::little);

// The fields that concurrent writers share, in place in a mapped view. The
// view starts on a page boundary, so both are naturally aligned.
inline std::atomic_ref<uint32_t> NextIndexRef(uint8_t* view) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + kNextIndexOffset));
}

inline std::atomic_ref<uint64_t> TimeRef(uint8_t* view, size_t slot) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(view + SlotOffset(slot)));
}

// The text of a slot as 64 words of 8 bytes. A writer may rewrite the text
// while a dump reads it; word-wise atomic access (plain moves on the targets
// we build for) keeps that a defined race that the time stamp then detects.
inline constexpr size_t kLineWords = kLineBytes / 8;
static_assert(kLineBytes % 8 == 0 && (kLinesOffset + kTimeBytes) % 8 == 0);

inline std::atomic_ref<uint64_t> LineWordRef(uint8_t* view, size_t slot, size_t word) {
  return std::atomic_ref<uint64_t>(
      *reinterpret_cast<uint64_t*>(view + SlotOffset(slot) + kTimeBytes + 8 * word));
}

}  // namespace gavo::ringlogger
