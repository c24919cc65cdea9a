// What every stream relay (plain TCP and TLS) shares for one pair, an accepted
// client and the connection opened for it to the next hop: the relay's stop
// signal, the pair's life (running directions, done signal), the copy
// buffers and the hop between executors.
//
// Threading: each pair lives on one context of the runtime, run by one thread,
// and every operation on the pair's sockets runs there (called the pair's
// strand below). The stop signal is the one object shared across threads.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "net/platform.h"
#include "net/stats.h"

namespace gavo::proxy {

// Completion token for coroutines that take failures as values: an operation
// yields a tuple of its error code and results instead of throwing.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Completion handler for tasks started with co_spawn: a task that ends with
// an exception (only resource exhaustion can cause one) leaves a log line.
void ReportTaskFailure(std::exception_ptr failure);

// Resumes the calling coroutine on ex (typically another strand). The next
// operation it starts there completes back on the coroutine's own executor.
// Dispatched rather than posted: an idle strand runs the coroutine at once on
// the current thread instead of waking another one.
template <class Executor>
auto SwitchTo(const Executor& ex) {
  return asio::dispatch(asio::bind_executor(ex, asio::use_awaitable));
}

// The relay's stop signal: fires once, and every pair subscribed to it is
// told at the same time. Thread-safe.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  using Callback = std::function<void()>;

  // Removes its callback when destroyed. Move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class StopSignal;
    std::weak_ptr<StopSignal> signal_;
    uint64_t id_ = 0;
  };

  static std::shared_ptr<StopSignal> Make() { return std::shared_ptr<StopSignal>(new StopSignal); }

  // Calls cb (on the firing thread, which may be any) when the signal fires,
  // or at once, on this thread, when it has fired already. cb must not block.
  Subscription Subscribe(Callback cb);
  // Fires the signal; later calls do nothing.
  void Fire();
  bool Fired() const;

 private:
  StopSignal() = default;
  mutable std::mutex mu_;
  bool fired_ = false;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Callback> callbacks_;
};

// The life of one pair: a count of running copy directions, the done signal
// that fires when it drops to zero, and the relay's stop signal as seen on the
// pair's strand. Used only from the pair's strand.
class PairLife {
 public:
  // Counts the pair among the process's live pairs (LiveStreamPairs) and
  // takes EndAllStreamPairs as a stop too.
  PairLife(const asio::any_io_executor& strand, const std::shared_ptr<StopSignal>& stop);
  ~PairLife();
  PairLife(const PairLife&) = delete;
  PairLife& operator=(const PairLife&) = delete;

  void DirectionStarted() { ++running_; }
  // Fires the done signal when the last direction ends.
  void DirectionEnded();

  bool Stopped() const { return state_->stopped; }
  // Runs f on the pair's strand when the relay stops while f is set; for
  // steps such as the dial that are not covered by the done signal.
  void SetOnStop(std::function<void()> f) { state_->on_stop = std::move(f); }
  bool Done() const { return running_ == 0; }
  // Whether the calling direction is the only one still running: when it
  // ends, the pair ends.
  bool LastDirection() const { return running_ == 1; }

  // Waits until the relay's stop signal or the pair's done signal fires.
  asio::awaitable<void> WaitStopOrDone();
  // Waits until the pair's done signal fires.
  asio::awaitable<void> WaitDone();

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // waits are woken by cancelling it
    bool stopped = false;
    std::function<void()> on_stop;
  };
  asio::awaitable<void> waitUntil(bool stop_counts);

  std::shared_ptr<State> state_;  // the stop callbacks hold it weakly
  int running_ = 0;
  StopSignal::Subscription subscription_;
  StopSignal::Subscription process_subscription_;
};

// Ends every stream pair of the process, now and from now on, as if each
// relay had been closed: a pair with a direction still running is ended
// abortively on both legs, so that no peer takes a stream cut off by the
// process's end for a complete one (the system would end the sockets of a
// process that exits with an orderly FIN). Listeners stay open; a pair that
// starts later is ended at once. Waits until no pair is left, at most limit;
// false when some were still there. Thread-safe; call it before the process
// ends.
bool EndAllStreamPairs(std::chrono::milliseconds limit);

// How many pairs live in the process now (from accept to their end). For
// tests.
std::size_t LiveStreamPairs();

// For pairs that keep their life without PairLife (the Linux pair loop):
// counts one among the live pairs (LiveStreamPairs, EndAllStreamPairs) until
// the matching CountPairEnded.
void CountPairStarted();
void CountPairEnded();
// Calls cb (on any thread, or at once when it has fired already) when
// EndAllStreamPairs runs. cb must not block.
StopSignal::Subscription SubscribeToProcessEnd(StopSignal::Callback cb);

// Bytes a direction moves per read. Measured on loopback, one stream moves
// about twice as fast with 256 KiB as with 16 KiB.
inline constexpr std::size_t kCopyBufferLarge = 256 * 1024;
// What the TLS relay's directions hold while they wait for a read: they
// start small, so that the many quiet pairs cost little, and move to the
// large buffer once a read fills the small one.
inline constexpr std::size_t kCopyBufferSmall = 16 * 1024;

// The copy buffer of the calling thread: a direction reads into it only once
// its source is readable, and passes the bytes on before it waits again, so
// that no pair holds a buffer while it is quiet.
char* ThreadCopyBuffer();

}  // namespace gavo::proxy
