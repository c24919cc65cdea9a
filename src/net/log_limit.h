// Limits for the log lines that a sender, or a shortage that lasts, could
// otherwise write as fast as it likes: the ring log holds 2048 lines, and a
// flood would push everything else, start-up lines included, out of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace gavo::proxy {

using LimitClock = std::chrono::steady_clock;
using LimitNowFunction = LimitClock::time_point (*)();

namespace detail {
inline std::atomic<LimitNowFunction> limitNow{nullptr};
}  // namespace detail

// The time the limits go by: the steady clock, unless a test has set its own
// (so that it need not wait minutes); nullptr restores the steady clock.
inline void SetLimitClock(LimitNowFunction now) { detail::limitNow.store(now); }
inline LimitClock::time_point LimitNow() {
  const LimitNowFunction now = detail::limitNow.load(std::memory_order_relaxed);
  return now ? now() : LimitClock::now();
}

// Which occurrences of one log line are written. Occurrences less than
// `quiet` apart make one episode, whose first occurrence is logged; within an
// episode the line comes again only once `interval` has passed since the
// last one. Thread-safe.
class LineLimit {
 public:
  static constexpr LimitClock::duration kNever = LimitClock::duration::max();

  LineLimit(LimitClock::duration quiet, LimitClock::duration interval)
      : quiet_(quiet), interval_(interval) {}

  // Counts one occurrence. True when it is to be logged; *skipped (if given)
  // then holds how many occurrences went unlogged since the line before.
  bool Allow(uint64_t* skipped = nullptr) {
    const LimitClock::time_point now = LimitNow();
    std::lock_guard lock(mutex_);
    const bool log = !seen_ || now - last_ >= quiet_ || now - lastLine_ >= interval_;
    seen_ = true;
    last_ = now;
    if (!log) {
      ++skipped_;
      return false;
    }
    lastLine_ = now;
    if (skipped) *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  const LimitClock::duration quiet_;
  const LimitClock::duration interval_;
  std::mutex mutex_;
  bool seen_ = false;                // guarded by mutex_, as the rest
  LimitClock::time_point last_;      // the latest occurrence
  LimitClock::time_point lastLine_;  // the latest one logged
  uint64_t skipped_ = 0;             // since then
};

}  // namespace gavo::proxy
